// The package for ES modules: the objects of the CommonJS entry, so that a
// program that uses both kinds of module has one of each.
import pkg from './index.js';

export const {
  capture, CaptureStream, findHelper, HelperError, MeetingWatcher, microphoneSplitter, probe, watchMeetings,
} = pkg;

// Runs CorvelaAudioHelper as a child process: meeting events, raw system
// audio, and the recording permission.
export { HelperError } from './lib/errors.js';
export { watchMeetings, MeetingWatcher } from './lib/watch.js';
export { capture, CaptureStream } from './lib/capture.js';
export { probe } from './lib/probe.js';

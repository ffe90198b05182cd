'use strict';
// Runs CorvelaAudioHelper as a child process: meeting events, raw system
// audio, and the recording permission. index.mjs gives the same objects to
// ES modules, so both kinds of caller share one HelperError.
const { HelperError } = require('./lib/errors.js');
const { findHelper } = require('./lib/find.js');
const { watchMeetings, MeetingWatcher } = require('./lib/watch.js');
const { capture, CaptureStream } = require('./lib/capture.js');
const { probe } = require('./lib/probe.js');
const { microphoneSplitter } = require('./lib/split.js');

module.exports = { capture, CaptureStream, findHelper, HelperError, MeetingWatcher, microphoneSplitter, probe, watchMeetings };

'use strict';
// Meeting-watch mode: the helper's JSON lines as typed events.
const { EventEmitter } = require('node:events');

const { AbortError, errorForOutcome } = require('./errors.js');
const { forEachLine, HelperProcess } = require('./helper.js');

const bannerPrefix = 'info: meeting detection running';
const diagnosticLine = /^info: diagnostic: (.*)$/;
// The helper's catalogue. It would ignore a key it does not know without a
// word, so a typing error would silently ignore nothing.
const familyKeys = new Set(['zoom', 'teams', 'webex', 'slack', 'facetime', 'chrome', 'safari', 'edge', 'arc', 'firefox']);

function watchArguments({ browsers = false, ignore = [], excludePids = [] } = {}) {
  if (typeof browsers !== 'boolean') throw new TypeError('options.browsers must be a boolean');
  if (!Array.isArray(ignore) || !ignore.every((key) => familyKeys.has(key))) {
    throw new TypeError(`options.ignore must be an array of family keys: ${[...familyKeys].join(', ')}`);
  }
  if (!Array.isArray(excludePids) || !excludePids.every((pid) => Number.isInteger(pid) && pid >= -2147483648 && pid <= 2147483647)) {
    throw new TypeError('options.excludePids must be an array of 32-bit integer process ids');
  }
  const args = ['--watch-meetings'];
  if (browsers) args.push('--browsers');
  if (ignore.length > 0) args.push('--ignore', ignore.join(','));
  if (excludePids.length > 0) args.push('--exclude-pid', excludePids.join(','));
  return args;
}

const sharedMembers = ['event', 'platform', 'platformName', 'meetingId', 'bundle', 'pid'];
const timestamp = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/;
const endReasons = new Set(['gap', 'other-meeting-started']);

// One line of standard output as an event, or the reason it is not one.
function parseEventLine(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return { problem: 'not JSON' };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { problem: 'not a JSON object' };
  }
  if (value.event !== 'meeting-start' && value.event !== 'meeting-end') {
    return { problem: `unknown event ${JSON.stringify(value.event)}` };
  }
  const isEnd = value.event === 'meeting-end';
  const members = isEnd ? [...sharedMembers, 'reason', 'at'] : [...sharedMembers, 'at'];
  for (const member of members) {
    if (typeof value[member] !== 'string') return { problem: `"${member}" missing or not a string` };
  }
  if (isEnd && !endReasons.has(value.reason)) return { problem: `unknown reason ${JSON.stringify(value.reason)}` };
  const date = new Date(value.at);
  if (!timestamp.test(value.at) || Number.isNaN(date.getTime())) {
    return { problem: `"at" is not a UTC time stamp: ${JSON.stringify(value.at)}` };
  }
  return { event: { ...value, date } };
}

class MeetingWatcher extends EventEmitter {
  #helper;
  #readySettled = false;
  #stopCalled = false;
  #linesBeforeBanner = [];
  #ready;
  #resolveReady;
  #rejectReady;
  #exited;
  #resolveExited;
  #rejectExited;

  constructor(options = {}) {
    super();
    const args = watchArguments(options);
    this.#ready = new Promise((resolve, reject) => {
      this.#resolveReady = resolve;
      this.#rejectReady = reject;
    });
    this.#exited = new Promise((resolve, reject) => {
      this.#resolveExited = resolve;
      this.#rejectExited = reject;
    });
    // stop() and the events hand a failure to the caller; this promise alone
    // must not also count as an unhandled rejection.
    this.#exited.catch(() => {});
    this.#helper = new HelperProcess({
      executable: options.executable,
      args,
      env: options.env,
      diagnostics: options.diagnostics,
      signal: options.signal,
      timeout: options.timeout,
      setupWhat: 'start meeting detection',
      onStderrLine: (line) => this.#takeStderrLine(line),
      // An abort once the watch runs is a stop().
      onAbort: () => this.stop(),
    });
    const stdout = this.#helper.stdout;
    let stdoutRead = Promise.resolve();
    if (stdout !== null) {
      stdoutRead = new Promise((resolve) => {
        forEachLine(stdout, (line) => this.#takeStdoutLine(line), resolve);
      });
    }
    // Every event line is handed out before the end is reported. The end is
    // reported outside the promise chain, so that an 'error' nobody listens
    // to is thrown.
    this.#helper.outcome
      .then((outcome) => (outcome.spawnError || outcome.error ? outcome : stdoutRead.then(() => outcome)))
      .then((outcome) => process.nextTick(() => this.#end(outcome)));
  }

  get pid() { return this.#helper.pid; }
  get ready() { return this.#ready; }
  get exited() { return this.#exited; }

  // Sends the stop byte (a helper still there 5 s later is killed); settles
  // like `exited` once the helper has ended and every event line has been
  // emitted. Before the banner it also rejects `ready`.
  stop() {
    this.#stopCalled = true;
    this.#helper.sendStop();
    return this.#exited;
  }

  #takeStderrLine(line) {
    const isBanner = !this.#readySettled && line.startsWith(bannerPrefix) && !this.#helper.cancelled;
    if (isBanner) {
      this.#readySettled = true;
      this.#helper.setupDone();
      this.#resolveReady();
    }
    if (line.startsWith('info: ')) this.emit('info', line.slice('info: '.length));
    const diagnostic = diagnosticLine.exec(line);
    if (diagnostic) this.emit('diagnostic', diagnostic[1]);
    if (isBanner) this.#releaseEventLines();
  }

  // Standard output and standard error are two pipes, read in whichever order
  // the data arrives; event lines wait for the banner, so a caller always
  // sees the helper ready before its first event.
  #takeStdoutLine(line) {
    if (this.#linesBeforeBanner !== null) {
      this.#linesBeforeBanner.push(line);
      return;
    }
    this.#emitEventLine(line);
  }

  #releaseEventLines() {
    const held = this.#linesBeforeBanner ?? [];
    this.#linesBeforeBanner = null;
    for (const line of held) this.#emitEventLine(line);
  }

  #emitEventLine(line) {
    const parsed = parseEventLine(line);
    if (parsed.event) {
      this.emit(parsed.event.event, parsed.event);
    } else {
      const warning = new Error(`helper wrote a line that is not a meeting event (${parsed.problem}): ${line}`);
      warning.line = line;
      this.emit('warning', warning);
    }
  }

  #end(outcome) {
    // A cancelled set-up delivers no event lines: the watch never ran.
    if (!outcome.error) this.#releaseEventLines();
    const exitArgs = [outcome.code ?? null, outcome.signal ?? null];
    // An abort before the banner is a request: `ready` and `exited` reject
    // with the AbortError, which nobody has to catch, and no 'error' follows.
    if (outcome.error instanceof AbortError) {
      this.#readySettled = true;
      this.#ready.catch(() => {});
      this.#rejectReady(outcome.error);
      this.#rejectExited(outcome.error);
      this.emit('exit', ...exitArgs);
      return;
    }
    const error = errorForOutcome(outcome, {
      stderr: this.#helper.stderrLines,
      errorLine: this.#helper.errorLine,
      zeroIsExpected: this.#helper.stopRequested,
      what: 'without being asked to stop',
    });
    if (error === null) {
      if (!this.#readySettled) {
        // stop() before the banner: the watch never became ready.
        this.#readySettled = true;
        this.#ready.catch(() => {});
        this.#rejectReady(new AbortError('the watch was stopped before it was ready'));
      }
      this.#resolveExited(outcome.code);
      this.emit('exit', ...exitArgs);
      return;
    }
    this.#rejectExited(error);
    // A failure always reaches the caller: through 'error' when someone
    // listens; otherwise through `ready` before the banner, through the
    // promise of stop() after it was called, and else as an 'error' event
    // that nobody listens to, which throws.
    const hasListener = this.listenerCount('error') > 0;
    if (!this.#readySettled) {
      this.#readySettled = true;
      if (hasListener) this.#ready.catch(() => {});
      this.#rejectReady(error);
      if (hasListener) this.emit('error', error);
    } else if (hasListener || !this.#stopCalled) {
      this.emit('error', error);
    }
    this.emit('exit', ...exitArgs);
  }
}

function watchMeetings(options) {
  return new MeetingWatcher(options);
}

module.exports = { MeetingWatcher, parseEventLine, watchArguments, watchMeetings };

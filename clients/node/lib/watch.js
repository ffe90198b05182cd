// Meeting-watch mode: the helper's JSON lines as typed events.
import { EventEmitter } from 'node:events';

import { errorForOutcome } from './errors.js';
import { forEachLine, HelperProcess } from './helper.js';

const bannerPrefix = 'info: meeting detection running';
const familyKey = /^[^,]+$/;

export function watchArguments({ browsers = false, ignore = [], excludePids = [] } = {}) {
  if (typeof browsers !== 'boolean') throw new TypeError('options.browsers must be a boolean');
  if (!Array.isArray(ignore) || !ignore.every((key) => typeof key === 'string' && familyKey.test(key))) {
    throw new TypeError('options.ignore must be an array of family keys, each non-empty and without a comma');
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
export function parseEventLine(line) {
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

export class MeetingWatcher extends EventEmitter {
  #helper;
  #readySettled = false;
  #stopCalled = false;
  #linesBeforeBanner = [];
  #resolveReady;
  #rejectReady;
  #resolveExited;
  #rejectExited;

  constructor(options = {}) {
    super();
    const args = watchArguments(options);
    this.ready = new Promise((resolve, reject) => {
      this.#resolveReady = resolve;
      this.#rejectReady = reject;
    });
    this.exited = new Promise((resolve, reject) => {
      this.#resolveExited = resolve;
      this.#rejectExited = reject;
    });
    // stop() and the events hand a failure to the caller; this promise alone
    // must not also count as an unhandled rejection.
    this.exited.catch(() => {});
    this.#helper = new HelperProcess({
      executable: options.executable,
      args,
      env: options.env,
      onStderrLine: (line) => this.#takeStderrLine(line),
    });
    let stdoutEnded = false;
    let stdoutDone;
    const stdoutRead = new Promise((resolve) => { stdoutDone = resolve; });
    forEachLine(this.#helper.stdout, (line) => this.#takeStdoutLine(line), () => {
      stdoutEnded = true;
      stdoutDone();
    });
    // Every event line is handed out before the end is reported; a failed
    // spawn has no output to wait for. The end is reported outside the
    // promise chain, so that an 'error' nobody listens to is thrown.
    this.#helper.outcome
      .then((outcome) => (outcome.spawnError || stdoutEnded ? outcome : stdoutRead.then(() => outcome)))
      .then((outcome) => process.nextTick(() => this.#end(outcome)));
  }

  get pid() { return this.#helper.pid; }

  // Sends the stop byte; resolves with the exit status (0) once the helper
  // has ended and every event line has been emitted, or rejects with the
  // HelperError of a helper that failed or died.
  stop() {
    this.#stopCalled = true;
    this.#helper.sendStop();
    return this.exited.then((status) => status);
  }

  #takeStderrLine(line) {
    const isBanner = !this.#readySettled && line.startsWith(bannerPrefix);
    if (isBanner) {
      this.#readySettled = true;
      this.#resolveReady();
    }
    if (line.startsWith('info: ')) this.emit('info', line.slice('info: '.length));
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
    this.#releaseEventLines();
    const error = errorForOutcome(outcome, {
      stderr: this.#helper.stderrLines,
      zeroIsExpected: this.#helper.stopRequested,
      what: 'without being asked to stop',
    });
    if (error === null) {
      this.#resolveExited(outcome.code);
      this.emit('exit', outcome.code, null);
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
      if (hasListener) this.ready.catch(() => {});
      this.#rejectReady(error);
      if (hasListener) this.emit('error', error);
    } else if (hasListener || !this.#stopCalled) {
      this.emit('error', error);
    }
    this.emit('exit', outcome.code ?? null, outcome.signal ?? null);
  }
}

export function watchMeetings(options) {
  return new MeetingWatcher(options);
}

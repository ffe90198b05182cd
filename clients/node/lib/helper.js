'use strict';
// Starting the helper as a child process, reading its standard error as
// lines, stopping it with the stop byte (and a kill when it does not stop in
// time), cancelling its set-up, and seeing how it ended. The modes
// (watch.js, capture.js, probe.js) build on this.
const { spawn } = require('node:child_process');
const { StringDecoder } = require('node:string_decoder');

const { AbortError, helperError } = require('./errors.js');
const { executablePath, findHelper } = require('./find.js');

// Any byte stops the helper; a newline is as good as any.
const stopByte = Buffer.from('\n');

// Standard-error lines kept for an error report. Capture may print a line
// now and then for hours; the last lines are the ones that explain an end.
const keptStderrLines = 200;

// After the stop byte the helper ends within about 2 s (capture hands the
// rest of its buffer to a slow reader for up to 2 s); one that is still
// there much later is stuck and is killed. A set-up that is cancelled has no
// audio to hand over, so it gets 2 s.
const stopGraceMs = 5000;
const cancelGraceMs = 2000;

const maxTimerMs = 2 ** 31 - 1;

const running = new Set();
let exitHookInstalled = false;

// When the Node process exits, whatever the way, every helper still running
// gets its stop byte. The write is attempted at once (the pipe is empty, so
// it cannot block), and the helper then stops on its own within about half a
// second. Where Node dies without running 'exit' handlers (a signal, a
// crash), its end of the pipe closes, which the helper also takes as the stop
// signal, and the helper watches its parent besides.
function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const helper of running) helper.stopAtExit();
  });
}

// Calls onLine for every line of a text stream, without its newline; a last
// line without a newline still counts. A multi-byte character split across
// two reads is decoded whole.
function forEachLine(stream, onLine, onEnd) {
  const decoder = new StringDecoder('utf8');
  let pending = '';
  stream.on('data', (chunk) => {
    const pieces = (pending + decoder.write(chunk)).split('\n');
    pending = pieces.pop();
    for (const line of pieces) onLine(line);
  });
  stream.on('end', () => {
    const rest = pending + decoder.end();
    pending = '';
    if (rest !== '') onLine(rest);
    onEnd();
  });
}

function checkCancelOptions({ signal, timeout }) {
  // Compared by shape: a signal of another realm (an Electron context) is one too.
  if (signal !== undefined && (signal === null || typeof signal.aborted !== 'boolean' || typeof signal.addEventListener !== 'function')) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  if (timeout !== undefined && !(typeof timeout === 'number' && timeout >= 0)) {
    throw new TypeError('options.timeout must be a number of milliseconds (0 or Infinity for none)');
  }
}

function abortError(signal) {
  return new AbortError('the operation was aborted', signal.reason);
}

// One running helper. `outcome` resolves once the process has ended and its
// standard error has been read to the end: { code, signal } or
// { spawnError }, or { error } for a call that never ran or was cancelled.
//
// Until the mode calls setupDone(), the signal and the set-up timeout cancel
// the helper: stop byte, then a kill after 2 s, and the outcome carries the
// AbortError or the HelperError of kind 'timeout'. After it, the signal
// calls onAbort (the mode's own stop).
class HelperProcess {
  #child = null;
  #stopSent = false;
  #stderr = [];
  #errorLine = null;
  #onStderrLine;
  #onCancel;
  #onAbort;
  #signal;
  #abortListener = null;
  #setupTimer = null;
  #killTimer = null;
  #killedAfter = 0;
  #cancellation = null;
  #setupDone = false;
  #ended = false;

  constructor({ executable, args, env, onStderrLine, onCancel = () => {}, onAbort = () => {}, signal, timeout, setupWhat = 'start', diagnostics = false }) {
    checkCancelOptions({ signal, timeout });
    this.#onStderrLine = onStderrLine;
    this.#onCancel = onCancel;
    this.#onAbort = onAbort;
    this.#signal = signal;
    let settle;
    this.outcome = new Promise((resolve) => { settle = resolve; });

    // A missing helper and a signal that has already fired end the call
    // before anything starts.
    let path;
    try {
      path = executable === undefined ? findHelper() : executablePath(executable);
    } catch (error) {
      if (error instanceof TypeError) throw error;
      this.#ended = true;
      settle({ error });
      return;
    }
    if (signal?.aborted) {
      this.#ended = true;
      settle({ error: abortError(signal) });
      return;
    }

    const childEnv = { ...(env ?? process.env) };
    if (diagnostics) childEnv.CORVELA_DIAGNOSTICS = '1';
    // The helper gets a process group of its own, so that a terminal's Ctrl-C
    // reaches only the parent, which can then stop the helper in order rather
    // than see it die of the signal first.
    this.#child = spawn(path, args, { stdio: ['pipe', 'pipe', 'pipe'], env: childEnv, detached: true });
    const child = this.#child;
    // A helper that has already gone closes its end of the pipe; the exit
    // status, not a write error, says how it ended.
    child.stdin.on('error', () => {});

    let exit = null;
    let stderrEnded = false;
    const end = (result) => {
      if (this.#ended) return;
      this.#ended = true;
      running.delete(this);
      this.#clearTimers();
      if (this.#cancellation !== null) result = { ...result, error: this.#cancellation(this.stderrLines) };
      else if (this.#killedAfter > 0 && result.signal === 'SIGKILL') result = { ...result, killedAfterStop: this.#killedAfter };
      settle(result);
    };
    child.on('error', (error) => {
      // Only a failed spawn leaves the child without a pid; later errors
      // (a failed kill) are followed by the exit anyway.
      if (child.pid === undefined) end({ spawnError: error });
    });
    child.on('exit', (code, exitSignal) => {
      exit = { code, signal: exitSignal };
      clearTimeout(this.#killTimer);
      if (stderrEnded) end(exit);
    });
    forEachLine(child.stderr, (line) => this.#takeStderrLine(line), () => {
      stderrEnded = true;
      if (exit !== null) end(exit);
    });

    if (child.pid === undefined) return;
    installExitHook();
    running.add(this);
    if (signal !== undefined) {
      this.#abortListener = () => {
        if (this.#setupDone) this.#onAbort();
        else this.#cancel(() => abortError(signal));
      };
      signal.addEventListener('abort', this.#abortListener, { once: true });
    }
    // Beyond what a timer can hold (about 24.8 days) a limit is no limit.
    if (timeout !== undefined && timeout > 0 && timeout <= maxTimerMs) {
      this.#setupTimer = setTimeout(() => {
        this.#cancel((stderr) => helperError(`the helper did not ${setupWhat} within ${timeout / 1000} s`, {
          kind: 'timeout', code: 'ERR_SETUP_TIMEOUT', stderr,
        }));
      }, timeout);
    }
  }

  get pid() { return this.#child?.pid; }
  get stdout() { return this.#child?.stdout ?? null; }
  get stopRequested() { return this.#stopSent; }
  get cancelled() { return this.#cancellation !== null; }
  // The standard-error lines so far (the last ones, after a long run).
  get stderrLines() { return [...this.#stderr]; }
  // The last error line, however many lines came after it.
  get errorLine() { return this.#errorLine; }

  // The mode's set-up is over: from now on the signal means stop.
  setupDone() {
    this.#setupDone = true;
    clearTimeout(this.#setupTimer);
  }

  #takeStderrLine(line) {
    this.#stderr.push(line);
    if (this.#stderr.length > keptStderrLines) this.#stderr.shift();
    if (line.startsWith('error: ')) this.#errorLine = line;
    this.#onStderrLine(line);
  }

  #cancel(makeError) {
    if (this.#setupDone || this.#ended || this.#cancellation !== null) return;
    this.#cancellation = makeError;
    clearTimeout(this.#setupTimer);
    this.#onCancel();
    this.sendStop(cancelGraceMs);
  }

  #clearTimers() {
    clearTimeout(this.#setupTimer);
    clearTimeout(this.#killTimer);
    if (this.#abortListener !== null) this.#signal.removeEventListener('abort', this.#abortListener);
  }

  // Writes the stop byte and closes standard input: either one stops the
  // helper. One that has not ended `graceMs` later is killed. Calling it
  // again does nothing.
  sendStop(graceMs = stopGraceMs) {
    if (this.#stopSent || this.#child === null) return;
    this.#stopSent = true;
    const stdin = this.#child.stdin;
    if (stdin.writable) stdin.end(stopByte);
    if (this.#ended || this.#child.exitCode !== null || this.#child.signalCode !== null) return;
    this.#killTimer = setTimeout(() => {
      this.#killedAfter = graceMs;
      this.#child.kill('SIGKILL');
    }, graceMs);
    this.#killTimer.unref();
  }

  stopAtExit() {
    this.#stopSent = true;
    const stdin = this.#child.stdin;
    if (stdin.writable) stdin.write(stopByte);
  }
}

// The process ids of the helpers still running (for a test run's clean-up).
function runningPids() {
  return [...running].map((helper) => helper.pid);
}

module.exports = { forEachLine, HelperProcess, runningPids };

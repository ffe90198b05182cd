'use strict';
// The errors of the package. A HelperError says how the helper ended, with a
// stable `code` to branch on, and keeps what it printed on standard error, so
// a parent can log or show the reason. An AbortError says that the caller's
// signal cancelled the call.

// Only the package makes a HelperError: its fields describe a helper that
// really ran, which a caller cannot vouch for.
const internal = Symbol('HelperError');

class HelperError extends Error {
  constructor(token, message, details) {
    if (token !== internal) throw new TypeError('HelperError is made by corvela-audio-helper only');
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    const fields = {
      name: 'HelperError',
      kind: details.kind,
      code: details.code,
      call: details.call ?? null,
      status: details.status ?? null,
      exitCode: details.exitCode ?? null,
      signal: details.signal ?? null,
      stderr: Object.freeze([...(details.stderr ?? [])]),
    };
    for (const [key, value] of Object.entries(fields)) {
      Object.defineProperty(this, key, { value, enumerable: key !== 'name', writable: false, configurable: false });
    }
  }
}

function helperError(message, details) {
  return new HelperError(internal, message, details);
}

// Shaped like the AbortError of Node's own APIs: the reason the signal gave
// is the cause.
class AbortError extends Error {
  constructor(message, reason) {
    super(message, reason === undefined ? undefined : { cause: reason });
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

// "error: AudioDeviceStart failed: -50": the call and its signed status.
const callFailedLine = /^error: (.+) failed: (-?\d+)$/;
const permissionDeniedPrefix = 'error: permission denied';
// kAudioHardwareNotRunningError ('stop'): the audio system itself is not
// there; on Linux, no sound server answered.
const notRunningStatus = 1937010544;

// The failures the helper reports by an error line of its own, each with its
// code; any other error line is ERR_HELPER_FAILED.
const knownErrorLines = [
  [/^error: audio device stopped working$/, 'ERR_DEVICE_LOST'],
  [/^error: \d+(?:\.\d+)? s of audio \(\d+ bytes\) not delivered /, 'ERR_NOT_DELIVERED'],
  [/^error: audio format changed: /, 'ERR_FORMAT_CHANGED'],
  [/^error: write to standard output failed: /, 'ERR_OUTPUT_FAILED'],
];

function isPermissionDenial(line) {
  return line.startsWith(permissionDeniedPrefix);
}

// The error for a helper that has ended in a way its caller did not ask for,
// or null. `outcome` is what helper.js observed (it may carry a ready-made
// error: a helper not found, a cancelled call); `zeroIsExpected` says whether
// a status 0 was the answer the caller waited for (a requested stop, a
// probe); `errorLine` is the helper's last error line, kept apart from the
// standard-error lines, which a long run cuts to the last ones.
function errorForOutcome(outcome, { stderr, errorLine, zeroIsExpected, what }) {
  const lines = [...stderr];
  if (outcome.error) return outcome.error;
  if (outcome.spawnError) {
    const cause = outcome.spawnError;
    return helperError(`could not start the helper: ${cause.message}`, {
      kind: 'spawn-failed', code: cause.code === 'ENOENT' ? 'ERR_HELPER_NOT_FOUND' : 'ERR_SPAWN_FAILED', cause, stderr: lines,
    });
  }
  if (outcome.signal) {
    const message = outcome.killedAfterStop
      ? `the helper did not stop within ${outcome.killedAfterStop / 1000} s of the stop byte and was killed`
      : `the helper was killed by ${outcome.signal}`;
    return helperError(message, { kind: 'killed', code: 'ERR_HELPER_KILLED', signal: outcome.signal, stderr: lines });
  }
  if (outcome.code === 0) {
    if (zeroIsExpected) return null;
    return helperError(`the helper ended with status 0 ${what}`, {
      kind: 'unexpected-exit', code: 'ERR_UNEXPECTED_EXIT', exitCode: 0, stderr: lines,
    });
  }
  if (errorLine === null || errorLine === undefined) {
    return helperError(`the helper ended with status ${outcome.code} and no error line`, {
      kind: 'failed', code: 'ERR_HELPER_FAILED', exitCode: outcome.code, stderr: lines,
    });
  }
  const message = errorLine.slice('error: '.length);
  if (isPermissionDenial(errorLine)) {
    return helperError(message, {
      kind: 'permission-denied', code: 'ERR_PERMISSION_DENIED', exitCode: outcome.code, stderr: lines,
    });
  }
  const call = callFailedLine.exec(errorLine);
  if (call) {
    const status = Number(call[2]);
    return helperError(message, {
      kind: 'call-failed',
      code: status === notRunningStatus ? 'ERR_NO_SOUND_SERVER' : 'ERR_CALL_FAILED',
      call: call[1], status, exitCode: outcome.code, stderr: lines,
    });
  }
  const known = knownErrorLines.find(([pattern]) => pattern.test(errorLine));
  return helperError(message, {
    kind: 'failed', code: known ? known[1] : 'ERR_HELPER_FAILED', exitCode: outcome.code, stderr: lines,
  });
}

module.exports = { AbortError, errorForOutcome, HelperError, helperError, isPermissionDenial };

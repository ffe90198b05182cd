// The one error type of the package. It says how the helper ended and keeps
// what it printed on standard error, so a parent can log or show the reason.

export class HelperError extends Error {
  constructor(message, details) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'HelperError';
    this.kind = details.kind;
    this.call = details.call ?? null;
    this.status = details.status ?? null;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? [];
    if (details.code !== undefined) this.code = details.code;
  }
}

// "error: AudioDeviceStart failed: -50": the call and its signed status.
const callFailedLine = /^error: (.+) failed: (-?\d+)$/;
const permissionDeniedPrefix = 'error: permission denied';

export function isPermissionDenial(line) {
  return line.startsWith(permissionDeniedPrefix);
}

// The error for a helper that has ended in a way its caller did not ask for.
// `outcome` is what helper.js observed; `expected` says whether a status 0
// was the answer the caller waited for (a requested stop, a probe).
export function errorForOutcome(outcome, { stderr, zeroIsExpected, what }) {
  const lines = [...stderr];
  if (outcome.spawnError) {
    const cause = outcome.spawnError;
    return new HelperError(`could not start the helper: ${cause.message}`, {
      kind: 'spawn-failed', code: cause.code, cause, stderr: lines,
    });
  }
  if (outcome.signal) {
    return new HelperError(`the helper was killed by ${outcome.signal}`, {
      kind: 'killed', signal: outcome.signal, stderr: lines,
    });
  }
  const errorLine = lines.findLast((line) => line.startsWith('error: '));
  if (outcome.code === 0) {
    if (zeroIsExpected) return null;
    return new HelperError(`the helper ended with status 0 ${what}`, {
      kind: 'unexpected-exit', exitCode: 0, stderr: lines,
    });
  }
  if (errorLine === undefined) {
    return new HelperError(`the helper ended with status ${outcome.code} and no error line`, {
      kind: 'failed', exitCode: outcome.code, stderr: lines,
    });
  }
  const message = errorLine.slice('error: '.length);
  if (isPermissionDenial(errorLine)) {
    return new HelperError(message, { kind: 'permission-denied', exitCode: outcome.code, stderr: lines });
  }
  const call = callFailedLine.exec(errorLine);
  if (call) {
    return new HelperError(message, {
      kind: 'call-failed', call: call[1], status: Number(call[2]), exitCode: outcome.code, stderr: lines,
    });
  }
  return new HelperError(message, { kind: 'failed', exitCode: outcome.code, stderr: lines });
}

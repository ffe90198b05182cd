'use strict';
// --probe: the recording permission, as the helper reports it.
const { errorForOutcome, helperError, isPermissionDenial } = require('./errors.js');
const { HelperProcess } = require('./helper.js');

const setupTimeoutMs = 10_000;
const answers = new Map([
  ['info: permission authorized', 'authorized'],
  ['info: permission not-determined', 'not-determined'],
]);
// Printed where the privacy service could not be asked (no framework, or no
// preflight function in it): the answer "authorized" is then only a guess.
const skippedSuffix = 'skipping permission preflight';

async function probe(options = {}) {
  const lines = [];
  // The whole probe is set-up: the signal and the timeout cover it all.
  const helper = new HelperProcess({
    executable: options.executable,
    args: ['--probe'],
    env: options.env,
    signal: options.signal,
    timeout: options.timeout ?? setupTimeoutMs,
    setupWhat: 'answer the probe',
    onStderrLine: (line) => lines.push(line),
  });
  helper.stdout?.resume();
  const outcome = await helper.outcome;
  if (outcome.error) throw outcome.error;
  const advisory = lines.some((line) => line.endsWith(skippedSuffix));
  // A denial is an answer, though the helper ends with status 1 for it.
  if (outcome.code === 1 && lines.some(isPermissionDenial)) {
    return { permission: 'denied', advisory, stderr: lines };
  }
  const error = errorForOutcome(outcome, { stderr: lines, errorLine: helper.errorLine, zeroIsExpected: true });
  if (error !== null) throw error;
  const answer = lines.map((line) => answers.get(line)).findLast((value) => value !== undefined);
  if (answer === undefined) {
    throw helperError('the helper ended with status 0 but reported no permission', {
      kind: 'bad-output', code: 'ERR_BAD_OUTPUT', exitCode: 0, stderr: lines,
    });
  }
  return { permission: answer, advisory, stderr: lines };
}

module.exports = { probe };

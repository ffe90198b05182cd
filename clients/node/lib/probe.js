// --probe: the recording permission, as the helper reports it.
import { errorForOutcome, HelperError, isPermissionDenial } from './errors.js';
import { HelperProcess } from './helper.js';

const answers = new Map([
  ['info: permission authorized', 'authorized'],
  ['info: permission not-determined', 'not-determined'],
]);
// Printed where the privacy service could not be asked (no framework, or no
// preflight function in it): the answer "authorized" is then only a guess.
const skippedSuffix = 'skipping permission preflight';

export async function probe(options = {}) {
  const lines = [];
  const helper = new HelperProcess({
    executable: options.executable,
    args: ['--probe'],
    env: options.env,
    onStderrLine: (line) => lines.push(line),
  });
  helper.stdout.resume();
  const outcome = await helper.outcome;
  const advisory = lines.some((line) => line.endsWith(skippedSuffix));
  // A denial is an answer, though the helper ends with status 1 for it.
  if (outcome.code === 1 && lines.some(isPermissionDenial)) {
    return { permission: 'denied', advisory, stderr: lines };
  }
  const error = errorForOutcome(outcome, { stderr: lines, zeroIsExpected: true });
  if (error !== null) throw error;
  const answer = lines.map((line) => answers.get(line)).findLast((value) => value !== undefined);
  if (answer === undefined) {
    throw new HelperError('the helper ended with status 0 but reported no permission', {
      kind: 'bad-output', exitCode: 0, stderr: lines,
    });
  }
  return { permission: answer, advisory, stderr: lines };
}

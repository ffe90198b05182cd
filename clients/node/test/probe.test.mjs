// The permission probe: the shipped executable, and stand-in helpers for the
// answers a system with a privacy service gives.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { describe, test } from 'node:test';

import { probe } from 'corvela-audio-helper';
import { fakeTool, helperPath } from './support.mjs';

const unavailable = 'info: TCC.framework unavailable — skipping permission preflight';
const denial = 'error: permission denied — System Audio Recording access is not granted for Corvela. Open System Settings → Privacy & Security → System Audio Recording Only and enable Corvela, then try again.';
const hasPrivacyFramework = existsSync('/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC');

describe('probe', () => {
  test('of the shipped helper, where the privacy service cannot be asked, is advisory',{ timeout: 30_000 },  { skip: hasPrivacyFramework }, async () => {
    assert.deepEqual(await probe({ executable: helperPath }), {
      permission: 'authorized', advisory: true, stderr: [unavailable, 'info: permission authorized'],
    });
  });

  test('reads each answer, a denial with status 1 included', { timeout: 30_000 }, async () => {
    const cases = [
      { body: "echo 'info: permission authorized' >&2", permission: 'authorized', advisory: false },
      { body: "echo 'info: permission not-determined' >&2", permission: 'not-determined', advisory: false },
      {
        body: "echo 'info: TCCAccessPreflight symbol not found — skipping permission preflight' >&2; echo 'info: permission authorized' >&2",
        permission: 'authorized', advisory: true,
      },
      { body: `echo '${denial}' >&2; exit 1`, permission: 'denied', advisory: false },
    ];
    for (const { body, permission, advisory } of cases) {
      const answer = await probe({ executable: fakeTool(`[ "$1" = --probe ] || exit 9\n${body}`) });
      assert.equal(answer.permission, permission, body);
      assert.equal(answer.advisory, advisory, body);
    }
  });

  test('rejects a helper that fails, dies, gives no answer or does not exist', { timeout: 30_000 }, async () => {
    const cases = [
      { executable: fakeTool("echo 'error: something broke' >&2; exit 1"), kind: 'failed', code: 'ERR_HELPER_FAILED', exitCode: 1 },
      { executable: fakeTool('exit 0'), kind: 'bad-output', code: 'ERR_BAD_OUTPUT', exitCode: 0 },
      { executable: fakeTool('kill -KILL $$'), kind: 'killed', code: 'ERR_HELPER_KILLED', signal: 'SIGKILL' },
      { executable: '/nonexistent/CorvelaAudioHelper', kind: 'spawn-failed', code: 'ERR_HELPER_NOT_FOUND' },
    ];
    for (const { executable, ...expected } of cases) {
      await assert.rejects(probe({ executable }), { name: 'HelperError', ...expected });
    }
  });
});

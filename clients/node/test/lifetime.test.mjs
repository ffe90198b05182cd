// The helper never outlives its parent: however a Node process ends, the
// helper it started ends too. And a helper that dies is never a quiet end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { capture } from 'corvela-audio-helper';
import {
  captureScenarioPath, captureStartLines, fakeTool, helperPath, packageDir, patience, processGone, toolWithArguments,
  waitForStop, waitUntil,
} from './support.mjs';

const parentScript = fileURLToPath(new URL('./fixtures/parent.mjs', import.meta.url));

// Starts a parent; resolves with it and its helper's pid once the helper runs.
async function startParent(mode, how, executable) {
  const parent = spawn(process.execPath, [parentScript, mode, how, executable], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  parent.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
  parent.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  const exited = once(parent, 'exit');
  await waitUntil(() => stdout.includes('\n') || parent.exitCode !== null, 'the helper pid');
  const helperPid = Number(stdout.split('\n')[0]);
  assert.ok(helperPid > 0, `parent wrote ${JSON.stringify(stdout)}, ${stderr}`);
  return { parent, helperPid, exited, stderr: () => stderr };
}

describe('the helper never outlives its parent', () => {
  const helpers = {
    watch: helperPath,
    capture: toolWithArguments(captureScenarioPath, 'silent'),
  };
  for (const mode of ['watch', 'capture']) {
    for (const how of ['exit', 'throw', 'SIGTERM', 'SIGKILL']) {
      test(`${mode}: the parent ends by ${how}`, { timeout: 30_000 }, async () => {
        const signal = how.startsWith('SIG') ? how : null;
        const { parent, helperPid, exited } = await startParent(mode, signal ? 'wait' : how, helpers[mode]);
        if (signal) parent.kill(signal);
        const [code, endSignal] = await exited;
        if (signal) assert.equal(endSignal, signal);
        else assert.equal(code, how === 'exit' ? 0 : 1);
        await waitUntil(() => processGone(helperPid), `helper ${helperPid} to end`, patience);
      });
    }
  }
});

test('a parent that exits sends the stop byte rather than leaving the helper to find out', { timeout: 30_000 }, async () => {
  const marker = `${fakeTool('')}.stop`;
  const helper = fakeTool(`echo 'info: meeting detection running (browsers=false, ignored=)' >&2
head -c 1 | od -An -tx1 | tr -d ' ' > '${marker}'`);
  const { helperPid, exited } = await startParent('watch', 'exit', helper);
  await exited;
  await waitUntil(() => processGone(helperPid), 'the helper to end');
  assert.equal(readFileSync(marker, 'utf8'), '0a\n');
});

test('a helper that dies with nobody listening for the error brings the parent down', { timeout: 30_000 }, async () => {
  const { helperPid, exited, stderr } = await startParent('watch', 'unlistened-error', helperPath);
  const [code] = await exited;
  assert.notEqual(code, 0);
  assert.match(stderr(), /HelperError: the helper was killed by SIGKILL/);
  assert.ok(processGone(helperPid));
});

test('the helper runs in a process group of its own, so a terminal\'s Ctrl-C reaches only the parent', { timeout: 30_000 }, async () => {
  const audio = await capture({ executable: fakeTool(`${captureStartLines}\n${waitForStop}`) });
  // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
  const fields = (pid) => readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  const [, , group, session] = fields(audio.pid);
  assert.equal(Number(group), audio.pid);
  assert.equal(Number(session), audio.pid);
  assert.notEqual(fields(process.pid)[2], group);
  audio.resume();
  assert.equal(await audio.stop(), 0);
});

test('a test file that fails while its helper runs still ends', { timeout: 30_000 }, async () => {
  const fixture = fileURLToPath(new URL('./fixtures/failing-capture.mjs', import.meta.url));
  // A test run of its own, not a part of this one.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const run = spawn(process.execPath, ['--test', '--test-reporter=tap', fixture], { cwd: packageDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  run.stdout.setEncoding('utf8').on('data', (text) => { out += text; });
  const exited = once(run, 'exit');
  try {
    await waitUntil(() => run.exitCode !== null, 'the failing test file to end');
  } finally {
    if (run.exitCode === null) run.kill('SIGKILL');
  }
  const [code] = await exited;
  assert.equal(code, 1, out);
  assert.match(out, /# fail 1/);
  const helperPid = Number(/helper (\d+)/.exec(out)[1]);
  await waitUntil(() => processGone(helperPid), 'its helper to end');
});

// The package as an app gets it: packed, installed, type-checked with strict
// TypeScript, and run, once from CommonJS and once from an ES module. And the
// runtime keeps the promises the declarations make.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { promisify } from 'node:util';

import * as esm from 'corvela-audio-helper';
import { capture, HelperError } from 'corvela-audio-helper';
import { captureScenarioPath, captureStartLines, fakeTool, packageDir, toolWithArguments, waitForStop } from './support.mjs';

const run = promisify(execFile);
const tsc = join(packageDir, 'node_modules/typescript/bin/tsc');
const root = mkdtempSync(join(tmpdir(), 'corvela-consumer-'));
after(() => rmSync(root, { recursive: true, force: true }));

test('a CommonJS and an ES module consumer, strictly typed, find the helper, record, cancel and stop', { timeout: 120_000 }, async () => {
  assert.ok(existsSync(tsc), 'TypeScript is missing: run npm install (or npm ci) in clients/node first');
  // Installed from the package's tarball, as an app would get it.
  const { stdout: packed } = await run('npm', ['pack', '--silent', '--pack-destination', root], { cwd: packageDir });
  const installed = join(root, 'node_modules/corvela-audio-helper');
  mkdirSync(installed, { recursive: true });
  await run('tar', ['-xzf', join(root, packed.trim()), '-C', installed, '--strip-components=1']);
  symlinkSync(join(packageDir, 'node_modules/@types'), join(root, 'node_modules/@types'));

  const source = readFileSync(new URL('./fixtures/consumer.ts', import.meta.url), 'utf8');
  writeFileSync(join(root, 'consumer.cts'), source);
  writeFileSync(join(root, 'consumer.mts'), source);
  writeFileSync(join(root, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, module: 'node16', moduleResolution: 'node16', target: 'es2022', types: ['node'],
      outDir: 'out', skipLibCheck: false, noEmitOnError: true,
    },
    files: ['consumer.cts', 'consumer.mts'],
  }));
  try {
    await run(process.execPath, [tsc, '-p', root], { cwd: root });
  } catch (error) {
    assert.fail(`tsc --strict failed:\n${error.stdout}${error.stderr}`);
  }

  const stuck = fakeTool(`echo 'info: output device uid=FakeSpeaker' >&2\n${waitForStop}`);
  const env = { ...process.env, CORVELA_AUDIO_HELPER: toolWithArguments(captureScenarioPath, 'stereo'), STUCK_HELPER: stuck };
  for (const [file, kind] of [['consumer.cjs', 'commonjs'], ['consumer.mjs', 'module']]) {
    const wav = join(root, `${kind}.wav`);
    const { stdout } = await run(process.execPath, [join(root, 'out', file), wav], { cwd: root, env, timeout: 30_000 });
    assert.equal(stdout, [
      `${kind}: found ${env.CORVELA_AUDIO_HELPER}`,
      `${kind}: recorded 32 bytes, status 0, events []`,
      `${kind}: input null, layout none`,
      `${kind}: split 2 frames into 16 and 8 bytes`,
      `${kind}: set-up aborted`,
      `${kind}: set-up timeout, ERR_SETUP_TIMEOUT`,
      `${kind}: stopped unread with 0, 32 bytes left to read`,
      '',
    ].join('\n'));
    const wavFile = readFileSync(wav);
    assert.equal(wavFile.toString('ascii', 0, 4), 'RIFF');
    assert.equal(wavFile.readUInt32LE(40), 32);
    assert.equal(wavFile.readUInt32LE(24), 48000);
  }
});

test('both entries give the same objects', { timeout: 30_000 }, () => {
  const cjs = createRequire(import.meta.url)('corvela-audio-helper');
  assert.deepEqual(Object.keys(cjs).sort(), Object.keys(esm).sort());
  for (const name of Object.keys(cjs)) assert.equal(esm[name], cjs[name], name);
});

test('what the declarations say readonly is readonly, and only the package makes a HelperError', { timeout: 30_000 }, async () => {
  assert.throws(() => new HelperError('made up'), TypeError);
  assert.throws(() => new HelperError('made up', { kind: 'failed' }), TypeError);

  const audio = await capture({ executable: fakeTool(`${captureStartLines}\n${waitForStop}`) });
  for (const name of ['format', 'outputDevice', 'inputDevice', 'tap', 'pid', 'exited']) {
    assert.throws(() => { audio[name] = null; }, TypeError, name);
  }
  assert.throws(() => { audio.format.sampleRate = 1; }, TypeError);
  audio.resume();
  assert.equal(await audio.stop(), 0);

  const failed = await capture({ executable: fakeTool("echo 'error: audio device stopped working' >&2; exit 1") }).catch((error) => error);
  assert.ok(failed instanceof HelperError);
  for (const name of ['kind', 'code', 'call', 'status', 'exitCode', 'signal', 'stderr']) {
    assert.throws(() => { failed[name] = null; }, TypeError, name);
  }
  assert.throws(() => failed.stderr.push('more'), TypeError);
});

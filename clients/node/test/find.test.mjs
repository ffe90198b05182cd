// Finding the helper without a path: the environment variable, an Electron
// app's resources folder, this package's bin folder (unpacked from app.asar),
// the project's build; and the error that lists where it looked.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, test } from 'node:test';

import { capture, findHelper, HelperError } from 'corvela-audio-helper';
import { locateHelper, unpackedPath } from '../lib/find.js';
import { captureStartLines, packageDir, projectDir, waitForStop } from './support.mjs';

const root = mkdtempSync(join(tmpdir(), 'corvela-find-'));
after(() => rmSync(root, { recursive: true, force: true }));

// Writes a file (a stand-in helper when executable) and returns its path.
function place(path, { executable = true, body = 'exit 0' } = {}) {
  const full = join(root, path);
  mkdirSync(dirname(full), { recursive: true });
  writeFileSync(full, `#!/bin/sh\n${body}\n`);
  chmodSync(full, executable ? 0o755 : 0o644);
  return full;
}

const nowhere = join(root, 'nowhere');

describe('locating the helper', () => {
  test('takes the first place that holds an executable helper', { timeout: 30_000 }, () => {
    const resources = place('app/resources/CorvelaAudioHelper');
    const named = place('elsewhere/my-helper');
    // The package inside an Electron app's archive: its bin folder is read
    // from app.asar.unpacked.
    const asarPackage = join(root, 'app/resources/app.asar/node_modules/corvela-audio-helper');
    const unpacked = place('app/resources/app.asar.unpacked/node_modules/corvela-audio-helper/bin/CorvelaAudioHelper');
    // The package in the project's source tree.
    const built = place('project/build/CorvelaAudioHelper');
    const treePackage = join(root, 'project/clients/node');
    mkdirSync(treePackage, { recursive: true });

    const cases = [
      { where: { env: { CORVELA_AUDIO_HELPER: named }, resourcesPath: dirname(resources), packageDir: nowhere }, found: named },
      { where: { env: {}, resourcesPath: dirname(resources), packageDir: treePackage }, found: resources },
      { where: { env: {}, resourcesPath: join(root, 'app/empty'), packageDir: asarPackage }, found: unpacked },
      { where: { env: {}, resourcesPath: undefined, packageDir: treePackage }, found: built },
    ];
    for (const { where, found } of cases) assert.equal(locateHelper(where), found, JSON.stringify(where));
  });

  test('fails with every place it looked at, and only where a program may be', { timeout: 30_000 }, () => {
    const notExecutable = place('plain/resources/CorvelaAudioHelper', { executable: false });
    // A package installed in an app's node_modules: ../../build is the
    // app's own folder, not this project's.
    place('someapp/build/CorvelaAudioHelper');
    const installed = join(root, 'someapp/node_modules/corvela-audio-helper');
    const error = locateHelper({ env: {}, resourcesPath: dirname(notExecutable), packageDir: installed });
    assert.ok(error instanceof HelperError);
    assert.equal(error.code, 'ERR_HELPER_NOT_FOUND');
    assert.equal(error.kind, 'spawn-failed');
    assert.equal(error.message, 'CorvelaAudioHelper was not found; looked at: CORVELA_AUDIO_HELPER (not set), '
      + `${notExecutable} (not executable), ${installed}/bin/CorvelaAudioHelper (no such file)`);

    // A helper named in the environment is the only one taken.
    const named = locateHelper({ env: { CORVELA_AUDIO_HELPER: join(root, 'missing') }, resourcesPath: undefined, packageDir: installed });
    assert.equal(named.message, `CorvelaAudioHelper was not found; looked at: CORVELA_AUDIO_HELPER=${join(root, 'missing')} (no such file)`);
  });
});

describe('the calls without a path', () => {
  // findHelper() reads this process's environment and resourcesPath.
  function withLookup({ env, resourcesPath }, run) {
    const saved = { env: process.env.CORVELA_AUDIO_HELPER, resourcesPath: process.resourcesPath };
    if (env === undefined) delete process.env.CORVELA_AUDIO_HELPER;
    else process.env.CORVELA_AUDIO_HELPER = env;
    process.resourcesPath = resourcesPath;
    const restore = () => {
      if (saved.env === undefined) delete process.env.CORVELA_AUDIO_HELPER;
      else process.env.CORVELA_AUDIO_HELPER = saved.env;
      if (saved.resourcesPath === undefined) delete process.resourcesPath;
      else process.resourcesPath = saved.resourcesPath;
    };
    try {
      return run();
    } finally {
      restore();
    }
  }

  test('capture with the helper in an Electron app\'s resources, or the one the environment names', { timeout: 30_000 }, async () => {
    const body = `${captureStartLines}\n${waitForStop}`;
    const resources = place('electron/resources/CorvelaAudioHelper', { body });
    const named = place('named/helper', { body });
    for (const lookup of [{ resourcesPath: dirname(resources) }, { env: named, resourcesPath: dirname(resources) }]) {
      const started = withLookup(lookup, () => capture());
      const audio = await started;
      assert.equal(audio.format.sampleRate, 44100);
      audio.resume();
      assert.equal(await audio.stop(), 0);
    }
    assert.equal(withLookup({ env: named }, () => findHelper()), named);
  });

  test('reject with ERR_HELPER_NOT_FOUND', { timeout: 30_000 }, async () => {
    await assert.rejects(withLookup({ env: join(root, 'missing') }, () => capture()), {
      name: 'HelperError', code: 'ERR_HELPER_NOT_FOUND', message: /looked at: CORVELA_AUDIO_HELPER=/,
    });
  });

  test('a path given inside app.asar is started from app.asar.unpacked', { timeout: 30_000 }, async () => {
    place('packaged/resources/app.asar.unpacked/bin/CorvelaAudioHelper', { body: `${captureStartLines}\n${waitForStop}` });
    const audio = await capture({ executable: join(root, 'packaged/resources/app.asar/bin/CorvelaAudioHelper') });
    audio.resume();
    assert.equal(await audio.stop(), 0);
  });

  test('only the archive\'s own folder is rewritten, and a path already unpacked stays', { timeout: 30_000 }, () => {
    const cases = [
      ['/r/app.asar/bin/H', '/r/app.asar.unpacked/bin/H'],
      ['/r/app.asar.unpacked/bin/H', '/r/app.asar.unpacked/bin/H'],
      ['/r/app.asar.unpacked/app.asar/H', '/r/app.asar.unpacked/app.asar/H'],
      ['/r/app.asar/node_modules/x/app.asar/H', '/r/app.asar.unpacked/node_modules/x/app.asar/H'],
      ['C:\\r\\app.asar\\bin\\H', 'C:\\r\\app.asar.unpacked\\bin\\H'],
      ['/r/my.app.asar/H', '/r/my.app.asar/H'],
      ['/r/app.asar', '/r/app.asar'],
    ];
    for (const [given, expected] of cases) assert.equal(unpackedPath(given), expected, given);
  });

  test('from the project\'s source tree, the build\'s helper', { timeout: 30_000 }, () => {
    const found = withLookup({}, () => {
      try {
        return findHelper();
      } catch (error) {
        return error;
      }
    });
    // The default build folder may not be the one under test.
    const expected = join(projectDir, 'build/CorvelaAudioHelper');
    if (typeof found === 'string') assert.equal(found, expected);
    else assert.match(found.message, new RegExp(`${expected} \\(no such file\\)$`));
    assert.equal(dirname(dirname(packageDir)), projectDir);
  });
});

'use strict';
// Where the helper is: the path a caller gives, or the first executable found
// in the places a parent usually keeps it.
const { accessSync, constants, statSync } = require('node:fs');
const { join, resolve } = require('node:path');
const { fileURLToPath } = require('node:url');

const { helperError } = require('./errors.js');

const executableName = 'CorvelaAudioHelper';
const packageDir = resolve(__dirname, '..');

// A packaged Electron app keeps its code in the app.asar archive. The
// operating system cannot start a program inside it, so a helper shipped
// with the code is unpacked beside it (asarUnpack), into app.asar.unpacked.
// Only the archive is rewritten: the first app.asar folder on the path.
// A path already under app.asar.unpacked stays as it is, even where a
// folder below it is also called app.asar.
function unpackedPath(path) {
  const archive = /[\\/]app\.asar(\.unpacked)?(?=[\\/])/.exec(path);
  if (!archive || archive[1]) return path;
  const end = archive.index + archive[0].length;
  return `${path.slice(0, end)}.unpacked${path.slice(end)}`;
}

function executablePath(executable) {
  if (executable instanceof URL) return unpackedPath(fileURLToPath(executable));
  if (typeof executable !== 'string' || executable === '') {
    throw new TypeError('options.executable must be the path of CorvelaAudioHelper (a string or a file: URL)');
  }
  return unpackedPath(executable);
}

// Why a path is not a helper that can run, or null when it is one.
function problemWith(path) {
  try {
    if (!statSync(path).isFile()) return 'not a file';
    accessSync(path, constants.X_OK);
    return null;
  } catch (error) {
    return error.code === 'ENOENT' ? 'no such file' : error.code === 'EACCES' ? 'not executable' : error.message;
  }
}

// The places to look, in order. An environment variable that names the
// helper is the only place then: a parent that sets it means that helper.
function candidates({ env, resourcesPath, packageDir: dir }) {
  const named = env.CORVELA_AUDIO_HELPER;
  if (named) return [{ path: unpackedPath(resolve(named)), via: 'CORVELA_AUDIO_HELPER' }];
  const places = [];
  // A packaged Electron app: the app's resources folder (extraResources).
  if (typeof resourcesPath === 'string') places.push({ path: join(resourcesPath, executableName) });
  // A build of this package that carries the helper in its own folder.
  places.push({ path: unpackedPath(join(dir, 'bin', executableName)) });
  // The project's source tree, where this package is clients/node.
  const projectDir = resolve(dir, '../..');
  if (resolve(projectDir, 'clients/node') === resolve(dir)) {
    places.push({ path: join(projectDir, 'build', executableName) });
  }
  return places;
}

// The helper's path, or a HelperError that lists every place looked at.
function locateHelper(where) {
  const looked = [];
  for (const { path, via } of candidates(where)) {
    const problem = problemWith(path);
    if (problem === null) return path;
    looked.push(`${via ? `${via}=` : ''}${path} (${problem})`);
  }
  if (!where.env.CORVELA_AUDIO_HELPER) looked.unshift('CORVELA_AUDIO_HELPER (not set)');
  return helperError(`CorvelaAudioHelper was not found; looked at: ${looked.join(', ')}`, {
    kind: 'spawn-failed', code: 'ERR_HELPER_NOT_FOUND',
  });
}

// findHelper() of the package: this process's environment and, in Electron,
// its resources folder.
function findHelper() {
  const found = locateHelper({ env: process.env, resourcesPath: process.resourcesPath, packageDir });
  if (typeof found !== 'string') throw found;
  return found;
}

module.exports = { executablePath, findHelper, locateHelper, unpackedPath };

// Paths of the executables under test, and small tools shared by the tests:
// stand-in helpers written as shell scripts, and waiting with a deadline.
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

import { runningPids } from '../lib/helper.js';

export const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const projectDir = resolve(packageDir, '../..');
// CORVELA_BUILD_DIR, when relative, counts from the project's root, as in
// scripts/test.sh.
const buildDir = resolve(projectDir, process.env.CORVELA_BUILD_DIR ?? 'build');

export const helperPath = process.env.CORVELA_HELPER
  ? resolve(process.env.CORVELA_HELPER)
  : join(buildDir, 'CorvelaAudioHelper');
// The real entry function on a simulated audio system (see tests/app and
// tests/capture): a Zoom call on virtual time, and named blocks of audio.
export const watchScenarioPath = join(buildDir, 'tests/app/watch_scenario');
export const captureScenarioPath = join(buildDir, 'tests/capture/capture_scenario');
export const eventLineSamplesPath = join(buildDir, 'tests/capture/event_line_samples');

// A test that fails while a helper runs leaves the helper's pipes open, and
// those alone keep the test process, and so the whole run, waiting. Whatever
// is still running when a file's tests are over is killed.
after(() => {
  for (const pid of runningPids()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
});

// Generous: the machine may be busy; a passing run never waits this long.
export const patience = 20_000;

let scratch = null;
function scratchDir() {
  if (scratch === null) {
    scratch = mkdtempSync(join(tmpdir(), 'corvela-node-test-'));
    process.once('exit', () => rmSync(scratch, { recursive: true, force: true }));
  }
  return scratch;
}

let scriptCount = 0;
// An executable shell script standing in for the helper.
export function fakeTool(body) {
  const path = join(scratchDir(), `tool-${++scriptCount}.sh`);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}

// A program run with leading arguments of its own (exec keeps the pid, so the
// program's parent is still the test process).
export function toolWithArguments(program, ...leading) {
  const quoted = [program, ...leading].map((arg) => `'${arg}'`).join(' ');
  return fakeTool(`exec ${quoted} "$@"`);
}

// The standard error of a capture start, as shell commands.
export const captureStartLines = `
echo 'info: TCC.framework unavailable — skipping permission preflight' >&2
echo 'info: output device uid=FakeSpeaker' >&2
echo 'info: format sampleRate=44100.0 channels=2 bitsPerChannel=32' >&2
echo 'info: tap created uid=0ED86A55-42FD-4CA6-9935-7170B9639ED1' >&2
echo 'info: aggregate device ready' >&2
echo 'info: audio capture running — waiting for stop signal on stdin' >&2`;

// Blocks until the stop byte (or the end of input) arrives.
export const waitForStop = 'head -c 1 >/dev/null';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitUntil(predicate, what, ms = patience) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Resolves with the first emission of `event`, rejects after `ms`.
export function nextEvent(emitter, event, ms = patience) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no '${event}' within ${ms} ms`)), ms);
    timer.unref();
    emitter.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

// Whether a process has ended (a zombie that nobody reaped counts as ended).
export function processGone(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return true;
  }
  try {
    return /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Float samples as the helper writes them (native order, little-endian here).
export function floatBytes(samples) {
  return Buffer.from(new Float32Array(samples).buffer);
}

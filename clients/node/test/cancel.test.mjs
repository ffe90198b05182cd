// Cancelling a call: the caller's AbortSignal and the set-up time-out, before
// the helper runs (it is stopped in order and the call rejects) and after
// (the same as stop()).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { getEventListeners } from 'node:events';
import { describe, test } from 'node:test';

import { capture, probe, watchMeetings } from 'corvela-audio-helper';
import {
  captureStartLines, fakeTool, nextEvent, processGone, toolWithArguments, captureScenarioPath, waitForStop, waitUntil,
} from './support.mjs';

const banner = "echo 'info: meeting detection running (browsers=false, ignored=)' >&2";

// A helper stuck in its set-up that writes the byte it gets on standard
// input (or nothing, at the end of input) to a file, then ends.
function stuckHelper() {
  const marker = `${fakeTool('')}.stdin`;
  const started = `${marker}.started`;
  const executable = fakeTool(`: > '${started}'
echo 'info: output device uid=FakeSpeaker' >&2
head -c 1 | od -An -tx1 | tr -d ' ' > '${marker}'`);
  return { executable, marker, started };
}

function isAbortError(reason) {
  return (error) => {
    assert.equal(error.name, 'AbortError');
    assert.equal(error.code, 'ABORT_ERR');
    assert.equal(error.cause, reason);
    return true;
  };
}

describe('before the helper runs', () => {
  test('an abort stops it with the stop byte and rejects with an AbortError', { timeout: 30_000 }, async () => {
    const calls = {
      capture: (options) => capture(options),
      probe: (options) => probe(options),
      watch: (options) => watchMeetings(options).ready,
    };
    for (const [name, call] of Object.entries(calls)) {
      const { executable, marker, started } = stuckHelper();
      const controller = new AbortController();
      const result = call({ executable, signal: controller.signal });
      await waitUntil(() => existsSync(started), `${name}: the helper to start`);
      const reason = new Error('the user closed the window');
      controller.abort(reason);
      await assert.rejects(result, isAbortError(reason), name);
      assert.equal(readFileSync(marker, 'utf8'), '0a\n', name);
      assert.deepEqual(getEventListeners(controller.signal, 'abort'), [], `${name}: the listener is gone`);
    }
  });

  test('a signal that has already fired starts nothing', { timeout: 30_000 }, async () => {
    const { executable, started } = stuckHelper();
    const signal = AbortSignal.abort();
    await assert.rejects(capture({ executable, signal }), isAbortError(signal.reason));
    await assert.rejects(probe({ executable, signal }), isAbortError(signal.reason));
    const watcher = watchMeetings({ executable, signal });
    await assert.rejects(watcher.ready, { name: 'AbortError' });
    assert.equal(watcher.pid, undefined);
    assert.equal(existsSync(started), false);
  });

  test('a time-out stops it and rejects with a HelperError of kind timeout', { timeout: 30_000 }, async () => {
    const calls = {
      capture: (options) => capture(options),
      probe: (options) => probe(options),
      watch: (options) => watchMeetings(options).ready,
    };
    for (const [name, call] of Object.entries(calls)) {
      const { executable, marker } = stuckHelper();
      await assert.rejects(call({ executable, timeout: 300 }), (error) => {
        assert.equal(error.name, 'HelperError');
        assert.equal(error.kind, 'timeout');
        assert.equal(error.code, 'ERR_SETUP_TIMEOUT');
        assert.match(error.message, /within 0\.3 s$/);
        assert.deepEqual(error.stderr, ['info: output device uid=FakeSpeaker']);
        return true;
      }, name);
      assert.equal(readFileSync(marker, 'utf8'), '0a\n', name);
    }
  });

  test('a helper that ignores the stop byte is killed 2 s later', { timeout: 30_000 }, async () => {
    const executable = fakeTool(`echo 'info: output device uid=FakeSpeaker' >&2\nexec sleep 600`);
    const controller = new AbortController();
    const started = capture({ executable, signal: controller.signal, timeout: 0 });
    await new Promise((resolve) => setTimeout(resolve, 200));
    controller.abort();
    const before = Date.now();
    await assert.rejects(started, { name: 'AbortError' });
    assert.ok(Date.now() - before >= 1900, `rejected after ${Date.now() - before} ms`);
  });

  test('stop() on a watch before its banner ends it; ready rejects and nothing is left unhandled', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({ executable: fakeTool(`${waitForStop}\nexit 0`) });
    const exit = nextEvent(watcher, 'exit');
    assert.equal(await watcher.stop(), 0);
    assert.deepEqual(await exit, [0, null]);
    await assert.rejects(watcher.ready, { name: 'AbortError' });
  });
});

describe('after the helper runs', () => {
  test('an abort is the same as stop()', { timeout: 30_000 }, async () => {
    const controller = new AbortController();
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'stereo'), signal: controller.signal });
    const errors = [];
    audio.on('error', (error) => errors.push(error));
    audio.resume();
    controller.abort();
    assert.equal(await audio.exited, 0);
    assert.ok(processGone(audio.pid));

    const watchController = new AbortController();
    const watcher = watchMeetings({ executable: fakeTool(`${banner}\n${waitForStop}`), signal: watchController.signal, timeout: 5000 });
    watcher.on('error', (error) => errors.push(error));
    await watcher.ready;
    watchController.abort();
    assert.equal(await watcher.exited, 0);
    assert.deepEqual(errors, []);
    assert.deepEqual(getEventListeners(watchController.signal, 'abort'), []);
  });

  test('a failure after an abort comes through exited, as after stop(), never as an error event', { timeout: 30_000 }, async () => {
    const notDelivered = 'error: 1.37 s of audio (526080 bytes) not delivered (standard output not read in time)';
    const failsAtStop = `${waitForStop}\necho 'info: stopping' >&2\necho '${notDelivered}' >&2\nexit 1`;
    const isNotDelivered = (error) => error.code === 'ERR_NOT_DELIVERED';

    const controller = new AbortController();
    const audio = await capture({ executable: fakeTool(`${captureStartLines}\n${failsAtStop}`), signal: controller.signal });
    const errors = [];
    audio.on('error', (error) => errors.push(error));
    audio.resume();
    const ended = nextEvent(audio, 'end');
    controller.abort();
    await assert.rejects(audio.exited, isNotDelivered);
    await ended;
    assert.deepEqual(errors, []);

    // Nobody listens for 'error' here: one emitted after the abort would be
    // thrown and fail the test file.
    const watchController = new AbortController();
    const watchFailsAtStop = `${waitForStop}\necho 'error: the meeting scan failed' >&2\nexit 1`;
    const watcher = watchMeetings({ executable: fakeTool(`${banner}\n${watchFailsAtStop}`), signal: watchController.signal });
    await watcher.ready;
    watchController.abort();
    await assert.rejects(watcher.exited, (error) => error.name === 'HelperError' && error.exitCode === 1);
  });

  test('the set-up time-out no longer applies', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: fakeTool(`${captureStartLines}\nsleep 2\nprintf 'late'\n${waitForStop}`), timeout: 1500 });
    const [chunk] = await nextEvent(audio, 'data');
    assert.equal(chunk.toString(), 'late');
    assert.equal(await audio.stop(), 0);
  });
});

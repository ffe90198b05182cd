// Capture mode through the package: the scenario executable's simulated
// device, the shipped executable without a sound server, and stand-in helpers
// for every way a capture can fail.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { capture, HelperError } from 'corvela-audio-helper';
import {
  captureScenarioPath, captureStartLines, fakeTool, floatBytes, helperPath, nextEvent,
  processGone, sleep, toolWithArguments, waitForStop, waitUntil,
} from './support.mjs';

const uuid = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/;

// What the "mono" scenario's device delivers (see tests/capture).
function monoScenarioBytes() {
  const large = Buffer.alloc(1 << 20);
  for (let i = 0; i < large.length; ++i) large[i] = (i * 31) % 251;
  return Buffer.concat([Buffer.from([0x00, 0x0a, 0xff, 0x01, 0x02]), large, Buffer.from('tail')]);
}

// Reads `count` bytes in paused mode, leaving the rest in the stream.
async function readBytes(stream, count) {
  const chunks = [];
  let total = 0;
  while (total < count) {
    const available = Math.min(count - total, stream.readableLength);
    const chunk = available > 0 ? stream.read(available) : stream.read();
    if (chunk === null) {
      await new Promise((resolve, reject) => {
        const settle = (ended) => {
          stream.off('readable', onReadable);
          stream.off('end', onEnd);
          if (ended) reject(new Error(`stream ended after ${total} of ${count} bytes`));
          else resolve();
        };
        const onReadable = () => settle(false);
        const onEnd = () => settle(true);
        stream.on('readable', onReadable);
        stream.on('end', onEnd);
      });
      continue;
    }
    const wanted = Math.min(chunk.length, count - total);
    if (wanted < chunk.length) stream.unshift(chunk.subarray(wanted));
    chunks.push(chunk.subarray(0, wanted));
    total += wanted;
  }
  return Buffer.concat(chunks);
}

describe('capture on the simulated device', () => {
  test('hands out the format and identifiers, then every byte, and stops with 0', async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'stereo') });
    assert.deepEqual(audio.format, {
      sampleRate: 48000, channels: 2, bitsPerChannel: 32, float: true, interleaved: true,
      littleEndian: true, bytesPerFrame: 8,
    });
    assert.equal(audio.outputDevice, 'BuiltInSpeakerDevice');
    assert.match(audio.tap, uuid);
    const info = [];
    audio.on('info', (line) => info.push(line));

    const expected = floatBytes([0.5, 1.0, -0.5, -1.0, 0.25, -0.25, 0.125, -0.125]);
    assert.deepEqual(await readBytes(audio, expected.length), expected);
    const stopped = audio.stop();
    const ended = nextEvent(audio, 'end');
    audio.resume();
    await ended;
    assert.equal(await stopped, 0);
    assert.deepEqual(info, ['stopping', 'done']);
  });

  test('honours backpressure: a paused reader loses nothing', async () => {
    const highWaterMark = 4096;
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'mono'), highWaterMark });
    const expected = monoScenarioBytes();
    const first = await readBytes(audio, 1000);
    // While nobody reads, the stream holds no more than its mark and one
    // chunk of the pipe; the rest waits in the helper.
    await sleep(300);
    assert.ok(audio.readableLength <= highWaterMark + 65536, `buffered ${audio.readableLength} bytes`);
    const rest = await readBytes(audio, expected.length - first.length);
    assert.ok(Buffer.concat([first, rest]).equals(expected));
    const stopped = audio.stop();
    audio.resume();
    assert.equal(await stopped, 0);
  });

  test('stop() resolves only once the last byte has been read', async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'stereo') });
    await waitUntil(() => audio.readableLength === 32, 'the audio in the stream');
    let settled = false;
    const stopped = audio.stop().then((status) => { settled = true; return status; });
    await waitUntil(() => processGone(audio.pid), 'the helper to exit');
    await sleep(100);
    assert.equal(settled, false);
    assert.equal(audio.read().length, 32);
    audio.resume();
    assert.equal(await stopped, 0);
  });

  test('a reader that destroys the stream stops the helper', async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'mono'), highWaterMark: 1024 });
    audio.destroy();
    assert.equal(await audio.exited, 0);
  });

  test('keeps audio that arrives before the start lines behind the format', async () => {
    const audio = await capture({
      executable: fakeTool(`printf 'early'\nsleep 0.2\n${captureStartLines}\nprintf 'late'\n${waitForStop}`),
    });
    assert.equal(audio.format.sampleRate, 44100);
    assert.equal((await readBytes(audio, 9)).toString(), 'earlylate');
    const stopped = audio.stop();
    audio.resume();
    assert.equal(await stopped, 0);
  });

  test('passes later info lines on and follows a change of output device', async () => {
    const audio = await capture({
      executable: fakeTool(`${captureStartLines}
echo 'info: output device changed uid=Monitor' >&2
${waitForStop}
echo 'info: 2.35 s of audio dropped (standard output not read in time); silence written in its place' >&2
echo 'info: output device changed uid=Headphones' >&2
echo 'info: stopping' >&2`),
    });
    const info = [];
    audio.on('info', (line) => info.push(line));
    audio.resume();
    assert.equal(await audio.stop(), 0);
    assert.deepEqual(info, [
      'output device changed uid=Monitor',
      '2.35 s of audio dropped (standard output not read in time); silence written in its place',
      'output device changed uid=Headphones',
      'stopping',
    ]);
    assert.equal(audio.outputDevice, 'Headphones');
  });
});

describe('a capture that cannot start', () => {
  test('rejects with the call, its status, the exit status and the lines', async () => {
    const cases = [
      { line: 'error: AudioHardwareCreateAggregateDevice failed: -1', call: 'AudioHardwareCreateAggregateDevice', status: -1 },
      { line: 'error: AudioDeviceCreateIOProcID failed: 560947818', call: 'AudioDeviceCreateIOProcID', status: 560947818 },
      { line: 'error: AudioDeviceStart failed: -2147483648', call: 'AudioDeviceStart', status: -2147483648 },
    ];
    for (const { line, call, status } of cases) {
      const lines = captureStartLines.split('\n').slice(1, 3).join('\n');
      await assert.rejects(capture({ executable: fakeTool(`${lines}\necho '${line}' >&2\nexit 1`) }), (error) => {
        assert.ok(error instanceof HelperError);
        assert.equal(error.kind, 'call-failed');
        assert.equal(error.call, call);
        assert.equal(error.status, status);
        assert.equal(error.exitCode, 1);
        assert.equal(error.stderr.at(-1), line);
        assert.equal(error.stderr.length, 3);
        return true;
      });
    }
  });

  test('rejects when the shipped helper finds no sound server', async () => {
    const env = { ...process.env, PULSE_SERVER: 'unix:/nonexistent/corvela-test-socket' };
    await assert.rejects(capture({ executable: helperPath, env }), (error) => {
      assert.equal(error.kind, 'call-failed');
      assert.equal(error.call, 'AudioHardwareCreateProcessTap');
      assert.equal(error.exitCode, 1);
      assert.equal(error.stderr.at(-1), `error: AudioHardwareCreateProcessTap failed: ${error.status}`);
      assert.ok(error.stderr.includes('info: output device uid='));
      return true;
    });
  });

  test('rejects every other failure with its status', async () => {
    const denial = 'error: permission denied — System Audio Recording access is not granted for Corvela. Open System Settings → Privacy & Security → System Audio Recording Only and enable Corvela, then try again.';
    const cases = [
      { body: `echo '${denial}' >&2; exit 1`, kind: 'permission-denied', exitCode: 1 },
      { body: `echo 'error: something new' >&2; exit 1`, kind: 'failed', exitCode: 1 },
      { body: 'exit 4', kind: 'failed', exitCode: 4 },
      { body: "echo 'info: output device uid=' >&2; exit 0", kind: 'unexpected-exit', exitCode: 0 },
      { body: 'kill -TERM $$', kind: 'killed', exitCode: null, signal: 'SIGTERM' },
    ];
    for (const { body, kind, exitCode, signal = null } of cases) {
      await assert.rejects(capture({ executable: fakeTool(body) }), { name: 'HelperError', kind, exitCode, signal }, body);
    }
  });

  test('rejects when the executable does not exist or cannot run', async () => {
    await assert.rejects(capture({ executable: '/nonexistent/CorvelaAudioHelper' }),
      { kind: 'spawn-failed', code: 'ENOENT' });
    await assert.rejects(capture({ executable: new URL('../package.json', import.meta.url) }),
      { kind: 'spawn-failed', code: 'EACCES' });
    await assert.rejects(capture({}), TypeError);
  });
});

describe('a capture that fails while running', () => {
  test('errors the stream when the device stops working, and stop() rejects', async () => {
    const audio = await capture({
      executable: fakeTool(`${captureStartLines}\nprintf 'abcd'\nsleep 0.2\necho 'error: audio device stopped working' >&2\nexit 1`),
    });
    const [error] = await nextEvent(audio, 'error');
    assert.equal(error.kind, 'failed');
    assert.equal(error.message, 'audio device stopped working');
    assert.equal(error.exitCode, 1);
    await assert.rejects(audio.stop(), (rejected) => rejected === error);
  });

  test('rejects stop() when the helper reports audio it could not deliver', async () => {
    const audio = await capture({
      executable: fakeTool(`${captureStartLines}\n${waitForStop}\necho 'info: stopping' >&2\necho 'error: 0.40 s of audio could not be delivered' >&2\nexit 1`),
    });
    audio.resume();
    await assert.rejects(audio.stop(), { kind: 'failed', exitCode: 1, message: '0.40 s of audio could not be delivered' });
  });

  test('reports a helper killed with a signal, and one that ends unasked', async () => {
    const killed = await capture({ executable: toolWithArguments(captureScenarioPath, 'silent') });
    const failure = nextEvent(killed, 'error');
    process.kill(killed.pid, 'SIGKILL');
    const [error] = await failure;
    assert.equal(error.kind, 'killed');
    assert.equal(error.signal, 'SIGKILL');
    await assert.rejects(killed.stop(), { kind: 'killed' });

    const ended = await capture({ executable: fakeTool(`${captureStartLines}\nsleep 0.2`) });
    const [unasked] = await nextEvent(ended, 'error');
    assert.equal(unasked.kind, 'unexpected-exit');
  });
});

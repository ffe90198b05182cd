// Capture mode through the package: the scenario executable's simulated
// device, the shipped executable without a sound server, and stand-in helpers
// for every way a capture can fail.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { capture, HelperError } from 'corvela-audio-helper';
import { eventOfLine } from '../lib/capture.js';
import {
  captureScenarioPath, captureStartLines, eventLineSamplesPath, fakeTool, floatBytes, helperPath, nextEvent, packageDir,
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
  test('hands out the format and identifiers, then every byte, and stops with 0', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'stereo') });
    assert.deepEqual(audio.format, {
      sampleRate: 48000, channels: 2, bitsPerChannel: 32, float: true, sampleFormat: 'f32',
      interleaved: true, littleEndian: true, bytesPerFrame: 8,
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

  test('asks for the chosen stream and reports its 16-bit format', { timeout: 30_000 }, async () => {
    const audio = await capture({
      executable: toolWithArguments(captureScenarioPath, 'stereo'),
      channels: 1, sampleFormat: 's16',
    });
    assert.deepEqual(audio.format, {
      sampleRate: 48000, channels: 1, bitsPerChannel: 16, float: false, sampleFormat: 's16',
      interleaved: true, littleEndian: true, bytesPerFrame: 2,
    });
    // The scenario's stereo frames, each the mean of its pair, as 16-bit integers.
    const expected = Buffer.alloc(8);
    [24575, -24575, 0, 0].forEach((value, i) => expected.writeInt16LE(value, 2 * i));
    assert.deepEqual(await readBytes(audio, expected.length), expected);
    const stopped = audio.stop();
    audio.resume();
    assert.equal(await stopped, 0);
  });

  test('refuses a stream option the helper would refuse, before starting it', { timeout: 30_000 }, async () => {
    const cases = [
      { sampleRate: 12345 }, { sampleRate: '16000' }, { sampleRate: 16000.5 },
      { channels: 0 }, { channels: 3 }, { channels: '1' },
      { sampleFormat: 's24' }, { sampleFormat: 'S16' }, { sampleFormat: 16 },
      { blockMs: 9 }, { blockMs: 1001 }, { blockMs: 100.5 }, { blockMs: '100' }, { blockMs: null },
      { microphone: 'true' }, { microphone: 1 }, { microphone: null },
    ];
    for (const options of cases) {
      // A helper that cannot start: had the package started it, the
      // rejection would be a HelperError.
      await assert.rejects(capture({ executable: '/nonexistent/corvela/helper', ...options }), TypeError,
        JSON.stringify(options));
    }
  });

  test('honours backpressure: a paused reader loses nothing', { timeout: 30_000 }, async () => {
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

  test('stop() settles without a reader; the audio stays readable, then the stream ends', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'stereo') });
    await waitUntil(() => audio.readableLength === 32, 'the audio in the stream');
    const stopped = audio.stop();
    assert.equal(audio.stop(), stopped, 'a second stop() is the same promise');
    assert.equal(await stopped, 0);
    assert.ok(processGone(audio.pid));
    assert.equal(audio.read().length, 32);
    audio.resume();
    await nextEvent(audio, 'end');
  });

  test('stop() settles when nobody reads more than the pipe holds, and the stream ends without an error', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'mono'), highWaterMark: 1024 });
    const errors = [];
    audio.on('error', (error) => errors.push(error));
    await waitUntil(() => audio.readableLength >= 1024, 'the stream to fill');
    // The helper gives up on the reader after 2 s and says how much it threw away.
    await assert.rejects(audio.stop(), { name: 'HelperError', code: 'ERR_NOT_DELIVERED', exitCode: 1 });
    const rest = [];
    audio.on('data', (chunk) => rest.push(chunk));
    await nextEvent(audio, 'end');
    assert.deepEqual(errors, []);
    const received = Buffer.concat(rest);
    assert.ok(received.length > 1024 && received.length < monoScenarioBytes().length, `${received.length} bytes`);
    assert.ok(received.equals(monoScenarioBytes().subarray(0, received.length)));
    await assert.rejects(audio.stop(), { code: 'ERR_NOT_DELIVERED' });
  });

  test('a reader that destroys the stream stops the helper', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: toolWithArguments(captureScenarioPath, 'mono'), highWaterMark: 1024 });
    audio.destroy();
    assert.equal(await audio.exited, 0);
  });

  test('keeps audio that arrives before the start lines behind the format', { timeout: 30_000 }, async () => {
    const audio = await capture({
      executable: fakeTool(`printf 'early'\nsleep 0.2\n${captureStartLines}\nprintf 'late'\n${waitForStop}`),
    });
    assert.equal(audio.format.sampleRate, 44100);
    assert.equal((await readBytes(audio, 9)).toString(), 'earlylate');
    const stopped = audio.stop();
    audio.resume();
    assert.equal(await stopped, 0);
  });

  test('passes later info lines on and follows a change of output device', { timeout: 30_000 }, async () => {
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
  test('rejects with the call, its status, the exit status and the lines', { timeout: 30_000 }, async () => {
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
        assert.equal(error.code, 'ERR_CALL_FAILED');
        assert.equal(error.call, call);
        assert.equal(error.status, status);
        assert.equal(error.exitCode, 1);
        assert.equal(error.stderr.at(-1), line);
        assert.equal(error.stderr.length, 3);
        return true;
      });
    }
  });

  test('rejects when the shipped helper finds no sound server', { timeout: 30_000 }, async () => {
    const env = { ...process.env, PULSE_SERVER: 'unix:/nonexistent/corvela-test-socket' };
    await assert.rejects(capture({ executable: helperPath, env }), (error) => {
      assert.equal(error.kind, 'call-failed');
      assert.equal(error.code, 'ERR_NO_SOUND_SERVER');
      assert.equal(error.call, 'AudioHardwareCreateProcessTap');
      assert.equal(error.exitCode, 1);
      assert.equal(error.stderr.at(-1), `error: AudioHardwareCreateProcessTap failed: ${error.status}`);
      assert.ok(error.stderr.includes('info: output device uid='));
      return true;
    });
  });

  test('rejects every other failure with its status', { timeout: 30_000 }, async () => {
    const denial = 'error: permission denied — System Audio Recording access is not granted for Corvela. Open System Settings → Privacy & Security → System Audio Recording Only and enable Corvela, then try again.';
    const cases = [
      { body: `echo '${denial}' >&2; exit 1`, kind: 'permission-denied', code: 'ERR_PERMISSION_DENIED', exitCode: 1 },
      // Another call that fails because the audio system is not running.
      { body: "echo 'error: AudioHardwareCreateAggregateDevice failed: 1937010544' >&2; exit 1", kind: 'call-failed', code: 'ERR_NO_SOUND_SERVER', exitCode: 1 },
      { body: "echo 'error: AudioHardwareCreateProcessTap failed: 1937010545' >&2; exit 1", kind: 'call-failed', code: 'ERR_CALL_FAILED', exitCode: 1 },
      { body: "echo 'error: standard output is not open' >&2; exit 1", kind: 'failed', code: 'ERR_HELPER_FAILED', exitCode: 1 },
      { body: `echo 'error: something new' >&2; exit 1`, kind: 'failed', code: 'ERR_HELPER_FAILED', exitCode: 1 },
      { body: 'exit 4', kind: 'failed', code: 'ERR_HELPER_FAILED', exitCode: 4 },
      { body: "echo 'info: output device uid=' >&2; exit 0", kind: 'unexpected-exit', code: 'ERR_UNEXPECTED_EXIT', exitCode: 0 },
      { body: 'kill -TERM $$', kind: 'killed', code: 'ERR_HELPER_KILLED', exitCode: null, signal: 'SIGTERM' },
    ];
    for (const { body, kind, code, exitCode, signal = null } of cases) {
      await assert.rejects(capture({ executable: fakeTool(body) }), { name: 'HelperError', kind, code, exitCode, signal }, body);
    }
  });

  test('rejects when the executable does not exist or cannot run', { timeout: 30_000 }, async () => {
    await assert.rejects(capture({ executable: '/nonexistent/CorvelaAudioHelper' }), (error) => {
      assert.equal(error.kind, 'spawn-failed');
      assert.equal(error.code, 'ERR_HELPER_NOT_FOUND');
      assert.equal(error.cause.code, 'ENOENT');
      return true;
    });
    await assert.rejects(capture({ executable: new URL('../package.json', import.meta.url) }), (error) => {
      assert.equal(error.code, 'ERR_SPAWN_FAILED');
      assert.equal(error.cause.code, 'EACCES');
      return true;
    });
    await assert.rejects(capture({ executable: '' }), TypeError);
  });
});

describe('a capture that fails while running', () => {
  test('errors the stream when the device stops working, and stop() rejects', { timeout: 30_000 }, async () => {
    const audio = await capture({
      executable: fakeTool(`${captureStartLines}\nprintf 'abcd'\nsleep 0.2\necho 'error: audio device stopped working' >&2\nexit 1`),
    });
    const [error] = await nextEvent(audio, 'error');
    assert.equal(error.kind, 'failed');
    assert.equal(error.code, 'ERR_DEVICE_LOST');
    assert.equal(error.message, 'audio device stopped working');
    assert.equal(error.exitCode, 1);
    await assert.rejects(audio.stop(), (rejected) => rejected === error);
  });

  test('after stop(), a failure comes once, through stop(), and the reader just sees the end', { timeout: 30_000 }, async () => {
    const notDelivered = 'error: 1.37 s of audio (526080 bytes) not delivered (standard output not read in time)';
    const audio = await capture({
      executable: fakeTool(`${captureStartLines}\nprintf 'abcd'\n${waitForStop}\necho 'info: stopping' >&2\nprintf 'efgh'\necho '${notDelivered}' >&2\nexit 1`),
    });
    const chunks = [];
    const reading = (async () => {
      // for await listens for 'error' itself: a failure emitted there would
      // end this loop with it.
      for await (const chunk of audio) {
        chunks.push(chunk);
        if (Buffer.concat(chunks).length === 4) stopped = audio.stop();
      }
    })();
    let stopped;
    await reading;
    assert.equal(Buffer.concat(chunks).toString(), 'abcdefgh');
    await assert.rejects(stopped, (error) => {
      assert.equal(error.code, 'ERR_NOT_DELIVERED');
      assert.equal(error.message, notDelivered.slice('error: '.length));
      return true;
    });
  });

  test('reports a helper killed with a signal, and one that ends unasked', { timeout: 30_000 }, async () => {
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

  test('kills a helper that does not stop within 5 s of the stop byte', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: fakeTool(`${captureStartLines}\nexec sleep 600`) });
    await assert.rejects(audio.stop(), { kind: 'killed', code: 'ERR_HELPER_KILLED', signal: 'SIGKILL', message: /did not stop within 5 s/ });
    assert.ok(processGone(audio.pid));
  });

  test('keeps the error line of a run with more than 200 standard-error lines', { timeout: 30_000 }, async () => {
    const many = "i=0; while [ $i -lt 250 ]; do echo \"info: line $i\" >&2; i=$((i+1)); done";
    for (const body of [`${many}\necho 'error: audio device stopped working' >&2`, `echo 'error: audio device stopped working' >&2\n${many}`]) {
      const audio = await capture({ executable: fakeTool(`${captureStartLines}\n${body}\nexit 1`) });
      const [error] = await nextEvent(audio, 'error');
      assert.equal(error.code, 'ERR_DEVICE_LOST');
      assert.equal(error.message, 'audio device stopped working');
      assert.equal(error.stderr.length, 200);
    }
  });
});

describe('the helper\'s lines as events', () => {
  test('each line a program acts on becomes its event, and every info line stays an info event', { timeout: 30_000 }, async () => {
    const hint = 'System Audio Recording may not be allowed for the application that started this tool (/Applications/Corvela.app/Contents/MacOS/Corvela), or its Info.plist lacks NSAudioCaptureUsageDescription';
    const cases = [
      ['info: 2.35 s of audio dropped (standard output not read in time); silence written in its place', 'dropped', { seconds: 2.35 }],
      ['info: 0.12 s of audio lost by the audio system; silence written in its place', 'lost', { seconds: 0.12 }],
      ['info: output device changed uid=alsa_output.pci-0000_00_1f.3.analog-stereo', 'device-change', { uid: 'alsa_output.pci-0000_00_1f.3.analog-stereo' }],
      ['info: audio format changed: 48000.0 Hz 2 ch → 16000.0 Hz 2 ch (converted to 48000.0 Hz 2 ch)', 'format-change',
        { from: { sampleRate: 48000, channels: 2 }, to: { sampleRate: 16000, channels: 2 }, converted: true }],
      ['info: capture has received only silence for 30 s while other applications play audio', 'silent-capture', { seconds: 30 }],
      [`info: capture has received only silence for 30 s while other applications play audio — ${hint}`, 'silent-capture', { seconds: 30, hint }],
      ['info: capture receives audio', 'audio-received'],
      ['info: capture receives audio', null],
      ['info: diagnostic: first callback buffers=2 channels=2,2', 'diagnostic', 'first callback buffers=2 channels=2,2'],
      // Lines like these but not the same are only info lines.
      ['info: 2.35 s of audio dropped', null],
      ['info: audio format changed: 48000.0 Hz 2 ch → 16000.0 Hz 2 ch', null],
    ];
    const names = ['dropped', 'lost', 'device-change', 'format-change', 'silent-capture', 'audio-received', 'diagnostic'];
    const echoes = cases.map(([line]) => `printf '%s\\n' '${line}' >&2`).join('\n');
    // A diagnostic line of the set-up comes out once the stream is handed out.
    const startLines = captureStartLines.trim().split('\n');
    startLines.splice(-1, 0, "echo 'info: diagnostic: aggregate input streams=2 channels=2,2 tap buffers=1-1' >&2");
    const audio = await capture({ executable: fakeTool(`${startLines.join('\n')}\n${echoes}\n${waitForStop}`) });
    const seen = [];
    const info = [];
    for (const name of names) audio.on(name, (...args) => seen.push([name, ...args]));
    audio.on('info', (line) => info.push(line));
    await waitUntil(() => info.length === cases.length, 'every line');
    audio.resume();
    assert.equal(await audio.stop(), 0);
    const expected = [['diagnostic', 'aggregate input streams=2 channels=2,2 tap buffers=1-1']];
    for (const [, name, data] of cases) if (name !== null) expected.push(data === undefined ? [name] : [name, data]);
    assert.deepEqual(seen, expected);
    assert.deepEqual(info, cases.map(([line]) => line.slice('info: '.length)));
    assert.equal(audio.outputDevice, 'alsa_output.pci-0000_00_1f.3.analog-stereo');
  });

  // The lines as the helper's own code writes them (a program of the build
  // prints them), so that the patterns and the wording cannot drift apart.
  test('the lines the helper\'s code prints become their events', { timeout: 30_000 }, async () => {
    const child = spawn(eventLineSamplesPath, [], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.setEncoding('utf8').on('data', (chunk) => { err += chunk; });
    const [status] = await once(child, 'exit');
    assert.equal(status, 0);
    const lines = err.trimEnd().split('\n');
    const events = lines.map((line) => eventOfLine(line));
    assert.deepEqual(events.map((event) => event && event[0]),
      ['lost', 'format-change', 'format-change', 'silent-capture', 'silent-capture',
        'microphone-lost', 'silent-microphone'], err);
    assert.deepEqual(events[0][1], { seconds: 0.15 });
    assert.deepEqual(events[1][1], { from: { sampleRate: 48000, channels: 2 }, to: { sampleRate: 44100, channels: 1 }, converted: true });
    assert.equal(events[2][1].converted, false);
    assert.deepEqual(events[3][1], { seconds: 30 });
    assert.match(events[4][1].hint, /\/Applications\/Notes\.app\/Contents\/MacOS\/Notes/);
    assert.deepEqual(events[5][1], { seconds: 1.25 });
    assert.equal(events[6][1].seconds, 30);
    assert.match(events[6][1].hint, /\/Applications\/Notes\.app\/Contents\/MacOS\/Notes/);
  });

  test('a format change the helper cannot convert is an event, then the end of capture', { timeout: 30_000 }, async () => {
    const line = 'error: audio format changed: 48000.0 Hz 2 ch → 44100.0 Hz 2 ch';
    const audio = await capture({ executable: fakeTool(`${captureStartLines}\nsleep 0.1\necho '${line}' >&2\nexit 1`) });
    const [change] = await nextEvent(audio, 'format-change');
    assert.deepEqual(change, { from: { sampleRate: 48000, channels: 2 }, to: { sampleRate: 44100, channels: 2 }, converted: false });
    const [error] = await nextEvent(audio, 'error');
    assert.equal(error.code, 'ERR_FORMAT_CHANGED');
  });

  test('a character split across two reads stays whole', { timeout: 30_000 }, async () => {
    // "é" is 0xC3 0xA9; the helper's two writes cut it in half.
    const audio = await capture({ executable: fakeTool(`${captureStartLines}\nprintf 'info: caf\\303' >&2\nsleep 0.2\nprintf '\\251\\n' >&2\n${waitForStop}`) });
    const [line] = await nextEvent(audio, 'info');
    assert.equal(line, 'café');
    audio.resume();
    assert.equal(await audio.stop(), 0);
  });
});

test('the WAV example asks for 16 kHz mono 16-bit by default and writes integer PCM', { timeout: 30_000 }, async () => {
  const lines = captureStartLines
    .replace('sampleRate=44100.0 channels=2 bitsPerChannel=32', 'sampleRate=16000.0 channels=1 bitsPerChannel=16')
    .replace("echo 'info: tap created", "echo 'info: sample format s16le' >&2\necho 'info: tap created");
  const helper = fakeTool(`echo "$@" > "$ARGS_FILE"\n${lines}\nprintf 'abcd'\n${waitForStop}\nexit 0`);
  const dir = mkdtempSync(join(tmpdir(), 'corvela-wav-'));
  try {
    const path = join(dir, 'out.wav');
    const argsFile = join(dir, 'args');
    const example = spawn(process.execPath, ['examples/capture-wav.mjs', path, '0.3'], {
      cwd: packageDir, env: { ...process.env, CORVELA_AUDIO_HELPER: helper, ARGS_FILE: argsFile }, stdio: 'ignore',
    });
    const [code] = await once(example, 'exit');
    assert.equal(code, 0);
    assert.equal(readFileSync(argsFile, 'utf8').trim(),
      '--sample-rate 16000 --channels 1 --sample-format s16 --block-ms 100');
    const file = readFileSync(path);
    assert.deepEqual([file.readUInt16LE(20), file.readUInt16LE(22), file.readUInt32LE(24), file.readUInt16LE(34)],
      [1, 1, 16000, 16]);  // integer PCM, mono, 16 kHz, 16 bits
    assert.equal(file.subarray(58).toString(), 'abcd');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the WAV example says that the end of the recording was lost, keeps a valid file, and exits 1', { timeout: 30_000 }, async () => {
  const notDelivered = 'error: 1.37 s of audio (526080 bytes) not delivered (standard output not read in time)';
  const helper = fakeTool(`${captureStartLines}\nprintf 'abcdefgh'\n${waitForStop}\necho 'info: stopping' >&2\necho '${notDelivered}' >&2\nexit 1`);
  const dir = mkdtempSync(join(tmpdir(), 'corvela-wav-'));
  try {
    const path = join(dir, 'out.wav');
    const example = spawn(process.execPath, ['examples/capture-wav.mjs', path, '0.3', '--sample-format', 'f32'], {
      cwd: packageDir, env: { ...process.env, CORVELA_AUDIO_HELPER: helper }, stdio: ['ignore', 'inherit', 'pipe'],
    });
    let log = '';
    example.stderr.setEncoding('utf8').on('data', (text) => { log += text; });
    const [code, signal] = await once(example, 'exit');
    assert.deepEqual([code, signal], [1, null], log);
    assert.equal(log, `recording 2 channels at 44100 Hz from FakeSpeaker into ${path}\n`
      + `the end of the recording was lost: ${notDelivered.slice('error: '.length)}\n`
      + 'wrote 0.00 s to ' + path + '\n');
    const file = readFileSync(path);
    assert.equal(file.readUInt32LE(4), file.length - 8);
    assert.equal(file.subarray(58).toString(), 'abcdefgh');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

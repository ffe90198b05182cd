// Capture with the microphone through the package: the option, the layout
// and input device of the set-up lines, the microphone's lines as events,
// and the splitter, on stand-in helpers that print the helper's lines.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { capture, microphoneSplitter } from 'corvela-audio-helper';
import { fakeTool, floatBytes, nextEvent, packageDir, waitForStop, waitUntil } from './support.mjs';

const bluetoothLine = 'info: microphone not opened: "AirPods Pro" is a Bluetooth headset that no application records from (opening it would lower its playback to call quality)';
const silentLine = 'info: the microphone has delivered only silence for 30 s — microphone access may not be allowed for the application that started this tool (/Applications/Corvela.app/Contents/MacOS/Corvela)';

// The standard error of a start with the microphone, as shell commands; the
// arguments the stand-in got go to ARGS_FILE.
function microphoneStart({ channels = 2, s16 = false, input = "echo 'info: input device uid=BuiltInMicrophoneDevice' >&2" } = {}) {
  const layout = channels === 1 ? 'system,microphone' : 'system-left,system-right,microphone';
  return [
    'echo "$@" > "$ARGS_FILE"',
    "echo 'info: TCC.framework unavailable — skipping permission preflight' >&2",
    "echo 'info: output device uid=FakeSpeaker' >&2",
    "echo 'info: tap created uid=0ED86A55-42FD-4CA6-9935-7170B9639ED1' >&2",
    `echo 'info: format sampleRate=48000.0 channels=${channels + 1} bitsPerChannel=${s16 ? 16 : 32}' >&2`,
    ...(s16 ? ["echo 'info: sample format s16le' >&2"] : []),
    `echo 'info: channel layout ${layout}' >&2`,
    input,
    "echo 'info: aggregate device ready' >&2",
    "echo 'info: audio capture running — waiting for stop signal on stdin' >&2",
  ].join('\n');
}

let scratch = null;
let scratchCount = 0;
function scratchFile(what) {
  if (scratch === null) {
    scratch = mkdtempSync(join(tmpdir(), 'corvela-mic-test-'));
    process.once('exit', () => rmSync(scratch, { recursive: true, force: true }));
  }
  return join(scratch, `${what}-${++scratchCount}`);
}

// Frames whose every sample tells where it belongs: system channel c of frame
// f holds (f * 4 + c + 1) / 1024, the microphone -(f + 1) / 1024; encoded as
// the helper writes them. Returns the stream and the two signals expected.
function numberedFrames(frames, systemChannels, sampleFormat) {
  const encode = (values) => {
    if (sampleFormat === 'f32') return floatBytes(values);
    const bytes = Buffer.alloc(values.length * 2);
    values.forEach((value, i) => bytes.writeInt16LE(Math.round(value * 1024), 2 * i));
    return bytes;
  };
  const stream = [], system = [], microphone = [];
  for (let f = 0; f < frames; ++f) {
    for (let c = 0; c < systemChannels; ++c) {
      stream.push((f * 4 + c + 1) / 1024);
      system.push((f * 4 + c + 1) / 1024);
    }
    stream.push(-(f + 1) / 1024);
    microphone.push(-(f + 1) / 1024);
  }
  return { stream: encode(stream), system: encode(system), microphone: encode(microphone) };
}

function formatOf(systemChannels, sampleFormat) {
  const bits = sampleFormat === 'f32' ? 32 : 16;
  return {
    sampleRate: 48000, channels: systemChannels + 1, bitsPerChannel: bits, float: sampleFormat === 'f32', sampleFormat,
    interleaved: true, littleEndian: true, bytesPerFrame: ((systemChannels + 1) * bits) / 8,
    layout: systemChannels === 2 ? ['system-left', 'system-right', 'microphone'] : ['system', 'microphone'],
  };
}

describe('capture with the microphone', () => {
  test('asks for it and reports the layout and the input device, for each stream shape', { timeout: 30_000 }, async () => {
    const cases = [
      { options: {}, channels: 2, s16: false, args: '--microphone',
        format: { channels: 3, bitsPerChannel: 32, sampleFormat: 'f32', bytesPerFrame: 12, layout: ['system-left', 'system-right', 'microphone'] } },
      { options: { channels: 1 }, channels: 1, s16: false, args: '--channels 1 --microphone',
        format: { channels: 2, bitsPerChannel: 32, sampleFormat: 'f32', bytesPerFrame: 8, layout: ['system', 'microphone'] } },
      { options: { channels: 1, sampleFormat: 's16' }, channels: 1, s16: true, args: '--channels 1 --sample-format s16 --microphone',
        format: { channels: 2, bitsPerChannel: 16, sampleFormat: 's16', bytesPerFrame: 4, layout: ['system', 'microphone'] } },
      { options: { sampleFormat: 's16' }, channels: 2, s16: true, args: '--sample-format s16 --microphone',
        format: { channels: 3, bitsPerChannel: 16, sampleFormat: 's16', bytesPerFrame: 6, layout: ['system-left', 'system-right', 'microphone'] } },
    ];
    for (const { options, channels, s16, args, format } of cases) {
      const file = scratchFile('args');
      const audio = await capture({
        executable: fakeTool(`${microphoneStart({ channels, s16 })}\n${waitForStop}`),
        env: { ...process.env, ARGS_FILE: file },
        microphone: true,
        ...options,
      });
      const { sampleFormat, channels: total, bitsPerChannel, bytesPerFrame, layout } = audio.format;
      assert.deepEqual({ channels: total, bitsPerChannel, sampleFormat, bytesPerFrame, layout }, format, JSON.stringify(options));
      assert.ok(Object.isFrozen(audio.format.layout));
      assert.equal(audio.inputDevice, 'BuiltInMicrophoneDevice');
      assert.equal(audio.outputDevice, 'FakeSpeaker');
      assert.equal(readFileSync(file, 'utf8').trim(), args);
      audio.resume();
      assert.equal(await audio.stop(), 0);
    }
  });

  test('without it, no --microphone and no layout', { timeout: 30_000 }, async () => {
    const file = scratchFile('args');
    const start = microphoneStart()
      .replace('channels=3', 'channels=2')
      .split('\n').filter((line) => !/channel layout|input device/.test(line)).join('\n');
    const audio = await capture({ executable: fakeTool(`${start}\n${waitForStop}`), env: { ...process.env, ARGS_FILE: file }, microphone: false });
    assert.equal(readFileSync(file, 'utf8').trim(), '');
    assert.equal('layout' in audio.format, false);
    assert.equal(audio.inputDevice, null);
    audio.resume();
    assert.equal(await audio.stop(), 0);
  });

  test('a start without a microphone, or with a Bluetooth headset left closed, says why once the stream is handed out', { timeout: 30_000 }, async () => {
    const cases = [
      ["echo 'info: no microphone; its channel stays silent' >&2", 'no-microphone', []],
      [`printf '%s\\n' '${bluetoothLine}' >&2`, 'microphone-not-opened', [{ name: 'AirPods Pro' }]],
    ];
    for (const [input, name, data] of cases) {
      const audio = await capture({
        executable: fakeTool(`${microphoneStart({ input })}\n${waitForStop}`),
        env: { ...process.env, ARGS_FILE: '/dev/null' },
        microphone: true,
      });
      assert.equal(audio.inputDevice, null);
      assert.deepEqual(audio.format.layout, ['system-left', 'system-right', 'microphone']);
      assert.deepEqual(await nextEvent(audio, name), data);
      audio.resume();
      assert.equal(await audio.stop(), 0);
    }
  });

  test('the microphone\'s later lines become events, inputDevice follows, and each stays an info line', { timeout: 30_000 }, async () => {
    const cases = [
      ['info: input device changed uid=AppleUSBAudioEngine:Headset', 'input-device-change', { uid: 'AppleUSBAudioEngine:Headset' }, 'AppleUSBAudioEngine:Headset'],
      ['info: 0.25 s of microphone audio lost; silence written in its place', 'microphone-lost', { seconds: 0.25 }, 'AppleUSBAudioEngine:Headset'],
      ['info: no microphone; its channel stays silent', 'no-microphone', undefined, null],
      ['info: input device changed uid=BuiltInMicrophoneDevice', 'input-device-change', { uid: 'BuiltInMicrophoneDevice' }, 'BuiltInMicrophoneDevice'],
      [bluetoothLine, 'microphone-not-opened', { name: 'AirPods Pro' }, null],
      // The headset, opened once another application records from it.
      ['info: input device uid=A8-5B-78-01-02-03:input', 'input-device-change', { uid: 'A8-5B-78-01-02-03:input' }, 'A8-5B-78-01-02-03:input'],
      [silentLine, 'silent-microphone', {
        seconds: 30,
        hint: 'microphone access may not be allowed for the application that started this tool (/Applications/Corvela.app/Contents/MacOS/Corvela)',
      }, 'A8-5B-78-01-02-03:input'],
      ['info: the microphone has delivered only silence for 30 s', 'silent-microphone', { seconds: 30 }, 'A8-5B-78-01-02-03:input'],
      // Like them, not the same: only info lines.
      ['info: 0.25 s of microphone audio lost', null, undefined, 'A8-5B-78-01-02-03:input'],
      ['info: microphone not opened: "AirPods Pro"', null, undefined, 'A8-5B-78-01-02-03:input'],
    ];
    const names = ['input-device-change', 'no-microphone', 'microphone-not-opened', 'silent-microphone', 'microphone-lost', 'lost', 'device-change'];
    const echoes = cases.map(([line]) => `printf '%s\\n' '${line}' >&2`).join('\n');
    // The later lines wait until the test listens (GO_FILE exists).
    const go = scratchFile('go');
    const audio = await capture({
      executable: fakeTool(`${microphoneStart()}\nwhile [ ! -e "$GO_FILE" ]; do sleep 0.02; done\n${echoes}\n${waitForStop}`),
      env: { ...process.env, ARGS_FILE: '/dev/null', GO_FILE: go },
      microphone: true,
    });
    assert.equal(audio.inputDevice, 'BuiltInMicrophoneDevice');
    const seen = [];
    // Each info line with the input device as it stands once the line is read.
    const info = [];
    for (const name of names) audio.on(name, (...args) => seen.push([name, ...args]));
    audio.on('info', (line) => info.push([line, audio.inputDevice]));
    writeFileSync(go, '');
    await waitUntil(() => info.length === cases.length, 'every line');
    assert.deepEqual(info, cases.map(([line, , , inputDevice]) => [line.slice('info: '.length), inputDevice]));
    const expected = [];
    for (const [, name, data] of cases) if (name !== null) expected.push(data === undefined ? [name] : [name, data]);
    assert.deepEqual(seen, expected);
    audio.resume();
    assert.equal(await audio.stop(), 0);
  });
});

describe('microphoneSplitter', () => {
  test('splits f32 and s16 frames whatever the chunks\' boundaries', { timeout: 30_000 }, () => {
    for (const sampleFormat of ['f32', 's16']) {
      for (const systemChannels of [2, 1]) {
        const format = formatOf(systemChannels, sampleFormat);
        const expected = numberedFrames(50, systemChannels, sampleFormat);
        // Cuts inside samples, inside frames, on frames, and whole-stream chunks.
        for (const sizes of [[1], [3], [5], [7], [format.bytesPerFrame], [format.bytesPerFrame + 1], [13, 2, 29, 1], [expected.stream.length]]) {
          const split = microphoneSplitter(format);
          const system = [], microphone = [];
          let frames = 0;
          for (let at = 0, i = 0; at < expected.stream.length; ++i) {
            const size = sizes[i % sizes.length];
            const part = split(expected.stream.subarray(at, at + size));
            assert.equal(part.system.length, part.frames * systemChannels * (format.bitsPerChannel / 8));
            assert.equal(part.microphone.byteOffset, 0);
            system.push(part.system);
            microphone.push(part.microphone);
            frames += part.frames;
            at += size;
          }
          const what = `${sampleFormat}, ${systemChannels} system channels, chunks of ${sizes}`;
          assert.equal(frames, 50, what);
          assert.deepEqual(Buffer.concat(system), expected.system, what);
          assert.deepEqual(Buffer.concat(microphone), expected.microphone, what);
        }
      }
    }
  });

  test('gives buffers that typed arrays view as samples', () => {
    const split = microphoneSplitter(formatOf(2, 'f32'));
    const { system, microphone } = split(floatBytes([0.5, -0.5, 0.25, 1, -1, 0.75]));
    assert.deepEqual([...new Float32Array(system.buffer, system.byteOffset, system.length / 4)], [0.5, -0.5, 1, -1]);
    assert.deepEqual([...new Float32Array(microphone.buffer, microphone.byteOffset, microphone.length / 4)], [0.25, 0.75]);
    const s16 = microphoneSplitter(formatOf(1, 's16'))(Buffer.from([0x01, 0x00, 0xff, 0xff]));
    assert.deepEqual([...new Int16Array(s16.system.buffer, 0, 1), ...new Int16Array(s16.microphone.buffer, 0, 1)], [1, -1]);
  });

  test('refuses a format without the microphone\'s channel', () => {
    const stereo = { ...formatOf(2, 'f32'), channels: 2, bytesPerFrame: 8, layout: undefined };
    for (const format of [null, undefined, stereo, { ...formatOf(2, 'f32'), layout: ['system-left', 'microphone', 'system-right'] },
      { ...formatOf(2, 'f32'), layout: ['system', 'microphone'] }]) {
      assert.throws(() => microphoneSplitter(format), TypeError, JSON.stringify(format));
    }
  });

  test('splits what a capture with the microphone delivers', { timeout: 30_000 }, async () => {
    const expected = numberedFrames(20000, 2, 'f32');
    const data = scratchFile('frames');
    writeFileSync(data, expected.stream);
    const audio = await capture({
      executable: fakeTool(`${microphoneStart()}\ncat "$DATA_FILE"\n${waitForStop}`),
      env: { ...process.env, ARGS_FILE: '/dev/null', DATA_FILE: data },
      microphone: true,
    });
    const split = microphoneSplitter(audio.format);
    const system = [], microphone = [];
    let received = 0;
    audio.on('data', (chunk) => {
      received += chunk.length;
      const part = split(chunk);
      system.push(part.system);
      microphone.push(part.microphone);
    });
    await waitUntil(() => received === expected.stream.length, 'every byte');
    assert.equal(await audio.stop(), 0);
    assert.ok(Buffer.concat(system).equals(expected.system));
    assert.ok(Buffer.concat(microphone).equals(expected.microphone));
  });
});

test('the WAV example records the microphone as a last channel', { timeout: 30_000 }, async () => {
  const args = scratchFile('args');
  const path = scratchFile('call.wav');
  const helper = fakeTool(`${microphoneStart({ channels: 1, s16: true, input: `printf '%s\\n' '${bluetoothLine}' >&2` }).replace('sampleRate=48000.0', 'sampleRate=16000.0')}
printf 'abcdefgh'\n${waitForStop}\nexit 0`);
  const example = spawn(process.execPath, ['examples/capture-wav.mjs', path, '0.3', '--microphone'], {
    cwd: packageDir, env: { ...process.env, CORVELA_AUDIO_HELPER: helper, ARGS_FILE: args }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  example.stderr.setEncoding('utf8').on('data', (text) => { log += text; });
  const [code] = await once(example, 'exit');
  assert.equal(code, 0, log);
  assert.equal(readFileSync(args, 'utf8').trim(), '--sample-rate 16000 --channels 1 --sample-format s16 --block-ms 100 --microphone');
  assert.match(log, /^recording 2 channels at 16000 Hz from FakeSpeaker and no microphone \(system, microphone\) into /);
  assert.match(log, /the microphone stays silent until a call uses AirPods Pro/);
  const file = readFileSync(path);
  assert.deepEqual([file.readUInt16LE(22), file.readUInt32LE(24), file.readUInt16LE(32)], [2, 16000, 4]);
  assert.equal(file.subarray(58).toString(), 'abcdefgh');
});

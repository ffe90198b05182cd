// The shipped helper on a sound server: a tone played on the server comes
// back through capture() and through the WAV example, and meeting watch
// starts and stops. The test command runs these on its private server;
// without one (PULSE_SERVER unset) they start a private server of their own.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { capture, watchMeetings } from 'corvela-audio-helper';
import { helperPath, nextEvent, packageDir, projectDir, sleep, waitUntil } from './support.mjs';

const toneHz = 440;
const toneAmplitude = 0.5;
let serverDir = null;

before(() => {
  if (process.env.PULSE_SERVER) return;
  serverDir = mkdtempSync(join(tmpdir(), 'corvela-pulse.'));
  const exports = execFileSync(join(projectDir, 'scripts/pulse-server.sh'), ['start', serverDir], { encoding: 'utf8' });
  for (const [, name, value] of exports.matchAll(/^export (\w+)=(.*)$/gm)) process.env[name] = value;
});

after(() => {
  if (serverDir === null) return;
  execFileSync(join(projectDir, 'scripts/pulse-server.sh'), ['stop', serverDir]);
  rmSync(serverDir, { recursive: true, force: true });
});

// Plays a stereo sine on the server's default output; resolves when done.
async function playTone(seconds) {
  const rate = 48000;
  const samples = new Float32Array(Math.round(seconds * rate) * 2);
  for (let frame = 0; frame < samples.length / 2; ++frame) {
    const value = toneAmplitude * Math.sin((2 * Math.PI * toneHz * frame) / rate);
    samples[2 * frame] = value;
    samples[2 * frame + 1] = value;
  }
  const player = spawn('pacat', ['--playback', '--raw', '--format=float32le', `--rate=${rate}`, '--channels=2'],
    { stdio: ['pipe', 'ignore', 'inherit'] });
  player.stdin.end(Buffer.from(samples.buffer));
  const [code] = await once(player, 'exit');
  assert.equal(code, 0, 'pacat played the tone');
}

// Peak and frequency of the loud part of interleaved float stereo.
// The tone's level, length and frequency, from the left channel of
// interleaved stereo floats: counted between its first and last frame above
// a hundredth, so that what a server puts into silence (a 16-bit stream may
// carry dither there) counts neither as tone nor as its crossings.
function measure(data, sampleRate) {
  const bytes = data.byteOffset % 4 === 0 ? data : Buffer.from(data);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  const frames = Math.floor(samples.length / 2);
  let first = -1;
  let last = -1;
  let peak = 0;
  for (let i = 0; i < frames; i += 1) {
    const left = Math.abs(samples[2 * i]);
    peak = Math.max(peak, left);
    if (left > 0.01) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return { peak, seconds: 0, frequency: 0 };
  let crossings = 0;
  for (let i = first + 1; i <= last; i += 1) {
    if (samples[2 * (i - 1)] < 0 && samples[2 * i] >= 0) crossings += 1;
  }
  const seconds = (last - first + 1) / sampleRate;
  return { peak, seconds, frequency: crossings / seconds };
}

function assertTone({ peak, seconds, frequency }) {
  assert.ok(Math.abs(peak - toneAmplitude) < 0.01, `peak ${peak}`);
  assert.ok(seconds > 0.8, `${seconds} s of tone`);
  assert.ok(Math.abs(frequency - toneHz) < 10, `${frequency} Hz`);
}

function pactl(...args) {
  return execFileSync('pactl', args, { encoding: 'utf8' }).trim();
}

describe('on the sound server', () => {
  test('capture() records a tone played on the server', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: helperPath });
    assert.equal(audio.format.channels, 2);
    assert.equal(audio.format.bitsPerChannel, 32);
    assert.ok(audio.outputDevice.length > 0);
    const chunks = [];
    audio.on('data', (chunk) => chunks.push(chunk));
    await playTone(1);
    await sleep(300);
    assert.equal(await audio.stop(), 0);
    const bytes = Buffer.concat(chunks);
    assert.equal(bytes.length % audio.format.bytesPerFrame, 0);
    assertTone(measure(bytes, audio.format.sampleRate));
  });

  test('the WAV example writes a playable file of the tone', { timeout: 30_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'corvela-wav-'));
    try {
      const path = join(dir, 'tone.wav');
      const example = spawn(process.execPath, ['examples/capture-wav.mjs', path, '3'], {
        cwd: packageDir, env: { ...process.env, CORVELA_AUDIO_HELPER: helperPath }, stdio: ['ignore', 'inherit', 'pipe'],
      });
      const exited = once(example, 'exit');
      let log = '';
      example.stderr.setEncoding('utf8').on('data', (text) => { log += text; });
      await waitUntil(() => log.includes('recording'), 'the example to start recording');
      await playTone(1);
      const [code] = await exited;
      assert.equal(code, 0, log);

      const file = readFileSync(path);
      assert.equal(file.toString('ascii', 0, 4), 'RIFF');
      assert.equal(file.readUInt32LE(4), file.length - 8);
      assert.equal(file.toString('ascii', 8, 12), 'WAVE');
      // The example's default: 16 kHz mono 16-bit integer PCM, for speech.
      assert.equal(file.readUInt16LE(20), 1, 'integer PCM');
      assert.equal(file.readUInt16LE(22), 1);
      const sampleRate = file.readUInt32LE(24);
      assert.equal(sampleRate, 16000);
      assert.equal(file.readUInt16LE(34), 16);
      assert.equal(file.toString('ascii', 50, 54), 'data');
      assert.equal(file.readUInt32LE(54), file.length - 58);
      // As the two float channels that measure() reads.
      const data = file.subarray(58);
      const asFloats = new Float32Array(2 * Math.floor(data.length / 2));
      for (let i = 0; i < asFloats.length / 2; ++i) asFloats[2 * i] = data.readInt16LE(2 * i) / 32768;
      assertTone(measure(Buffer.from(asFloats.buffer), sampleRate));
      try {
        // sox, where installed, reads it as the same audio.
        const info = execFileSync('soxi', [path], { encoding: 'utf8' });
        assert.match(info, /Channels\s*: 1/);
        assert.match(info, new RegExp(`Sample Rate\\s*: ${sampleRate}`));
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('watchMeetings() starts, sees no meeting, and stops with 0', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({ executable: helperPath, ignore: ['zoom'] });
    const events = [];
    watcher.on('meeting-start', (event) => events.push(event));
    await watcher.ready;
    await sleep(500);
    assert.equal(await watcher.stop(), 0);
    assert.deepEqual(events, []);
  });

  test('a reader that pauses longer than the helper buffers gets a dropped event', { timeout: 30_000 }, async () => {
    const audio = await capture({ executable: helperPath, highWaterMark: 4096 });
    const { sampleRate, bytesPerFrame } = audio.format;
    // The helper buffers the next power of two at or above 10 s of audio;
    // a pause well beyond that loses some, whatever the machine's load.
    const buffered = 2 ** Math.ceil(Math.log2(10 * sampleRate * bytesPerFrame));
    const dropped = nextEvent(audio, 'dropped', 60_000);
    const info = [];
    audio.on('info', (line) => info.push(line));
    await sleep((buffered / (sampleRate * bytesPerFrame)) * 1000 + 2500);
    audio.resume();
    const [{ seconds }] = await dropped;
    assert.ok(seconds > 0, `${seconds} s`);
    assert.ok(info.some((line) => line.startsWith(`${seconds.toFixed(2)} s of audio dropped`)), info.join('\n'));
    assert.equal(await audio.stop(), 0);
  });

  test('a switch of the default sink is a device-change event', { timeout: 30_000 }, async () => {
    const original = pactl('get-default-sink');
    const module = pactl('load-module', 'module-null-sink', 'sink_name=corvela_node_other');
    try {
      const audio = await capture({ executable: helperPath });
      audio.resume();
      assert.equal(audio.outputDevice, original);
      const change = nextEvent(audio, 'device-change');
      pactl('set-default-sink', 'corvela_node_other');
      const [{ uid }] = await change;
      assert.equal(uid, 'corvela_node_other');
      assert.equal(audio.outputDevice, 'corvela_node_other');
      assert.equal(await audio.stop(), 0);
    } finally {
      pactl('set-default-sink', original);
      pactl('unload-module', module);
    }
  });
});

// Records what the computer plays into a WAV file: 16 kHz mono 16-bit by
// default, what a speech model takes.
//   node examples/capture-wav.mjs [out.wav] [seconds] [--sample-rate N]
//                                 [--channels N] [--sample-format f32|s16]
//                                 [--microphone]
// With --microphone the file has one more channel, the microphone's, last.
// Without a duration it records until Ctrl-C. The package finds the helper
// (CORVELA_AUDIO_HELPER names another one).
import { open } from 'node:fs/promises';

import { capture } from 'corvela-audio-helper';

const positional = [];
const asked = { sampleRate: 16000, channels: 1, sampleFormat: 's16' };
const flags = { '--sample-rate': 'sampleRate', '--channels': 'channels', '--sample-format': 'sampleFormat' };
for (const args = process.argv.slice(2); args.length > 0;) {
  const arg = args.shift();
  if (arg === '--microphone') {
    asked.microphone = true;
    continue;
  }
  if (!(arg in flags)) {
    positional.push(arg);
    continue;
  }
  const value = args.shift();
  asked[flags[arg]] = arg === '--sample-format' ? value : Number(value);
}
const [path = 'capture.wav', seconds] = positional;

// A RIFF/WAVE header for 16-bit integer or IEEE float samples; the sizes are
// filled in at the end.
function wavHeader(format, dataBytes) {
  const header = Buffer.alloc(58);
  const frames = Math.floor(dataBytes / format.bytesPerFrame);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(50 + dataBytes, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(18, 16);
  header.writeUInt16LE(format.float ? 3 : 1, 20); // IEEE float or integer PCM
  header.writeUInt16LE(format.channels, 22);
  header.writeUInt32LE(format.sampleRate, 24);
  header.writeUInt32LE(format.sampleRate * format.bytesPerFrame, 28);
  header.writeUInt16LE(format.bytesPerFrame, 32);
  header.writeUInt16LE(format.bitsPerChannel, 34);
  header.writeUInt16LE(0, 36);
  header.write('fact', 38, 'ascii');
  header.writeUInt32LE(4, 42);
  header.writeUInt32LE(frames, 46);
  header.write('data', 50, 'ascii');
  header.writeUInt32LE(dataBytes, 54);
  return header;
}

let audio;
try {
  audio = await capture({ ...asked, blockMs: 100 });
} catch (error) {
  console.error(`capture could not start: ${error.message}`);
  process.exit(1);
}
audio.on('dropped', ({ seconds: lost }) => console.error(`${lost} s of audio dropped: the file was not written fast enough`));
audio.on('lost', ({ seconds: lost }) => console.error(`${lost} s of audio lost by the audio system`));
audio.on('device-change', ({ uid }) => console.error(`now recording ${uid}`));
audio.on('silent-capture', ({ seconds: quiet, hint }) => console.error(`only silence for ${quiet} s${hint ? `: ${hint}` : ''}`));
audio.on('microphone-not-opened', ({ name }) => console.error(`the microphone stays silent until a call uses ${name}`));
audio.on('no-microphone', () => console.error('no microphone: its channel stays silent'));
audio.on('silent-microphone', ({ hint }) => console.error(`the microphone delivers only silence${hint ? `: ${hint}` : ''}`));
const { format } = audio;
if (format === null || !format.littleEndian || format.sampleFormat !== asked.sampleFormat) {
  console.error(`the helper reported no little-endian ${asked.sampleFormat} format; nothing to write`);
  await audio.stop().catch(() => {});
  process.exit(1);
}
console.error(`recording ${format.channels} channels at ${format.sampleRate} Hz from ${audio.outputDevice || 'the default output'}`
  + `${format.layout ? ` and ${audio.inputDevice ?? 'no microphone'} (${format.layout.join(', ')})` : ''} into ${path}`);

// stop() settles with how the helper ended; after it, a failure comes only
// through its promise, and the loop below just sees the end of the audio.
let stopping = null;
const stop = () => { stopping ??= audio.stop(); };
if (seconds !== undefined) setTimeout(stop, Number(seconds) * 1000);
process.once('SIGINT', stop);

const file = await open(path, 'w');
let dataBytes = 0;
try {
  await file.write(wavHeader(format, 0));
  // for await reads only as fast as the file takes the audio: backpressure.
  for await (const chunk of audio) {
    await file.write(chunk);
    dataBytes += chunk.length;
  }
  await (stopping ?? audio.stop());
} catch (error) {
  console.error(error.code === 'ERR_NOT_DELIVERED'
    ? `the end of the recording was lost: ${error.message}`
    : `capture failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  // Whole frames only, so that a capture cut short still gives a valid file.
  const usable = dataBytes - (dataBytes % format.bytesPerFrame);
  await file.write(wavHeader(format, usable), 0, 58, 0);
  await file.truncate(58 + usable);
  await file.close();
}
console.error(`wrote ${(dataBytes / format.bytesPerFrame / format.sampleRate).toFixed(2)} s to ${path}`);

'use strict';
// Splitting a capture with the microphone into its two signals: the system
// audio (every channel but the last, still interleaved) and the microphone
// (the last channel). Chunks of the stream end anywhere, inside a frame or
// inside a sample; the part frame waits for the next chunk.

const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

// Splits `frames` whole frames that start at `offset` of `from` into the two
// views, from frame `at` on. Whole words at a time, which is several times
// faster than byte by byte (a sample's bytes keep their order).
function splitFrames(from, offset, frames, system, microphone, at, channels, size) {
  const systemChannels = channels - 1;
  let source = offset, toSystem = at * systemChannels * size, toMicrophone = at * size;
  if (size === 4) {
    for (let frame = 0; frame < frames; ++frame) {
      for (let c = 0; c < systemChannels; ++c, source += 4, toSystem += 4) system.setUint32(toSystem, from.getUint32(source));
      microphone.setUint32(toMicrophone, from.getUint32(source));
      source += 4;
      toMicrophone += 4;
    }
  } else if (size === 2) {
    for (let frame = 0; frame < frames; ++frame) {
      for (let c = 0; c < systemChannels; ++c, source += 2, toSystem += 2) system.setUint16(toSystem, from.getUint16(source));
      microphone.setUint16(toMicrophone, from.getUint16(source));
      source += 2;
      toMicrophone += 2;
    }
  } else {
    for (let frame = 0; frame < frames; ++frame) {
      for (let i = 0; i < systemChannels * size; ++i) system.setUint8(toSystem++, from.getUint8(source++));
      for (let i = 0; i < size; ++i) microphone.setUint8(toMicrophone++, from.getUint8(source++));
    }
  }
}

// A function that takes the stream's chunks in order and returns, for each,
// the whole frames it completes as two buffers in the stream's own sample
// encoding: { system, microphone, frames }. Throws a TypeError for a format
// without the microphone's channel.
function microphoneSplitter(format) {
  const layout = format?.layout;
  if (!Array.isArray(layout) || layout.at(-1) !== 'microphone' || layout.length !== format.channels) {
    throw new TypeError('the format has no microphone channel: capture with { microphone: true }');
  }
  const size = format.bitsPerChannel / 8;
  const frameBytes = format.bytesPerFrame;
  const systemChannels = format.channels - 1;
  // The start of a frame that the last chunk cut off.
  const carry = Buffer.alloc(frameBytes);
  const carryView = view(carry);
  let carried = 0;

  return function split(chunk) {
    const fromChunk = carried === 0 ? 0 : Math.min(frameBytes - carried, chunk.length);
    chunk.copy(carry, carried, 0, fromChunk);
    carried += fromChunk;
    const carryDone = carried === frameBytes;
    const whole = carried === 0 || carryDone ? Math.floor((chunk.length - fromChunk) / frameBytes) : 0;
    const frames = whole + (carryDone ? 1 : 0);
    // Fresh buffers: they start at offset 0, so typed arrays can view them,
    // and they never share memory with the stream's chunks.
    const system = Buffer.alloc(frames * systemChannels * size);
    const microphone = Buffer.alloc(frames * size);
    const systemView = view(system), microphoneView = view(microphone);
    if (carryDone) {
      splitFrames(carryView, 0, 1, systemView, microphoneView, 0, format.channels, size);
      carried = 0;
    }
    if (carried === 0) {
      splitFrames(view(chunk), fromChunk, whole, systemView, microphoneView, frames - whole, format.channels, size);
      carried = chunk.copy(carry, 0, fromChunk + whole * frameBytes);
    }
    return { system, microphone, frames };
  };
}

module.exports = { microphoneSplitter };

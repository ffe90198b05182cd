// Capture mode: the helper's standard output as a readable stream of raw
// audio, with the format and the identifiers it reported at start.
import { endianness } from 'node:os';
import { Readable } from 'node:stream';

import { errorForOutcome } from './errors.js';
import { HelperProcess } from './helper.js';

const runningPrefix = 'info: audio capture running';
const formatLine = /^info: format sampleRate=(\S+) channels=(\d+) bitsPerChannel=(\d+)$/;
const outputDeviceLine = /^info: output device uid=(.*)$/;
const outputDeviceChangedLine = /^info: output device changed uid=(.*)$/;
const tapLine = /^info: tap created uid=(.*)$/;

// The line says rate, channels and sample size; the tool's contract says the
// rest: the tap's samples are floats, interleaved, in the machine's byte order.
export function parseFormatLine(line) {
  const match = formatLine.exec(line);
  if (!match) return null;
  const sampleRate = Number(match[1]);
  if (!Number.isFinite(sampleRate)) return null;
  const channels = Number(match[2]);
  const bitsPerChannel = Number(match[3]);
  return {
    sampleRate,
    channels,
    bitsPerChannel,
    float: true,
    interleaved: true,
    littleEndian: endianness() === 'LE',
    bytesPerFrame: (channels * bitsPerChannel) / 8,
  };
}

export class CaptureStream extends Readable {
  #helper;
  #running = false;
  #stopCalled = false;
  #stdoutEnded = false;
  #discarding = false;
  #endPushed = false;
  #ended = false;
  #outcome = null;
  #failed = false;
  #heldInfo = null;
  #resolveExited;
  #rejectExited;

  // Use capture(): it resolves with the stream once the helper runs.
  constructor(options, { onRunning, onStartFailed }) {
    super({ highWaterMark: options.highWaterMark });
    this.format = null;
    this.outputDevice = null;
    this.tap = null;
    this.exited = new Promise((resolve, reject) => {
      this.#resolveExited = resolve;
      this.#rejectExited = reject;
    });
    this.exited.catch(() => {});

    this.#helper = new HelperProcess({
      executable: options.executable,
      args: [],
      env: options.env,
      onStderrLine: (line) => this.#takeStderrLine(line, onRunning),
    });
    const stdout = this.#helper.stdout;
    // Backpressure: the helper's output is read only as fast as the stream's
    // reader takes it; the rest waits in the pipe (and in the helper).
    stdout.on('data', (chunk) => {
      if (this.#discarding) return;
      if (!this.push(chunk)) stdout.pause();
    });
    stdout.on('end', () => {
      this.#stdoutEnded = true;
      this.#settle();
    });
    this.once('end', () => {
      this.#ended = true;
      this.#settle();
    });
    this.#helper.outcome.then((outcome) => process.nextTick(() => this.#end(outcome, onStartFailed)));
  }

  get pid() { return this.#helper.pid; }

  // Sends the stop byte. Resolves with the exit status (0) once the helper
  // has exited and every byte of its audio has been read from this stream;
  // rejects with the HelperError of a helper that failed or died.
  stop() {
    this.#stopCalled = true;
    this.#helper.sendStop();
    return this.exited.then((status) => status);
  }

  _read() {
    this.#helper.stdout.resume();
  }

  // A reader that destroys the stream no longer wants the audio: the helper
  // is stopped and what it still writes is thrown away.
  _destroy(error, callback) {
    if (this.#outcome === null) {
      this.#discarding = true;
      this.#helper.sendStop();
      this.#helper.stdout.resume();
    }
    callback(error);
    this.#settle();
  }

  #takeStderrLine(line, onRunning) {
    if (!this.#running) {
      let match;
      if ((match = outputDeviceLine.exec(line))) this.outputDevice = match[1];
      else if ((match = tapLine.exec(line))) this.tap = match[1];
      else if (line.startsWith('info: format ')) this.format = parseFormatLine(line);
      else if (line.startsWith(runningPrefix)) {
        this.#running = true;
        onRunning(this);
        // Lines that come with the running line wait until whoever awaits
        // capture() has had the stream and a chance to listen.
        this.#heldInfo = [];
        setImmediate(() => {
          const held = this.#heldInfo;
          this.#heldInfo = null;
          for (const text of held) this.emit('info', text);
        });
      }
      return;
    }
    const changed = outputDeviceChangedLine.exec(line);
    if (changed) this.outputDevice = changed[1];
    if (!line.startsWith('info: ')) return;
    const text = line.slice('info: '.length);
    if (this.#heldInfo !== null) this.#heldInfo.push(text);
    else this.emit('info', text);
  }

  #end(outcome, onStartFailed) {
    this.#outcome = outcome;
    const error = errorForOutcome(outcome, {
      stderr: this.#helper.stderrLines,
      zeroIsExpected: this.#running && this.#helper.stopRequested,
      what: this.#running ? 'without being asked to stop' : 'before capture was running',
    });
    if (error === null) {
      this.#settle();
      return;
    }
    this.#failed = true;
    this.#rejectExited(error);
    if (!this.#running) {
      onStartFailed(error);
      this.#discarding = true;
      this.#helper.stdout.resume();
      this.destroy();
      return;
    }
    // Audio still on its way is dropped: an errored stream ends at once, as
    // Node's own streams do. The error reaches 'error' listeners, else the
    // promise of stop() once it was called, else it is thrown.
    if (this.listenerCount('error') > 0 || !this.#stopCalled) this.destroy(error);
    else this.destroy();
  }

  // Ends the stream once the helper has ended well and its output is all in;
  // resolves `exited` once the reader has had the last byte.
  #settle() {
    if (this.#outcome === null || this.#failed) return;
    if (!this.#stdoutEnded && !this.#discarding) return;
    if (!this.#endPushed && !this.destroyed) {
      this.#endPushed = true;
      this.push(null);
    }
    if (this.#ended || this.destroyed) this.#resolveExited(this.#outcome.code);
  }
}

export function capture(options = {}) {
  return new Promise((resolve, reject) => {
    new CaptureStream(options, { onRunning: resolve, onStartFailed: reject });
  });
}

'use strict';
// Capture mode: the helper's standard output as a readable stream of raw
// audio, with the format and the identifiers it reported at start, and its
// later lines as typed events.
const { endianness } = require('node:os');
const { Readable } = require('node:stream');

const { errorForOutcome } = require('./errors.js');
const { HelperProcess } = require('./helper.js');

const setupTimeoutMs = 10_000;
const runningPrefix = 'info: audio capture running';
const formatLine = /^info: format sampleRate=(\S+) channels=(\d+) bitsPerChannel=(\d+)$/;
const outputDeviceLine = /^info: output device uid=(.*)$/;
const tapLine = /^info: tap created uid=(.*)$/;
const diagnosticLine = /^info: diagnostic: (.*)$/;
const sampleFormatLine = 'info: sample format s16le';
// With the microphone: what each channel of a frame holds, and the input
// device its channel records (or why it records none).
const layoutLine = /^info: channel layout (\S+)$/;
const inputDeviceLine = /^info: input device uid=(.*)$/;
const noMicrophoneLine = /^info: no microphone; its channel stays silent$/;
const microphoneNotOpenedLine = /^info: microphone not opened: "(.*)" is a Bluetooth headset that no application records from \(opening it would lower its playback to call quality\)$/;

// What the helper accepts; it would refuse anything else with status 1, so
// the package refuses it before starting the helper at all.
const sampleRates = [8000, 16000, 22050, 24000, 32000, 44100, 48000];
const sampleFormats = ['f32', 's16'];

// The helper's arguments for the stream's options; throws a TypeError for
// a value the helper would refuse.
function captureArguments({ sampleRate, channels, sampleFormat, blockMs, microphone } = {}) {
  const args = [];
  if (sampleRate !== undefined) {
    if (!sampleRates.includes(sampleRate)) {
      throw new TypeError(`options.sampleRate must be one of ${sampleRates.join(', ')}`);
    }
    args.push('--sample-rate', String(sampleRate));
  }
  if (channels !== undefined) {
    if (channels !== 1 && channels !== 2) throw new TypeError('options.channels must be 1 or 2');
    args.push('--channels', String(channels));
  }
  if (sampleFormat !== undefined) {
    if (!sampleFormats.includes(sampleFormat)) {
      throw new TypeError(`options.sampleFormat must be one of ${sampleFormats.join(', ')}`);
    }
    args.push('--sample-format', sampleFormat);
  }
  if (blockMs !== undefined) {
    if (!Number.isInteger(blockMs) || blockMs < 10 || blockMs > 1000) {
      throw new TypeError('options.blockMs must be a whole number of milliseconds from 10 to 1000');
    }
    args.push('--block-ms', String(blockMs));
  }
  if (microphone !== undefined && typeof microphone !== 'boolean') {
    throw new TypeError('options.microphone must be true or false');
  }
  if (microphone) args.push('--microphone');
  return args;
}

// The helper's lines that a program acts on, as events with data. Numbers
// are written as the helper prints them: seconds with decimals, rates with
// one decimal.
const number = '(\\d+(?:\\.\\d+)?)';
const streamFormat = `${number} Hz (\\d+) ch`;
const rateAndChannels = (rate, channels) => ({ sampleRate: Number(rate), channels: Number(channels) });
const eventLines = [
  ['dropped', new RegExp(`^info: ${number} s of audio dropped \\(standard output not read in time\\); silence written in its place$`),
    (m) => ({ seconds: Number(m[1]) })],
  ['lost', new RegExp(`^info: ${number} s of audio lost by the audio system; silence written in its place$`),
    (m) => ({ seconds: Number(m[1]) })],
  ['device-change', /^info: output device changed uid=(.*)$/, (m) => ({ uid: m[1] })],
  // The microphone's channel: a new input device (the new default input, or
  // a Bluetooth headset opened once another application records from it),
  // none at all, one held back, one that delivers only zeros, a gap.
  ['input-device-change', /^info: input device changed uid=(.*)$/, (m) => ({ uid: m[1] })],
  ['input-device-change', inputDeviceLine, (m) => ({ uid: m[1] })],
  ['no-microphone', noMicrophoneLine, () => undefined],
  ['microphone-not-opened', microphoneNotOpenedLine, (m) => ({ name: m[1] })],
  ['silent-microphone', new RegExp(`^info: the microphone has delivered only silence for ${number} s(?: — (.+))?$`),
    (m) => (m[2] === undefined ? { seconds: Number(m[1]) } : { seconds: Number(m[1]), hint: m[2] })],
  ['microphone-lost', new RegExp(`^info: ${number} s of microphone audio lost; silence written in its place$`),
    (m) => ({ seconds: Number(m[1]) })],
  // A change the helper converts keeps the stream in the announced format;
  // one it cannot convert ends capture (an error line, then status 1).
  ['format-change', new RegExp(`^info: audio format changed: ${streamFormat} → ${streamFormat} \\(converted to ${streamFormat}\\)$`),
    (m) => ({ from: rateAndChannels(m[1], m[2]), to: rateAndChannels(m[3], m[4]), converted: true })],
  ['format-change', new RegExp(`^error: audio format changed: ${streamFormat} → ${streamFormat}$`),
    (m) => ({ from: rateAndChannels(m[1], m[2]), to: rateAndChannels(m[3], m[4]), converted: false })],
  // On macOS a hint follows the dash: the application that needs the
  // permission, or the usage description it lacks.
  ['silent-capture', new RegExp(`^info: capture has received only silence for ${number} s while other applications play audio(?: — (.+))?$`),
    (m) => (m[2] === undefined ? { seconds: Number(m[1]) } : { seconds: Number(m[1]), hint: m[2] })],
];
const audioReceivedLine = 'info: capture receives audio';

// The line says rate, channels and sample size; the tool's contract says the
// rest: samples are floats, interleaved, in the machine's byte order, unless
// the line "info: sample format s16le" follows (see withSampleFormatLine).
function parseFormatLine(line) {
  const match = formatLine.exec(line);
  if (!match) return null;
  const sampleRate = Number(match[1]);
  if (!Number.isFinite(sampleRate)) return null;
  const channels = Number(match[2]);
  const bitsPerChannel = Number(match[3]);
  return Object.freeze({
    sampleRate,
    channels,
    bitsPerChannel,
    float: true,
    sampleFormat: 'f32',
    interleaved: true,
    littleEndian: endianness() === 'LE',
    bytesPerFrame: (channels * bitsPerChannel) / 8,
  });
}

// The format after the line that names an integer encoding.
function withSampleFormatLine(format) {
  if (format === null) return null;
  return Object.freeze({ ...format, float: false, sampleFormat: 's16', littleEndian: true });
}

// The format after the channel layout line (capture with the microphone):
// the names of a frame's channels, in order. A line that names another
// number of channels than the format line counted leaves the format as it is.
function withLayoutLine(format, line) {
  const match = layoutLine.exec(line);
  if (format === null || !match) return format;
  const layout = match[1].split(',');
  if (layout.length !== format.channels) return format;
  return Object.freeze({ ...format, layout: Object.freeze(layout) });
}

// The typed event of a standard-error line: [name, data], or [name] for an
// event without data, or null.
function eventOfLine(line) {
  for (const [name, pattern, data] of eventLines) {
    const match = pattern.exec(line);
    if (!match) continue;
    const value = data(match);
    return value === undefined ? [name] : [name, value];
  }
  return null;
}

class CaptureStream extends Readable {
  #helper;
  #format = null;
  // The set-up's format lines, read in whatever order they come.
  #formatLine = null;
  #s16 = false;
  #layoutLine = null;
  #outputDevice = null;
  #inputDevice = null;
  #tap = null;
  #running = false;
  #stopCalled = false;
  #stdoutEnded = false;
  #discarding = false;
  #drainAll = false;
  #endPushed = false;
  #outcome = null;
  #failure = null;
  #audioReceived = false;
  // Events wait here until whoever awaits capture() has had the stream and a
  // chance to listen.
  #held = [];
  #exited;
  #resolveExited;
  #rejectExited;

  // Use capture(): it resolves with the stream once the helper runs.
  constructor(options, { onRunning, onStartFailed }) {
    super({ highWaterMark: options.highWaterMark });
    this.#exited = new Promise((resolve, reject) => {
      this.#resolveExited = resolve;
      this.#rejectExited = reject;
    });
    // A failure reaches the caller through 'error' or through stop(), never
    // as a rejection of this promise that nobody asked for.
    this.#exited.catch(() => {});

    this.#helper = new HelperProcess({
      executable: options.executable,
      args: options.args,
      env: options.env,
      diagnostics: options.diagnostics,
      signal: options.signal,
      timeout: options.timeout ?? setupTimeoutMs,
      setupWhat: 'start capture',
      onStderrLine: (line) => this.#takeStderrLine(line, onRunning),
      onCancel: () => this.#discard(),
      // An abort once capture runs is a stop(): a failure that follows comes
      // through `exited`, never as an 'error' that nobody asked for.
      onAbort: () => this.stop(),
    });
    const stdout = this.#helper.stdout;
    if (stdout !== null) {
      // Backpressure: the helper's output is read only as fast as the
      // stream's reader takes it; the rest waits in the pipe (and in the
      // helper). Once the helper has ended, what is left in the pipe is
      // bounded and is read in at once.
      stdout.on('data', (chunk) => {
        if (this.#discarding) return;
        if (!this.push(chunk) && !this.#drainAll) stdout.pause();
      });
      stdout.on('end', () => {
        this.#stdoutEnded = true;
        this.#settle();
      });
    }
    this.#helper.outcome.then((outcome) => process.nextTick(() => this.#end(outcome, onStartFailed)));
  }

  get format() { return this.#format; }
  get outputDevice() { return this.#outputDevice; }
  get inputDevice() { return this.#inputDevice; }
  get tap() { return this.#tap; }
  get pid() { return this.#helper.pid; }
  get exited() { return this.#exited; }

  // Sends the stop byte (a helper still there 5 s later is killed). Settles
  // once the helper has exited and what it wrote is all in this stream,
  // read or not: with 0 after a normal stop, else with the HelperError.
  // From now on a failure comes only through this promise; the stream ends
  // normally with the audio that was delivered.
  stop() {
    this.#stopCalled = true;
    this.#helper.sendStop();
    return this.#exited;
  }

  _read() {
    this.#helper.stdout?.resume();
  }

  // A reader that destroys the stream no longer wants the audio: the helper
  // is stopped and what it still writes is thrown away.
  _destroy(error, callback) {
    if (this.#outcome === null) {
      this.#discard();
      this.#helper.sendStop();
    }
    callback(error);
    this.#settle();
  }

  #discard() {
    this.#discarding = true;
    this.#helper.stdout?.resume();
  }

  #emitOrHold(name, ...args) {
    if (this.#held !== null) this.#held.push([name, args]);
    else this.emit(name, ...args);
  }

  #takeStderrLine(line, onRunning) {
    if (!this.#running) {
      let match;
      if ((match = outputDeviceLine.exec(line))) this.#outputDevice = match[1];
      else if ((match = tapLine.exec(line))) this.#tap = match[1];
      else if ((match = inputDeviceLine.exec(line))) this.#inputDevice = match[1];
      else if (line.startsWith('info: format ')) this.#formatLine = line;
      else if (line === sampleFormatLine) this.#s16 = true;
      else if (layoutLine.test(line)) this.#layoutLine = line;
      else if ((match = diagnosticLine.exec(line))) this.#held.push(['diagnostic', [match[1]]]);
      else if (noMicrophoneLine.test(line) || microphoneNotOpenedLine.test(line)) {
        // Said once at start: the stream is handed out with the microphone's
        // channel silent, and the event tells the program why.
        const [name, ...data] = eventOfLine(line);
        this.#inputDevice = null;
        this.#held.push([name, data]);
      } else if (line.startsWith(runningPrefix) && !this.#helper.cancelled) {
        this.#format = this.#setupFormat();
        this.#running = true;
        this.#helper.setupDone();
        onRunning(this);
        setImmediate(() => {
          const held = this.#held;
          this.#held = null;
          for (const [name, args] of held) this.emit(name, ...args);
        });
      }
      return;
    }
    const event = eventOfLine(line);
    if (event !== null && event[0] === 'device-change') this.#outputDevice = event[1].uid;
    if (event !== null && event[0] === 'input-device-change') this.#inputDevice = event[1].uid;
    if (event !== null && (event[0] === 'no-microphone' || event[0] === 'microphone-not-opened')) this.#inputDevice = null;
    let match;
    if (line.startsWith('info: ')) this.#emitOrHold('info', line.slice('info: '.length));
    if (event !== null) this.#emitOrHold(...event);
    else if ((match = diagnosticLine.exec(line))) this.#emitOrHold('diagnostic', match[1]);
    else if (line === audioReceivedLine && !this.#audioReceived) {
      this.#audioReceived = true;
      this.#emitOrHold('audio-received');
    }
  }

  // The format the set-up lines describe, null without a format line.
  #setupFormat() {
    let format = this.#formatLine === null ? null : parseFormatLine(this.#formatLine);
    if (this.#s16) format = withSampleFormatLine(format);
    if (this.#layoutLine !== null) format = withLayoutLine(format, this.#layoutLine);
    return format;
  }

  #end(outcome, onStartFailed) {
    this.#outcome = outcome;
    const error = errorForOutcome(outcome, {
      stderr: this.#helper.stderrLines,
      errorLine: this.#helper.errorLine,
      zeroIsExpected: this.#running && this.#helper.stopRequested,
      what: this.#running ? 'without being asked to stop' : 'before capture was running',
    });
    if (!this.#running) {
      this.#failure = error;
      onStartFailed(error);
      this.#discard();
      this.destroy();
      return;
    }
    this.#failure = error;
    // Before stop() a failure errors the stream: audio still on its way is
    // dropped, as with any Node stream that errors, and the error reaches
    // the stream's reader (or is thrown when nobody listens).
    if (error !== null && !this.#stopCalled) {
      this.#discard();
      this.destroy(error);
      return;
    }
    this.#drainAll = true;
    this.#helper.stdout?.resume();
    this.#settle();
  }

  // Ends the stream once the helper has ended and its output is all in;
  // then settles `exited`.
  #settle() {
    if (this.#outcome === null) return;
    if (!this.#stdoutEnded && !this.#discarding && !this.destroyed) return;
    if (!this.#endPushed && !this.destroyed) {
      this.#endPushed = true;
      this.push(null);
    }
    if (this.#failure !== null) this.#rejectExited(this.#failure);
    else this.#resolveExited(this.#outcome.code);
  }
}

function capture(options = {}) {
  return new Promise((resolve, reject) => {
    // A bad option rejects before anything is started.
    const args = captureArguments(options);
    new CaptureStream({ ...options, args }, { onRunning: resolve, onStartFailed: reject });
  });
}

module.exports = { capture, captureArguments, CaptureStream, eventOfLine, parseFormatLine };

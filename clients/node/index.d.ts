// Type declarations for corvela-audio-helper (the CommonJS entry; index.d.mts
// gives the same declarations to ES modules).
/// <reference types="node" />

import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** Where the helper is, how to run it, and how to cancel its start; shared by every mode. */
export interface HelperOptions {
  /**
   * Path of the CorvelaAudioHelper executable (a string or a file: URL). A
   * path inside an Electron app's `app.asar` is taken from `app.asar.unpacked`.
   * Without it the package finds the helper, as findHelper() does.
   */
  executable?: string | URL;
  /** Environment of the helper; defaults to this process's environment. */
  env?: NodeJS.ProcessEnv;
  /** Sets CORVELA_DIAGNOSTICS=1 for the helper: its `diagnostic:` lines become 'diagnostic' events. */
  diagnostics?: boolean;
  /**
   * Cancels the call. Before the helper runs, it is stopped (stop byte, then
   * a kill after 2 s) and the call rejects with an AbortError; after that,
   * aborting is the same as stop().
   */
  signal?: AbortSignal;
  /**
   * Milliseconds the helper may take to start (capture() and probe(): 10000
   * by default; a watch: none). On time-out it is stopped as for `signal`
   * and the call fails with a HelperError of kind 'timeout'. 0 or Infinity:
   * no limit.
   */
  timeout?: number;
}

/** How a helper failed or died. */
export type HelperErrorKind =
  /** The helper was not found, or could not be started (not executable). */
  | 'spawn-failed'
  /** The helper did not get running within the set-up time-out. */
  | 'timeout'
  /** The recording permission is denied (status 1). */
  | 'permission-denied'
  /** A set-up call failed: `error: <call> failed: <status>` (status 1). */
  | 'call-failed'
  /** Any other failure: an `error:` line, a status other than 0. */
  | 'failed'
  /** The helper was killed by a signal. */
  | 'killed'
  /** The helper ended with status 0 although nobody asked it to stop. */
  | 'unexpected-exit'
  /** The helper ended without the answer its mode promises. */
  | 'bad-output';

/** Stable codes to branch on; finer than `kind`. */
export type HelperErrorCode =
  /** Not found in any place findHelper() looks, or the path given does not exist. */
  | 'ERR_HELPER_NOT_FOUND'
  /** The executable exists but could not be started (`cause` has the system's error). */
  | 'ERR_SPAWN_FAILED'
  /** The helper did not get running within `timeout`. */
  | 'ERR_SETUP_TIMEOUT'
  /** The recording permission is denied. */
  | 'ERR_PERMISSION_DENIED'
  /** No sound server (Linux) or audio system answered: a call failed with kAudioHardwareNotRunningError. */
  | 'ERR_NO_SOUND_SERVER'
  /** Any other failed set-up call; see `call` and `status`. */
  | 'ERR_CALL_FAILED'
  /** The output device died during capture and no other took its place. */
  | 'ERR_DEVICE_LOST'
  /** After the stop, the helper's last audio was not read in time and was thrown away. */
  | 'ERR_NOT_DELIVERED'
  /** The audio format changed in a way the helper cannot convert. */
  | 'ERR_FORMAT_CHANGED'
  /** Writing to the helper's standard output failed. */
  | 'ERR_OUTPUT_FAILED'
  /** Any other error line or status other than 0. */
  | 'ERR_HELPER_FAILED'
  /** A signal ended the helper (also the kill of a helper that did not stop in time). */
  | 'ERR_HELPER_KILLED'
  /** Status 0 although nobody asked the helper to stop. */
  | 'ERR_UNEXPECTED_EXIT'
  /** The helper ended without the answer its mode promises. */
  | 'ERR_BAD_OUTPUT';

/** Made by the package only; every failure of a call or a running helper is one. */
export class HelperError extends Error {
  private constructor();
  readonly name: 'HelperError';
  readonly kind: HelperErrorKind;
  readonly code: HelperErrorCode;
  /** The failed call of an `error: <call> failed: <status>` line, else null. */
  readonly call: string | null;
  /** The status that call returned, else null. */
  readonly status: number | null;
  /** The helper's exit status, or null when it did not exit on its own. */
  readonly exitCode: number | null;
  /** The signal that killed the helper, or null. */
  readonly signal: NodeJS.Signals | null;
  /** The helper's standard-error lines (the last 200 of a long run), without their newlines. */
  readonly stderr: readonly string[];
}

/** What a call rejects with when its signal cancelled it; `cause` is the signal's reason. */
export interface AbortError extends Error {
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
}

/**
 * The helper's path: CORVELA_AUDIO_HELPER when set (then only there); else
 * `CorvelaAudioHelper` in an Electron app's resources folder
 * (process.resourcesPath), in this package's `bin/` folder (from
 * `app.asar.unpacked` in a packaged app), and in the project's `build/`
 * folder when the package is used from the source tree. Throws a HelperError
 * (ERR_HELPER_NOT_FOUND) whose message lists every place it looked at.
 */
export function findHelper(): string;

// ---------------------------------------------------------------- meeting watch

/** Family keys the helper knows; watchMeetings() refuses any other. */
export type FamilyKey =
  | 'zoom' | 'teams' | 'webex' | 'slack' | 'facetime'
  | 'chrome' | 'safari' | 'edge' | 'arc' | 'firefox';

export interface WatchOptions extends HelperOptions {
  /** Let browsers take part in meeting detection. Default false. */
  browsers?: boolean;
  /** Families never to report. */
  ignore?: readonly FamilyKey[];
  /** Processes never to count (32-bit integers). */
  excludePids?: readonly number[];
}

interface MeetingEventBase {
  /** The family key, e.g. "zoom". */
  platform: string;
  /** The platform's display name, e.g. "Zoom". */
  platformName: string;
  /** The family and a number that counts up within one run, e.g. "zoom-1". */
  meetingId: string;
  /** Bundle identifier of the process that made the meeting. */
  bundle: string;
  /** Its process id, in decimal, as the helper wrote it. */
  pid: string;
  /** UTC, to the second: "2024-03-05T13:30:12Z". */
  at: string;
  /** `at` as a Date. */
  date: Date;
}

export interface MeetingStartEvent extends MeetingEventBase {
  event: 'meeting-start';
}

export interface MeetingEndEvent extends MeetingEventBase {
  event: 'meeting-end';
  reason: 'gap' | 'other-meeting-started';
}

export type MeetingEvent = MeetingStartEvent | MeetingEndEvent;

export interface MeetingWatcherEvents {
  'meeting-start': [event: MeetingStartEvent];
  'meeting-end': [event: MeetingEndEvent];
  /** An `info:` line of standard error, without the prefix; for people, not for parsing. */
  info: [line: string];
  /** With `diagnostics`: the text after `info: diagnostic: `. */
  diagnostic: [text: string];
  /** A standard-output line that is not a valid meeting event; the line is in `warning.line`. */
  warning: [warning: Error & { line: string }];
  /** The helper failed or died; not emitted for a stop that stop() or the signal asked for. */
  error: [error: HelperError];
  /** The helper has ended (after every event line); also after 'error'. */
  exit: [code: number | null, signal: NodeJS.Signals | null];
}

export class MeetingWatcher extends EventEmitter {
  /** The same as watchMeetings(options). */
  constructor(options?: WatchOptions);
  /** The helper's process id; undefined when it could not be started. */
  readonly pid: number | undefined;
  /**
   * Resolves once the helper has written its banner. Rejects when it ends or
   * cannot start before; with an AbortError (which nothing has to catch)
   * when stop() or the signal ended it first.
   */
  readonly ready: Promise<void>;
  /**
   * Resolves with 0 after a requested stop; rejects with the HelperError of
   * any other end, or the AbortError of a signal that fired before the banner.
   * Never an unhandled rejection by itself.
   */
  readonly exited: Promise<number>;
  /** Sends the stop byte (a helper still there 5 s later is killed); returns `exited`. Safe to call at any time, again and again. */
  stop(): Promise<number>;

  on<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  once<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  off<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  addListener<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  prependListener<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  removeListener<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  emit<K extends keyof MeetingWatcherEvents>(event: K, ...args: MeetingWatcherEvents[K]): boolean;
}

/** Starts the helper in meeting-watch mode. Throws a TypeError for invalid options. */
export function watchMeetings(options?: WatchOptions): MeetingWatcher;

// ---------------------------------------------------------------- capture

/** Sample rates the helper can deliver. */
export type SampleRate = 8000 | 16000 | 22050 | 24000 | 32000 | 44100 | 48000;

/** How a sample is encoded: 32-bit float, or signed 16-bit little-endian integer. */
export type SampleFormat = 'f32' | 's16';

export interface CaptureOptions extends HelperOptions {
  /** The stream's buffer, in bytes; beyond it the helper's output waits in the pipe. */
  highWaterMark?: number;
  /** Frames per second of the stream. Default: the output device's rate. */
  sampleRate?: SampleRate;
  /** 1 (the mean of left and right) or 2. Default 2. */
  channels?: 1 | 2;
  /** Default 'f32'. 's16' is clipped at full scale and rounded. */
  sampleFormat?: SampleFormat;
  /**
   * Milliseconds of audio each chunk carries, 10 to 1000 (whole numbers).
   * Default: the audio system's own cadence (21-43 ms). Longer blocks cost
   * less CPU over hours of recording.
   */
  blockMs?: number;
  /**
   * Adds one channel after the system audio's: the default input device (the
   * mean of its channels), on the system audio's clock. `format.layout` then
   * names every channel; microphoneSplitter() splits the frames. Default false.
   */
  microphone?: boolean;
}

/** What a channel of a capture with the microphone holds. */
export type ChannelName = 'system-left' | 'system-right' | 'system' | 'microphone';

/** The raw stream's layout. */
export interface AudioFormat {
  /** Frames per second, e.g. 48000. */
  readonly sampleRate: number;
  /** Channels per frame, e.g. 2. */
  readonly channels: number;
  /** Bits per sample, e.g. 32. */
  readonly bitsPerChannel: number;
  /** Samples are IEEE floats ('f32'); false for 's16'. */
  readonly float: boolean;
  /** The encoding of a sample. */
  readonly sampleFormat: SampleFormat;
  /** Channels are interleaved: left, right, left, right, ... */
  readonly interleaved: true;
  /** Native byte order for 'f32' (little-endian on every supported machine); always true for 's16'. */
  readonly littleEndian: boolean;
  /** channels × bitsPerChannel / 8. */
  readonly bytesPerFrame: number;
  /**
   * With `microphone`: each channel of a frame, in order, e.g.
   * `['system-left', 'system-right', 'microphone']` (or `['system', 'microphone']`
   * with `channels: 1`). Absent without `microphone`.
   */
  readonly layout?: readonly ChannelName[];
}

/** Rate and channels of a format change. */
export interface RateAndChannels {
  sampleRate: number;
  channels: number;
}

export interface CaptureStreamEvents {
  /** An `info:` line of standard error, without the prefix; for people, not for parsing. */
  info: [line: string];
  /** The stream's reader paused too long: this much audio became silence. */
  dropped: [event: { seconds: number }];
  /** The audio system lost this much input; silence stands in its place. */
  lost: [event: { seconds: number }];
  /** The recording moved to another output device (also updates `outputDevice`). */
  'device-change': [event: { uid: string }];
  /**
   * The microphone's channel records another input device: the new default
   * input, or a Bluetooth headset once another application records from it
   * (also updates `inputDevice`).
   */
  'input-device-change': [event: { uid: string }];
  /** There is no input device: the microphone's channel stays silent (also said at start). */
  'no-microphone': [];
  /**
   * The default input is a Bluetooth headset that no application records
   * from: the helper leaves it closed (opening it would lower its playback to
   * call quality) and its channel silent until another application records
   * from it. `name` is the device's name. Also said at start.
   */
  'microphone-not-opened': [event: { name: string }];
  /**
   * The microphone has delivered only zeros for `seconds` while the system
   * audio had sound: most likely microphone access is not allowed for the
   * application that started the helper (macOS; `hint` names it).
   */
  'silent-microphone': [event: { seconds: number; hint?: string }];
  /** This much microphone audio was lost; its channel is silent there. */
  'microphone-lost': [event: { seconds: number }];
  /**
   * The device's format changed. Converted: the stream keeps its format.
   * Not converted: capture ends with ERR_FORMAT_CHANGED.
   */
  'format-change': [event: { from: RateAndChannels; to: RateAndChannels; converted: boolean }];
  /**
   * Only silence for `seconds` while other applications play: most likely the
   * recording permission is missing. On macOS `hint` names the application
   * that needs it.
   */
  'silent-capture': [event: { seconds: number; hint?: string }];
  /** Audio arrives after a 'silent-capture' (once). */
  'audio-received': [];
  /** With `diagnostics`: the text after `info: diagnostic: ` (those of the set-up included). */
  diagnostic: [text: string];
  data: [chunk: Buffer];
  end: [];
  error: [error: HelperError];
  close: [];
  readable: [];
  pause: [];
  resume: [];
}

export class CaptureStream extends Readable {
  /** Made by capture(). */
  private constructor();
  /** The format the helper reported, or null when it could not read the tap's format. */
  readonly format: AudioFormat | null;
  /** UID of the output device being recorded ('' when unknown); follows 'device-change'. */
  readonly outputDevice: string | null;
  /** UID of the helper's tap. */
  readonly tap: string | null;
  /**
   * With `microphone`: UID of the input device the microphone's channel
   * records; null when there is none, while a Bluetooth headset is left
   * closed, and without `microphone`. Follows 'input-device-change'.
   */
  readonly inputDevice: string | null;
  readonly pid: number | undefined;
  /**
   * Settles once the helper has ended and its output is all in this stream
   * (read or not): 0 after a requested stop, else the HelperError. Never an
   * unhandled rejection by itself.
   */
  readonly exited: Promise<number>;
  /**
   * Sends the stop byte (a helper still there 5 s later is killed) and
   * returns `exited`: it settles within a few seconds whatever the reader
   * does. The audio not yet read stays readable; the stream then ends. After
   * stop(), a failure comes only through this promise, not as 'error'. Safe
   * to call again, or after a failure (it rejects with that failure).
   */
  stop(): Promise<number>;

  on<K extends keyof CaptureStreamEvents>(event: K, listener: (...args: CaptureStreamEvents[K]) => void): this;
  once<K extends keyof CaptureStreamEvents>(event: K, listener: (...args: CaptureStreamEvents[K]) => void): this;
  off<K extends keyof CaptureStreamEvents>(event: K, listener: (...args: CaptureStreamEvents[K]) => void): this;
  addListener<K extends keyof CaptureStreamEvents>(event: K, listener: (...args: CaptureStreamEvents[K]) => void): this;
  prependListener<K extends keyof CaptureStreamEvents>(event: K, listener: (...args: CaptureStreamEvents[K]) => void): this;
  removeListener<K extends keyof CaptureStreamEvents>(event: K, listener: (...args: CaptureStreamEvents[K]) => void): this;
}

/**
 * Starts the helper in capture mode. Resolves once capture runs, with the
 * format and identifiers already known; rejects with a HelperError when the
 * helper is not found or cannot start, is denied the permission, a set-up
 * call fails or the set-up times out, and with an AbortError when the signal
 * cancels it. Rejects with a TypeError, before starting the helper, for a
 * `sampleRate`, `channels`, `sampleFormat`, `blockMs` or `microphone` the helper would refuse.
 */
export function capture(options?: CaptureOptions): Promise<CaptureStream>;

/** The whole frames of one chunk, split; buffers in the stream's own sample encoding. */
export interface SplitFrames {
  /** The system channels, still interleaved (`layout.length - 1` per frame). */
  system: Buffer;
  /** The microphone's channel, one sample per frame. */
  microphone: Buffer;
  /** How many frames the two hold. */
  frames: number;
}

/**
 * A function that splits the chunks of a capture with `microphone`, in their
 * order, into the system audio and the microphone. A chunk may end inside a
 * frame: that part waits for the next chunk. The buffers are fresh and start
 * at offset 0, so a Float32Array (f32) or Int16Array (s16) can view them.
 * Throws a TypeError for a format without the microphone's channel.
 */
export function microphoneSplitter(format: AudioFormat): (chunk: Buffer) => SplitFrames;

// ---------------------------------------------------------------- probe

export type Permission = 'authorized' | 'not-determined' | 'denied';

export interface ProbeResult {
  permission: Permission;
  /** True when the privacy service could not be asked, so "authorized" is only assumed. */
  advisory: boolean;
  /** The helper's standard-error lines. */
  stderr: string[];
}

/** Asks the helper for the recording permission; a denial resolves (status 1 is its answer). */
export function probe(options?: HelperOptions): Promise<ProbeResult>;

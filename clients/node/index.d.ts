// Type declarations for corvela-audio-helper.
/// <reference types="node" />

import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** Where the helper is and how to run it; shared by every mode. */
export interface HelperOptions {
  /** Path of the CorvelaAudioHelper executable (a string or a file: URL). */
  executable: string | URL;
  /** Environment of the helper; defaults to this process's environment. */
  env?: NodeJS.ProcessEnv;
}

/** How a helper failed or died. */
export type HelperErrorKind =
  /** The executable could not be started (missing, not executable); `code` is the system's, such as ENOENT. */
  | 'spawn-failed'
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

export class HelperError extends Error {
  name: 'HelperError';
  kind: HelperErrorKind;
  /** The failed call of an `error: <call> failed: <status>` line, else null. */
  call: string | null;
  /** The status that call returned, else null. */
  status: number | null;
  /** The helper's exit status, or null when it did not exit on its own. */
  exitCode: number | null;
  /** The signal that killed the helper, or null. */
  signal: NodeJS.Signals | null;
  /** The helper's standard-error lines (the last 200 of a long run), without their newlines. */
  stderr: string[];
  /** With 'spawn-failed': the system error code, such as 'ENOENT'. */
  code?: string;
}

// ---------------------------------------------------------------- meeting watch

/** Family keys the helper knows; other strings are passed on as they are. */
export type FamilyKey =
  | 'zoom' | 'teams' | 'webex' | 'slack' | 'facetime'
  | 'chrome' | 'safari' | 'edge' | 'arc' | 'firefox';

export interface WatchOptions extends HelperOptions {
  /** Let browsers take part in meeting detection. Default false. */
  browsers?: boolean;
  /** Families never to report; each key non-empty and without a comma. */
  ignore?: Array<FamilyKey | (string & {})>;
  /** Processes never to count (32-bit integers). */
  excludePids?: number[];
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
  /** A standard-output line that is not a valid meeting event; the line is in `warning.line`. */
  warning: [warning: Error & { line: string }];
  /** The helper failed or died; not emitted for a stop that stop() asked for. */
  error: [error: HelperError];
  /** The helper has ended (after every event line); also after 'error'. */
  exit: [code: number | null, signal: NodeJS.Signals | null];
}

export class MeetingWatcher extends EventEmitter {
  /** The same as watchMeetings(options). */
  constructor(options: WatchOptions);
  /** The helper's process id; undefined when it could not be started. */
  readonly pid: number | undefined;
  /** Resolves once the helper has written its banner; rejects if it ends or cannot start before. */
  readonly ready: Promise<void>;
  /** Resolves with 0 after a requested stop; rejects with the HelperError of any other end. */
  readonly exited: Promise<number>;
  /** Sends the stop byte; settles like `exited`. */
  stop(): Promise<number>;

  on<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  once<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  off<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  addListener<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  removeListener<K extends keyof MeetingWatcherEvents>(event: K, listener: (...args: MeetingWatcherEvents[K]) => void): this;
  emit<K extends keyof MeetingWatcherEvents>(event: K, ...args: MeetingWatcherEvents[K]): boolean;
}

/** Starts the helper in meeting-watch mode. Throws a TypeError for invalid options. */
export function watchMeetings(options: WatchOptions): MeetingWatcher;

// ---------------------------------------------------------------- capture

export interface CaptureOptions extends HelperOptions {
  /** The stream's buffer, in bytes; beyond it the helper's output waits in the pipe. */
  highWaterMark?: number;
}

/** The raw stream's layout. */
export interface AudioFormat {
  /** Frames per second, e.g. 48000. */
  sampleRate: number;
  /** Channels per frame, e.g. 2. */
  channels: number;
  /** Bits per sample, e.g. 32. */
  bitsPerChannel: number;
  /** Samples are IEEE floats. */
  float: true;
  /** Channels are interleaved: left, right, left, right, ... */
  interleaved: true;
  /** Native byte order, little-endian on every supported machine. */
  littleEndian: boolean;
  /** channels × bitsPerChannel / 8. */
  bytesPerFrame: number;
}

export class CaptureStream extends Readable {
  /** Made by capture(). */
  private constructor();
  /** The format the helper reported, or null when it could not read the tap's format. */
  readonly format: AudioFormat | null;
  /** UID of the output device being recorded ('' when unknown); follows `output device changed` lines. */
  readonly outputDevice: string | null;
  /** UID of the helper's tap. */
  readonly tap: string | null;
  readonly pid: number | undefined;
  /** Resolves with 0 once the helper has stopped on request and the stream has ended; rejects with the HelperError of any other end. */
  readonly exited: Promise<number>;
  /** Sends the stop byte; settles like `exited`, so it resolves only once every byte has been read. */
  stop(): Promise<number>;

  on(event: 'info', listener: (line: string) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'info', listener: (line: string) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: 'error', listener: (error: Error) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * Starts the helper in capture mode. Resolves once capture runs, with the
 * format and identifiers already known; rejects with a HelperError when the
 * helper cannot start, is denied the permission, or a set-up call fails.
 */
export function capture(options: CaptureOptions): Promise<CaptureStream>;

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
export function probe(options: HelperOptions): Promise<ProbeResult>;

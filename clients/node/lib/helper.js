// Starting the helper as a child process, reading its standard error as
// lines, stopping it with the stop byte, and seeing how it ended. The modes
// (watch.js, capture.js, probe.js) build on this.
import { spawn } from 'node:child_process';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

// Any byte stops the helper; a newline is as good as any.
const stopByte = Buffer.from('\n');

// Standard-error lines kept for an error report. Capture may print a line
// now and then for hours; the last lines are the ones that explain an end.
const keptStderrLines = 200;

const running = new Set();
let exitHookInstalled = false;

// When the Node process exits, whatever the way, every helper still running
// gets its stop byte. The write is attempted at once (the pipe is empty, so
// it cannot block), and the helper then stops on its own within about half a
// second. Where Node dies without running 'exit' handlers (a signal, a
// crash), its end of the pipe closes, which the helper also takes as the stop
// signal, and the helper watches its parent besides.
function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const helper of running) helper.stopAtExit();
  });
}

export function executablePath(executable) {
  if (executable instanceof URL) return fileURLToPath(executable);
  if (typeof executable !== 'string' || executable === '') {
    throw new TypeError('options.executable must be the path of CorvelaAudioHelper (a string or a file: URL)');
  }
  return executable;
}

// Calls onLine for every line of a text stream, without its newline; a last
// line without a newline still counts. Multi-byte characters split across
// chunks are decoded whole.
export function forEachLine(stream, onLine, onEnd) {
  const decoder = new StringDecoder('utf8');
  let pending = '';
  stream.on('data', (chunk) => {
    const pieces = (pending + decoder.write(chunk)).split('\n');
    pending = pieces.pop();
    for (const line of pieces) onLine(line);
  });
  stream.on('end', () => {
    const rest = pending + decoder.end();
    pending = '';
    if (rest !== '') onLine(rest);
    onEnd();
  });
}

// One running helper. `outcome` resolves once the process has ended and its
// standard error has been read to the end: { code, signal } or { spawnError }.
export class HelperProcess {
  #child;
  #stopSent = false;
  #stderr = [];
  #onStderrLine;

  constructor({ executable, args, env, onStderrLine }) {
    this.#onStderrLine = onStderrLine;
    // The helper gets a process group of its own, so that a terminal's Ctrl-C
    // reaches only the parent, which can then stop the helper in order rather
    // than see it die of the signal first.
    this.#child = spawn(executablePath(executable), args, {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: env ?? process.env,
      detached: true,
    });
    const child = this.#child;
    // A helper that has already gone closes its end of the pipe; the exit
    // status, not a write error, says how it ended.
    child.stdin.on('error', () => {});

    let settle;
    this.outcome = new Promise((resolve) => { settle = resolve; });
    let exit = null;
    let stderrEnded = false;
    const finish = () => {
      if (exit === null || !stderrEnded) return;
      running.delete(this);
      settle(exit);
    };
    child.on('error', (error) => {
      // Only a failed spawn leaves the child without a pid; later errors
      // (a failed kill) are followed by the exit anyway.
      if (child.pid !== undefined) return;
      running.delete(this);
      settle({ spawnError: error });
    });
    child.on('exit', (code, signal) => {
      exit = { code, signal };
      finish();
    });
    forEachLine(child.stderr, (line) => this.#takeStderrLine(line), () => {
      stderrEnded = true;
      finish();
    });

    if (child.pid !== undefined) {
      installExitHook();
      running.add(this);
    }
  }

  get pid() { return this.#child.pid; }
  get stdout() { return this.#child.stdout; }
  get stopRequested() { return this.#stopSent; }
  // The standard-error lines so far (the last ones, after a long run).
  get stderrLines() { return [...this.#stderr]; }

  #takeStderrLine(line) {
    this.#stderr.push(line);
    if (this.#stderr.length > keptStderrLines) this.#stderr.shift();
    this.#onStderrLine(line);
  }

  // Writes the stop byte and closes standard input: either one stops the
  // helper. Calling it again does nothing.
  sendStop() {
    if (this.#stopSent) return;
    this.#stopSent = true;
    const stdin = this.#child.stdin;
    if (stdin.writable) stdin.end(stopByte);
  }

  stopAtExit() {
    this.#stopSent = true;
    const stdin = this.#child.stdin;
    if (stdin.writable) stdin.write(stopByte);
  }
}

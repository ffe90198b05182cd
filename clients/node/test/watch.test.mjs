// Meeting-watch mode through the package: the scenario executable's simulated
// Zoom call, stand-in helpers for the ways a helper can fail, and the checks
// on options and lines.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { describe, test } from 'node:test';

import { HelperError, watchMeetings } from 'corvela-audio-helper';
import { parseEventLine, watchArguments } from '../lib/watch.js';
import {
  fakeTool, nextEvent, packageDir, toolWithArguments, waitForStop, waitUntil, watchScenarioPath,
} from './support.mjs';

// Records every event of a watcher in order.
function record(watcher) {
  const seen = [];
  for (const name of ['meeting-start', 'meeting-end', 'info', 'warning', 'error', 'exit']) {
    watcher.on(name, (...args) => seen.push([name, ...args]));
  }
  return seen;
}

describe('watchMeetings on the simulated call', () => {
  test('emits the banner, then the start and the end in order, and stops with 0', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({ executable: watchScenarioPath });
    const seen = record(watcher);
    await watcher.ready;
    const [end] = await nextEvent(watcher, 'meeting-end');
    assert.equal(await watcher.stop(), 0);

    const meetings = seen.filter(([name]) => name.startsWith('meeting-')).map(([, event]) => event);
    assert.deepEqual(meetings, [
      {
        event: 'meeting-start', platform: 'zoom', platformName: 'Zoom', meetingId: 'zoom-1',
        bundle: 'us.zoom.xos', pid: '812', at: '2024-03-05T13:30:16Z', date: new Date('2024-03-05T13:30:16Z'),
      },
      {
        event: 'meeting-end', platform: 'zoom', platformName: 'Zoom', meetingId: 'zoom-1',
        bundle: 'us.zoom.xos', pid: '812', reason: 'gap', at: '2024-03-05T13:30:28Z',
        date: new Date('2024-03-05T13:30:28Z'),
      },
    ]);
    assert.equal(end, meetings[1]);
    assert.deepEqual(seen[0], ['info', 'meeting detection running (browsers=false, ignored=)']);
    assert.deepEqual(seen.at(-1), ['exit', 0, null]);
    assert.ok(!seen.some(([name]) => name === 'error' || name === 'warning'));
  });

  test('passes browsers, ignore and excludePids on to the helper', { timeout: 30_000 }, async () => {
    // Without the options Zoom's call comes first; with Zoom ignored or its
    // process excluded, the browser's call is the first meeting.
    const cases = [
      { options: { browsers: true, ignore: ['zoom', 'teams'] }, banner: 'browsers=true, ignored=teams,zoom' },
      { options: { browsers: true, excludePids: [812, 7] }, banner: 'browsers=true, ignored=' },
    ];
    for (const { options, banner } of cases) {
      const watcher = watchMeetings({ executable: toolWithArguments(watchScenarioPath, '--endless-call'), ...options });
      const [info] = await nextEvent(watcher, 'info');
      assert.equal(info, `meeting detection running (${banner})`);
      const [start] = await nextEvent(watcher, 'meeting-start');
      assert.equal(start.meetingId, 'chrome-1', JSON.stringify(options));
      assert.equal(await watcher.stop(), 0);
    }
  });
});

test('the meeting-log example prints the call and stops on Ctrl-C', { timeout: 30_000 }, async () => {
  const example = spawn(process.execPath, ['examples/log-meetings.mjs'], {
    cwd: packageDir, env: { ...process.env, CORVELA_AUDIO_HELPER: watchScenarioPath }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = once(example, 'exit');
  let out = '';
  let err = '';
  example.stdout.setEncoding('utf8').on('data', (text) => { out += text; });
  example.stderr.setEncoding('utf8').on('data', (text) => { err += text; });
  await waitUntil(() => out.includes('ended'), 'the meeting to end');
  example.kill('SIGINT');
  assert.deepEqual(await exited, [0, null]);
  assert.equal(out, '2024-03-05T13:30:16Z Zoom meeting zoom-1 started (pid 812)\n'
    + '2024-03-05T13:30:28Z Zoom meeting zoom-1 ended (gap)\n');
  assert.match(err, /^helper: meeting detection running/);
  assert.match(err, /stopped \(status 0\)\n$/);
});

describe('watch options', () => {
  test('become the command line', { timeout: 30_000 }, () => {
    assert.deepEqual(watchArguments({}), ['--watch-meetings']);
    assert.deepEqual(
      watchArguments({ browsers: true, ignore: ['zoom', 'teams'], excludePids: [-1, 2147483647] }),
      ['--watch-meetings', '--browsers', '--ignore', 'zoom,teams', '--exclude-pid', '-1,2147483647'],
    );
  });

  test('that the helper would misread are refused before it starts', { timeout: 30_000 }, () => {
    const bad = [
      { browsers: 'yes' },
      { ignore: 'zoom' },
      { ignore: ['zoom,teams'] },
      { ignore: [''] },
      { ignore: [' teams'] },
      { ignore: ['skype'] },
      { ignore: ['Zoom'] },
      { excludePids: [1.5] },
      { excludePids: [2147483648] },
      { excludePids: ['812'] },
      { executable: '' },
      { executable: 42 },
      { signal: 'abort' },
      { timeout: -1 },
    ];
    for (const options of bad) {
      assert.throws(() => watchMeetings({ executable: watchScenarioPath, ...options }), TypeError,
        JSON.stringify(options));
    }
  });
});

describe('event lines', () => {
  test('that are not a valid meeting event become warnings, and the rest still arrive', { timeout: 30_000 }, async () => {
    const good = '{"event":"meeting-start","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"us.zoom.xos","pid":"812","at":"2024-03-05T13:30:12Z"}';
    const bad = [
      'not json',
      '[]',
      '{"event":"meeting-update"}',
      '{"event":"meeting-start","platform":"zoom"}',
      '{"event":"meeting-end","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"b","pid":"1","reason":"bored","at":"2024-03-05T13:30:12Z"}',
      '{"event":"meeting-start","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"b","pid":1,"at":"2024-03-05T13:30:12Z"}',
      '{"event":"meeting-start","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"b","pid":"1","at":"2024-03-05 13:30:12"}',
    ];
    const lines = [...bad, good].map((line) => `printf '%s\\n' '${line}'`).join('\n');
    const watcher = watchMeetings({
      executable: fakeTool(`echo 'info: meeting detection running (browsers=false, ignored=)' >&2\n${lines}\n${waitForStop}`),
    });
    const seen = record(watcher);
    await nextEvent(watcher, 'meeting-start');
    assert.equal(await watcher.stop(), 0);
    const warnings = seen.filter(([name]) => name === 'warning').map(([, warning]) => warning.line);
    assert.deepEqual(warnings, bad);
    assert.equal(seen.filter(([name]) => name === 'meeting-start').length, 1);
  });

  test('with diagnostics on, the helper\'s diagnostic lines become diagnostic events', { timeout: 30_000 }, async () => {
    const helper = fakeTool(`echo 'info: meeting detection running (browsers=false, ignored=)' >&2
[ "$CORVELA_DIAGNOSTICS" = 1 ] && echo 'info: diagnostic: process pid=812 bundle=us.zoom.xos input=1 output=1' >&2
echo 'info: done with the poll' >&2
${waitForStop}`);
    for (const diagnostics of [true, false]) {
      const watcher = watchMeetings({ executable: helper, diagnostics });
      const seen = [];
      watcher.on('diagnostic', (text) => seen.push(text));
      const info = [];
      watcher.on('info', (line) => info.push(line));
      await waitUntil(() => info.includes('done with the poll'), 'the poll');
      assert.equal(await watcher.stop(), 0);
      assert.deepEqual(seen, diagnostics ? ['process pid=812 bundle=us.zoom.xos input=1 output=1'] : []);
    }
  });

  test('written before the banner wait for it', { timeout: 30_000 }, async () => {
    const good = '{"event":"meeting-start","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"us.zoom.xos","pid":"812","at":"2024-03-05T13:30:12Z"}';
    const watcher = watchMeetings({
      executable: fakeTool(`printf '%s\\n' '${good}'\nsleep 0.3\necho 'info: meeting detection running (browsers=false, ignored=)' >&2\n${waitForStop}`),
    });
    let ready = false;
    watcher.ready.then(() => { ready = true; });
    const seen = record(watcher);
    const [start] = await nextEvent(watcher, 'meeting-start');
    assert.equal(start.meetingId, 'zoom-1');
    await Promise.resolve();
    assert.ok(ready);
    assert.equal(await watcher.stop(), 0);
    assert.deepEqual(seen.map(([name]) => name), ['info', 'meeting-start', 'exit']);
  });

  test('keep a character that two reads cut in half', { timeout: 30_000 }, async () => {
    // The bundle's "é" (0xC3 0xA9) is split between two writes.
    const head = '{"event":"meeting-start","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"caf';
    const tail = '","pid":"812","at":"2024-03-05T13:30:12Z"}';
    const watcher = watchMeetings({
      executable: fakeTool(`echo 'info: meeting detection running (browsers=false, ignored=)' >&2
printf '%s\\303' '${head}'\nsleep 0.2\nprintf '\\251%s\\n' '${tail}'\n${waitForStop}`),
    });
    const [start] = await nextEvent(watcher, 'meeting-start');
    assert.equal(start.bundle, 'café');
    assert.equal(await watcher.stop(), 0);
  });

  test('keep text the helper escaped, bytes beyond ASCII included', { timeout: 30_000 }, () => {
    const { event } = parseEventLine(
      '{"event":"meeting-start","platform":"zoom","platformName":"Zoom","meetingId":"zoom-1","bundle":"a\\"b\\\\c\\u0001é\uFFFD","pid":"1","at":"2024-02-29T23:59:59Z"}');
    assert.equal(event.bundle, 'a"b\\c\u0001é\uFFFD');
    assert.equal(event.date.getTime(), Date.UTC(2024, 1, 29, 23, 59, 59));
  });
});

describe('a watch that fails', () => {
  test('rejects ready when the executable does not exist', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({ executable: '/nonexistent/CorvelaAudioHelper' });
    await assert.rejects(watcher.ready, { name: 'HelperError', kind: 'spawn-failed', code: 'ERR_HELPER_NOT_FOUND' });
    await assert.rejects(watcher.stop(), { kind: 'spawn-failed' });
    assert.equal(watcher.pid, undefined);
  });

  test('rejects ready with the status and the lines when the helper fails at start', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({
      executable: fakeTool("echo 'error: the stop thread could not be started' >&2; exit 1"),
    });
    const errors = [];
    watcher.on('error', (error) => errors.push(error));
    const exit = nextEvent(watcher, 'exit');
    await assert.rejects(watcher.ready, (error) => {
      assert.ok(error instanceof HelperError);
      assert.equal(error.kind, 'failed');
      assert.equal(error.exitCode, 1);
      assert.equal(error.message, 'the stop thread could not be started');
      assert.deepEqual(error.stderr, ['error: the stop thread could not be started']);
      return true;
    });
    assert.deepEqual(await exit, [1, null]);
    assert.equal(errors.length, 1);
  });

  test('reports a helper killed with a signal as an error, never as a quiet end', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({ executable: watchScenarioPath });
    await watcher.ready;
    const failure = nextEvent(watcher, 'error');
    const exit = nextEvent(watcher, 'exit');
    process.kill(watcher.pid, 'SIGKILL');
    const [error] = await failure;
    assert.equal(error.kind, 'killed');
    assert.equal(error.signal, 'SIGKILL');
    assert.equal(error.exitCode, null);
    assert.deepEqual(await exit, [null, 'SIGKILL']);
    await assert.rejects(watcher.stop(), (rejected) => rejected === error);
  });

  test('reports a helper that ends with status 0 unasked as an error', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({
      executable: fakeTool("echo 'info: meeting detection running (browsers=false, ignored=)' >&2; sleep 0.2"),
    });
    await watcher.ready;
    const [error] = await nextEvent(watcher, 'error');
    assert.equal(error.kind, 'unexpected-exit');
    assert.equal(error.exitCode, 0);
    await assert.rejects(watcher.exited, { kind: 'unexpected-exit' });
  });

  test('rejects stop() with a status other than 0 after the stop byte', { timeout: 30_000 }, async () => {
    const watcher = watchMeetings({
      executable: fakeTool(`echo 'info: meeting detection running (browsers=false, ignored=)' >&2\n${waitForStop}\nexit 3`),
    });
    await watcher.ready;
    await assert.rejects(watcher.stop(), { kind: 'failed', exitCode: 3 });
  });
});

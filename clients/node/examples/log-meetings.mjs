// Logs the meetings the helper sees until Ctrl-C.
//   node examples/log-meetings.mjs [--browsers]
// The package finds the helper (CORVELA_AUDIO_HELPER names another one).
import { watchMeetings } from 'corvela-audio-helper';

const watcher = watchMeetings({
  browsers: process.argv.includes('--browsers'),
});
watcher.on('meeting-start', (meeting) => {
  console.log(`${meeting.at} ${meeting.platformName} meeting ${meeting.meetingId} started (pid ${meeting.pid})`);
});
watcher.on('meeting-end', (meeting) => {
  console.log(`${meeting.at} ${meeting.platformName} meeting ${meeting.meetingId} ended (${meeting.reason})`);
});
watcher.on('info', (line) => console.error(`helper: ${line}`));
watcher.on('error', (error) => {
  console.error(`helper failed: ${error.message}`);
  process.exitCode = 1;
});

process.once('SIGINT', () => {
  watcher.stop().then(
    (status) => console.error(`stopped (status ${status})`),
    () => {}, // already reported through 'error'
  );
});

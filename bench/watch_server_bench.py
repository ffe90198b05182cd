#!/usr/bin/env python3
"""Meeting watch against the sound server named by PULSE_SERVER, with 50
clients that carry application ids (known platforms, browsers and others;
some play, some record, some do both in one process).

In-process: bench_watch_server runs polls of the Linux backend back to back
and reports its CPU time per poll.

The real binary: CorvelaAudioHelper --watch-meetings --browsers runs on the
wall clock; its CPU time over whole polls (summed over its threads from
/proc/PID/task/*/schedstat, nanosecond resolution) divided by the number of
polls, the part of it spent by the thread that polls (the main thread; the
rest is the stop thread's and libpulse's), and its memory once those polls are
done: VmRSS and VmHWM, and from smaps_rollup its proportional share (Pss, each
shared page divided among the processes that map it) and its anonymous pages.

    watch_server_bench.py TOOL BENCH_WATCH_SERVER BENCH_PULSE_CLIENT POLLS

Prints "name value" lines for scripts/bench.sh.
"""
import glob
import os
import subprocess
import sys
import time

# (application id, directions); 50 in all.
CLIENTS = (
    [("us.zoom.xos", ("play", "record"))] * 2
    + [("com.microsoft.teams2", ("play",)), ("com.microsoft.teams2", ("record",))]
    + [("com.tinyspeck.slackmacgap", ("play",))] * 2
    + [("com.cisco.webexmeetingsapp", ("record",))]
    + [("com.google.Chrome", ("play", "record"))] * 3
    + [("org.mozilla.firefox", ("play",))] * 2
    + [(f"org.example.player{i}", ("play",)) for i in range(20)]
    + [(f"org.example.recorder{i}", ("record",)) for i in range(10)]
    + [(f"org.example.phone{i}", ("play", "record")) for i in range(8)]
)
assert len(CLIENTS) == 50


def client_count():
    out = subprocess.run(["pactl", "list", "short", "clients"], capture_output=True,
                         text=True).stdout
    return len(out.splitlines())


def cpu_ns(pid, pattern="*"):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/{pattern}/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass
    return total


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def smaps_kb(pid, field):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def main():
    tool, bench_server, client_binary, polls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    before = client_count()
    clients = [subprocess.Popen([client_binary, app, *directions], stdin=subprocess.DEVNULL)
               for app, directions in CLIENTS]
    try:
        deadline = time.monotonic() + 20
        while client_count() < before + len(CLIENTS):
            if time.monotonic() > deadline:
                raise SystemExit("error: the bench clients did not all connect")
            time.sleep(0.1)
        time.sleep(1.0)  # their streams start
        print(f"clients {len(CLIENTS)}")

        out = subprocess.run([bench_server, "200"], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            print("inproc_" + line)

        with open(os.devnull, "w") as devnull:
            helper = subprocess.Popen([tool, "--watch-meetings", "--browsers"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=devnull)
            # The first poll runs at once: start counting one second into the
            # run, so that each later window of 2 s holds exactly one poll.
            time.sleep(1.0)
            start, start_main = cpu_ns(helper.pid), cpu_ns(helper.pid, str(helper.pid))
            time.sleep(2.0 * polls)
            spent = cpu_ns(helper.pid) - start
            spent_main = cpu_ns(helper.pid, str(helper.pid)) - start_main
            rss, hwm = status_kb(helper.pid, "VmRSS"), status_kb(helper.pid, "VmHWM")
            anon = status_kb(helper.pid, "RssAnon")
            pss, pss_anon = smaps_kb(helper.pid, "Pss"), smaps_kb(helper.pid, "Pss_Anon")
            helper.stdin.write(b"x")
            helper.stdin.close()
            lines = helper.stdout.read().decode().splitlines()
            helper.wait()
        print(f"tool_polls {polls}")
        print(f"tool_cpu_ms_per_poll {spent / polls / 1e6:.4f}")
        print(f"tool_main_thread_cpu_ms_per_poll {spent_main / polls / 1e6:.4f}")
        print(f"tool_vmrss_kb {rss}")
        print(f"tool_vmhwm_kb {hwm}")
        print(f"tool_rssanon_kb {anon}")
        print(f"tool_pss_kb {pss}")
        print(f"tool_pss_anon_kb {pss_anon}")
        print(f"tool_meeting_starts {sum('meeting-start' in l for l in lines)}")
    finally:
        for client in clients:
            client.terminate()
        for client in clients:
            client.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Capture at --block-ms 100 on the sound server named by PULSE_SERVER, while
a tone plays: what longer blocks save.

Each trial runs two recorders side by side on the default sink's monitor,
both draining into pipes this script reads, and takes the CPU time each uses
over SECONDS once both record (the run time of all its threads, from
/proc/PID/task/*/schedstat, so that starting and stopping do not count): the
tool at --block-ms 100 against parec at its default latency, and against
parec asked for a 100 ms fragment (--latency-msec=100). On PulseAudio the
server's own CPU time is also taken the same way over SECONDS while only the
tool records at 100 ms, and over SECONDS while only parec records at its
default. Beside them, the tool at 100 ms against itself at its default
fragment, side by side the same way. Three trials; the medians of
the ratios are printed as "name value" lines for scripts/bench.sh.

    block_bench.py TOOL SECONDS
"""
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

def drain(pipe):
    def run():
        while os.read(pipe.fileno(), 1 << 16):
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def reap(process):
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def start_tool(tool, block_ms=100):
    options = ["--block-ms", str(block_ms)] if block_ms else []
    helper = subprocess.Popen([tool, *options], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    end = time.monotonic() + 10
    seen = b""
    while b"audio capture running" not in seen:
        line = helper.stderr.readline()
        if not line or time.monotonic() > end:
            raise SystemExit("error: the tool did not start capture:\n" + seen.decode())
        seen += line
    threading.Thread(target=helper.stderr.read, daemon=True).start()
    return helper


def stop_tool(helper):
    helper.stdin.write(b"x")
    helper.stdin.close()
    return reap(helper)


def start_parec(latency_ms):
    args = ["parec", "--format=float32le", "--channels=2", "--device=@DEFAULT_MONITOR@"]
    if latency_ms:
        args.append(f"--latency-msec={latency_ms}")
    return subprocess.Popen(args, stdout=subprocess.PIPE)


def stop_parec(parec):
    parec.send_signal(signal.SIGINT)
    return reap(parec)


def run_time(pid):
    """Seconds on a CPU of all the process's threads so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def side_by_side(tool, seconds, latency_ms, against_tool=False):
    helper = start_tool(tool)
    parec = start_tool(tool, 0) if against_tool else start_parec(latency_ms)
    readers = [drain(helper.stdout), drain(parec.stdout)]
    time.sleep(2.0)  # both past their start
    tool_before, parec_before = run_time(helper.pid), run_time(parec.pid)
    time.sleep(seconds)
    tool_cpu = run_time(helper.pid) - tool_before
    parec_cpu = run_time(parec.pid) - parec_before
    stop_tool(helper)
    (stop_tool if against_tool else stop_parec)(parec)
    for reader in readers:
        reader.join()
    return tool_cpu / max(parec_cpu, 1e-6), tool_cpu, parec_cpu


def server_pid():
    found = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    if "PipeWire" in found:
        return None
    # scripts/pulse-server.sh keeps the server's pid beside its socket.
    pid_file = os.path.join(os.environ.get("CORVELA_PULSE_DIR", ""), "pid")
    with open(pid_file) as f:
        return int(f.read().split()[0])


def server_cpu_while(pid, seconds, start, stop):
    recorder = start()
    reader = drain(recorder.stdout)
    time.sleep(2.0)  # past the start
    before = run_time(pid)
    time.sleep(seconds)
    used = run_time(pid) - before
    stop(recorder)
    reader.join()
    return used


def main():
    tool, seconds = sys.argv[1], float(sys.argv[2])
    tone = subprocess.Popen(
        "while :; do sox -n -r 48000 -c 2 -t raw -e floating-point -b 32 - synth 5 sine 440 vol 0.5; "
        "done | pacat --playback --format=float32le --rate=48000 --channels=2 "
        "--property=application.id=bench.tone",
        shell=True, start_new_session=True)
    try:
        time.sleep(1.0)
        pid = server_pid()
        default, fragment, server, itself = [], [], [], []
        for _ in range(3):
            ratio, tool_cpu, default_cpu = side_by_side(tool, seconds, 0, against_tool=True)
            itself.append(ratio)
            print(f"trial_block100_vs_tool_default {ratio:.3f} {tool_cpu:.4f} {default_cpu:.4f}")
            ratio, tool_cpu, parec_cpu = side_by_side(tool, seconds, 0)
            default.append(ratio)
            print(f"trial_block100_vs_parec_default {ratio:.3f} {tool_cpu:.4f} {parec_cpu:.4f}")
            ratio, tool_cpu, parec_cpu = side_by_side(tool, seconds, 100)
            fragment.append(ratio)
            print(f"trial_block100_vs_parec_100 {ratio:.3f} {tool_cpu:.4f} {parec_cpu:.4f}")
            if pid is not None:
                with_tool = server_cpu_while(pid, seconds, lambda: start_tool(tool), stop_tool)
                with_parec = server_cpu_while(pid, seconds, lambda: start_parec(0), stop_parec)
                server.append(with_tool / max(with_parec, 1e-6))
                print(f"trial_server_tool100_vs_parec_default {server[-1]:.3f} {with_tool:.4f} {with_parec:.4f}")
        print(f"block100_vs_tool_default {statistics.median(itself):.3f}")
        print(f"block100_vs_parec_default {statistics.median(default):.3f}")
        print(f"block100_vs_parec_100 {statistics.median(fragment):.3f}")
        if server:
            print(f"server_tool100_vs_parec_default {statistics.median(server):.3f}")
    finally:
        os.killpg(tone.pid, signal.SIGTERM)
        tone.wait()


if __name__ == "__main__":
    main()

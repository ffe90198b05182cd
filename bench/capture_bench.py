#!/usr/bin/env python3
"""Capture mode on the sound server named by PULSE_SERVER, while a tone plays.

Cost: the tool captures the default output's monitor while parec records the
same monitor in the same format, at the same fragment size, at the same time;
the standard output of each is a pipe that this script drains, as a parent
application's reader would. Both are children of this script, and their CPU
time (user and system) comes from wait4 once they end. The tool stops on one
byte written to its standard input, parec on SIGINT. With BEFORE_TOOL set (a
build of an earlier version), each trial measures it against parec the same
way right after the tool, and its figures carry the prefix "before_".

Cadence: the tool captures again into a pipe that this script reads; every
return of read() is timestamped, and the intervals between them are the
delivery cadence the parent application sees.

Reader pause: the script reads for a second, stops reading for PAUSE_SECONDS
(longer than the tool buffers), then reads on; the tool's "dropped" line says
how much of the pause it could not keep, so the pause it survives without loss
is the difference. A second run pausing half a second less than that must
report no loss at all.

    [BEFORE_TOOL=PATH] capture_bench.py TOOL SECONDS CADENCE_SECONDS [PAUSE_SECONDS]

Prints "name value" lines for scripts/bench.sh.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time


def default_sink():
    sink = subprocess.run(["pactl", "get-default-sink"], check=True, capture_output=True,
                          text=True).stdout.strip()
    for line in subprocess.run(["pactl", "list", "short", "sinks"], check=True,
                               capture_output=True, text=True).stdout.splitlines():
        fields = line.split("\t")
        if len(fields) > 3 and fields[1] == sink:
            return sink, int(re.search(r"(\d+)Hz", fields[3]).group(1))
    raise SystemExit(f"error: default sink {sink!r} not listed")


def server_fragment(rate):
    """The fragment the tool asks for on this server, in frames at the sink's rate
    (2048 frames at the server's rate on PipeWire, 1024 on PulseAudio), and the
    server's kind."""
    info = subprocess.run(["pactl", "info"], check=True, capture_output=True, text=True).stdout
    pipewire = "PipeWire" in info
    found = re.search(r"Default Sample Specification: \S+ \d+ch (\d+)Hz", info)
    server_rate = int(found.group(1)) if found else rate
    frames = 2048 if pipewire else 1024
    return -(-frames * rate // server_rate), ("pipewire" if pipewire else "pulseaudio")


def graph_quantum(workdir):
    """PipeWire's graph quantum in frames at 48 kHz: the most common cycle that
    pw-profiler sees over two seconds (its fourth column is the cycle in us)."""
    log = os.path.join(workdir, "profile.log")
    profiler = subprocess.Popen(["pw-profiler", "-o", log], cwd=workdir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2.0)
    profiler.send_signal(signal.SIGINT)
    profiler.wait()
    seen = {}
    with open(log) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) > 3:
                frames = round(float(fields[3]) * 48000 / 1e6)
                seen[frames] = seen.get(frames, 0) + 1
    return max(seen, key=seen.get) if seen else 0


def quantum(tool, workdir):
    print(f"quantum_without_frames {graph_quantum(workdir)}")
    log_path = os.path.join(workdir, "quantum.log")
    with open(log_path, "w") as log:
        helper = start_tool(tool, subprocess.DEVNULL, log)
        wait_running(log_path)
        time.sleep(0.5)
        print(f"quantum_with_frames {graph_quantum(workdir)}")
        helper.stdin.write(b"x")
        helper.stdin.close()
        reap(helper)


def start_tone(workdir, rate):
    """A 440 Hz tone from sox, looped without gaps into pacat."""
    tone = os.path.join(workdir, "tone.raw")
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2", "-t", "raw", "-e", "floating-point",
                    "-b", "32", tone, "synth", "5", "sine", "440", "vol", "0.5"], check=True)
    return subprocess.Popen(
        f"while :; do cat '{tone}'; done | pacat --playback --format=float32le --rate={rate} "
        f"--channels=2 --property=application.id=bench.tone",
        shell=True, start_new_session=True)


def stop_group(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    process.wait()


def reap(process):
    """Waits for a child and returns its CPU seconds (user + system)."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def start_tool(tool, stdout, log):
    return subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=stdout, stderr=log)


def wait_running(log_path, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        if "audio capture running" in text:
            return
        if "error:" in text:
            raise SystemExit(f"error: the tool failed to start capture:\n{text}")
        time.sleep(0.02)
    raise SystemExit("error: the tool did not report that capture runs")


def drain(pipe):
    """Reads the pipe to its end on a thread of this script."""
    def run():
        fd = pipe.fileno()
        while os.read(fd, 1 << 16):
            pass
    reader = threading.Thread(target=run, daemon=True)
    reader.start()
    return reader


def cost_trial(tool, sink, rate, seconds, workdir, fragment):
    log_path = os.path.join(workdir, "cost.log")
    with open(log_path, "w") as log:
        helper = start_tool(tool, subprocess.PIPE, log)
        # parec at the tool's fragment size: the same wake-ups from the server.
        parec = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--format=float32le",
                                  "--channels=2", f"--rate={rate}", f"--latency={8 * fragment}"],
                                 stdout=subprocess.PIPE)
        readers = [drain(helper.stdout), drain(parec.stdout)]
        wait_running(log_path)
        time.sleep(seconds)
        helper.stdin.write(b"x")
        helper.stdin.close()
        parec.send_signal(signal.SIGINT)
        helper_cpu = reap(helper)
        parec_cpu = reap(parec)
        for reader in readers:
            reader.join()
    if helper.returncode != 0:
        raise SystemExit(f"error: the tool exited with {helper.returncode}")
    return helper_cpu, parec_cpu


def print_cost(prefix, seconds, results):
    ratios = sorted(h / p if p > 0 else float("inf") for h, p in results)
    median = ratios[len(ratios) // 2]
    helper_cpu, parec_cpu = next((h, p) for h, p in results
                                 if (h / p if p > 0 else float("inf")) == median)
    print(f"{prefix}capture_seconds {seconds}")
    print(f"{prefix}capture_trials {len(results)}")
    print(f"{prefix}capture_trial_ratios {','.join(f'{r:.2f}' for r in ratios)}")
    print(f"{prefix}capture_tool_cpu_s {helper_cpu:.3f}")
    print(f"{prefix}capture_parec_cpu_s {parec_cpu:.3f}")
    print(f"{prefix}capture_ratio {median:.3f}")


def cost(tool, before, sink, rate, seconds, workdir, trials, fragment):
    # On a small virtual machine one trial swings widely (how waking a process
    # on the other core is charged); the median of several side-by-side
    # trials is the figure, and every trial is shown. The build before, when
    # given, takes its turn within each trial, so both see the same machine.
    results, before_results = [], []
    for _ in range(trials):
        results.append(cost_trial(tool, sink, rate, seconds, workdir, fragment))
        if before:
            before_results.append(cost_trial(before, sink, rate, seconds, workdir, fragment))
    print_cost("", seconds, results)
    if before:
        print_cost("before_", seconds, before_results)


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def cadence(tool, seconds, workdir, prefix=""):
    log_path = os.path.join(workdir, "cadence.log")
    with open(log_path, "w") as log:
        helper = start_tool(tool, subprocess.PIPE, log)
        fd = helper.stdout.fileno()
        wait_running(log_path)
        # Let the stream settle for a second before counting.
        settle_end = time.monotonic() + 1.0
        while time.monotonic() < settle_end:
            os.read(fd, 1 << 20)
        stamps, total = [], 0
        end = time.monotonic() + seconds
        while True:
            chunk = os.read(fd, 1 << 20)
            now = time.monotonic()
            if not chunk:
                break
            stamps.append(now)
            total += len(chunk)
            if now >= end:
                break
        helper.stdin.write(b"x")
        helper.stdin.close()
        while os.read(fd, 1 << 20):
            pass
        helper.wait()
    intervals = sorted((b - a) * 1e3 for a, b in zip(stamps, stamps[1:]))
    if not intervals:
        raise SystemExit("error: no audio reached the reader")
    print(f"{prefix}cadence_chunks {len(stamps)}")
    print(f"{prefix}cadence_bytes_per_s {total / (stamps[-1] - stamps[0]) if len(stamps) > 1 else 0:.0f}")
    print(f"{prefix}cadence_median_ms {percentile(intervals, 0.5):.2f}")
    print(f"{prefix}cadence_p99_ms {percentile(intervals, 0.99):.2f}")
    print(f"{prefix}cadence_max_ms {intervals[-1]:.2f}")


DROPPED = re.compile(r"info: ([0-9.]+) s of audio dropped")


def pause_trial(tool, pause, workdir):
    """Reads 1 s, pauses, reads 2 s more; answers the seconds the tool
    reported dropped and the stream's length against the wall clock."""
    log_path = os.path.join(workdir, "pause.log")
    with open(log_path, "w") as log:
        helper = start_tool(tool, subprocess.PIPE, log)
        fd = helper.stdout.fileno()
        wait_running(log_path)
        total = len(os.read(fd, 1 << 20))
        start = time.monotonic()

        def read_until(end):
            nonlocal total
            while time.monotonic() < end:
                total += len(os.read(fd, 1 << 20))

        read_until(start + 1.0)
        time.sleep(pause)
        read_until(time.monotonic() + 2.0)
        wall = time.monotonic() - start
        helper.stdin.write(b"x")
        helper.stdin.close()
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            total += len(chunk)
        helper.wait()
    with open(log_path, encoding="utf-8", errors="replace") as log:
        dropped = sum(float(m.group(1)) for m in DROPPED.finditer(log.read()))
    return dropped, total, wall


def pause(tool, rate, pause_seconds, workdir):
    dropped, total, wall = pause_trial(tool, pause_seconds, workdir)
    survived = pause_seconds - dropped
    print(f"pause_long_s {pause_seconds:.1f}")
    print(f"pause_long_dropped_s {dropped:.2f}")
    print(f"pause_long_stream_minus_wall_s {total / (8 * rate) - wall:.3f}")
    print(f"pause_survived_s {survived:.2f}")
    check = max(0.0, survived - 0.5)
    dropped, total, wall = pause_trial(tool, check, workdir)
    print(f"pause_check_s {check:.2f}")
    print(f"pause_check_dropped_s {dropped:.2f}")
    print(f"pause_check_stream_minus_wall_s {total / (8 * rate) - wall:.3f}")


def main():
    tool, seconds, cadence_seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    pause_seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    before = os.environ.get("BEFORE_TOOL", "")
    sink, rate = default_sink()
    with tempfile.TemporaryDirectory() as workdir:
        tone = start_tone(workdir, rate)
        try:
            time.sleep(1.0)
            fragment, server = server_fragment(rate)
            print(f"sink {sink}\nrate {rate}\nserver {server}")
            print(f"fragment_frames {fragment}\nfragment_ms {1000 * fragment / rate:.2f}")
            cost(tool, before, sink, rate, seconds, workdir,
                 int(os.environ.get("BENCH_CAPTURE_TRIALS", "3")), fragment)
            if server == "pipewire":
                quantum(tool, workdir)
            cadence(tool, cadence_seconds, workdir)
            if before:
                cadence(before, cadence_seconds, workdir, "before_")
            if pause_seconds > 0:
                pause(tool, rate, pause_seconds, workdir)
        finally:
            stop_group(tone)


if __name__ == "__main__":
    main()

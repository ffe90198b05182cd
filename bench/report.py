#!/usr/bin/env python3
"""Turns the outputs of scripts/bench.sh into the table of figures, prints it
and writes it with the machine and the command to the results file.

    report.py OUTPUT_DIR RESULTS_MD COMMAND

Exits 1 when a figure misses its target."""
import json
import os
import platform
import sys


def read_pairs(path):
    pairs = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().partition(" ")
            pairs[name] = value
    return pairs


def medians(path):
    """bytes per second of each benchmark's median, by name."""
    with open(path) as f:
        data = json.load(f)
    return {b["run_name"]: b["bytes_per_second"] for b in data["benchmarks"]
            if b.get("aggregate_name") == "median"}


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def capture_rows(row, label, cap):
    """The capture figures of one server; those of the build before, when
    measured, as information beside them."""
    frag = float(cap["fragment_ms"])
    row(f"{label}: fragment the tool asks for", f"{cap['fragment_frames']} frames, {frag:.2f} ms",
        "—", None)

    def cost_text(prefix):
        ratio = float(cap[f"{prefix}capture_ratio"])
        return ratio, (f"{ratio:.2f} ({float(cap[f'{prefix}capture_tool_cpu_s']):.2f} s / "
                       f"{float(cap[f'{prefix}capture_parec_cpu_s']):.2f} s; trials "
                       f"{cap[f'{prefix}capture_trial_ratios'].replace(',', ', ')})")

    ratio, text = cost_text("")
    row(f"{label}: capture CPU, tool / parec ({float(cap['capture_seconds']):.0f} s, same monitor, "
        f"same fragment size, same time, both writing to a pipe; median of "
        f"{cap['capture_trials']} trials)", text, "≤ 0.80", ratio <= 0.8)
    if "before_capture_ratio" in cap:
        _, text = cost_text("before_")
        row(f"{label}: the same, build before", text, "—", None)
    med, p99 = float(cap["cadence_median_ms"]), float(cap["cadence_p99_ms"])
    row(f"{label}: delivery cadence, median interval between reads", f"{med:.2f} ms",
        f"≤ {frag + 2:.2f} ms (fragment + 2 ms)", med <= frag + 2)
    row(f"{label}: delivery cadence, 99th percentile",
        f"{p99:.2f} ms (max {float(cap['cadence_max_ms']):.2f})",
        f"≤ {2 * frag:.2f} ms (2 × fragment)", p99 <= 2 * frag)
    if "before_cadence_median_ms" in cap:
        row(f"{label}: delivery cadence, build before, median / 99th percentile",
            f"{float(cap['before_cadence_median_ms']):.2f} / "
            f"{float(cap['before_cadence_p99_ms']):.2f} ms", "—", None)
    if "quantum_with_frames" in cap:
        without, with_tool = int(cap["quantum_without_frames"]), int(cap["quantum_with_frames"])
        row(f"{label}: graph quantum with the tool capturing (without it: a player at its "
            f"default latency)", f"{with_tool} frames ({without} without)", "equal",
            with_tool == without)
    if "pause_survived_s" in cap:
        survived = float(cap["pause_survived_s"])
        row(f"{label}: largest reader pause kept without loss (a pause of "
            f"{float(cap['pause_long_s']):.1f} s dropped {float(cap['pause_long_dropped_s']):.2f} s; "
            f"stream minus wall clock {float(cap['pause_long_stream_minus_wall_s']):+.3f} s)",
            f"{survived:.2f} s", "≥ 10 s", survived >= 10)
        check_dropped = float(cap["pause_check_dropped_s"])
        row(f"{label}: reader pause of {float(cap['pause_check_s']):.2f} s: audio dropped (stream "
            f"minus wall clock {float(cap['pause_check_stream_minus_wall_s']):+.3f} s)",
            f"{check_dropped:.2f} s", "0", check_dropped == 0)


def main():
    out, results, command = sys.argv[1], sys.argv[2], sys.argv[3]
    srv = read_pairs(os.path.join(out, "watch_server.txt"))
    sim = read_pairs(os.path.join(out, "watch_simulated.txt"))
    blk = medians(os.path.join(out, "block.json"))

    rows = []  # (figure, value, target, passed or None for information only)

    def row(figure, value, target, passed):
        rows.append((figure, value, target, passed))

    for server, label in (("pulseaudio", "PulseAudio"), ("pipewire", "PipeWire")):
        path = os.path.join(out, f"capture-{server}.txt")
        if os.path.exists(path):
            capture_rows(row, label, read_pairs(path))

    for server, label in (("pulseaudio", "PulseAudio"), ("pipewire", "PipeWire")):
        path = os.path.join(out, f"block-{server}.txt")
        if not os.path.exists(path):
            continue
        b = read_pairs(path)
        r = float(b["block100_vs_tool_default"])
        row(f"{label}: capture CPU at --block-ms 100 / the tool at its default fragment, side by side (median of 3)",
            f"{r:.2f}", "—", None)
        r = float(b["block100_vs_parec_default"])
        target = 0.4 if server == "pulseaudio" else 0.65
        row(f"{label}: capture CPU at --block-ms 100 / parec at its default latency, side by side (median of 3)",
            f"{r:.2f}", f"≤ {target}", r <= target)
        r = float(b["block100_vs_parec_100"])
        row(f"{label}: capture CPU at --block-ms 100 / parec at --latency-msec=100, side by side (median of 3)",
            f"{r:.2f}", "≤ 1.0", r <= 1.0)
        if "server_tool100_vs_parec_default" in b:
            r = float(b["server_tool100_vs_parec_default"])
            row(f"{label}: the server's CPU while the tool records at 100 ms / while parec records at its default (median of 3)",
                f"{r:.2f}", "≤ 0.4", r <= 0.4)
    wake = os.path.join(out, "block_wakeups.txt")
    if os.path.exists(wake):
        w = read_pairs(wake)
        r = float(w["handovers_per_second"])
        row("Simulated system, 512-frame callbacks at 48 kHz, --block-ms 100: hand-overs to standard output per second (the stream's own writes and writer wake-ups)",
            f"{r:.2f} ({float(w['writer_wakeups_per_second']):.2f} wake-ups)", "≤ 11", r <= 11)

    for frames in (480, 4096):
        base = blk[f"memcpyBaseline/{frames}"]
        ring = blk[f"ringInterleave/{frames}"]
        r = ring / base
        row(f"Two-buffer interleave into the capture ring (the tool's path) vs memcpy of the same bytes, {frames} frames",
            f"{r:.3f} ({ring / 1e9:.2f} / {base / 1e9:.2f} GB/s)", "≥ 0.50", r >= 0.5)
        only = blk[f"interleaveOnly/{frames}"]
        r = only / base
        row(f"Interleaving as the callback once did it, into a block of its own, vs memcpy of the same bytes, {frames} frames (information: not the tool's path)",
            f"{r:.3f} ({only / 1e9:.2f} / {base / 1e9:.2f} GB/s)", "—", None)
        inter = blk[f"interleaveAndWrite/{frames}"]
        r = inter / blk[f"memcpyAndWrite/{frames}"]
        row(f"Whole two-buffer callback (interleave + write to /dev/null) vs memcpy + the same write, {frames} frames",
            f"{r:.3f}", "≥ 0.50", r >= 0.5)
        r = inter / base
        row(f"Whole two-buffer callback vs memcpy alone, {frames} frames (information: the write system call dominates)",
            f"{r:.3f}", "—", None)

    clients = srv["clients"]
    v = float(srv["tool_cpu_ms_per_poll"])
    row(f"Watch, {clients} clients: CPU per poll of the tool (all threads, {srv['tool_polls']} polls on the wall clock)",
        f"{v:.3f} ms", "< 0.5 ms", v < 0.5)
    if "tool_main_thread_cpu_ms_per_poll" in srv:
        row(f"Watch, {clients} clients: of that, the polling thread (information; the rest is the stop thread's and libpulse's wake-ups)",
            f"{float(srv['tool_main_thread_cpu_ms_per_poll']):.3f} ms", "—", None)
    v = float(srv["inproc_cpu_ms_per_poll"])
    row(f"Watch, {clients} clients: CPU per poll, polls back to back in a bench process ({srv['inproc_polls']} polls)",
        f"{v:.3f} ms", "< 0.5 ms", v < 0.5)
    v = int(srv["tool_vmhwm_kb"])
    row(f"Watch, {clients} clients: VmHWM of the tool (VmRSS {srv['tool_vmrss_kb']} kB, of which anonymous {srv['tool_rssanon_kb']} kB, the rest shared-library pages)",
        f"{v} kB", "< 4096 kB", v < 4096)
    if "tool_pss_kb" in srv:
        row(f"Watch, {clients} clients: proportional set size of the tool (Pss; anonymous {srv['tool_pss_anon_kb']} kB) (information)",
            f"{srv['tool_pss_kb']} kB", "—", None)

    n = sim["processes"]
    row(f"Watch, {n} simulated processes: CPU per poll (simulator's answers included)",
        f"{float(sim['cpu_ms_per_poll']):.3f} ms", "—", None)
    v = int(sim["hwm_kb"])
    row(f"Watch, {n} simulated processes: VmHWM of the bench process", f"{v} kB", "< 4096 kB",
        v < 4096)
    # A one-time step (a page of the allocator's or the stack's first touched
    # late) is not growth: the second half of the run must add nothing.
    growth = int(sim["rss_kb_after"]) - int(sim["rss_kb_middle"])
    row(f"Watch, {n} simulated processes: VmRSS growth over the second half of {sim['polls']} polls",
        f"{growth:+d} kB ({sim['rss_kb_before']} → {sim['rss_kb_middle']} → {sim['rss_kb_after']})",
        "≤ 0 kB", growth <= 0)
    growth = int(sim["heap_bytes_after"]) - int(sim["heap_bytes_before"])
    row(f"Watch, {n} simulated processes: heap in use growth (mallinfo2) over {sim['polls']} polls",
        f"{growth:+d} B ({sim['heap_bytes_before']} → {sim['heap_bytes_middle']} → {sim['heap_bytes_after']})", "≤ 0 B",
        growth <= 0)

    header = ("Figure", "Measured", "Target", "Result")
    lines = ["| " + " | ".join(header) + " |", "|---|---|---|---|"]
    for figure, value, target, passed in rows:
        verdict = "info" if passed is None else ("pass" if passed else "FAIL")
        lines.append(f"| {figure} | {value} | {target} | {verdict} |")
    table = "\n".join(lines)
    print(table)

    machine = f"{os.cpu_count()} cores (nproc), {cpu_model()}, {platform.system()} {platform.release()}"
    with open(results, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write(f"Machine: {machine}.\n\nCommand: `{command}`\n\n")
        f.write("Every ratio is measured side by side in one run. Capture is measured on the "
                "private PulseAudio of scripts/pulse-server.sh and the private PipeWire of "
                "scripts/pipewire-server.sh (each with a 48 kHz null sink), meeting watch on "
                "the PulseAudio one.\n\n")
        f.write(table + "\n")
    return 0 if all(p is not False for *_, p in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

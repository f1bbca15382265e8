#!/usr/bin/env python3
"""Times whole processes in alternating rounds: our one-job program as built now against the
same program built from an earlier revision, on the same photo. Each round runs every command
once in turn, so that load from other work on the machine falls on all of them alike. Prints
each one's median wall and CPU time (user + system, all threads) with their spread, its peak
resident memory (also per source pixel, for PNG and JPEG photos), and its ratios to the baseline.

  bench/process_pairs.py PHOTO (--baseline PATH | --baseline-rev REV) [--job PATH ...]
                         [--columns 80] [--mode 1] [--profile 0] [--threads N] [--runs 15]

--baseline names a bench_job_process binary of the earlier build; --baseline-rev builds one
from a git revision first, with bench/build_baseline.sh (into /tmp/tazu-baseline-REV).
--job (repeatable) names the builds to pair with it; the default is build/bench/bench_job_process.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run_once(cmd):
    """Wall seconds, CPU seconds (user + system) and peak RSS (KiB) of one run, output discarded."""
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(cmd)} failed ({code}): {err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def source_pixels(path):
    """Width * height from a PNG or JPEG header; None for other files."""
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return int.from_bytes(data[16:20], "big") * int.from_bytes(data[20:24], "big")
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 9 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
            at += 2
            continue
        length = int.from_bytes(data[at + 2:at + 4], "big")
        # Start of frame (any kind but DHT, JPG and DAC)
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            h = int.from_bytes(data[at + 5:at + 7], "big")
            w = int.from_bytes(data[at + 7:at + 9], "big")
            return w * h
        at += 2 + length
    return None


def load():
    return os.getloadavg()[0]


def spread(values):
    """Median, lowest and highest, in milliseconds."""
    return statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("photo")
    ap.add_argument("--baseline", help="bench_job_process of the earlier build")
    ap.add_argument("--baseline-rev", help="git revision to build the baseline from")
    ap.add_argument("--job", action="append", help="a bench_job_process binary to pair with it (repeatable)")
    ap.add_argument("--columns", type=int, default=80)
    ap.add_argument("--mode", type=int, default=1)
    ap.add_argument("--profile", type=int, default=0)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--runs", type=int, default=15)
    a = ap.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    baseline = a.baseline
    if a.baseline_rev:
        out = subprocess.run([os.path.join(here, "build_baseline.sh"), a.baseline_rev], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        baseline = out.strip().splitlines()[-1]
    if not baseline:
        sys.exit("name the baseline build: --baseline PATH or --baseline-rev REV")
    jobs = a.job or [os.path.join(here, "..", "build", "bench", "bench_job_process")]

    def command(binary):
        cmd = [binary, a.photo, "--columns", str(a.columns), "--mode", str(a.mode), "--profile", str(a.profile)]
        if a.threads:
            cmd += ["--threads", str(a.threads)]
        return cmd

    def shown(path):
        rel = os.path.relpath(path)
        return os.path.abspath(path) if rel.startswith("..") else rel

    cmds = [("baseline " + shown(baseline), command(baseline))]
    cmds += [(shown(j), command(j)) for j in jobs]

    for _, cmd in cmds:  # warm the page cache and the loader
        run_once(cmd)
    walls = {name: [] for name, _ in cmds}
    cpus = {name: [] for name, _ in cmds}
    rss = {name: 0 for name, _ in cmds}
    load_before = load()
    for _ in range(a.runs):
        for name, cmd in cmds:
            w, c, m = run_once(cmd)
            walls[name].append(w)
            cpus[name].append(c)
            rss[name] = max(rss[name], m)
    load_after = load()

    pixels = source_pixels(a.photo)
    base = cmds[0][0]
    base_wall, base_cpu = statistics.median(walls[base]), statistics.median(cpus[base])
    print(f"{os.path.basename(a.photo)}, {a.columns} columns, mode {a.mode}, profile {a.profile}, "
          f"{'default' if not a.threads else a.threads} threads, {a.runs} alternating rounds, "
          f"load {load_before:.1f} -> {load_after:.1f}")
    for name, _ in cmds:
        wm, wl, wh = spread(walls[name])
        cm, cl, ch = spread(cpus[name])
        ratio = ""
        if name != base:
            ratio = (f"  wall {statistics.median(walls[name]) / base_wall:4.2f}x  "
                     f"CPU {statistics.median(cpus[name]) / base_cpu:4.2f}x baseline")
        per_pixel = f" ({rss[name] * 1024 / pixels:4.1f} bytes per source pixel)" if pixels else ""
        print(f"  {name}\n    wall {wm:7.1f} ms ({wl:.1f}..{wh:.1f})  CPU {cm:7.1f} ms ({cl:.1f}..{ch:.1f})  "
              f"peak RSS {rss[name] / 1024:6.1f} MiB{per_pixel}{ratio}")


if __name__ == "__main__":
    main()

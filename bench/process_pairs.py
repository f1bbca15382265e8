#!/usr/bin/env python3
"""Times whole processes in alternating rounds: our one-job program (one or more builds of
it) against chafa on the same photo, each round running every command once in turn, so
that load from other work on the machine falls on all of them alike. Prints the median
wall time, the ratio to chafa and the peak resident memory of each.

  bench/process_pairs.py PHOTO [--columns 80] [--mode 1] [--profile 0] [--threads N]
                         [--runs 15] [--job build/bench/bench_job_process ...]

chafa is run only as a black-box timer:
  chafa -f symbols --symbols block+border+space --colors 16 -s COLUMNS PHOTO
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run_once(cmd):
    """Wall seconds and peak RSS (KiB) of one run, output discarded."""
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({p.returncode}): {err}")
    return wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("photo")
    ap.add_argument("--columns", type=int, default=80)
    ap.add_argument("--mode", type=int, default=1)
    ap.add_argument("--profile", type=int, default=0)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--job", action="append", help="a bench_job_process binary (repeatable)")
    ap.add_argument("--no-chafa", action="store_true")
    a = ap.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    jobs = a.job or [os.path.join(here, "..", "build", "bench", "bench_job_process")]
    cmds = []
    for j in jobs:
        cmd = [j, a.photo, "--columns", str(a.columns), "--mode", str(a.mode), "--profile", str(a.profile)]
        if a.threads:
            cmd += ["--threads", str(a.threads)]
        cmds.append((os.path.relpath(j), cmd))
    if not a.no_chafa:
        cmds.append(("chafa", ["chafa", "-f", "symbols", "--symbols", "block+border+space", "--colors", "16",
                               "-s", str(a.columns), a.photo]))

    for _, cmd in cmds:  # warm the page cache and the loader
        run_once(cmd)
    walls = {name: [] for name, _ in cmds}
    rss = {name: 0 for name, _ in cmds}
    for _ in range(a.runs):
        for name, cmd in cmds:
            w, m = run_once(cmd)
            walls[name].append(w)
            rss[name] = max(rss[name], m)

    peer = statistics.median(walls["chafa"]) if "chafa" in walls else None
    print(f"{os.path.basename(a.photo)}, {a.columns} columns, mode {a.mode}, profile {a.profile}, "
          f"{a.runs} alternating rounds")
    for name, _ in cmds:
        med = statistics.median(walls[name])
        ratio = f"{med / peer:5.2f}x chafa" if peer else ""
        print(f"  {name:48s} median {med * 1000:8.1f} ms  (min {min(walls[name]) * 1000:7.1f})  {ratio}  "
              f"peak RSS {rss[name] / 1024:7.1f} MiB")


if __name__ == "__main__":
    main()

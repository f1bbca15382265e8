#!/usr/bin/env bash
# Builds bench_job_process of an earlier revision into a folder of its own, so that
# bench/process_pairs.py can pair the current build with it.
#
#   bench/build_baseline.sh REVISION [FOLDER]
#
# The revision's tree is exported with git archive (the repository and its worktrees are left as
# they are) into FOLDER/src and built in FOLDER/build with the project's release flags; the
# program ends up as FOLDER/build/bench/bench_job_process. FOLDER defaults to
# /tmp/tazu-baseline-REVISION.
set -euo pipefail
rev=${1:?usage: build_baseline.sh REVISION [FOLDER]}
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "$rev^{commit}")
dir=${2:-/tmp/tazu-baseline-${commit:0:7}}
jobs=${TAZU_BUILD_JOBS:-4}

mkdir -p "$dir/src"
if [ ! -f "$dir/src/.commit" ] || [ "$(cat "$dir/src/.commit")" != "$commit" ]; then
  rm -rf "$dir/src" && mkdir -p "$dir/src"
  git -C "$root" archive "$commit" | tar -x -C "$dir/src"
  echo "$commit" > "$dir/src/.commit"
fi
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$dir/configure.log"
cmake --build "$dir/build" -j"$jobs" --target bench_job_process
echo "$dir/build/bench/bench_job_process"

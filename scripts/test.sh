#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a plain build, then the
# same suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

TAZU_BUILD_TARGET=tazu_tests "$root/scripts/setup.sh" "$root/build-asan" -DTAZU_SANITIZE=ON
# Any sanitizer report aborts the test process, which fails the test. The script engine is loaded
# with dlopen, so its thread storage is dynamic: this compiler's sanitizer runtime misreads some of
# those blocks (by where malloc placed them) and its leak check then crashes at exit, so it is told
# not to follow them.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs"

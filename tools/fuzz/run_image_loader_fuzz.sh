#!/usr/bin/env bash
# Fuzzes the source-image decoders with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer. Not part of the test suite: run it by hand.
# Usage: tools/fuzz/run_image_loader_fuzz.sh [seconds=300] [plain build dir=build] [work dir=build-fuzz]
# Needs the plain build's libraries (bash scripts/setup.sh build). Crashes are
# written to <work dir>/artifacts; keep each one as a test fixture.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-300}
build=$(realpath -m "${2:-$root/build}")
work=$(realpath -m "${3:-$root/build-fuzz}")
mkdir -p "$work/corpus" "$work/artifacts"

# Seeds: one small file of each kind, cut and damaged ones included.
skimage=/usr/lib/python3/dist-packages/skimage/data
cp "$root"/tools/fuzz/seeds/* "$root"/tests/app/data/*.jpg "$work/corpus/"
for f in foo3x5x4indexed.png palette_color.png chessboard_RGB.png chessboard_GRAY.png \
         no_time_for_that_tiny.gif truncated.jpg; do
  cp "$skimage/$f" "$work/corpus/"
done

# Our own code and stb_image (BMP) are instrumented here; the
# system codec libraries are not, but their heap use is still checked.
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
clang++ "${flags[@]}" -I"$root/tazugui/src" -I"$root/tazucore/src" -I/usr/include/stb $(pkg-config --cflags libwebp libpng) \
  "$root/tools/fuzz/image_loader_fuzz.cpp" "$root/tools/fuzz/stb_image_impl.cpp" "$root/tazugui/src/app/image_loading.cpp" \
  "$build/tazugui/libtazuapp.a" "$build/tazucore/libtazucore.a" \
  $(pkg-config --libs libwebp libgif libjpeg libpng icu-uc) -ltbb -lpthread \
  -o "$work/image_loader_fuzz"

cd "$work"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
  ./image_loader_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -timeout=10 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"

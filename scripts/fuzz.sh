#!/usr/bin/env bash
# Builds the brindle2 media parsers' libFuzzer targets with clang into
# ${FUZZ_DIR:-build-fuzz} and runs each for FUZZ_SECONDS (default 7) from
# seeds cut out of small x264 streams. Exits non-zero on any crash; the
# crashing input is left in $FUZZ_DIR/crashes (copy it into
# tests/brindle2/media/fuzz_inputs/<target>/ so the tests replay it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-7}
JOBS=${JOBS:-$(nproc)}
TARGETS=(unescape sps pps sei slice vc1 frametype)

if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
  cmake -S fuzz -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
cmake --build "$FUZZ_DIR" -j "$JOBS"

streams="$FUZZ_DIR/streams"
mkdir -p "$streams"
encode() {
  local name=$1; shift
  [ -s "$streams/$name.264" ] && return 0
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 \
    -frames:v 6 -c:v libx264 -preset ultrafast "$@" -f h264 "$streams/$name.264.part"
  mv "$streams/$name.264.part" "$streams/$name.264"
}
encode baseline -profile:v baseline
encode high -x264-params bframes=2:b-pyramid=none:weightp=2:cqm=jvt:8x8dct=1:cabac=1:ref=3:slices=2
encode hrd -x264-params nal-hrd=vbr:vbv-maxrate=600:vbv-bufsize=600:bframes=1:pic-struct=1:tff=1
encode yuv444 -pix_fmt yuv444p -profile:v high444 -x264-params cqm=jvt:8x8dct=1

rm -rf "$FUZZ_DIR/seeds"
"$FUZZ_DIR/fuzz_seeds" "$FUZZ_DIR/seeds" "$streams"/*.264 >/dev/null

failed=0
for target in "${TARGETS[@]}"; do
  corpus="$FUZZ_DIR/corpus/$target"
  mkdir -p "$corpus" "$FUZZ_DIR/crashes"
  log="$FUZZ_DIR/fuzz_$target.log"
  if "$FUZZ_DIR/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -artifact_prefix="$FUZZ_DIR/crashes/$target-" \
      "$corpus" "$FUZZ_DIR/seeds/$target" >"$log" 2>&1; then
    echo "fuzz_$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" || grep -o '#[0-9]*.*DONE.*' "$log" | tail -1)"
  else
    echo "fuzz_$target FAILED:"
    tail -60 "$log"
    failed=1
  fi
done
exit $failed

#!/usr/bin/env bash
# Short fixed-seed runs of the fuzzers under AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang 14 and libFuzzer: the decoder,
# the writer interface and, when GDAL is installed, the GDAL driver's reading.
#   fuzz/run.sh [RUNS] [SECONDS]    defaults: 200000 executions or 60 s each,
#                                   whichever comes first
# New inputs go to a scratch corpus under the build directory, emptied first;
# the corpora in fuzz/corpus are only read. A crash leaves its reproducer in
# build/fuzz/artifacts/ and fails the script: keep it in fuzz/crashes/NAME/
# once the fault is fixed, so that the corpus replay in the test suite
# covers it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kzv_need_packages "${KZV_BASE_PACKAGES[@]}" clang-14 libclang-rt-14-dev

runs=${1:-200000}
seconds=${2:-60}
build=build/fuzz
san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$san -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" \
  -DBUILD_SHARED_LIBS=OFF -DKZV_LIBFUZZER=ON -DKZV_BUILD_BENCH=OFF -DKZV_BUILD_EXAMPLES=OFF >/dev/null
fuzzers=(decode api)
# The GDAL driver's fuzzer exists when the build found GDAL.
if cmake --build "$build" --target help | grep -q '^fuzz_ogr:'; then fuzzers+=(ogr); fi
targets=()
for f in "${fuzzers[@]}"; do targets+=("fuzz_$f"); done
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts" "$build/tmp"
export TMPDIR=$PWD/$build/tmp
status=0
for f in "${fuzzers[@]}"; do
  # A fresh scratch corpus each time keeps the run repeatable.
  scratch=$build/corpus/$f
  rm -rf "$scratch"
  mkdir -p "$scratch"
  echo "== fuzz_$f: seed 1, at most $runs runs or $seconds s"
  if ! "$build/fuzz/fuzz_$f" -seed=1 -runs="$runs" -max_total_time="$seconds" -max_len=4096 \
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$PWD/$build/artifacts/${f}-" "$scratch" "fuzz/corpus/$f" 2>"$build/fuzz_$f.log"; then
    status=1
    tail -n 40 "$build/fuzz_$f.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done ' "$build/fuzz_$f.log" || true
done
exit $status

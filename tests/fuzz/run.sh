#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS, starting from the
# seed corpus in tests/fuzz/corpus. Exits non-zero on the first finding, whose
# input libFuzzer saves as crash-* in the current directory.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]     default: 30 seconds, every target
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
shift || true
targets=("$@")
# Every target: one per fuzz_*.cc, as the build defines them.
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(basename -s .cc tests/fuzz/fuzz_*.cc)

packages=(clang libclang-rt-14-dev cmake ninja-build pkg-config libssl-dev libdeflate-dev
  libsodium-dev libbz2-dev libdivsufsort-dev zlib1g-dev)
tools/install-packages.sh "${packages[@]}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DQUORVANE_FUZZ=ON -DQUORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --target "${targets[@]}" >build-fuzz/build.log 2>&1 || {
  cat build-fuzz/build.log
  exit 1
}

for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"$t"/* "$corpus"/
  echo "== $t for ${seconds}s"
  set +e
  build-fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 "$corpus" >"$corpus.log" 2>&1
  status=$?
  set -e
  grep -E '^(Done|stat::number_of_executed_units|==[0-9]+==|SUMMARY)' "$corpus.log" || true
  [ "$status" -eq 0 ] || tail -n 40 "$corpus.log"
  rm -f "$corpus.log"
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    echo "$t found a fault (exit $status)"
    exit 1
  fi
done
echo "fuzzing: ${#targets[@]} targets ran ${seconds}s each without a finding"

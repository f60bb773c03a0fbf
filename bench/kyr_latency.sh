#!/usr/bin/env bash
# Kill-to-new-readiness latency of kyr's broker beside runit's runsv, and the
# cost of `kyr daemon status` beside /bin/true. Builds a release kyr of its own.
#   bench/kyr_latency.sh [--kills N] [--status-runs N] [--no-runit]
# KYR_BENCH_BUILD names the build directory (default build/kyr-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
ensure_packages runit cmake g++ ninja-build nlohmann-json3-dev

build=${KYR_BENCH_BUILD:-build/kyr-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAIN_SPLIT_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target kyr >/dev/null
# Built by CMake once bench/CMakeLists.txt names it; until then directly.
if ! cmake --build "$build" -j2 --target kyr_latency >/dev/null 2>&1; then
  mkdir -p "$build/bin"
  c++ -std=c++23 -O2 -Wall -Wextra bench/kyr_latency.cpp -o "$build/bin/kyr_latency"
fi
exec "$build/bin/kyr_latency" --kyr "$build/bin/kyr" "$@"

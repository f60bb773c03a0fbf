#!/usr/bin/env bash
# Kill-to-new-readiness latency of kyr's broker beside runit's runsv, and the
# cost of `kyr daemon status` beside /bin/true.
#   bench/kyr_latency.sh [--bin DIR] [--kills N] [--status-runs N] [--no-runit]
# --bin names a bin folder that already holds kyr and kyr_latency (bench/run
# passes its own); without it the release preset builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
source scripts/lib/build.sh

if [ "${1:-}" = --bin ]; then
  bin=$2
  shift 2
else
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" runit
  build_release build/kyr-latency-build.log kyr kyr_latency
  bin=build/release/bin
fi
exec "$bin/kyr_latency" --kyr "$bin/kyr" "$@"

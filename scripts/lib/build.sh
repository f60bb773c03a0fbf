# Builds targets of the release preset with the chatter in a log, which is
# shown only when the build fails: the callers' stdout stays their own report.
# Sourced by the scripts.
#   build_release LOG TARGET...

build_release() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! { cmake --preset release && cmake --build --preset release -j2 --target "$@"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "build failed (log: $log)" >&2
    exit 1
  fi
}

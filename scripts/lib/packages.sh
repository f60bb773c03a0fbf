# Installs the Debian packages that are missing, with one `apt-get update`
# first; quiet and quick when everything is present. Sourced by the scripts.

# Building and running brain_split with the bundled kyr.
BUILD_PACKAGES=(cmake g++ ninja-build nlohmann-json3-dev)
# The unit tests and the benchmarks.
TEST_PACKAGES=(libgtest-dev googletest libbenchmark-dev)
# Sanitizer runtimes and the fuzzer.
CLANG_PACKAGES=(clang libclang-rt-14-dev)
# The Windows leg: the MinGW-w64 cross compiler and Wine.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64)
# The kyr latency benchmark measures runit's runsv beside kyr.
BENCH_PACKAGES=(python3 runit)
# The fault sweep: strace's injector, driven from python3.
SWEEP_PACKAGES=(strace python3)

RUN_PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
NATIVE_PACKAGES=("${RUN_PACKAGES[@]}" "${CLANG_PACKAGES[@]}")

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

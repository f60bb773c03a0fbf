# Installs the Debian packages that are missing, with one `apt-get update`
# first; quiet and quick when everything is present. Sourced by the scripts.

# What building and running brain_split needs.
RUN_PACKAGES=(cmake g++ ninja-build libgtest-dev googletest libbenchmark-dev nlohmann-json3-dev libcli11-dev)
# What the tests need besides: clang with its fuzzer and sanitizer runtimes.
NATIVE_PACKAGES=("${RUN_PACKAGES[@]}" clang libclang-rt-14-dev)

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

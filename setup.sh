#!/usr/bin/env bash
# Installs what Ombrel needs from Debian's packages and builds it.
#   ./setup.sh        install and build
#   ./setup.sh test   install, build (plain, with ASan/UBSan and with ThreadSanitizer) and run
#                     the tests: all of them in the first two, the threaded suites in the third
#   ./setup.sh demo   install, build and run the program against the project's own local
#                     service (fake Web API service and Prosody) seeded with a demo team
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  g++ cmake make pkg-config python3 openssl ca-certificates
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libtinyxml2-dev libgloox-dev
  clang libclang-rt-14-dev prosody
  libgtk-3-dev libpng-dev libjpeg62-turbo-dev libxtst-dev xvfb xauth fonts-wqy-microhei fonts-noto-color-emoji xcompmgr
  libsecret-1-dev gnome-keyring dbus-daemon xclip iproute2 clang-format
  libayatana-appindicator3-dev trayer libicu-dev openbox x11-utils valgrind libc6-dbg
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {  # build <folder> [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

install_packages
build build

if [ "${1:-}" = "demo" ]; then
  if [ -z "${DISPLAY:-}" ]; then
    echo "The demo shows windows: it needs an X display (DISPLAY is not set)." >&2
    exit 1
  fi
  # Prints the team, user name and password to type; the local service stops with it.
  exec ./build/tests/demo/ombrel_demo
fi

if [ "${1:-}" = "test" ]; then
  ./tools/check_format.sh
  # The fuzz targets are built with clang and run, bounded, among the sanitizer build's tests.
  cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$(nproc)"
  build build-asan -DOMBREL_SANITIZE=ON -DOMBREL_FUZZ_BUILD_DIR="$PWD/build-fuzz"
  jobs=$(nproc)
  ctest --test-dir build -j "$jobs" --output-on-failure
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
  # The suites that cross threads (sessions, XMPP client, HTTP workers, the windows and their
  # message loop), under ThreadSanitizer; the suppressions cover only the desktop libraries.
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$(nproc)" --target session_tests net_tests gui_tests
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L threaded -j "$jobs" --output-on-failure
fi

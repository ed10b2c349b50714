#!/usr/bin/env bash
# Installs what Corvane needs on Debian 12. Safe to run again: only missing packages are installed.
# Usage: scripts/deps.sh [run|test]
#   run   what building and running the programs needs (the compiler, CMake, Qt 6, libgcrypt)
#   test  (the default) that, and what the tests and benchmarks need: GoogleTest, the Windows
#         cross build, Wine with a Japanese locale, clang for the fuzzer and the sanitizers
set -euo pipefail
what=${1:-test}

packages=(
  g++ cmake make pkg-config                               # the Linux build
  qt6-base-dev                                            # the desktop window
  libgcrypt20-dev libgcrypt-mingw-w64-dev                 # hashing and crypto (Linux, Windows)
)
if [ "$what" = test ]; then
  packages+=(
    libgtest-dev googletest                               # the tests
    mingw-w64 g++-mingw-w64-x86-64-posix                  # the Windows build
    wine wine64 xvfb xauth locales fonts-ipafont-gothic   # the Windows tests and screenshots
    socat procps psmisc                                   # benchmarks and end-to-end tests
    clang libclang-rt-14-dev                              # fuzzing and sanitizers
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A Japanese locale, so that Wine's ANSI code page is 932.
if [ "$what" = test ] && ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf8$'; then
  $SUDO sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi

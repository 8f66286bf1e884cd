#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when any is missing.
#   BREVALD_WITH_TEST_TOOLS=1  also the compiler and runtime of the sanitizer and fuzz stages
#                              and the metadata validator of the installation test
#   BREVALD_EXTRA_PACKAGES     further packages a caller needs (space-separated)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite
  libsqlcipher-dev libssl-dev openssl libarchive-dev
  xvfb xauth fonts-dejavu-core
  # The narrow free font the window takes where "Segoe UI" is missing.
  fonts-liberation
)
if [ "${BREVALD_WITH_TEST_TOOLS:-0}" = 1 ]; then
  # appstream: the installation test validates the AppStream metadata when it is there.
  packages+=(clang-14 libclang-rt-14-dev appstream)
  # The suite checks that every source keeps the style of .clang-format.
  packages+=(clang-format-14)
  # Feed fixtures are made with ClamAV's sigtool and checked against md5deep.
  packages+=(clamav hashdeep)
  # The atomic-write test watches the file system calls of a write.
  packages+=(strace)
  # The package test runs Debian's package checker and validates the desktop entries.
  packages+=(lintian desktop-file-utils)
  # The notification tests run on a session bus of their own (dbus-run-session).
  packages+=(dbus-daemon dbus-bin)
  # The scan tests mount a squashfs image they make.
  packages+=(squashfs-tools)
  # The archive bench writes 7z with bsdtar and times bsdtar -xOf beside the scanner.
  packages+=(libarchive-tools)
  # The first-launch test asks the X server whether the window is mapped.
  packages+=(x11-utils)
fi
# shellcheck disable=SC2206
packages+=(${BREVALD_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

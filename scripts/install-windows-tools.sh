#!/usr/bin/env bash
# Installs the Debian packages for building the Windows log window and trying it under Wine: the
# mingw-w64 cross-compiler, Wine, a virtual X server and the X tools that find and photograph the
# window. Does nothing when all are present; the package index is refreshed only when something is
# missing. Exits non-zero when an install fails, so a caller can skip instead of failing.
set -euo pipefail
pkgs=(g++-mingw-w64-x86-64-posix cmake make wine wine64 xvfb imagemagick x11-utils xdotool)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Other builds on the machine may be installing at the same moment: wait for their lock, not fail.
lock=(-o DPkg::Lock::Timeout=300)
"${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq >/dev/null
"${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

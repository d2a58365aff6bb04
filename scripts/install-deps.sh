#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and those named as arguments; does
# nothing when all are present, and refreshes the package index only when something is missing.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libboost-dev libcurl4-openssl-dev libsqlite3-dev libyaml-cpp-dev zlib1g-dev
      nlohmann-json3-dev libssl-dev libgtest-dev libgmock-dev openssl python3 sqlite3 curl ca-certificates
      clang-19 libclang-rt-19-dev)
missing=()
for p in "${pkgs[@]}" "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Other builds on the machine may be installing at the same moment: wait for their lock, not fail.
lock=(-o DPkg::Lock::Timeout=300)
"${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"

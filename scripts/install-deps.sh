#!/usr/bin/env bash
# Installs the Debian packages that building and running the service need, those of the groups
# named by flags, and the packages named as arguments; does nothing when all are present, and
# refreshes the package index only when something is missing.
#
#   scripts/install-deps.sh [--tests] [--fuzz] [--browser] [package...]
#     --tests  GoogleTest/GoogleMock and the programs the tests start (openssl for the throw-away
#              CA, curl and python3 in the tools' smoke test, slowhttptest for the slow clients,
#              openpyxl to read the .xlsx export as another program would)
#     --fuzz   clang 19 and its runtime, which ships libFuzzer (docs/fuzzing.md says why that one)
#     --browser  headless Chromium, its driver and Selenium for the console's browser test, and a
#              Chinese font so that its screenshots show the page as a seller sees it
set -euo pipefail
# The build (the tools and benchmarks of the tree are configured too) and the running service:
# libcurl is loaded at run time and checks the marketplace's certificates against ca-certificates.
# The console's charts come from libjs-chart.js, built into the program. The seller's spreadsheets:
# libxlsxwriter writes the .xlsx export, minizip and expat read an uploaded .xlsx.
pkgs=(g++ cmake make pkg-config libboost-dev libcurl4-openssl-dev libsqlite3-dev libyaml-cpp-dev zlib1g-dev
      nlohmann-json3-dev libssl-dev ca-certificates libjs-chart.js libxlsxwriter-dev libminizip-dev
      libexpat1-dev)
test_pkgs=(libgtest-dev libgmock-dev openssl curl python3 sqlite3 slowhttptest python3-openpyxl)
fuzz_pkgs=(clang-19 libclang-rt-19-dev)
browser_pkgs=(chromium chromium-driver python3-selenium fonts-noto-cjk)
for a in "$@"; do
  case "$a" in
    --tests) pkgs+=("${test_pkgs[@]}") ;;
    --fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
    --browser) pkgs+=("${browser_pkgs[@]}") ;;
    -*) echo "install-deps.sh: unknown option $a" >&2; exit 2 ;;
    *) pkgs+=("$a") ;;
  esac
done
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
"${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"

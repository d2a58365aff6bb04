#!/usr/bin/env bash
# The spreadsheet round trip through LibreOffice (libreoffice_roundtrip.py says what it checks),
# against the program of a build:
#
#   tests/roundtrip/libreoffice_roundtrip.sh [--build build]
#
# Without soffice (or openpyxl) the stage is skipped with a line saying so, unless the CI variable
# is set: there it must run, and a missing program fails it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build"
if [ "${1:-}" = "--build" ]; then build="$2"; fi

status=0
/usr/bin/python3 "$here/libreoffice_roundtrip.py" --build "$build" || status=$?
if [ "$status" = 77 ]; then
  if [ -n "${CI:-}" ]; then
    echo "LibreOffice round trip: cannot run in CI (see the line above)" >&2
    exit 1
  fi
  echo "LibreOffice round trip: SKIPPED (install libreoffice-calc-nogui and python3-openpyxl to run it)"
  exit 0
fi
[ "$status" = 0 ] && echo "LibreOffice round trip: passed"
exit "$status"

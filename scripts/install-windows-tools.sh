#!/usr/bin/env bash
# Installs the Debian packages for building the Windows programs and trying them under Wine: the
# mingw-w64 cross-compiler, Wine, a virtual X server, the X tools that find and photograph the
# windows, and a CJK font for Wine to draw the log's Chinese text with (with the project's other
# packages, through install-deps.sh). Does nothing when all are present. Exits non-zero when an
# install fails, so a caller can skip instead of failing.
set -euo pipefail
exec "$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64-posix wine wine64 xvfb imagemagick x11-utils xdotool \
  fonts-wqy-microhei

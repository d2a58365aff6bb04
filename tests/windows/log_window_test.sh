#!/usr/bin/env bash
# The Windows log window, cross-built with mingw-w64 and run under Wine on a virtual X display.
#
#   log_window_test.sh [--build-dir DIR] [--screenshot-out FILE]
#
# Builds tools/log-window-demo for Windows into DIR (default build-mingw in the source tree), runs
# it in a fresh Wine prefix and checks what a user would see: a window with the exact title and
# about the size asked for; the control's text (read back by the demo with WM_GETTEXT) holding the
# entries queued before the window existed, in order, then those logged later from another thread
# at the end although the caret was put at the start, with CR LF line ends and the UTF-8 decoding
# rules; the dark background and light text in a screenshot; exit code 0 after the window closes.
# Then two floods of entries: 500 of them (about 41K UTF-16 units, well past the EDIT control's
# default limit of about 32K characters) all shown, the last at the end; and 150 with the control's
# cap lowered to 2000 units: only the newest whole lines kept, no more than the cap and one entry.
# Then the fatal path: an error box titled "错误", and exit code 1 once it is dismissed.
#
# The screenshot is kept as DIR/log-window.png (and copied to FILE when given). Exits 77, which
# CTest reports as skipped, when the tools cannot be installed.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build-mingw"
shot_out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --screenshot-out) shot_out="$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--screenshot-out FILE]" >&2; exit 2 ;;
  esac
done
# Absolute: the demo runs from another folder.
mkdir -p "$build" && build="$(cd "$build" && pwd)" || exit 2

title="Lorvo商品定价 - 日志"
fatal_title="错误"
started=$SECONDS
work="$(mktemp -d /tmp/log-window-test.XXXXXX)"
xvfb_pid=""
demo_pid=""

cleanup() {
  # Only what this run started: the processes of its own Wine prefix, its demo and its X server.
  if [ -d "$work/prefix" ]; then WINEPREFIX="$work/prefix" timeout 20 wineserver -k >/dev/null 2>&1; fi
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  if [ -f "$work/shot.png" ]; then
    mkdir -p "$build" && cp "$work/shot.png" "$build/log-window-failed.png" &&
      echo "screenshot kept: $build/log-window-failed.png"
  fi
  exit 1
}
step() { echo "[$((SECONDS - started))s] $*"; }
# shellcheck source=wine_session.sh
. "$here/wine_session.sh"

# ---- tools -------------------------------------------------------------------------------------
# Plain names could find stand-ins earlier on PATH (a convert that only converts); use Debian's.
convert=/usr/bin/convert
import=/usr/bin/import
require_windows_tools iconv "$convert" "$import"

# ---- build -------------------------------------------------------------------------------------
step "building log-window-demo.exe in $build"
if ! cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/build.log" 2>&1 ||
   ! cmake --build "$build" -j2 --target log-window-demo >>"$work/build.log" 2>&1; then
  tail -30 "$work/build.log"
  fail "the Windows build failed"
fi
exe="$build/tools/log-window-demo/log-window-demo.exe"
[ -f "$exe" ] || fail "no $exe after the build"

# ---- X server and Wine prefix ------------------------------------------------------------------
start_wine_session

# Waits at most the given seconds for the demo to end; sets rc.
wait_demo() {
  local i
  for ((i = 0; i < $1 * 4; i++)); do
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$demo_pid" 2>/dev/null; then rc="still running"; return; fi
  wait "$demo_pid"
  rc=$?
  demo_pid=""
}

# ---- the log window ----------------------------------------------------------------------------
step "running the demo"
dump="$work/dump.utf16"
(cd "$work" && exec timeout 120 wine "$exe" --close-after 4 --dump "Z:${dump//\//\\}" >"$work/demo.log" 2>&1) &
demo_pid=$!

id="$(wait_window "$title" 90 "$demo_pid")"
[ -n "$id" ] || fail "no window titled \"$title\" appeared: $(tail -3 "$work/demo.log")"
step "window $id is up"
geometry="$(xwininfo -id "$id" | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w, h}')"
read -r width height <<<"$geometry"
# X shows the client area: 900x600 less the frame that Wine's metrics give it.
if ! [ "${width:-0}" -ge 850 ] || ! [ "$width" -le 900 ] ||
   ! [ "${height:-0}" -ge 530 ] || ! [ "$height" -le 600 ]; then
  fail "the window's client area is ${width}x${height}, not about 900x600 less its frame"
fi

for _ in $(seq 1 120); do
  [ -f "$dump" ] && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.25
done
[ -f "$dump" ] || fail "the demo wrote no text dump: $(tail -3 "$work/demo.log")"
"$import" -window "$id" "$work/shot.png" 2>"$work/import.log" || fail "no screenshot: $(cat "$work/import.log")"

# The control's text from a UTF-16LE dump as UTF-8, with each entry's time stamp replaced by <ts>.
normalise() {  # dump, output
  iconv -f UTF-16LE -t UTF-8 "$1" >"$work/text.raw" 2>"$work/iconv.log" ||
    fail "the control's text is not valid UTF-16: $(cat "$work/iconv.log")"
  sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #<ts> #' "$work/text.raw" >"$2"
}
# What the demo logs before any flood, as the control shows it.
expected_entries() {
  for i in $(seq -w 1 20); do printf '<ts> queued line %s\r\n' "$i"; done
  for i in $(seq -w 1 10); do printf '<ts> later line %s\r\n' "$i"; done
  printf '<ts> edge 中文日志 😀\r\n'
  # One U+FFFD per byte outside a well-formed sequence: 1 | 2 | 3 | 2.
  r=$'\xef\xbf\xbd'
  printf '<ts> edge bad %s|%s%s|%s%s%s|%s%s end\r\n' "$r" "$r" "$r" "$r" "$r" "$r" "$r" "$r"
  # (the entry holding a NUL shows nothing)
  printf '<ts> edge crlf kept\r\n'
  printf '<ts> edge two\r\nlines\r\n'
  printf '<ts> edge lone\rcr\r\n'
}
# The demo's flood entries FROM to TO as the control shows them: 82 UTF-16 units each.
flood_filler=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR
flood_unit_count=82
flood_entries() {  # from, to
  local i
  for ((i = $1; i <= $2; i++)); do printf '<ts> flood line %04d %s\r\n' "$i" "$flood_filler"; done
}

normalise "$dump" "$work/text.actual"
expected_entries >"$work/text.expected"
if ! cmp -s "$work/text.expected" "$work/text.actual"; then
  diff <(cat -A "$work/text.expected") <(cat -A "$work/text.actual") | head -40
  fail "the log control's text differs from the entries logged (expected < > shown)"
fi
step "the control's text is as logged"

# Colours, from the screenshot: the background right of the text, where no entry reaches, and the
# text itself in the left part.
rgb_at() {
  local p="p{$1,$2}"
  "$convert" "$work/shot.png" -format "%[fx:round(255*$p.r)] %[fx:round(255*$p.g)] %[fx:round(255*$p.b)]" info:
}
# Checks the colours of the current screenshot; prints why not when they are wrong.
colours_wrong() {
  local point x y r g b c
  for point in "600 60" "750 250" "500 450" "700 520"; do
    read -r x y <<<"$point"
    read -r r g b <<<"$(rgb_at "$x" "$y")"
    for c in "$r" "$g" "$b"; do
      if [ "${c:-999}" -lt 27 ] || [ "$c" -gt 33 ]; then
        echo "the log's background at ($x,$y) is rgb($r,$g,$b), not the dark rgb(30,30,30)"
        return 0
      fi
    done
  done
  # Every other colour to black first, then the text colour to white, and count the white.
  text_pixels="$("$convert" "$work/shot.png" -crop 400x300+10+10 +repage -fill black +opaque 'rgb(212,212,212)' \
    -fill white -opaque 'rgb(212,212,212)' -format '%[fx:round(mean*w*h)]' info:)"
  if ! [ "${text_pixels:-0}" -ge 1000 ]; then
    echo "only ${text_pixels:-0} pixels of the text colour rgb(212,212,212) in the log"
    return 0
  fi
  return 1
}
# A screenshot taken while Wine is still painting the control for the first time can show the
# default colours; a few more shots while the window is up tell a slow paint from wrong colours.
for attempt in 1 2 3 4; do
  why="$(colours_wrong)" || break
  [ "$attempt" = 4 ] && fail "$why"
  [ -n "$(window_id "$title")" ] || fail "$why (and the window has closed)"
  sleep 0.5
  "$import" -window "$id" "$work/shot.png" 2>"$work/import.log" || fail "$why; no new screenshot"
done
text_pixels="$("$convert" "$work/shot.png" -crop 400x300+10+10 +repage -fill black +opaque 'rgb(212,212,212)' \
  -fill white -opaque 'rgb(212,212,212)' -format '%[fx:round(mean*w*h)]' info:)"
step "dark background, light text ($text_pixels text pixels)"
mkdir -p "$build" && cp "$work/shot.png" "$build/log-window.png"
[ -n "$shot_out" ] && cp "$work/shot.png" "$shot_out"

wait_demo 30
[ "$rc" = 0 ] || fail "the demo's exit after the close: $rc (expected 0): $(tail -3 "$work/demo.log")"
step "closed, exit code 0"

# ---- floods of entries -------------------------------------------------------------------------
# Runs the demo with the given options and a dump, closing at once; leaves the dump's text in
# $work/flood.actual and its length in UTF-16 units in $units.
run_flood() {
  local flood_dump="$work/flood.utf16"
  rm -f "$flood_dump"
  (cd "$work" && exec timeout 120 wine "$exe" --close-after 0 --dump "Z:${flood_dump//\//\\}" "$@" \
     >"$work/flood.log" 2>&1) &
  demo_pid=$!
  wait_demo 120
  [ "$rc" = 0 ] || fail "the demo with $* exited with $rc (expected 0): $(tail -3 "$work/flood.log")"
  [ -f "$flood_dump" ] || fail "the demo with $* wrote no text dump: $(tail -3 "$work/flood.log")"
  units=$(($(stat -c %s "$flood_dump") / 2))
  normalise "$flood_dump" "$work/flood.actual"
}

# Each entry takes Wine tens of milliseconds on a busy machine (the control scrolls and repaints),
# so the floods are only as long as they must be.
step "flooding the log with 500 entries"
run_flood --flood 500
{ expected_entries; flood_entries 1 500; } >"$work/flood.expected"
if ! cmp -s "$work/flood.expected" "$work/flood.actual"; then
  echo "the last lines shown:"
  tail -3 "$work/flood.actual" | cat -A
  echo
  fail "after 500 more entries ($units UTF-16 units shown) the log is not every entry logged, in order"
fi
[ "$units" -gt 32767 ] || fail "the flood made only $units UTF-16 units, too few to pass the default limit"
step "all $units UTF-16 units shown, the last entry at the end"

cap=2000
step "flooding the log with 150 entries, its cap lowered to $cap units"
run_flood --cap "$cap" --flood 150
# The control drops lines only when it holds more than the cap, down to the line holding the unit
# cap/2 before its end; then the entry goes in.
[ "$units" -le $((cap + flood_unit_count)) ] ||
  fail "with a cap of $cap UTF-16 units the log holds $units, more than the cap and one entry"
[ "$units" -ge $((cap / 2)) ] ||
  fail "with a cap of $cap UTF-16 units the log holds only $units, less than half of the cap"
first="$(head -1 "$work/flood.actual" | sed -nE 's/^<ts> flood line ([0-9]{4}) .*/\1/p')"
[ -n "$first" ] || fail "the capped log does not begin with a whole entry: $(head -1 "$work/flood.actual" | cat -A)"
first=$((10#$first))
flood_entries "$first" 150 >"$work/flood.expected"
if ! cmp -s "$work/flood.expected" "$work/flood.actual"; then
  diff <(cat -A "$work/flood.expected") <(cat -A "$work/flood.actual") | head -20
  fail "the capped log is not the flood entries $first to 150, whole and in order (expected < > shown)"
fi
step "$units UTF-16 units kept: flood lines $first to 150"

# ---- the fatal path ----------------------------------------------------------------------------
step "running the demo's fatal path"
(cd "$work" && exec timeout 60 wine "$exe" --fatal >"$work/fatal.log" 2>&1) &
demo_pid=$!
box="$(wait_window "$fatal_title" 30 "$demo_pid")"
[ -n "$box" ] || fail "no message box titled \"$fatal_title\" appeared: $(tail -3 "$work/fatal.log")"
[ -z "$(window_id "$title")" ] || fail "the log window appeared on the fatal path"
step "error box $box is up; pressing Enter"
press_until_exit "$box" Return "$demo_pid" 2
[ "$rc" = 1 ] || fail "the fatal path's exit once the box was dismissed: $rc (expected 1)"
step "dismissed, exit code 1"

echo "PASS: the Windows log window ($((SECONDS - started))s); screenshot $build/log-window.png"

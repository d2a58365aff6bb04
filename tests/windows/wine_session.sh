# Sourced by the Wine tests: the tools, a virtual X display and a fresh Wine prefix under $work
# that draws the log's Chinese text, and finding and closing top-level windows by title. The caller
# defines `repo`, `work`, `fail`, `skip` and `step`, and kills $xvfb_pid and the prefix's
# wineserver when it ends.

# Installs the Windows tools when they are missing; skips the test when that fails or when one of
# them, or of the commands named as arguments, is still missing.
require_windows_tools() {
  step "checking the Windows tools"
  if ! "$repo/scripts/install-windows-tools.sh" >"$work/install.log" 2>&1; then
    tail -5 "$work/install.log"
    skip "the mingw-w64 cross-compiler, Wine and the X tools could not be installed"
  fi
  local tool
  for tool in x86_64-w64-mingw32-g++-posix wine wineserver Xvfb xwininfo xdotool fc-list "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing after the install"
  done
}

# Starts Xvfb on a display it picks itself, then creates the Wine prefix. Exports DISPLAY and the
# Wine settings; sets xvfb_pid.
start_wine_session() {
  # Xvfb writes the display's number once it accepts connections.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local _
  for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
  export DISPLAY=":$(head -1 "$work/display")"
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all
  # No Mono or Gecko: Wine would otherwise stop at a dialog offering to download them.
  export WINEDLLOVERRIDES="mscoree,mshtml="

  step "creating the Wine prefix on $DISPLAY"
  timeout 150 wine wineboot --init >"$work/wineboot.log" 2>&1 ||
    fail "wineboot did not finish: $(tail -3 "$work/wineboot.log")"

  # The log asks for Consolas, which Wine lacks; the face it takes instead has no Chinese glyphs
  # (Windows links a CJK font to Consolas), so the log's Chinese text would show as boxes. Consolas
  # becomes a monospaced face that has them (fonts-wqy-microhei, from install-windows-tools.sh).
  local face="WenQuanYi Micro Hei Mono"
  local key='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
  fc-list "$face" family | grep -q . || fail "no font \"$face\" (fonts-wqy-microhei) for the Chinese text"
  printf '%s\r\n' REGEDIT4 '' "[$key]" "\"Consolas\"=\"$face\"" >"$work/fonts.reg"
  timeout 60 wine regedit "$(winpath "$work/fonts.reg")" >"$work/regedit.log" 2>&1
  timeout 60 wine reg query "$key" /v Consolas 2>&1 | tr -d '\r' >"$work/reg-query.log"
  grep -qF "$face" "$work/reg-query.log" ||
    fail "Consolas is not mapped to \"$face\": $(tail -3 "$work/regedit.log" "$work/reg-query.log")"
}

# The Windows path under which Wine shows a file of ours (its Z: drive is /).
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

# The id of the top-level window with exactly this title, or nothing.
window_id() { xwininfo -root -tree 2>/dev/null | grep -F "\"$1\": (" | awk '{print $1}' | head -1; }

# Prints the id of the window titled $1 once it shows, waiting at most $2 seconds and no longer
# than process $3 lives; nothing if it never shows.
wait_window() {  # title, seconds, pid
  local id="" i
  for ((i = 0; i < $2 * 4; i++)); do
    id="$(window_id "$1")"
    [ -n "$id" ] && break
    kill -0 "$3" 2>/dev/null || break
    sleep 0.25
  done
  echo "$id"
}

# Presses key $2 on window $1 until process $3 ends: up to 5 presses, each followed by a wait of
# at most $4 seconds. Sets rc to the process's exit code, or "still running".
press_until_exit() {  # window, key, pid, seconds per press
  local _ i
  rc="still running"
  for _ in 1 2 3 4 5; do
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1" >/dev/null 2>&1
    xdotool key --window "$1" "$2" >/dev/null 2>&1
    for ((i = 0; i < $4 * 4; i++)); do
      kill -0 "$3" 2>/dev/null || break
      sleep 0.25
    done
    if ! kill -0 "$3" 2>/dev/null; then
      wait "$3"
      rc=$?
      return
    fi
  done
}

#!/usr/bin/env bash
# The whole service as a Windows program: goods-pricing.exe, cross-built with mingw-w64 against the
# Windows builds of its libraries, run under Wine on a virtual X display.
#
#   service_test.sh --linux-build DIR [--build-dir DIR] [--exe FILE] [--screenshot-out FILE]
#
# --exe runs that goods-pricing.exe (say, the one from the release zip) instead of building one.
#
# The marketplace simulator and the callback sink run on the Linux side (from the Linux build in
# --linux-build); the service reaches the simulator over HTTPS, trusting a throw-away CA through
# `marketplace: ca_file`. The test adds a token, registers a book over HTTP, waits for the next
# tick to price it and call back, then checks what a user would see: the log window's title and the
# entries in its control (read from outside with tests/windows/log-window-reader), and a screenshot.
# It closes the window with Alt+F4 and expects exit code 0, the stored row, and a database that
# passes `PRAGMA integrity_check`. Last, started without a config file, the program must show the
# error box "错误" and no log window, and exit with code 1 once the box is dismissed.
#
# The Windows libraries come from scripts/build-windows-deps.sh (cached in its prefix). Exits 77,
# which CTest reports as skipped, when they or the tools cannot be installed.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build-mingw"
linux_build=""
shot_out=""
given_exe=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --linux-build) linux_build="$2"; shift 2 ;;
    --screenshot-out) shot_out="$2"; shift 2 ;;
    --exe) given_exe="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    *) echo "usage: $0 --linux-build DIR [--build-dir DIR] [--exe FILE] [--screenshot-out FILE]" >&2; exit 2 ;;
  esac
done
[ -n "$linux_build" ] || { echo "usage: $0 --linux-build DIR [--build-dir DIR] [--exe FILE] [--screenshot-out FILE]" >&2; exit 2; }
# Absolute paths: the programs run from other folders.
linux_build="$(cd "$linux_build" && pwd)" || exit 2
mkdir -p "$build" && build="$(cd "$build" && pwd)" || exit 2

title="Lorvo商品定价 - 日志"
started=$SECONDS
work="$(mktemp -d /tmp/service-test.XXXXXX)"
xvfb_pid="" svc_pid="" sim_pid="" sink_pid="" untrusted_pid=""

cleanup() {
  # Only what this run started: its own Wine prefix's processes, the service, the stand-ins, Xvfb.
  if [ -d "$work/prefix" ]; then WINEPREFIX="$work/prefix" timeout 20 wineserver -k >/dev/null 2>&1; fi
  for p in "$svc_pid" "$sim_pid" "$sink_pid" "$untrusted_pid" "$xvfb_pid"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  # What the log window shows, when the service still runs.
  if [ -n "$svc_pid" ] && [ -f "${reader:-}" ] &&
     (cd "$work" && timeout 30 wine "$reader" "$(winpath "$work/failed-window.txt")" >/dev/null 2>&1); then
    echo "--- the log window"
    tr -d '\r' <"$work/failed-window.txt" | tail -25
  fi
  for f in "$work/svc/stdout.txt" "$work/svc.wine.log"; do
    [ -s "$f" ] && { echo "--- $f"; tail -5 "$f"; }
  done
  if [ -f "$work/shot.png" ]; then
    mkdir -p "$build" && cp "$work/shot.png" "$build/service-window-failed.png" &&
      echo "screenshot kept: $build/service-window-failed.png"
  fi
  exit 1
}
step() { echo "[$((SECONDS - started))s] $*"; }
# shellcheck source=wine_session.sh
. "$here/wine_session.sh"

# ---- tools and libraries -----------------------------------------------------------------------
import=/usr/bin/import
convert=/usr/bin/convert
require_windows_tools curl sqlite3 openssl python3 "$import" "$convert"
for tool in marketplace-sim/marketplace-sim callback-sink/callback-sink; do
  [ -x "$linux_build/tools/$tool" ] || fail "no $linux_build/tools/$tool: build the Linux tree first"
done

step "building the Windows libraries (cached in ${GOODS_PRICING_WIN_PREFIX:-/opt/goods-pricing-win})"
if ! "$repo/scripts/build-windows-deps.sh" >"$work/deps.log" 2>&1; then
  tail -15 "$work/deps.log"
  skip "the Windows builds of curl, SQLite, yaml-cpp, zlib, minizip, expat and libxlsxwriter could not be made (scripts/build-windows-deps.sh)"
fi

# ---- build -------------------------------------------------------------------------------------
step "building goods-pricing.exe in $build"
if ! cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/build.log" 2>&1 ||
   ! cmake --build "$build" -j2 --target log-window-reader $([ -z "$given_exe" ] && echo goods-pricing) \
       >>"$work/build.log" 2>&1; then
  tail -30 "$work/build.log"
  fail "the Windows build failed"
fi
exe="${given_exe:-$build/goods-pricing.exe}"
reader="$build/tests/windows/log-window-reader/log-window-reader.exe"
[ -f "$exe" ] && [ -f "$reader" ] || fail "no $exe or $reader"
# Nothing but system DLLs: the program must run from a bare folder on Windows.
dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)"
for dll in $dlls; do
  case "$dll" in
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|ws2_32.dll|mswsock.dll|crypt32.dll|bcrypt.dll|secur32.dll| \
    wldap32.dll|normaliz.dll|msvcrt.dll|shell32.dll|ole32.dll|api-ms-win-*) ;;
    *) fail "goods-pricing.exe needs $dll, which Windows does not ship" ;;
  esac
done
subsystem="$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/^Subsystem/ {print $2}')"
[ "$subsystem" = 00000002 ] || fail "goods-pricing.exe is not a GUI program (subsystem $subsystem, expected 2)"

# ---- marketplace simulator and callback sink ---------------------------------------------------
step "starting the marketplace simulator and the callback sink"
"$repo/tools/marketplace-sim/make-test-ca.sh" "$work/ca" >"$work/ca.log" 2>&1 || fail "no test CA: $(cat "$work/ca.log")"
cat >"$work/listings.json" <<'JSON'
{
  "tokens": ["tok1"],
  "books": {
    "111": {"listings": [
      {"title": "红楼梦", "price": 25.8, "postage": {"shippingList": [{"shippingFee": 6}]}},
      {"title": "红楼梦", "price": 30, "postage": {"shippingList": [{"shippingFee": 8}]}}
    ]}
  }
}
JSON
"$linux_build/tools/marketplace-sim/marketplace-sim" --port 0 --port-file "$work/sim.port" \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" --listings "$work/listings.json" \
  --log "$work/sim.requests" >"$work/sim.log" 2>&1 &
sim_pid=$!
# A second simulator whose certificate comes from another CA, which the service must not trust.
"$repo/tools/marketplace-sim/make-test-ca.sh" "$work/other-ca" >"$work/ca.log" 2>&1 || fail "no second CA: $(cat "$work/ca.log")"
"$linux_build/tools/marketplace-sim/marketplace-sim" --port 0 --port-file "$work/untrusted.port" \
  --cert "$work/other-ca/server.pem" --key "$work/other-ca/server.key" \
  --listings "$repo/tools/marketplace-sim/listings.example.json" --log "$work/untrusted.requests" \
  >"$work/untrusted.log" 2>&1 &
untrusted_pid=$!
"$linux_build/tools/callback-sink/callback-sink" --port 0 --port-file "$work/sink.port" \
  --out "$work/callbacks.jsonl" >"$work/sink.log" 2>&1 &
sink_pid=$!
for f in sim.port sink.port untrusted.port; do
  for _ in $(seq 1 100); do [ -s "$work/$f" ] && break; sleep 0.1; done
  [ -s "$work/$f" ] || fail "no $f: $(cat "$work/sim.log" "$work/sink.log" "$work/untrusted.log")"
done
# By name: with a CA file of its own, curl 7.88's Schannel matches the certificate's DNS names only,
# never its IP addresses (the test certificate names both localhost and 127.0.0.1).
sim="localhost:$(cat "$work/sim.port")"
sink="127.0.0.1:$(cat "$work/sink.port")"
untrusted="localhost:$(cat "$work/untrusted.port")"

# ---- X server and Wine prefix ------------------------------------------------------------------
start_wine_session

# ---- the service -------------------------------------------------------------------------------
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/svc/config"
# The CA file by its Windows path; single quotes keep YAML from reading the backslashes.
cat >"$work/svc/config/config.yaml" <<YAML
port: "$port"
timer_interval: 1
api_rate_limit: 0
callback_url: "http://$sink/price"
marketplace:
  search_host: "$sim"
  item_host: "$sim"
  login_host: "$untrusted"
  user_host: "$untrusted"
  ca_file: '$(winpath "$work/ca/ca.pem")'
YAML

step "starting goods-pricing.exe on port $port"
(cd "$work/svc" && exec timeout 600 wine "$exe" >"$work/svc/stdout.txt" 2>"$work/svc.wine.log") &
svc_pid=$!
api="http://127.0.0.1:$port"
up=""
for _ in $(seq 1 240); do
  if curl -s -o /dev/null --max-time 2 "$api/api/token/list"; then up=1; break; fi
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.25
done
[ -n "$up" ] || fail "the service did not answer on $api"
step "the service answers"

# The id of the top-level window with exactly this title, or nothing.
id="$(wait_window "$title" 10 "$svc_pid")"
[ -n "$id" ] || fail "no window titled \"$title\""

# ---- a book through the service ----------------------------------------------------------------
# The token first: a tick between a registration and the token would find no token and count a
# failure against the book, which the stored row would show.
curl -s -o "$work/token.body" --max-time 10 -d '[{"username":"s","token":"tok1"}]' "$api/api/token/add" ||
  fail "adding the token failed"
grep -q '"code":200' "$work/token.body" || fail "adding the token answered $(cat "$work/token.body")"
curl -s -o "$work/reg.body" --max-time 10 \
  -d 'isbn=111&book_name=%E7%BA%A2+%E6%A5%BC&out_id=A+1&user_id=u7&query_index=1&placeholder_down_price=1&min_shipping_fee=5&min_price=9.9' \
  "$api/api/goods/query" || fail "the registration request failed"
printf '{"code":200,"message":"success","id":1}\n' >"$work/reg.expected"
cmp -s "$work/reg.expected" "$work/reg.body" || fail "registration answered $(cat -A "$work/reg.body")"
# The web console is built into the program: the page and the chart library come from the .exe.
ui_status=$(curl -s -o "$work/ui.html" -w '%{http_code} %{content_type}' --max-time 10 "$api/ui/") ||
  fail "the console's page request failed"
[ "$ui_status" = "200 text/html; charset=utf-8" ] && grep -q 'src="app.js"' "$work/ui.html" ||
  fail "the console's page answered $ui_status: $(head -c 300 "$work/ui.html")"
curl -s -o "$work/chart.js" --max-time 10 "$api/ui/vendor/chart.min.js" && grep -q 'Chart.js v' "$work/chart.js" ||
  fail "the console's chart library is not served"
step "token added, book registered, console served; waiting for the next tick"

for _ in $(seq 1 120); do
  [ -s "$work/callbacks.jsonl" ] && break
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.25
done
[ -s "$work/callbacks.jsonl" ] || fail "no callback within 30 s; marketplace saw: $(cat "$work/sim.requests" 2>/dev/null)"
callback="$(head -1 "$work/callbacks.jsonl")"
python3 - "$callback" <<'PY' || fail "the callback is not as expected: $callback"
import json, sys
cb = json.loads(sys.argv[1])
assert cb["method"] == "POST", cb["method"]
assert cb["target"] == "/price", cb["target"]
assert cb["body"] == "cost=500&product_id=A+1&sale_price=2580&user_id=u7", cb["body"]
types = [v for n, v in cb["headers"] if n.lower() == "content-type"]
assert types == ["application/x-www-form-urlencoded"], types
PY
grep -q '^GET /pc-gw/search-web/client/pc/product/keyword/list?.*keyword=111' "$work/sim.requests" ||
  fail "the marketplace saw no search for 111: $(cat "$work/sim.requests")"
step "priced over HTTPS and called back: $(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["body"])' "$callback")"

# The login host's certificate is signed by a CA that neither Windows nor ca_file trusts: the
# login must fail in the TLS handshake, before any request reaches that host.
curl -s -o "$work/login.body" --max-time 60 -d 'username=alice&password=secret1' "$api/api/lorvo/login" ||
  fail "the login request failed"
grep -q '"code":500' "$work/login.body" && grep -qi 'schannel' "$work/login.body" ||
  fail "a login host with an untrusted certificate answered $(cat "$work/login.body")"
[ ! -s "$work/untrusted.requests" ] || fail "the untrusted host got requests: $(cat "$work/untrusted.requests")"
step "a host outside the trusted CAs is refused: $(cat "$work/login.body")"

# ---- the log window ----------------------------------------------------------------------------
# Its text, read from outside by another Windows program in the same prefix.
text=""
for _ in $(seq 1 20); do
  rm -f "$work/window.txt"
  (cd "$work" && timeout 60 wine "$reader" "$(winpath "$work/window.txt")" >"$work/reader.log" 2>&1) ||
    fail "log-window-reader failed: $(cat "$work/reader.log")"
  text="$(tr -d '\r' <"$work/window.txt")"
  grep -qF '回调成功: product_id=A 1, user_id=u7, sale_price=2580, cost=500' <<<"$text" && break
  sleep 0.5
done
[ "$(head -1 <<<"$text")" = "$title" ] || fail "the log window's own title reads \"$(head -1 <<<"$text")\""
ts='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
for entry in "配置加载成功: port=$port, timer=1s, rate_limit=0s" "数据库初始化成功" \
             "定时器已启动，1秒后开始首次同步" "服务器正在启动 $port" \
             "定时任务\[1\]更新成功: price=25\.80, shipping_fee=6\.00" \
             "回调成功: product_id=A 1, user_id=u7, sale_price=2580, cost=500"; do
  grep -qE "^$ts$entry\$" <<<"$text" || fail "the log window does not show \"$entry\"; it shows:
$text"
done
# Every line of an entry starts with its time stamp (no entry here holds a line break).
bad="$(tail -n +2 <<<"$text" | grep -vE "^$ts" | grep -v '^$' | head -3)"
[ -z "$bad" ] || fail "log lines without a time stamp: $bad"
step "the log window shows the entries ($(tail -n +2 <<<"$text" | grep -c .) lines)"

"$import" -window "$id" "$work/shot.png" 2>"$work/import.log" || fail "no screenshot: $(cat "$work/import.log")"
# The light text on the dark log background: some thousands of pixels of the text colour.
text_pixels="$("$convert" "$work/shot.png" -crop 600x200+5+5 +repage -fill black +opaque 'rgb(212,212,212)' \
  -fill white -opaque 'rgb(212,212,212)' -format '%[fx:round(mean*w*h)]' info:)"
[ "${text_pixels:-0}" -ge 1000 ] || fail "only ${text_pixels:-0} pixels of log text in the screenshot"
mkdir -p "$build" && cp "$work/shot.png" "$build/service-window.png"
[ -n "$shot_out" ] && cp "$work/shot.png" "$shot_out"

# ---- closing -----------------------------------------------------------------------------------
step "closing the window with Alt+F4"
press_until_exit "$id" alt+F4 "$svc_pid" 5
[ "$rc" = "still running" ] || svc_pid=""
[ "$rc" = 0 ] || fail "goods-pricing.exe after the close: $rc (expected exit code 0)"
step "closed, exit code 0"

db="$work/svc/data/goods_pricing.db"
[ -f "$db" ] || fail "no $db"
row="$(sqlite3 "$db" "SELECT isbn, out_id, user_id, price, shipping_fee, final_price, fail_count FROM goods_pricing")"
[ "$row" = "111|A 1|u7|25.8|6.0|25.8|0" ] || fail "the stored row is \"$row\""
check="$(sqlite3 "$db" 'PRAGMA integrity_check')"
[ "$check" = ok ] || fail "integrity_check: $check"
step "stored row $row; integrity_check ok"

# ---- no config: the fatal path ------------------------------------------------------------------
step "starting goods-pricing.exe without a config file"
mkdir -p "$work/bare"
(cd "$work/bare" && exec timeout 120 wine "$exe" >"$work/bare.stdout" 2>"$work/bare.wine.log") &
svc_pid=$!
box="$(wait_window "错误" 30 "$svc_pid")"
[ -n "$box" ] || fail "no message box titled \"错误\" without a config file"
[ -z "$(window_id "$title")" ] || fail "the log window appeared although the start failed"
press_until_exit "$box" Return "$svc_pid" 2
[ "$rc" = "still running" ] || svc_pid=""
[ "$rc" = 1 ] || fail "without a config file, after the message box: $rc (expected exit code 1)"
step "message box \"错误\", then exit code 1"

echo "PASS: goods-pricing.exe under Wine ($((SECONDS - started))s); screenshot $build/service-window.png"

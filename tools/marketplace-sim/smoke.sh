#!/usr/bin/env bash
# End-to-end checks of marketplace-sim and callback-sink with curl over loopback.
#   smoke.sh <path/to/marketplace-sim> <path/to/callback-sink>
# Starts its own processes in a temp dir, kills them by pid on exit, fails on any mismatch.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <marketplace-sim> <callback-sink>" >&2
  exit 2
fi
sim=$(realpath "$1")
sink=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # name actual expected
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3" >&2
  fi
}
# Prints a Python expression evaluated over the JSON on stdin, bound to `d`.
jget() { python3 -c 'import json,sys; d=json.loads(sys.stdin.buffer.read()); print(eval(sys.argv[1]))' "$1" 2>&1; }

# Waits (at most 10 s) for a port file, then prints the port.
wait_port() {
  for _ in $(seq 100); do
    [ -s "$1" ] && { cat "$1"; return 0; }
    sleep 0.1
  done
  echo "no port file $1" >&2
  return 1
}

"$here/make-test-ca.sh" "$tmp/ca" || { echo "FAIL make-test-ca.sh" >&2; exit 1; }
for f in ca.pem ca.key server.pem server.key; do check "ca file $f" "$([ -s "$tmp/ca/$f" ] && echo yes)" yes; done
check "server cert names" \
  "$(openssl x509 -in "$tmp/ca/server.pem" -noout -ext subjectAltName | tail -1 | tr -d ' ')" \
  "IPAddress:127.0.0.1,DNS:localhost"

# --- start-up refusals -------------------------------------------------------------------------
printf '{"books":{"1":{"delayMS":5}}}' > "$tmp/typo.json"
printf '{"books":' > "$tmp/broken.json"
printf '{"books":{"1":{"status":500,"listings":[]}}}' > "$tmp/both.json"
printf '{"accounts":[{"loginName":"a","loginPass":"b","token":"t","mode":"sometimes"}]}' > "$tmp/mode.json"
for bad in typo broken both mode; do
  out=$(timeout 10 "$sim" --port 0 --cert "$tmp/ca/server.pem" --key "$tmp/ca/server.key" \
        --listings "$tmp/$bad.json" 2>&1)
  check "refuses $bad listings" "$? $(grep -c 'listening on' <<<"$out")" "1 0"
done
timeout 10 "$sim" --port 0 --listings "$tmp/typo.json" >/dev/null 2>&1
check "refuses missing --cert" "$?" 2

# --- the sim -----------------------------------------------------------------------------------
cp "$here/listings.example.json" "$tmp/listings.json"
"$sim" --port 0 --cert "$tmp/ca/server.pem" --key "$tmp/ca/server.key" --listings "$tmp/listings.json" \
  --port-file "$tmp/sim.port" --log "$tmp/sim.log" --sso-host sso.example.test --gzip \
  >"$tmp/sim.out" 2>"$tmp/sim.err" &
simpid=$!
pids+=("$simpid")
port=$(wait_port "$tmp/sim.port") || exit 1
base="https://127.0.0.1:$port"
check "banner" "$(head -1 "$tmp/sim.out")" "listening on 127.0.0.1:$port"
c() { curl -sS --max-time 5 --cacert "$tmp/ca/ca.pem" "$@"; }
search_path="/pc-gw/search-web/client/pc/product/keyword/list"
search_q() {  # isbn [page]
  echo "$search_path?actionPath=quaSelect&dataType=0&keyword=$1&keyword=%E7%BA%A2%E6%A5%BC%E6%A2%A6&page=${2:-1}&quality=85~&quaSelect=2&sortType=1&userArea=1001000000"
}

# Search refusals: no cookie, an unknown token, an empty token, a look-alike cookie name.
for cookie in "" "PHPSESSID=nobody" "PHPSESSID=" "XPHPSESSID=demo-token-1"; do
  body=$(c -H "Cookie: $cookie" "$base$(search_q 9787020002207)")
  check "not logged in [$cookie]" "$(jget '(d["status"], d["errType"], d["message"], d["data"], type(d["systemTime"]).__name__)' <<<"$body")" \
    "(0, 'NOT_LOGIN', '请先登录', None, 'int')"
done

# Search answers, one row per case: isbn | page | cookie | python expression | expected.
while IFS='|' read -r isbn page cookie expr want; do
  body=$(c -H "Cookie: $cookie" "$base$(search_q "$isbn" "$page")")
  check "search $isbn p$page: $expr" "$(jget "$expr" <<<"$body")" "$want"
done <<'ROWS'
9787020002207|1|PHPSESSID=demo-token-1|(d["status"], d["errType"], d["message"], d["data"]["itemResponse"]["total"], len(d["data"]["itemResponse"]["list"]))|(1, '', '', 3, 3)
9787020002207|1|lang=zh; PHPSESSID=tok-alice; x=1|[(l["title"], l["price"], [s["shippingFee"] for s in l["postage"]["shippingList"]]) for l in d["data"]["itemResponse"]["list"]]|[('红楼梦', 25.8, [6]), ('红楼梦（上下）', 32, []), ('红楼梦', 18.5, [5, 8, 12.5])]
9787020002207|1|PHPSESSID=demo-token-1|sorted(d["data"]["itemResponse"]["list"][0])|['author', 'isbn', 'itemId', 'postage', 'press', 'price', 'pubDateText', 'shopName', 'title']
9787020002207|2|PHPSESSID=demo-token-1|(d["data"]["itemResponse"]["total"], d["data"]["itemResponse"]["list"])|(3, [])
9787536692930|2|PHPSESSID=demo-token-1|(d["data"]["itemResponse"]["total"], [l["itemId"] for l in d["data"]["itemResponse"]["list"]])|(42, ['C3002'])
9787536692930|3|PHPSESSID=demo-token-1|(d["data"]["itemResponse"]["total"], d["data"]["itemResponse"]["list"])|(42, [])
9780000000000|1|PHPSESSID=demo-token-1|(d["status"], d["data"]["itemResponse"]["total"], d["data"]["itemResponse"]["list"])|(1, 0, [])
ROWS

# Status and raw entries: isbn | expected "code body".
while IFS='|' read -r isbn want; do
  got=$(c -H "Cookie: PHPSESSID=demo-token-1" -w ' %{http_code}' "$base$(search_q "$isbn")")
  check "search $isbn answer" "$(tr -d '\n' <<<"$got")" "$want"
done <<'ROWS'
9787000000500|Internal Server Error 500
9787000000502|upstream gone 502
9787000000001|<!DOCTYPE html><html><head><title>登录</title></head><body><form action="/Pc/Login/account">请登录</form></body></html> 200
ROWS

# A late answer must not hold up other connections: the quick request started after the late
# one has to finish well before it.
start=$(date +%s%N)
( c -H "Cookie: PHPSESSID=demo-token-1" -o "$tmp/late.json" "$base$(search_q 9787544253994)"
  echo $(( ($(date +%s%N) - start) / 1000000 )) >"$tmp/late.ms" ) &
latepid=$!
sleep 0.2
c -o /dev/null "$base/"
fast_ms=$(( ($(date +%s%N) - start) / 1000000 ))
wait "$latepid"
late_ms=$(cat "$tmp/late.ms")
check "other requests answered during a delay" "$([ $((late_ms - fast_ms)) -ge 500 ] && echo yes) ($fast_ms/$late_ms ms)" "yes ($fast_ms/$late_ms ms)"
check "delayed answer waits delayMs" "$([ "$late_ms" -ge 1400 ] && echo yes) ($late_ms ms)" "yes ($late_ms ms)"
check "delayed answer body" "$(jget 'd["data"]["itemResponse"]["list"][0]["title"]' <"$tmp/late.json")" "百年孤独"

# Login, one row per account: name | pass | code | Set-Cookie values joined by ";;" | body check.
marker="window.location.href='https://sso.example.test/Pc/Session/rsync?"
while IFS='|' read -r name pass code cookies bodycheck; do
  c -D "$tmp/h" -o "$tmp/b" -H 'Content-Type: application/x-www-form-urlencoded' \
    --data "loginName=$name&loginPass=$pass&returnUrl=https%3A%2F%2Fwww.lorvo.cn%2F" "$base/Pc/Login/account"
  check "login $name/$pass code" "$(awk 'NR==1{print $2}' "$tmp/h")" "$code"
  check "login $name/$pass cookies" \
    "$(grep -i '^set-cookie:' "$tmp/h" | sed 's/^[^:]*: *//' | tr -d '\r' | paste -sd '#' | sed 's/#/;;/g')" "$cookies"
  case $bodycheck in
    marker) check "login $name body" "$(grep -cF "$marker" "$tmp/b")" 1 ;;
    '') ;;
    *) check "login $name body" "$(jget '(d["status"], d["errCode"], d["errInfo"])' <"$tmp/b")" "$bodycheck" ;;
  esac
done <<'ROWS'
alice|secret1|200|PHPSESSID=tok-alice; path=/; HttpOnly|marker
alice|wrong|200||(False, 1005, '账号或密码错误')
ghost|secret1|200||(False, 1001, '用户不存在')
nocookie|pw|200||marker
langfirst|pw|200|lang=zh; path=/;;PHPSESSID=tok-langfirst; path=/; HttpOnly|marker
captcha|pw|200||(False, 1002, '验证码错误')
down|pw|503||
ROWS

# Profile: cookie | expected.
while IFS='|' read -r cookie want; do
  check "profile [$cookie]" "$(c -H "Cookie: $cookie" "$base/User/Index/getUserInfo/" | jget '(d["status"], d["data"] and sorted(d["data"].items()))')" "$want"
done <<'ROWS'
PHPSESSID=tok-alice|(True, [('mobile', '138****0001'), ('nickname', '爱丽丝'), ('userId', 10001)])
PHPSESSID=demo-token-1|(False, None)
|(False, None)
ROWS

# Other routes: method | path | expected code.
while IFS='|' read -r method path want; do
  check "$method $path" "$(c -o /dev/null -w '%{http_code}' -X "$method" "$base$path")" "$want"
done <<ROWS
GET|/|200
GET|/nowhere|404
POST|$search_path|404
GET|/Pc/Login/account|404
GET|/__sim/nothing|404
ROWS

# Connection handling: keep-alive reuses one connection; "Connection: close" is honoured.
check "keep-alive reuse" "$(c -v -o /dev/null -o /dev/null "$base/" "$base/" 2>&1 | grep -c 'Re-using existing connection')" 1
check "connection close" "$(c -D - -o /dev/null -H 'Connection: close' "$base/" | grep -ic '^connection: close')" 1

# gzip only when asked for.
check "gzip header" "$(c -D - -o /dev/null --compressed "$base/" | grep -i '^content-encoding:' | tr -d '\r')" "Content-Encoding: gzip"
check "gzip body decodes" "$(c --compressed -H 'Cookie: PHPSESSID=demo-token-1' "$base$(search_q 9787020002207)" | jget 'd["data"]["itemResponse"]["total"]')" 3
check "no gzip unasked" "$(c -D - -o /dev/null "$base/" | grep -ic '^content-encoding:')" 0
check "no gzip for q=0" "$(c -D - -o /dev/null -H 'Accept-Encoding: gzip;q=0' "$base/" | grep -ic '^content-encoding:')" 0

# Control endpoints: the record keeps headers in order and the body; reset empties it.
loglines=$(wc -l <"$tmp/sim.log")
c -X POST "$base/__sim/reset" >/dev/null
c -H 'X-First: 1' -H 'Cookie: PHPSESSID=tok-alice' -H 'X-Last: 2' "$base/" >/dev/null
c --data 'loginName=alice&loginPass=secret1&returnUrl=' "$base/Pc/Login/account" >/dev/null
rec=$(c "$base/__sim/requests")
check "recorded requests" "$(jget '[(r["method"], r["target"]) for r in d]' <<<"$rec")" \
  "[('GET', '/'), ('POST', '/Pc/Login/account')]"
check "recorded header order" \
  "$(jget '[h for h in d[0]["headers"] if h[0] in ("X-First","Cookie","X-Last")]' <<<"$rec")" \
  "[['X-First', '1'], ['Cookie', 'PHPSESSID=tok-alice'], ['X-Last', '2']]"
check "recorded body" "$(jget 'd[1]["body"]' <<<"$rec")" "loginName=alice&loginPass=secret1&returnUrl="
check "log lines" "$(tail -n +$((loglines + 1)) "$tmp/sim.log" | paste -sd '#')" \
  "POST /__sim/reset#GET /#POST /Pc/Login/account#GET /__sim/requests"
c -X POST "$base/__sim/reset" >/dev/null
check "reset" "$(c "$base/__sim/requests")" "[]"

# Reload: a changed file changes the answers; a broken one is refused and the old answers stay.
python3 - "$tmp/listings.json" <<'PY'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["books"]["9787020002207"]["listings"][0]["price"] = 99.5
d["tokens"] = ["fresh-token"]
json.dump(d, open(p, "w"), ensure_ascii=False)
PY
check "reload" "$(c "$base/__sim/reload" | jget 'd["ok"]')" True
check "reloaded price" "$(c -H 'Cookie: PHPSESSID=fresh-token' "$base$(search_q 9787020002207)" | jget 'd["data"]["itemResponse"]["list"][0]["price"]')" 99.5
check "reloaded tokens" "$(c -H 'Cookie: PHPSESSID=demo-token-1' "$base$(search_q 9787020002207)" | jget 'd["errType"]')" NOT_LOGIN
printf '{"books": [' > "$tmp/listings.json"
check "broken reload refused" "$(c -o /dev/null -w '%{http_code}' "$base/__sim/reload")" 500
check "answers kept" "$(c -H 'Cookie: PHPSESSID=fresh-token' "$base$(search_q 9787020002207)" | jget 'd["data"]["itemResponse"]["list"][0]["price"]')" 99.5

kill -TERM "$simpid"
wait "$simpid"
check "sim exits 0 on SIGTERM" "$?" 0

# --- callback-sink -----------------------------------------------------------------------------
start_sink() {  # name, extra flags...
  local name=$1
  shift
  "$sink" --port 0 --port-file "$tmp/$name.port" --out "$tmp/$name.jsonl" "$@" >"$tmp/$name.out" 2>&1 &
  pids+=("$!")
  sinkpid=$!
  sinkport=$(wait_port "$tmp/$name.port") || exit 1
}

start_sink plain
check "sink banner" "$(head -1 "$tmp/plain.out")" "listening on 127.0.0.1:$sinkport"
got=$(curl -sS --max-time 5 -w ' %{http_code}' -H 'X-Trace: abc' --data 'orderId=7&price=25.8' \
      "http://127.0.0.1:$sinkport/notify?x=1")
check "sink answer" "$got" "ok 200"
curl -sS --max-time 5 -o /dev/null "http://127.0.0.1:$sinkport/second"
check "sink record" "$(head -1 "$tmp/plain.jsonl" | jget '(d["method"], d["target"], d["body"], [h for h in d["headers"] if h[0] in ("X-Trace", "Content-Type")])')" \
  "('POST', '/notify?x=1', 'orderId=7&price=25.8', [['X-Trace', 'abc'], ['Content-Type', 'application/x-www-form-urlencoded']])"
check "sink one line each" "$(wc -l <"$tmp/plain.jsonl" | tr -d ' ') $(sed -n 2p "$tmp/plain.jsonl" | jget 'd["target"]')" "2 /second"
kill -TERM "$sinkpid"
wait "$sinkpid"
check "sink exits 0 on SIGTERM" "$?" 0

start_sink status --status 503
check "sink --status" "$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$sinkport/")" 503

start_sink silent --no-answer
curl -sS --max-time 1 --data 'a=1' "http://127.0.0.1:$sinkport/cb" >/dev/null 2>&1
check "sink --no-answer times out" "$?" 28
check "sink --no-answer still records" "$(jget 'd["body"]' <"$tmp/silent.jsonl")" "a=1"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

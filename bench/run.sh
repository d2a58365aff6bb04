#!/usr/bin/env bash
# Benchmarks of goods-pricing against plain references, run side by side in one go on loopback.
# Prints one line per figure with its ratio; never fails on a number.
#
#   bench/run.sh                       # build dir: build-bench/ (Release)
#   BUILD_DIR=/some/dir bench/run.sh   # another build dir
#
# Optional knobs (environment): BENCH_TMP (parent of the temp dirs, default /tmp), WRK_SECONDS (10),
# LAT_ROUNDS (5), LAT_SECONDS (3), MEM_ROWS (100000), CYCLE_BOOKS (50), IDLE_CONNS (1000), STARTUP_RUNS (10),
# STOCK_GOODS (100000), STOCK_RECORDS (1000000), READ_REQUESTS (300), READ_SECONDS (15), DB_CYCLES (300),
# WHATIF_GOODS (100000), DRAIN_BOOKS (1000), DRAIN_SECONDS (60; a whole drain: 1100), BENCH_ONLY (figure numbers to run, e.g. "2 4"; default all), BENCH_NO_BUILD (1: no build,
# see below), BENCH_NO_INSTALL (1: install nothing; the figures whose tools are missing then fail).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BUILD_DIR=${BUILD_DIR:-$root/build-bench}
WRK_SECONDS=${WRK_SECONDS:-10}
MEM_ROWS=${MEM_ROWS:-100000}
CYCLE_BOOKS=${CYCLE_BOOKS:-50}
IDLE_CONNS=${IDLE_CONNS:-1000}
STARTUP_RUNS=${STARTUP_RUNS:-10}
STOCK_GOODS=${STOCK_GOODS:-100000}
STOCK_RECORDS=${STOCK_RECORDS:-1000000}
READ_REQUESTS=${READ_REQUESTS:-300}
READ_SECONDS=${READ_SECONDS:-15}
DB_CYCLES=${DB_CYCLES:-300}
WHATIF_GOODS=${WHATIF_GOODS:-100000}
DRAIN_BOOKS=${DRAIN_BOOKS:-1000}
DRAIN_SECONDS=${DRAIN_SECONDS:-60}

# --- what the run needs -----------------------------------------------------------------------
# The project's installer does nothing when everything is present; otherwise it runs apt-get update
# once and installs what is missing (the build's packages plus the benchmark tools named here).
[ -n "${BENCH_NO_INSTALL:-}" ] || "$root/scripts/install-deps.sh" wrk nginx sqlite3 python3 curl openssl procps

# Printed relative to the repository when it lies inside it, so that saved outputs do not carry the
# folder of the machine that ran them.
build_shown=$(realpath -m --relative-base="$root" "$BUILD_DIR")
# BENCH_NO_BUILD=1 takes the programs as they are in the build dir: a tree built earlier (another
# commit) can then be timed in turns with this one.
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "building (Release) in $build_shown ..." >&2
  cmake -S "$root" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DPRICING_TESTS=OFF >/dev/null
  for t in goods-pricing marketplace-sim callback-sink bench-insert-loop bench-min-http bench-startup bench-tsproxy \
    bench-gen-stock bench-read-client bench-cycle-db bench-stock-actions bench-whatif \
    bench-stock-import bench-reprice-drift; do
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target "$t" >/dev/null
  done
fi
BIN=$BUILD_DIR/goods-pricing
SIM=$BUILD_DIR/tools/marketplace-sim/marketplace-sim
SINK=$BUILD_DIR/tools/callback-sink/callback-sink
INSERT_LOOP=$BUILD_DIR/bench/bench-insert-loop
MIN_HTTP=$BUILD_DIR/bench/bench-min-http
STARTUP=$BUILD_DIR/bench/bench-startup
TSPROXY=$BUILD_DIR/bench/bench-tsproxy
GEN_STOCK=$BUILD_DIR/bench/bench-gen-stock
READ_CLIENT=$BUILD_DIR/bench/bench-read-client
CYCLE_DB=$BUILD_DIR/bench/bench-cycle-db
STOCK_ACTIONS=$BUILD_DIR/bench/bench-stock-actions
WHATIF=$BUILD_DIR/bench/bench-whatif
STOCK_IMPORT=$BUILD_DIR/bench/bench-stock-import
REPRICE_DRIFT=$BUILD_DIR/bench/bench-reprice-drift

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- processes and temp dirs: everything started here is stopped at exit --------------------------
WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/goods-bench.XXXXXX")
chmod 755 "$WORK"   # nginx workers (which drop root) must reach their files
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() {
  local p keep=()
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
stop_pid() {  # SIGTERM, wait (at most 10 s), then forget
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {  # port [seconds]
  local n=$(( ${2:-20} * 100 ))
  for _ in $(seq "$n"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}
wait_file() {  # path [seconds]
  local n=$(( ${2:-10} * 100 ))
  for _ in $(seq "$n"); do [ -s "$1" ] && return 0; sleep 0.01; done
  return 1
}
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p" | head -1; }
calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# A service instance in a fresh dir with its own config; sets SVC_DIR, SVC_PORT, SVC_PID.
start_service() {  # name [extra yaml]
  SVC_DIR=$WORK/$1
  mkdir -p "$SVC_DIR/config"
  SVC_PORT=$(free_port)
  {
    printf 'port: "%s"\n' "$SVC_PORT"
    [[ ${2:-} == *timer_interval* ]] || echo 'timer_interval: 3600'
    printf '%s' "${2:-}"
  } >"$SVC_DIR/config/config.yaml"
  (cd "$SVC_DIR" && exec "$BIN" >stdout.log 2>stderr.log) &
  SVC_PID=$!
  PIDS+=("$SVC_PID")
  if ! wait_port "$SVC_PORT" 20; then
    echo "service $1 did not start:" >&2
    tail -5 "$SVC_DIR/stderr.log" >&2
    exit 1
  fi
}
rows() { sqlite3 -cmd '.timeout 10000' "$1/data/goods_pricing.db" 'SELECT count(*) FROM goods_pricing;'; }
status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status"; }
mib() { calc "$1 / 1024" 1; }

FIGURES=()
# BENCH_ONLY="2 4" runs only those figures (numbers as in the section heads below); empty: all.
wanted() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }
figure() { FIGURES+=("$1"); echo "$1"; }
detail() { echo "    $1"; }

echo "== goods-pricing benchmarks: $(date -u '+%Y-%m-%d %H:%M:%S UTC') =="
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(free -h | awk '/^Mem:/ {print $2}') memory, kernel $(uname -r)"
echo "temp dirs under $WORK on $(df -P "$WORK" | awk 'NR==2 {print $1}')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# --- 1 and 3: registration throughput, latency ---------------------------------------------------
if wanted 1; then
start_service reg
URL=http://127.0.0.1:$SVC_PORT
mkdir -p "$WORK/insert-loop"
LAT_ROUNDS=${LAT_ROUNDS:-5}
LAT_SECONDS=${LAT_SECONDS:-3}
LAT_DETAILS=(); svc_n=0; svc_sum_us=0; svc_p50s=(); min_n=0; min_sum_us=0; ins_n=0; ins_s=0; ins_sum_us=0; ins_p50s=(); ins_p99s=()
add_insert_round() {  # the insert loop's RESULT line, its label
  ins_n=$((ins_n + $(field "$1" rows)))
  ins_s=$(calc "$ins_s + $(field "$1" seconds)" 3)
  ins_sum_us=$(calc "$ins_sum_us + $(field "$1" mean_us) * $(field "$1" rows)" 1)
  ins_p50s+=("$(field "$1" p50_us)")
  ins_p99s+=("$(field "$1" p99_us)")
  LAT_DETAILS+=("$2, insert loop: $1")
}
# The disk's sync time changes from one minute to the next on this shared machine (other work on
# the same disk), so the insert loop runs once before the 64-connection run and then in turns with
# the 1-connection runs; figure 1's reference is the loop over all its rounds.
ins=$("$INSERT_LOOP" --db "$WORK/insert-loop/bench.db" --seconds "$LAT_SECONDS")
add_insert_round "$ins" "before the 64-connection run"
r64=$(timeout $((WRK_SECONDS + 30)) wrk -t2 -c64 -d"${WRK_SECONDS}s" --latency -s "$here/post.lua" "$URL/api/goods/query" | grep '^RESULT')
rows_after=$(rows "$SVC_DIR")
stop_pid "$SVC_PID"
# The 64-connection run leaves tens of megabytes of log lines in the page cache. Their writeback
# would land in the first 1-connection round only (every commit's sync then waits for it), so it
# is done here, before either side is timed.
sync
svc_rps=$(calc "$(field "$r64" requests) / ($(field "$r64" duration_us) / 1e6)")
# The 1-connection rounds get a fresh instance, so that its table grows from nothing like the
# insert loop's does, rather than from the 64-connection run's hundred thousand rows.
start_service lat
URL=http://127.0.0.1:$SVC_PORT
# The floor: a blocking one-thread HTTP server doing the same insert, timed by the same wrk runs.
mkdir -p "$WORK/min-http"
MIN_PORT=$(free_port)
"$MIN_HTTP" --db "$WORK/min-http/bench.db" --port "$MIN_PORT" 2>"$WORK/min-http/stderr.log" &
MIN_PID=$!
PIDS+=("$MIN_PID")
wait_port "$MIN_PORT" 10 || { echo "bench-min-http did not start:" >&2; cat "$WORK/min-http/stderr.log" >&2; exit 1; }
# The 1-connection latency, the floor and the insert loop take turns (ABCABC...), so that a change
# in the machine's load during the run falls on all sides alike. Each side is summed over its rounds.
for round in $(seq "$LAT_ROUNDS"); do
  r1=$(timeout 60 wrk -t1 -c1 -d"${LAT_SECONDS}s" --latency -s "$here/post.lua" "$URL/api/goods/query" | grep '^RESULT')
  rm1=$(timeout 60 wrk -t1 -c1 -d"${LAT_SECONDS}s" --latency -s "$here/post.lua" "http://127.0.0.1:$MIN_PORT/api/goods/query" | grep '^RESULT')
  ins=$("$INSERT_LOOP" --db "$WORK/insert-loop/bench.db" --seconds "$LAT_SECONDS")
  LAT_DETAILS+=("round $round, wrk 1 conn: $r1")
  LAT_DETAILS+=("round $round, wrk 1 conn to bench-min-http: $rm1")
  min_n=$((min_n + $(field "$rm1" requests)))
  min_sum_us=$(calc "$min_sum_us + $(field "$rm1" mean_us) * $(field "$rm1" requests)" 1)
  add_insert_round "$ins" "round $round"
  svc_n=$((svc_n + $(field "$r1" requests)))
  svc_sum_us=$(calc "$svc_sum_us + $(field "$r1" mean_us) * $(field "$r1" requests)" 1)
  svc_p50s+=("$(field "$r1" p50_us)")
done
lat_rows=$(rows "$SVC_DIR")
loop_rows=$(sqlite3 "$WORK/insert-loop/bench.db" 'SELECT count(*) FROM goods_pricing;')
stop_pid "$SVC_PID"
stop_pid "$MIN_PID"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ins_rps=$(calc "$ins_n / $ins_s")

figure "registration throughput: service $svc_rps req/s vs autocommit insert loop $ins_rps rows/s = $(ratio "$svc_rps" "$ins_rps")x (target >= 10)"
ok64=$(field "$r64" ok)
other64=$(field "$r64" other)
detail "rows check: $rows_after rows in the database, $ok64 replies 200 with \"code\":200, $other64 other replies; rows - ok = $((rows_after - ok64)) (wrk drops the up to 64 requests still in flight when it stops; the service stores them anyway)"
detail "wrk 64 conns: $r64"
detail "insert loop, all $((LAT_ROUNDS + 1)) rounds: $ins_n rows in $ins_s s"
svc1_mean=$(calc "$svc_sum_us / $svc_n / 1000" 3)
svc1_p50=$(calc "$(median "${svc_p50s[@]}") / 1000" 3)
ins_mean=$(calc "$ins_sum_us / $ins_n / 1000" 3)
ins_p50=$(calc "$(median "${ins_p50s[@]}") / 1000" 3)
figure "registration latency, 1 connection: service mean $svc1_mean ms (p50 $svc1_p50 ms) vs insert loop mean $ins_mean ms per insert (p50 $ins_p50 ms) = $(ratio "$svc1_mean" "$ins_mean")x mean, $(ratio "$svc1_p50" "$ins_p50")x p50 (target <= 1.2; $LAT_ROUNDS alternating rounds of $LAT_SECONDS s each, p50 = median of the rounds' p50; the insert loop's figures include its round before the 64-connection run)"
min_mean=$(calc "$min_sum_us / $min_n / 1000" 3)
detail "floor: bench-min-http (one thread, blocking reads, no log, the same insert per request) mean $min_mean ms = $(ratio "$min_mean" "$ins_mean")x of the insert loop; the service's mean is $(ratio "$svc1_mean" "$min_mean")x of the floor's, $(calc "($svc1_mean - $min_mean) * 1000" 0) us more per registration"
for d in "${LAT_DETAILS[@]}"; do detail "$d"; done
detail "table sizes after the rounds: service (fresh instance) $lat_rows rows, insert loop $loop_rows rows"
figure "registration latency under load, 64 connections: p50 $(calc "$(field "$r64" p50_us) / 1000" 2) ms, p90 $(calc "$(field "$r64" p90_us) / 1000" 2) ms, p99 $(calc "$(field "$r64" p99_us) / 1000" 2) ms, max $(calc "$(field "$r64" max_us) / 1000" 2) ms (insert loop p99 per insert, median of rounds: $(calc "$(median "${ins_p99s[@]}") / 1000" 2) ms)"
echo

fi

# --- 2: read throughput against nginx serving the same bytes -------------------------------------
if wanted 2; then
start_service read
URL=http://127.0.0.1:$SVC_PORT
tokens=$(python3 -c 'import json; print(json.dumps([{"username": "seller-%02d" % i, "token": "%032x" % (0x5eed * 7919 * i)} for i in range(1, 21)]))')
add=$(curl -s --max-time 10 -d "$tokens" "$URL/api/token/add")
[[ $add == *'"code":200'* ]] || { echo "token add failed: $add" >&2; exit 1; }
NGX=$WORK/nginx
mkdir -p "$NGX/html/api/token" "$NGX/html/api/config/price" "$NGX/tmp"
curl -s --max-time 10 -o "$NGX/html/api/token/list" "$URL/api/token/list"
curl -s --max-time 10 -o "$NGX/html/api/config/price/get" "$URL/api/config/price/get"
chmod -R a+rX "$NGX"
NGX_PORT=$(free_port)
cat >"$NGX/nginx.conf" <<EOF
worker_processes 2;
daemon off;
master_process on;
pid $NGX/nginx.pid;
error_log $NGX/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $NGX/tmp/body;
  proxy_temp_path $NGX/tmp/proxy;
  fastcgi_temp_path $NGX/tmp/fastcgi;
  uwsgi_temp_path $NGX/tmp/uwsgi;
  scgi_temp_path $NGX/tmp/scgi;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $NGX/html;
  }
}
EOF
nginx -p "$NGX/" -e "$NGX/error.log" -c "$NGX/nginx.conf" &
NGX_PID=$!
PIDS+=("$NGX_PID")
wait_port "$NGX_PORT" 10 || { echo "nginx did not start:" >&2; cat "$NGX/error.log" >&2; exit 1; }
for path in /api/token/list /api/config/price/get; do
  curl -s --max-time 10 "http://127.0.0.1:$NGX_PORT$path" | cmp -s - "$NGX/html$path" ||
    { echo "nginx does not serve the same bytes for $path" >&2; exit 1; }
done
for path in /api/token/list /api/config/price/get; do
  size=$(stat -c %s "$NGX/html$path")
  rs=$(timeout $((WRK_SECONDS + 30)) wrk -t2 -c64 -d"${WRK_SECONDS}s" -s "$here/get.lua" "$URL$path" | grep '^RESULT')
  rn=$(timeout $((WRK_SECONDS + 30)) wrk -t2 -c64 -d"${WRK_SECONDS}s" -s "$here/get.lua" "http://127.0.0.1:$NGX_PORT$path" | grep '^RESULT')
  s_rps=$(calc "$(field "$rs" requests) / ($(field "$rs" duration_us) / 1e6)")
  n_rps=$(calc "$(field "$rn" requests) / ($(field "$rn" duration_us) / 1e6)")
  target=""
  [ "$path" = /api/token/list ] && target=" (target >= 0.7)"
  figure "read throughput GET $path ($size-byte body): service $s_rps req/s vs nginx static file $n_rps req/s = $(ratio "$s_rps" "$n_rps")x$target"
  detail "service: $rs"
  detail "nginx:   $rn"
done
stop_pid "$NGX_PID"
stop_pid "$SVC_PID"
echo

fi

# --- 4: memory -----------------------------------------------------------------------------------
if wanted 4; then
start_service mem-idle
sleep 1
idle_hwm=$(status_kb "$SVC_PID" VmHWM)
idle_rss=$(status_kb "$SVC_PID" VmRSS)
figure "memory idle after start: peak RSS (VmHWM) $(mib "$idle_hwm") MiB, RSS $(mib "$idle_rss") MiB, threads $(status_kb "$SVC_PID" Threads) (target <= 8 MiB)"
detail "of the RSS: anonymous $(mib "$(status_kb "$SVC_PID" RssAnon)") MiB, file-backed (program and shared libraries) $(mib "$(status_kb "$SVC_PID" RssFile)") MiB; $(awk '$6 ~ /\.so/ {print $6}' "/proc/$SVC_PID/maps" | sort -u | wc -l) shared libraries"
coproc IDLE { exec python3 "$here/idle_conns.py" "$SVC_PORT" "$IDLE_CONNS"; }
IDLE_HELPER=$IDLE_PID
PIDS+=("$IDLE_HELPER")
# After the helper's answer: one second, then whether the connections are still open.
check_idle_after() { sleep 1; echo check >&"${IDLE[1]}"; read -r -t 60 still <&"${IDLE[0]}"; }
read -r -t 60 opened <&"${IDLE[0]}"
check_idle_after
c_hwm=$(status_kb "$SVC_PID" VmHWM)
c_rss=$(status_kb "$SVC_PID" VmRSS)
figure "memory with $IDLE_CONNS idle connections: peak RSS $(mib "$c_hwm") MiB, RSS $(mib "$c_rss") MiB, threads $(status_kb "$SVC_PID" Threads) (helper: ${opened}, after 1 s ${still}) (target <= 64 MiB)"
echo request >&"${IDLE[1]}"
read -r -t 120 answered <&"${IDLE[0]}"
check_idle_after
c2_hwm=$(status_kb "$SVC_PID" VmHWM)
c2_rss=$(status_kb "$SVC_PID" VmRSS)
figure "memory with the same connections after one keep-alive GET /api/token/list each ($answered): peak RSS $(mib "$c2_hwm") MiB, RSS $(mib "$c2_rss") MiB, threads $(status_kb "$SVC_PID" Threads), $still (target <= 64 MiB)"
echo quit >&"${IDLE[1]}"
stop_pid "$IDLE_HELPER"
stop_pid "$SVC_PID"

start_service mem-rows
URL=http://127.0.0.1:$SVC_PORT
sleep 1
m_idle=$(status_kb "$SVC_PID" VmHWM)
deadline=$((SECONDS + 120))
n=$(rows "$SVC_DIR")
while [ "$n" -lt "$MEM_ROWS" ] && [ "$SECONDS" -lt "$deadline" ]; do
  timeout 40 wrk -t2 -c128 -d3s -s "$here/post.lua" "$URL/api/goods/query" >/dev/null
  n=$(rows "$SVC_DIR")
done
sleep 1
r_hwm=$(status_kb "$SVC_PID" VmHWM)
r_rss=$(status_kb "$SVC_PID" VmRSS)
figure "memory after $n registrations (wrk, 128 connections): peak RSS $(mib "$r_hwm") MiB, RSS $(mib "$r_rss") MiB, threads $(status_kb "$SVC_PID" Threads) (idle before: peak $(mib "$m_idle") MiB)"
[ "$n" -ge "$MEM_ROWS" ] || detail "only $n of $MEM_ROWS rows within the time allowed"
stop_pid "$SVC_PID"
echo

fi

# --- 5: start-up ----------------------------------------------------------------------------------
if wanted 5; then
SU=$WORK/startup
mkdir -p "$SU/config"
SU_PORT=$(free_port)
printf 'port: "%s"\ntimer_interval: 3600\n' "$SU_PORT" >"$SU/config/config.yaml"
su_fresh=$("$STARTUP" --program "$BIN" --dir "$SU" --port "$SU_PORT" --runs "$STARTUP_RUNS" --fresh)
su_again=$("$STARTUP" --program "$BIN" --dir "$SU" --port "$SU_PORT" --runs "$STARTUP_RUNS")
mkdir -p "$WORK/startup-noconfig"
su_load=$("$STARTUP" --program "$BIN" --dir "$WORK/startup-noconfig" --until-exit --runs "$STARTUP_RUNS")
su_floor=$("$STARTUP" --floor --runs "$STARTUP_RUNS")
f_ms=$(field "$su_fresh" median_ms)
a_ms=$(field "$su_again" median_ms)
t_ms=$(field "$su_floor" median_ms)
figure "start-up, exec to accepting (median of $STARTUP_RUNS): new database $f_ms ms, existing database $a_ms ms vs fork+exec+exit /bin/true $t_ms ms = $(ratio "$f_ms" "$t_ms")x / $(ratio "$a_ms" "$t_ms")x"
detail "new database:      $su_fresh"
detail "existing database: $su_again"
detail "/bin/true:         $su_floor"
detail "the program in a directory without config (loads, reads no config, exits 1): $su_load"
echo

fi

# --- 6: pricing cycle -----------------------------------------------------------------------------
if wanted 6; then
CY=$WORK/cycle
mkdir -p "$CY/sim" "$CY/sink"
"$root/tools/marketplace-sim/make-test-ca.sh" "$CY/ca" >/dev/null 2>&1
python3 - "$CY/listings.json" "$CYCLE_BOOKS" <<'EOF'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
books = {}
for i in range(n):
    isbn = "97870000%05d" % (10000 + i)
    books[isbn] = {"listings": [{"title": "测试书 %d" % i, "author": "作者", "press": "人民文学出版社",
                                 "pubDateText": "2001-01", "isbn": isbn, "price": 20 + i / 10,
                                 "postage": {"shippingList": [{"shippingFee": 6}]}, "itemId": "B%05d" % i}]}
json.dump({"tokens": ["bench-token-1"], "books": books}, open(path, "w"), ensure_ascii=False)
EOF
(cd "$CY/sim" && exec "$SIM" --port 0 --port-file "$CY/sim/port" --cert "$CY/ca/server.pem" --key "$CY/ca/server.key" \
  --listings "$CY/listings.json" >stdout.log 2>stderr.log) &
PIDS+=("$!")
(cd "$CY/sink" && exec "$SINK" --port 0 --port-file "$CY/sink/port" --out "$CY/sink/callbacks.jsonl" >stdout.log 2>stderr.log) &
PIDS+=("$!")
wait_file "$CY/sim/port" && wait_file "$CY/sink/port" || { echo "simulator or sink did not start" >&2; exit 1; }
"$TSPROXY" --log "$CY/proxy.log" --port-file "$CY/proxy.ports" --relay sim "$(cat "$CY/sim/port")" \
  --relay sink "$(cat "$CY/sink/port")" &
PROXY_PID=$!
PIDS+=("$PROXY_PID")
wait_file "$CY/proxy.ports" || { echo "bench-tsproxy did not start" >&2; exit 1; }
SIM_RELAY=$(awk '$1 == "sim" {print $2}' "$CY/proxy.ports")
SINK_RELAY=$(awk '$1 == "sink" {print $2}' "$CY/proxy.ports")
# Direct searches, each on a new TLS connection as the service makes them, all through the relay
# (the path the service's searches take): trusting the test CA only, then trusting the same CA set
# as the service (it joins the system bundle and ca_file into one blob). Then straight to the
# simulator, to see what the relay itself costs.
SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
[ -s "$SYSTEM_BUNDLE" ] || SYSTEM_BUNDLE=$(curl-config --ca 2>/dev/null || true)
cat "$SYSTEM_BUNDLE" "$CY/ca/ca.pem" >"$CY/same-ca.pem" 2>/dev/null || cp "$CY/ca/ca.pem" "$CY/same-ca.pem"
search_path="/pc-gw/search-web/client/pc/product/keyword/list?dataType=0&page=1&sortType=7&userArea=13003000000&quaSelect=2&keyword=9787000010000&actionPath=sortType"
CURLS=20
direct_search() {  # cafile port outfile
  for _ in $(seq "$CURLS"); do
    curl -s -o /dev/null --max-time 10 --cacert "$1" -H 'Cookie: PHPSESSID=bench-token-1' \
      -w '%{time_total}\n' "https://127.0.0.1:$2$search_path" >>"$3"
  done
}
direct_search "$CY/ca/ca.pem" "$SIM_RELAY" "$CY/curl-own.txt"
# The relay writes a connection's line when it closes: keep the two groups in order.
for _ in $(seq 500); do [ "$(grep -c '^sim ' "$CY/proxy.log" 2>/dev/null || true)" -ge "$CURLS" ] && break; sleep 0.01; done
direct_search "$CY/same-ca.pem" "$SIM_RELAY" "$CY/curl-same-ca.txt"
direct_search "$CY/ca/ca.pem" "$(cat "$CY/sim/port")" "$CY/curl-no-relay.txt"
for _ in $(seq 500); do [ "$(grep -c '^sim ' "$CY/proxy.log" 2>/dev/null || true)" -ge $((2 * CURLS)) ] && break; sleep 0.01; done
start_service cycle "timer_interval: 1
api_rate_limit: 0
callback_url: \"http://127.0.0.1:$SINK_RELAY/cb\"
marketplace:
  search_host: \"127.0.0.1:$SIM_RELAY\"
  item_host: \"127.0.0.1:$SIM_RELAY\"
  login_host: \"127.0.0.1:$SIM_RELAY\"
  user_host: \"127.0.0.1:$SIM_RELAY\"
  ca_file: \"$CY/ca/ca.pem\"
"
URL=http://127.0.0.1:$SVC_PORT
curl -s --max-time 10 -o /dev/null -d '[{"username":"bench","token":"bench-token-1"}]' "$URL/api/token/add"
for i in $(seq 0 $((CYCLE_BOOKS - 1))); do
  isbn=$(printf '97870000%05d' $((10000 + i)))
  curl -s --max-time 10 -o /dev/null --data-urlencode "isbn=$isbn" --data-urlencode "book_name=测试书 $i" \
    --data-urlencode "author=作者" --data-urlencode "publishing=人民文学出版社" --data-urlencode "out_id=C$i" \
    -d 'quality=&query_index=1&user_id=u1&placeholder_down_price=0.5&min_shipping_fee=5&min_price=9.9' \
    "$URL/api/goods/query"
done
deadline=$((SECONDS + CYCLE_BOOKS * 2 + 20))
got=0
while [ "$SECONDS" -lt "$deadline" ]; do
  [ -f "$CY/sink/callbacks.jsonl" ] && got=$(wc -l <"$CY/sink/callbacks.jsonl")
  [ "$got" -ge "$CYCLE_BOOKS" ] && break
  sleep 0.2
done
cycle_hwm=$(status_kb "$SVC_PID" VmHWM)
cycle_rss=$(status_kb "$SVC_PID" VmRSS)
stop_pid "$SVC_PID"
sleep 0.3
stop_pid "$PROXY_PID"
cyc=$(python3 "$here/cycle_report.py" "$CY/proxy.log" "$CY/curl-own.txt" "$CY/curl-same-ca.txt")
norelay=$(python3 -c 'import statistics,sys; v=[float(x)*1000 for x in open(sys.argv[1]).read().split()]; print("%.3f / %.3f" % (statistics.mean(v), statistics.median(v)))' "$CY/curl-no-relay.txt")
[ "$got" -ge "$CYCLE_BOOKS" ] || detail "only $got of $CYCLE_BOOKS callbacks arrived in time; service log tail: $(tail -3 "$SVC_DIR/stderr.log" | tr '\n' ' ')"
tm=$(field "$cyc" total_mean_ms); tp=$(field "$cyc" total_p50_ms)
om=$(field "$cyc" curl_own_mean_ms); op=$(field "$cyc" curl_own_p50_ms)
sm=$(field "$cyc" curl_same_ca_mean_ms); sp=$(field "$cyc" curl_same_ca_p50_ms)
figure "pricing cycle ($(field "$cyc" cycles) books priced): search arrival -> callback arrival mean $tm ms, p50 $tp ms; direct search (curl, new TLS connection, test CA only) mean $om ms, p50 $op ms; service overhead = mean $(calc "$tm - $om" 3) ms, p50 $(calc "$tp - $op" 3) ms"
figure "pricing cycle, like for like: direct search with curl trusting the service's CA set ($(grep -c 'BEGIN CERTIFICATE' "$CY/same-ca.pem") certificates) mean $sm ms, p50 $sp ms; service overhead = mean $(calc "$tm - $sm" 3) ms, p50 $(calc "$tp - $sp" 3) ms"
detail "simulator's last answer byte -> callback arrival (the service's work after the answer, callback connect included): mean $(field "$cyc" after_answer_mean_ms) ms, p50 $(field "$cyc" after_answer_p50_ms) ms, max $(field "$cyc" after_answer_max_ms) ms"
detail "as the relay saw them (accept -> last answer byte): service's searches mean $(field "$cyc" service_search_mean_ms) ms / p50 $(field "$cyc" service_search_p50_ms) ms; curl test CA only $(field "$cyc" relay_own_mean_ms) / $(field "$cyc" relay_own_p50_ms) ms; curl same CA set $(field "$cyc" relay_same_ca_mean_ms) / $(field "$cyc" relay_same_ca_p50_ms) ms"
detail "curl straight to the simulator (no relay), test CA only, mean / p50: $norelay ms; search spacing (timer 1 s) p50 $(field "$cyc" spacing_p50_ms) ms, max $(field "$cyc" spacing_max_ms) ms"
detail "$cyc"
figure "memory after the pricing cycles (libcurl and its TLS libraries loaded by the first search): peak RSS $(mib "$cycle_hwm") MiB, RSS $(mib "$cycle_rss") MiB"
echo

fi

# --- 7: reads of a large stock, and the cycle's database work beside it ----------------------------
if wanted 7; then
ST=$WORK/stock
mkdir -p "$ST"
# The generator makes the tables through the service's own start-up code (in ./data, as the
# service does), then fills them.
gen=$(cd "$ST" && "$GEN_STOCK" --db data/goods_pricing.db --goods "$STOCK_GOODS" --records "$STOCK_RECORDS")
STOCK_DB=$ST/data/goods_pricing.db
start_service stock
URL=http://127.0.0.1:$SVC_PORT
sample_isbn=$(field "$gen" sample_isbn)
sample_out=$(field "$gen" sample_out_id)
big_id=$(field "$gen" big_goods_id)
title=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("红楼梦"))')
detail "stock: $gen; file $(mib $(( $(stat -c %s "$STOCK_DB") / 1024 ))) MiB"
ms() { calc "$1 / 1000" 2; }
# Many requests, one at a time on one keep-alive connection; several paths are asked in turn.
TIMED_EXTRA=()  # more options for the client, e.g. a write before each request
timed() {  # label target paths...
  local label=$1 target=$2 r
  shift 2
  r=$("$READ_CLIENT" --port "$SVC_PORT" --json --requests "$READ_REQUESTS" --seconds "$READ_SECONDS" --warmup 10 \
    ${TIMED_EXTRA[@]+"${TIMED_EXTRA[@]}"} "$@")
  if [ "$(field "$r" served)" = 0 ]; then
    figure "$label: not served (404 page not found: the route is not in this build)"
    return
  fi
  figure "$label: p50 $(ms "$(field "$r" p50_us)") ms, p99 $(ms "$(field "$r" p99_us)") ms over $(field "$r" requests) requests, $(field "$r" ok) ok ($target)"
  detail "$r"
}
list_target="target p50 <= 5 ms, p99 <= 20 ms"
deep() {  # query: the same filter from several ids far down, each a deep page
  local a
  for a in $((STOCK_GOODS / 10)) $((STOCK_GOODS / 5)) $((STOCK_GOODS / 3)) $((STOCK_GOODS / 2)); do
    echo "/api/goods/list?$1&after=$a"
  done
}
# A waiting book to put back in the queue (which changes nothing but its update time) before
# each request of the "after a write" lines: the counts remembered between pages are then read anew.
waiting_id=$(sqlite3 "$STOCK_DB" "SELECT id FROM goods_pricing WHERE final_price IS NULL AND fail_count = 0 LIMIT 1")
for st in all waiting priced failing; do
  timed "list status=$st, 50 rows, first page" "$list_target" "/api/goods/list?status=$st"
  # shellcheck disable=SC2046
  timed "list status=$st, 50 rows, deep pages (after=$((STOCK_GOODS / 10)) .. $((STOCK_GOODS / 2)))" "$list_target" $(deep "status=$st")
  TIMED_EXTRA=(--write /api/goods/requeue --write-body "{\"id\":$waiting_id}")
  timed "list status=$st, 50 rows, first page, each right after a write" "$list_target" "/api/goods/list?status=$st"
  TIMED_EXTRA=()
done
timed "list q=红楼梦 (a title word, 1 book in ~38), first page" "$list_target" "/api/goods/list?q=$title"
# shellcheck disable=SC2046
timed "list q=红楼梦, deep pages" "$list_target" $(deep "q=$title")
timed "list q=ISBN (one book's, whole), first page" "$list_target" "/api/goods/list?q=$sample_isbn"
timed "list q=out_id (whole), first page" "$list_target" "/api/goods/list?q=$sample_out"
# What else a seller types: an author, a publisher, the last digits of an ISBN, an out_id in lower case.
timed "list q=钱锺书 (an author, 1 book in ~22), first page" "$list_target" \
  "/api/goods/list?q=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("钱锺书"))')"
timed "list q=中华书局 (a publisher, 1 book in ~9), first page" "$list_target" \
  "/api/goods/list?q=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("中华书局"))')"
timed "list q=the last 6 digits of an ISBN, first page" "$list_target" "/api/goods/list?q=${sample_isbn: -6}"
timed "list q=out_id in lower case, first page" "$list_target" "/api/goods/list?q=${sample_out,,}"
# Sorted pages sort every book the filter takes; the shop's misses come from an index of their own.
timed "list sort=price, first page" "-" "/api/goods/list?sort=price"
timed "list sort=-gap, first page" "-" "/api/goods/list?sort=-gap"
timed "list sort=-failures, status=failing, first page" "-" "/api/goods/list?sort=-failures&status=failing"
timed "list status=unsynced, first page" "$list_target" "/api/goods/list?status=unsynced"
timed "detail of a book with 200 records (20 listings each)" "target p50 <= 5 ms" "/api/goods/detail?id=$big_id"
timed "detail of a book with ~10 records" "-" "/api/goods/detail?id=$((STOCK_GOODS / 2 + 3))"
records_target="target p50 <= 5 ms"
timed "records of the whole stock, newest 20" "$records_target" "/api/records"
timed "records since a recent id (after=, 20 or fewer)" "$records_target" "/api/records?after=$((STOCK_RECORDS - 30))"
# shellcheck disable=SC2046
timed "records, 200 a page, paging back from deep ids (before=$((STOCK_RECORDS / 10)) .. $((STOCK_RECORDS / 2)))" \
  "$records_target" $(for b in $((STOCK_RECORDS / 10)) $((STOCK_RECORDS / 5)) $((STOCK_RECORDS / 3)) $((STOCK_RECORDS / 2)); do
    echo "/api/records?limit=200&before=$b"
  done)
timed "stats" "target p50 <= 20 ms" "/api/stats"
timed "attention list" "target p50 <= 20 ms" "/api/attention"
TIMED_EXTRA=(--write /api/goods/requeue --write-body "{\"id\":$waiting_id}")
timed "stats, each right after a write" "target p50 <= 20 ms" "/api/stats"
TIMED_EXTRA=()
# The export: one request for the whole stock, timed, with the service's memory read around it.
# Its peak (VmHWM) is first set back to the present RSS, so that the peak after is the export's.
echo 5 >"/proc/$SVC_PID/clear_refs" 2>/dev/null || true
x_rss=$(status_kb "$SVC_PID" VmRSS)
x_hwm=$(status_kb "$SVC_PID" VmHWM)
xr=$("$READ_CLIENT" --port "$SVC_PORT" --requests 1 --warmup 0 --save "$ST/export.csv" "/api/goods/export.csv")
if [ "$(field "$xr" served)" = 0 ]; then
  figure "export of all $STOCK_GOODS rows: not served (404 page not found: the route is not in this build)"
else
  x_rss2=$(status_kb "$SVC_PID" VmRSS)
  x_hwm2=$(status_kb "$SVC_PID" VmHWM)
  figure "export of all $STOCK_GOODS rows: $(calc "$(field "$xr" mean_us) / 1e6" 2) s for $(mib $(( $(stat -c %s "$ST/export.csv") / 1024 ))) MiB, $(( $(wc -l <"$ST/export.csv") - 1 )) lines after the header; memory while it streamed: peak $(mib "$x_hwm2") MiB over $(mib "$x_rss") MiB before = +$(mib $((x_hwm2 - x_rss))) MiB (target <= 2 s, <= +16 MiB)"
  detail "$xr; RSS before $(mib "$x_rss") MiB (peak then $(mib "$x_hwm") MiB), after $(mib "$x_rss2") MiB"
fi
# The same rows as an Excel workbook: written whole to a temporary file in constant memory, then
# sent; timed and measured the same way.
echo 5 >"/proc/$SVC_PID/clear_refs" 2>/dev/null || true
w_rss=$(status_kb "$SVC_PID" VmRSS)
wr=$("$READ_CLIENT" --port "$SVC_PORT" --requests 1 --warmup 0 --save "$ST/export.xlsx" "/api/goods/export.xlsx")
if [ "$(field "$wr" served)" = 0 ]; then
  figure "export of all $STOCK_GOODS rows as .xlsx: not served (404 page not found: the route is not in this build)"
else
  w_hwm2=$(status_kb "$SVC_PID" VmHWM)
  figure "export of all $STOCK_GOODS rows as .xlsx: $(calc "$(field "$wr" mean_us) / 1e6" 2) s for $(mib $(( $(stat -c %s "$ST/export.xlsx") / 1024 ))) MiB; memory while it was written and sent: peak $(mib "$w_hwm2") MiB over $(mib "$w_rss") MiB before = +$(mib $((w_hwm2 - w_rss))) MiB (target <= 3 s, <= +32 MiB)"
  detail "$wr"
fi
figure "memory after the reads: peak RSS $(mib "$(status_kb "$SVC_PID" VmHWM)") MiB, RSS $(mib "$(status_kb "$SVC_PID" VmRSS)") MiB"
stop_pid "$SVC_PID"
# The plans of the statements that the figures depend on (copies of the repositories' texts).
plan() { sqlite3 "$STOCK_DB" "EXPLAIN QUERY PLAN $1" | grep -v '^QUERY PLAN' | sed 's/^[|`]--//' | paste -sd ';' -; }
waiting="(final_price IS NULL OR final_price = 0)"
detail "plan of the cycle's pick: $(plan "SELECT id FROM goods_pricing WHERE $waiting ORDER BY fail_count ASC, updated_at DESC LIMIT 1")"
detail "plan of a search's waiting page: $(plan "SELECT * FROM goods_pricing WHERE $waiting AND id IN (SELECT rowid FROM goods_title_search WHERE goods_title_search MATCH '\"红楼梦\"' AND rowid < 50000 UNION ALL SELECT id FROM goods_pricing WHERE id > (SELECT through FROM goods_title_search_mark) AND id < 50000 AND instr(lower(book_name), lower('红楼梦')) > 0) ORDER BY id DESC LIMIT 51")"
detail "plan of a search's waiting count: $(plan "SELECT COUNT(*) FROM goods_pricing INDEXED BY idx_goods_pricing_status WHERE $waiting AND id IN (SELECT rowid FROM goods_title_search WHERE goods_title_search MATCH '\"红楼梦\"' UNION ALL SELECT id FROM goods_pricing WHERE id > (SELECT through FROM goods_title_search_mark) AND instr(lower(book_name), lower('红楼梦')) > 0)")"
detail "plan of the list's total: $(plan "SELECT waiting FROM goods_stock_count WHERE id = 1")"
detail "plan of a failing page: $(plan "SELECT * FROM goods_pricing WHERE $waiting AND fail_count > 0 AND id < 1 ORDER BY id DESC LIMIT 51")"
detail "plan of the newest records of the stock: $(plan "SELECT id, listings, (SELECT CASE WHEN length(substr(book_name, 1, 201)) > 200 THEN substr(book_name, 1, 200) || '…' ELSE IFNULL(book_name, '') END FROM goods_pricing WHERE goods_pricing.id = pricing_attempt.goods_id) FROM pricing_attempt WHERE id > 0 AND id < 500000 AND +preview = 0 ORDER BY id DESC LIMIT 21")"
detail "plan of the page's newest records: $(plan "SELECT * FROM pricing_attempt WHERE id IN (SELECT (SELECT a.id FROM pricing_attempt a WHERE a.goods_id = j.value ORDER BY a.id DESC LIMIT 1) FROM json_each('[1,2]') j)")"
# The cycle's database work, in-process, on the same file (on the disk, as the service has it);
# then on a copy in memory (tmpfs), where a commit waits for no disk; then one round of the insert
# loop beside it: what one commit costs on this disk at this minute. The records span 90 days, so
# the age limit moves on by their spacing each cycle: each cycle then ages out about one record, as
# in a service whose history is full.
age_step=$(calc "90 * 86400 / $STOCK_RECORDS" 3)
# A copy for the same work with each statement of the record write committing on its own, as
# before they shared one transaction, and one in tmpfs: all three runs start from the same rows.
cp "$STOCK_DB" "$WORK/stock-separate.db"
SHM=$(mktemp -d /dev/shm/goods-bench.XXXXXX)
cp "$STOCK_DB" "$SHM/stock.db"
cyc=$("$CYCLE_DB" --db "$STOCK_DB" --cycles "$DB_CYCLES" --age-step-s "$age_step")
cyc_sep=$("$CYCLE_DB" --db "$WORK/stock-separate.db" --cycles "$DB_CYCLES" --age-step-s "$age_step" --separate)
rm -f "$WORK/stock-separate.db"
cyc_shm=$("$CYCLE_DB" --db "$SHM/stock.db" --cycles "$DB_CYCLES" --age-step-s "$age_step")
# The pick with repricing on (priced books older than a day wait again), on the copy with every
# waiting book priced just now: each pick is then a repricing, one statement over the queue's index
# (empty) and the repricing index (about 60,000 books due).
sqlite3 "$SHM/stock.db" "UPDATE goods_pricing SET final_price = 12.5, updated_at = datetime('now') WHERE final_price IS NULL OR final_price = 0"
cyc_rep=$("$CYCLE_DB" --db "$SHM/stock.db" --cycles "$DB_CYCLES" --reprice-hours 24)
# The same stock with reprice_adaptive: every book due at a time of its own (all due now), the pick
# from goods_reprice_due's index.
cp "$SHM/stock.db" "$SHM/adaptive.db"
cyc_adapt=$("$CYCLE_DB" --db "$SHM/adaptive.db" --cycles "$DB_CYCLES" --reprice-hours 24 --adaptive 1)
rm -f "$SHM/adaptive.db"
# The same pick when half the stock waits and every waiting book failed just now (3 to 9 times),
# so that each rests: the pick seeks the end of each failure count's rest instead of reading the
# resting books, then takes a book due for repricing.
sqlite3 "$SHM/stock.db" "UPDATE goods_pricing SET final_price = NULL, fail_count = 3 + (id % 7), updated_at = datetime('now') WHERE id % 2 = 0"
cyc_rest=$("$CYCLE_DB" --db "$SHM/stock.db" --cycles "$DB_CYCLES" --reprice-hours 24)
# The first pick with the guard rails on, on a fresh copy: the 1,000 books it would take first wait
# for review, and the pick passes them over (one NOT IN test each, on price_review's index).
cp "$STOCK_DB" "$SHM/held.db"
cyc_held=$("$CYCLE_DB" --db "$SHM/held.db" --cycles "$DB_CYCLES" --held 1000)
rm -rf "$SHM"
mkdir -p "$WORK/stock-loop"
loop=$("$INSERT_LOOP" --db "$WORK/stock-loop/bench.db" --seconds 3)
figure "cycle's pick + record write (insert and both prunes in one transaction), $STOCK_GOODS books / $STOCK_RECORDS records: p50 $(ms "$(field "$cyc" both_p50_us)") ms, p99 $(ms "$(field "$cyc" both_p99_us)") ms (pick p50 $(ms "$(field "$cyc" pick_p50_us)") ms, write p50 $(ms "$(field "$cyc" write_p50_us)") ms); on tmpfs p50 $(ms "$(field "$cyc_shm" both_p50_us)") ms; with each statement committing on its own p50 $(ms "$(field "$cyc_sep" both_p50_us)") ms (ratio $(ratio "$(field "$cyc_sep" both_p50_us)" "$(field "$cyc" both_p50_us)")); one commit of the insert loop p50 $(ms "$(field "$loop" p50_us)") ms (target <= 1 ms)"
figure "cycle's pick with reprice_after_hours 24, every book priced, $STOCK_GOODS books (tmpfs): p50 $(ms "$(field "$cyc_rep" pick_p50_us)") ms, p99 $(ms "$(field "$cyc_rep" pick_p99_us)") ms (target <= 1 ms)"
detail "on the disk: $cyc"
detail "on tmpfs:    $cyc_shm"
detail "separate commits, on the disk: $cyc_sep"
figure "cycle's pick with reprice_after_hours 24 and reprice_adaptive, every book priced and due, $STOCK_GOODS books (tmpfs): p50 $(ms "$(field "$cyc_adapt" pick_p50_us)") ms, p99 $(ms "$(field "$cyc_adapt" pick_p99_us)") ms (target <= 1 ms)"
figure "cycle's pick with reprice_after_hours 24 and half the stock failing and resting, $STOCK_GOODS books (tmpfs): p50 $(ms "$(field "$cyc_rest" pick_p50_us)") ms, p99 $(ms "$(field "$cyc_rest" pick_p99_us)") ms (target <= 1 ms)"
figure "cycle's pick with guard rails on and 1,000 books held ahead of the rest, $STOCK_GOODS books (tmpfs): p50 $(ms "$(field "$cyc_held" pick_p50_us)") ms, p99 $(ms "$(field "$cyc_held" pick_p99_us)") ms (target <= 1 ms)"
detail "repricing:  $cyc_rep"
detail "held:       $cyc_held"
detail "resting:    $cyc_rest"
detail "insert loop: $loop"
echo

fi

# --- 8: the seller's bulk actions over the whole stock ----------------------------------------------
if wanted 8; then
# On a copy of figure 7's stock (or a new one when 7 was not run): the actions change it.
if [ -z "${STOCK_DB:-}" ]; then
  mkdir -p "$WORK/stock8"
  (cd "$WORK/stock8" && "$GEN_STOCK" --db data/goods_pricing.db --goods "$STOCK_GOODS" --records "$STOCK_RECORDS" >/dev/null)
  STOCK_DB=$WORK/stock8/data/goods_pricing.db
fi
cp "$STOCK_DB" "$WORK/actions.db"
act=$("$STOCK_ACTIONS" --db "$WORK/actions.db" 2>"$WORK/actions.log")
rm -f "$WORK/actions.db"
figure "bulk update over the whole stock ($(field "$act" books) books, filter {}, one transaction, through the handler): $(field "$act" update_s) s vs one plain UPDATE of every row $(field "$act" reference_s) s = $(ratio "$(field "$act" update_s)" "$(field "$act" reference_s)")x (target <= 5 s); dry run $(field "$act" update_dry_s) s"
figure "bulk pause of the $(field "$act" paused) waiting books $(field "$act" pause_s) s, resume of all $(field "$act" resume_s) s, requeue of all $(field "$act" requeue_s) s, delete of all with their $(field "$act" records_before) records $(field "$act" delete_s) s (target <= 5 s)"
figure "cycle's pick with nothing paused: p50 $(calc "$(field "$act" pick_none_paused_p50_us) / 1000" 3) ms; with every waiting book paused (the pick passes over each): p50 $(calc "$(field "$act" pick_p50_us) / 1000" 3) ms, p99 $(calc "$(field "$act" pick_p99_us) / 1000" 3) ms (target <= 1 ms)"
detail "$act"
echo
fi

# --- 9: the what-if of a margin change over the whole stock --------------------------------------------
if wanted 9; then
# A stock of its own: every book has a record of 20 listings (half of them two), as a search that
# found a full page leaves it.
mkdir -p "$WORK/whatif"
wgen=$(cd "$WORK/whatif" && "$GEN_STOCK" --db data/goods_pricing.db --goods "$WHATIF_GOODS" \
  --records $((WHATIF_GOODS * 3 / 2)) --big 0 --listings 20)
wif=$("$WHATIF" --db "$WORK/whatif/data/goods_pricing.db" --runs 5)
figure "what-if of a floor change over the whole stock ($(field "$wif" matched) books, $(field "$wif" with_listings) with 20 recorded listings, filter {}, through the handler): p50 $(field "$wif" p50_s) s (min $(field "$wif" min_s), max $(field "$wif" max_s)), with the guard rails on p50 $(field "$wif" guards_p50_s) s; memory +$(mib "$(field "$wif" growth_kib)") MiB over $(mib "$(field "$wif" rss_before_kib)") MiB (target <= 2 s p50, <= +64 MiB)"
detail "stock: $wgen; file $(mib $(( $(stat -c %s "$WORK/whatif/data/goods_pricing.db") / 1024 ))) MiB"
detail "$wif"
rm -rf "$WORK/whatif"
echo
fi

# --- 10: the spreadsheet import of the whole stock ---------------------------------------------------
if wanted 10; then
# On a copy of figure 7's stock (or a new one, without records: an import reads none).
if [ -z "${STOCK_DB:-}" ]; then
  mkdir -p "$WORK/stock10"
  (cd "$WORK/stock10" && "$GEN_STOCK" --db data/goods_pricing.db --goods "$STOCK_GOODS" --records 0 >/dev/null)
  IMPORT_DB=$WORK/stock10/data/goods_pricing.db
else
  IMPORT_DB=$STOCK_DB
fi
cp "$IMPORT_DB" "$WORK/import.db"
imp=$("$STOCK_IMPORT" --db "$WORK/import.db" 2>"$WORK/import.log")
rm -f "$WORK/import.db"
imp_rows=$(field "$imp" rows)
figure "import of the whole stock's export ($imp_rows rows, $(field "$imp" file_mib) MiB of GB18030 CSV, every floor \
changed, one transaction, through the handler): $(field "$imp" update_s) s (CPU $(field "$imp" update_cpu_s) s) vs one \
plain UPDATE of every row $(field "$imp" reference_s) s = $(ratio "$(field "$imp" update_s)" "$(field "$imp" reference_s)")x \
(target <= 5 s); dry run $(field "$imp" dry_s) s, the same file again (every row unchanged) $(field "$imp" unchanged_s) s"
figure "export of the whole stock as .xlsx, in-process through the handler: $(field "$imp" xlsx_export_s) s, memory \
+$(field "$imp" xlsx_export_growth_mib) MiB (target <= 3 s, <= +32 MiB); import of it saved again with every floor \
changed ($(field "$imp" xlsx_mib) MiB): $(field "$imp" xlsx_update_s) s, memory +$(field "$imp" xlsx_update_growth_mib) MiB \
(target <= 5 s); dry run $(field "$imp" xlsx_dry_s) s"
figure "import of $imp_rows new books (a sheet without ids, keyed by new out_ids): $(field "$imp" add_s) s \
(CPU $(field "$imp" add_cpu_s) s) (target <= 5 s)"
detail "$imp"
echo
fi

# --- 11: queue drain with several searches at once ---------------------------------------------------
# The same waiting queue, the same 4 tokens, timer 1 s and api_rate_limit 1 s: one search at a time
# against search_concurrency 4. Each run watches the callbacks for DRAIN_SECONDS after the first one
# (the whole queue when it drains sooner) and gives the rate; the simulator answers a search in about
# a millisecond on its own thread, far below the 4 searches a second asked of it.
if wanted 11; then
DR=$WORK/drain
mkdir -p "$DR"
"$root/tools/marketplace-sim/make-test-ca.sh" "$DR/ca" >/dev/null 2>&1
python3 - "$DR/listings.json" "$DRAIN_BOOKS" <<'EOF'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
books = {"97871%08d" % i: {"listings": [{"title": "T%d" % i, "price": 20 + i % 50,
                                           "postage": {"shippingList": [{"shippingFee": 6}]}}]} for i in range(n)}
json.dump({"tokens": ["d1", "d2", "d3", "d4"], "books": books}, open(path, "w"))
EOF
declare -A drain_rate
for n in 1 4; do
  mkdir -p "$DR/sim$n" "$DR/sink$n"
  (cd "$DR/sim$n" && exec "$SIM" --port 0 --port-file "$DR/sim$n/port" --cert "$DR/ca/server.pem" \
    --key "$DR/ca/server.key" --listings "$DR/listings.json" >stdout.log 2>stderr.log) &
  sim_pid=$!
  PIDS+=("$sim_pid")
  (cd "$DR/sink$n" && exec "$SINK" --port 0 --port-file "$DR/sink$n/port" --out "$DR/sink$n/callbacks.jsonl" \
    >stdout.log 2>stderr.log) &
  sink_pid=$!
  PIDS+=("$sink_pid")
  wait_file "$DR/sim$n/port" && wait_file "$DR/sink$n/port" || { echo "simulator or sink did not start" >&2; exit 1; }
  sim_host="127.0.0.1:$(cat "$DR/sim$n/port")"
  concurrency=""
  [ "$n" -gt 1 ] && concurrency="search_concurrency: $n"
  start_service "drain$n" "timer_interval: 1
api_rate_limit: 1
$concurrency
callback_url: \"http://127.0.0.1:$(cat "$DR/sink$n/port")/cb\"
marketplace:
  search_host: \"$sim_host\"
  item_host: \"$sim_host\"
  login_host: \"$sim_host\"
  user_host: \"$sim_host\"
  ca_file: \"$DR/ca/ca.pem\"
"
  drain_rate[$n]=$(python3 "$here/drain.py" "$SVC_PORT" "$DR/sink$n/callbacks.jsonl" "$DRAIN_BOOKS" "$DRAIN_SECONDS" d1 d2 d3 d4)
  detail "search_concurrency $n: ${drain_rate[$n]}"
  stop_pid "$SVC_PID"
  stop_pid "$sim_pid"
  stop_pid "$sink_pid"
done
r1=$(field "${drain_rate[1]}" rate); r4=$(field "${drain_rate[4]}" rate)
figure "queue drain, $DRAIN_BOOKS waiting books, 4 tokens, timer 1 s, api_rate_limit 1 s: search_concurrency 4 $r4 books/s vs one search at a time $r1 books/s = $(ratio "$r4" "$r1")x (target >= 3.5); whole queue in $(calc "$DRAIN_BOOKS / ($r4 > 0 ? $r4 : 1)" 0) s vs $(calc "$DRAIN_BOOKS / ($r1 > 0 ? $r1 : 1)" 0) s"
echo
fi

# --- 12: repricing on a drifting market, on a simulated clock -------------------------------------------
# Oldest-first repricing against reprice_adaptive, same seed, same budget of searches per hour, a
# simulated week of the simulator's drift mode with bursts; the plot goes to docs/figures when
# DRIFT_PLOT names a file.
if wanted 12; then
drift=$("$REPRICE_DRIFT" --books 2000 --budget 100 --hours 6 --bursts 0.0005 --seed 1 --csv "$WORK/drift.csv")
detail "$(grep '^policy' <<<"$drift" | tr '\n' ';')"
last=$(tail -1 <<<"$drift")
figure "repricing on a drifting market, 2,000 books, 100 searches/h, a simulated week: adaptive (best reprice_after_hours $(field "$last" best_adaptive_hours) h) against oldest first: error $(field "$last" error_ratio)x lower, book-samples over 5 % off $(field "$last" share_ratio)x fewer; adaptive with half the searches: $(field "$last" half_budget_error_ratio)x (target: 2x lower, or 1x with half the searches)"
[ -z "${DRIFT_PLOT:-}" ] || python3 "$here/drift_plot.py" "$WORK/drift.csv" "$DRIFT_PLOT"
echo
fi

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== summary =="
for f in "${FIGURES[@]}"; do echo "$f"; done

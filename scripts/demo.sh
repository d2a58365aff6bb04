#!/usr/bin/env bash
# Shows the whole road of a book on this machine: the marketplace simulator (HTTPS, throw-away CA),
# a callback sink and the service, wired together in a temp folder. Registers a few books, waits
# for the timer to price them and prints the stored prices and the callbacks received.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# The demo itself uses openssl (the throw-away CA), curl, python3 and sqlite3.
./scripts/install-deps.sh openssl curl python3 sqlite3
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPRICING_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target goods-pricing marketplace-sim callback-sink >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

tools/marketplace-sim/make-test-ca.sh "$work/ca" >/dev/null 2>&1
build-release/tools/marketplace-sim/marketplace-sim --port 0 --port-file "$work/sim.port" \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
  --listings tools/marketplace-sim/listings.example.json >"$work/sim.log" 2>&1 &
pids+=($!)
build-release/tools/callback-sink/callback-sink --port 0 --port-file "$work/sink.port" \
  --out "$work/callbacks.jsonl" >"$work/sink.log" 2>&1 &
pids+=($!)
for f in sim.port sink.port; do
  for _ in $(seq 100); do [ -s "$work/$f" ] && break; sleep 0.1; done
done
sim="127.0.0.1:$(cat "$work/sim.port")"
sink="127.0.0.1:$(cat "$work/sink.port")"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/svc/config"
cat >"$work/svc/config/config.yaml" <<YAML
port: "$port"
timer_interval: 1
api_rate_limit: 1
callback_url: "http://$sink/price"
marketplace:
  search_host: "$sim"
  item_host: "$sim"
  login_host: "$sim"
  user_host: "$sim"
  ca_file: "$work/ca/ca.pem"
YAML
(cd "$work/svc" && exec "$root/build-release/goods-pricing" >"$work/svc/stdout.log" 2>"$work/svc/log.txt") &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/token/list" && break; sleep 0.1; done

api="http://127.0.0.1:$port"
echo "== log in to the marketplace and add the token to the pool"
login=$(curl -s -d 'username=alice&password=secret1' "$api/api/lorvo/login")
echo "$login"
token=$(printf '%s' "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
curl -s -d "[{\"username\":\"alice\",\"token\":\"$token\"},{\"username\":\"demo\",\"token\":\"demo-token-1\"}]" "$api/api/token/add"

echo "== register three books"
curl -s --data-urlencode 'book_name=红楼梦' -d 'isbn=9787020002207&out_id=A1&user_id=u7&query_index=1&placeholder_down_price=1&min_shipping_fee=5&min_price=9.9' "$api/api/goods/query"
curl -s -d 'isbn=9787536692930&out_id=B2&user_id=u7&query_index=2&min_shipping_fee=5&min_price=20' "$api/api/goods/query"
curl -s -d 'isbn=9780000000000&out_id=C3&user_id=u7&query_index=1' "$api/api/goods/query"
curl -s -d 'new_price=19.9' "$api/api/config/price/set"

echo "== waiting for the timer to price them"
for _ in $(seq 120); do
  n=$(sqlite3 "$work/svc/data/goods_pricing.db" "SELECT COUNT(*) FROM goods_pricing WHERE final_price IS NOT NULL AND final_price <> 0")
  [ "$n" -ge 3 ] && break
  sleep 0.25
done
echo "== stored rows"
sqlite3 -header -column "$work/svc/data/goods_pricing.db" \
  "SELECT id, isbn, out_id, price, shipping_fee, final_price, fail_count FROM goods_pricing"
echo "== callbacks received"
python3 -c 'import json,sys
for line in open(sys.argv[1]): print(json.loads(line)["body"])' "$work/callbacks.jsonl"
echo "== service log"
cat "$work/svc/log.txt"

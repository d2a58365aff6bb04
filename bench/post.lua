-- wrk script: registrations as other software sends them (POST /api/goods/query, URL-encoded
-- form, Chinese title). Each request carries its own out_id. Counts the replies that are status
-- 200 with "code":200 in the body and prints one RESULT line when wrk is done.

local function urlencode(s)
  return (s:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

local prefix = "isbn=9787020002207" ..
  "&book_name=" .. urlencode("红楼梦（全两册）") ..
  "&author=" .. urlencode("曹雪芹 高鹗") ..
  "&publishing=" .. urlencode("人民文学出版社") ..
  "&out_id="
local suffix = "&quality=85&query_index=1&user_id=u1024" ..
  "&placeholder_down_price=0.5&min_shipping_fee=5&min_price=9.9"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end

function init(args)
  counter = 0
  ok = 0
  other = 0
end

function request()
  counter = counter + 1
  return wrk.format(nil, nil, nil, prefix .. "BENCH-" .. tid .. "-" .. counter .. suffix)
end

function response(status, headers, body)
  if status == 200 and body:find('"code":200', 1, true) then
    ok = ok + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local okAll, otherAll, sent = 0, 0, 0
  for _, t in ipairs(threads) do
    okAll = okAll + t:get("ok")
    otherAll = otherAll + t:get("other")
    sent = sent + t:get("counter")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d ok=%d other=%d generated=%d mean_us=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, okAll, otherAll, sent, latency.mean, latency:percentile(50),
    latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end

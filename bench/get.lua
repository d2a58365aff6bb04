-- wrk script: plain GETs of the URL given to wrk; prints one RESULT line when wrk is done.
-- No response() callback, so wrk does not hand every body to Lua (the client stays as cheap as
-- it can be); non-2xx/3xx answers are counted by wrk itself as status errors.

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d mean_us=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, summary.bytes, latency.mean, latency:percentile(50),
    latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end

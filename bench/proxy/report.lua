-- wrk script of the proxy benchmark: absolute-form requests when PROXY_TARGET
-- is set (wrk then talks to the proxy), and one summary line at the end:
--   rps=N p50_ms=X p99_ms=Y requests=N status_errors=N socket_errors=N errors=N
-- requests counts every answer, status_errors the answers of 400 and above,
-- socket_errors connects, reads and writes that failed and requests that timed out;
-- errors is the sum of both.
local target = os.getenv("PROXY_TARGET")
request = function()
    if target then return wrk.format("GET", target) end
    return wrk.format("GET", wrk.path)
end
done = function(summary, latency, requests)
    local seconds = summary.duration / 1e6
    local socket = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
    io.write(string.format("rps=%.0f p50_ms=%.3f p99_ms=%.3f requests=%d status_errors=%d socket_errors=%d errors=%d\n",
        summary.requests / seconds, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
        summary.requests, summary.errors.status, socket, socket + summary.errors.status))
end

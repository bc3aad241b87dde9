-- wrk script of the proxy benchmark: absolute-form requests when PROXY_TARGET
-- is set (wrk then talks to the proxy), and one summary line at the end.
local target = os.getenv("PROXY_TARGET")
request = function()
    if target then return wrk.format("GET", target) end
    return wrk.format("GET", wrk.path)
end
done = function(summary, latency, requests)
    local seconds = summary.duration / 1e6
    io.write(string.format("rps=%.0f p50_ms=%.3f p99_ms=%.3f errors=%d\n", summary.requests / seconds,
        latency:percentile(50) / 1000, latency:percentile(99) / 1000,
        summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
        summary.errors.timeout))
end

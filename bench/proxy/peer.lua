-- wrk script of the peer comparison (run-peer-bench): absolute-form requests to a proxy.
--   PROXY_TARGET=URL            the same address every time
--   PROXY_HOSTS=FILE PROXY_PORT=N   http://NAME:N/index.html, round robin over the names in FILE
-- Prints one line at the end: rps, latency, requests, answers of 400 and above, other errors.
local target = os.getenv("PROXY_TARGET")
local hostsFile = os.getenv("PROXY_HOSTS")
local port = os.getenv("PROXY_PORT") or "80"
local hosts = {}
if hostsFile then
    for line in io.lines(hostsFile) do
        if line ~= "" then hosts[#hosts + 1] = line end
    end
end
local i = 0
request = function()
    if #hosts > 0 then
        i = i % #hosts + 1
        local authority = hosts[i] .. ":" .. port
        return wrk.format("GET", "http://" .. authority .. "/index.html", { Host = authority })
    end
    return wrk.format("GET", target, { Host = target:match("^%a+://([^/]+)") })
end
done = function(summary, latency, requests)
    local seconds = summary.duration / 1e6
    io.write(string.format("rps=%.0f p50_ms=%.3f p99_ms=%.3f requests=%d status_errors=%d errors=%d\n",
        summary.requests / seconds, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
        summary.requests, summary.errors.status,
        summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end

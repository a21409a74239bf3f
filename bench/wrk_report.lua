-- Loaded into every wrk run of scripts/bench.sh. It prints the run's figures as one JSON line
-- marked "BENCH_JSON", so nothing has to be scraped from wrk's text. Given the arguments
-- "pipeline N" it writes N requests per write and waits for all N replies before the next.

function init(args)
    if args[1] ~= "pipeline" then
        return -- wrk's own fixed request: no Lua runs per request
    end
    local depth = tonumber(args[2]) or 16
    local batch = {}
    for i = 1, depth do
        batch[i] = wrk.format()
    end
    local bytes = table.concat(batch)
    request = function()
        return bytes
    end
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        'BENCH_JSON {"requests": %d, "duration_us": %d, "bytes": %d, ' ..
        '"errors": {"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}, ' ..
        '"latency_us": {"p50": %d, "p99": %d, "max": %d, "mean": %.1f}}\n',
        summary.requests, summary.duration, summary.bytes,
        e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99), latency.max, latency.mean))
end

-- Prints the latency distribution of the run in microseconds on one line at the end.
function done(summary, latency, requests)
  io.write(string.format("latency_us p50=%d p99=%d p999=%d max=%d requests=%d\n",
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.max,
    summary.requests))
end

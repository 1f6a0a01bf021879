-- Stops each wrk thread after REQS_PER_THREAD responses, so a run makes an exact number of
-- requests instead of running for a time.
local done = 0
local limit = tonumber(os.getenv("REQS_PER_THREAD") or "1000")

function response(status, headers, body)
  done = done + 1
  if done >= limit then
    wrk.thread:stop()
  end
end

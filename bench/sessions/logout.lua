-- Cookie-less POST /test/logout (what logging out does to the session), stopping each wrk
-- thread after REQS_PER_THREAD responses so that a run makes an exact number of requests.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local done = 0
local limit = tonumber(os.getenv("REQS_PER_THREAD") or "1000")

function response(status, headers, body)
  done = done + 1
  if done >= limit then
    wrk.thread:stop()
  end
end

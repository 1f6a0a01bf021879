-- Cookie-less POST /test/logout (what logging out does to the session), stopping each wrk
-- thread after REQS_PER_THREAD responses (bench/http/count.lua) so that a run makes an exact
-- number of requests.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "../http/count.lua")

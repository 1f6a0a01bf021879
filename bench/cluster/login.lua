-- POST /login of the seeded administrator, without a cookie: every request is a full login
-- (bcrypt check, a new session id, the flash).
wrk.method = "POST"
wrk.body = "email=admin%40example.com&password=tulipfox"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

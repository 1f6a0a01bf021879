-- POST /login with the seeded administrator's address and password; each request starts
-- without a cookie, as a fresh visitor would.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "email=admin%40example.com&password=" .. (os.getenv("SEED_PASSWORD") or "tulipfox")

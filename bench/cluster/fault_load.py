#!/usr/bin/env python3
"""Mixed load through nginx for the fault runs of bench/cluster/run.sh.

--users virtual users each log in once as one of the seeded accounts (each with a session of
its own), then, until --seconds are up, loop: GET /admin (or /welcome for ordinary users)
nine times out of ten, else POST /login again (a fresh login on the same visitor). Every
answer is recorded with its time since the start. A logged-in page that answers 302 to
/login is a lost login. At the end: totals, failures by second (5xx, connection errors, lost
logins), and the first and last second with a failure, as JSON on stdout.
"""
import argparse
import http.client
import json
import threading
import time
import urllib.parse

ACCOUNTS = [("admin@example.com", "/admin"), ("user@example.com", "/welcome"),
            ("demo1@example.com", "/welcome"), ("demo2@example.com", "/welcome"),
            ("demo3@example.com", "/welcome")]


class Visitor:
    def __init__(self, host, port, cookie_name, account, password):
        self.host, self.port = host, port
        self.cookie_name = cookie_name
        self.email, self.page = account
        self.password = password
        self.cookie = ""
        self.conn = None

    def request(self, method, path, body=None):
        headers = {"Host": f"{self.host}:{self.port}"}
        if self.cookie:
            headers["Cookie"] = f"{self.cookie_name}={self.cookie}"
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=5)
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                r.read()
                for k, v in r.getheaders():
                    if k.lower() == "set-cookie" and v.startswith(self.cookie_name + "="):
                        self.cookie = v.split(";", 1)[0].split("=", 1)[1]
                return r.status, r.getheader("Location", "")
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt == 1:
                    return 0, ""
        return 0, ""

    def login(self):
        body = urllib.parse.urlencode({"email": self.email, "password": self.password})
        return self.request("POST", "/login", body)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--users", type=int, default=16)
    p.add_argument("--cookie", default="halvora_session")
    p.add_argument("--password", default="tulipfox")
    a = p.parse_args()
    start = time.monotonic()
    end = start + a.seconds
    lock = threading.Lock()
    per_second = {}
    totals = {"requests": 0, "ok": 0, "failed_5xx": 0, "failed_5xx_login": 0, "failed_5xx_page": 0,
              "failed_connection": 0, "lost_logins": 0, "logins": 0, "failed_logins": 0}

    def note(kind, t):
        s = int(t)
        with lock:
            totals[kind] += 1
            per_second.setdefault(s, {}).setdefault(kind, 0)
            per_second[s][kind] += 1

    def run(i):
        v = Visitor("127.0.0.1", a.port, a.cookie, ACCOUNTS[i % len(ACCOUNTS)], a.password)
        status, _ = v.login()
        if status != 302:
            note("failed_logins", time.monotonic() - start)
            return
        n = 0
        while time.monotonic() < end:
            n += 1
            relogin = n % 10 == 0
            status, location = v.login() if relogin else v.request("GET", v.page)
            t = time.monotonic() - start
            with lock:
                totals["requests"] += 1
            if relogin:
                with lock:
                    totals["logins"] += 1
            if status == 0:
                note("failed_connection", t)
            elif status >= 500:
                note("failed_5xx", t)
                note("failed_5xx_login" if relogin else "failed_5xx_page", t)
            elif not relogin and status == 302 and location.endswith("/login"):
                note("lost_logins", t)
                v.login()  # logged in again, to go on measuring
            elif relogin and status != 302:
                note("failed_logins", t)
            else:
                with lock:
                    totals["ok"] += 1

    threads = [threading.Thread(target=run, args=(i,)) for i in range(a.users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=a.seconds + 30)
    failing = sorted(per_second)
    out = dict(totals)
    out["seconds"] = a.seconds
    out["failures_by_second"] = {str(s): per_second[s] for s in failing}
    out["first_failure_s"] = failing[0] if failing else None
    out["last_failure_s"] = failing[-1] if failing else None
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()

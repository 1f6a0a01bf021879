#!/usr/bin/env python3
"""Soak of mixed journeys against a running Halvora (or nginx in front of several).

N virtual users each repeat, until the time is up: sign up with a new address, verify it with
the link from the mail sink, log in, open the welcome page, change both preferences, ask for a
reset link, set a new password through it, log in with it, log out. One more virtual user is
the administrator: it logs in and browses the dashboard, the user list (search, sort, pages),
the table fragment and a user's details while the table grows.

The run fails (exit status 1) on any 5xx answer, on a lost login (a logged-in page that sends
the visitor to /login), on a journey step that does not answer as the pages promise, and when
the resident memory of a sampled server pid grows by more than --max-growth-mib over the last
half of the run or ends above --max-rss-mib. The RSS curve goes to --curve (CSV: seconds, then
one column of MiB per pid).

  soak.py --base-url http://127.0.0.1:3000 --sink data/emails --pid 1234 --seconds 600 --users 8

Several instances behind one address: one --sink per instance folder (or a shared one) and one
--pid per instance. The server must run with APP_ENV=develop (mail into the sink) and the
seeded administrator (SEED_ENABLED=true; --admin-email, --admin-password).
"""
import argparse
import glob
import http.client
import json
import os
import random
import re
import sys
import threading
import time
import urllib.parse

VERIFY_LINK = re.compile(r"/verify-email\?token=([A-Za-z0-9_\-]+)")
RESET_LINK = re.compile(r"/reset-password\?token=([A-Za-z0-9_\-]+)")
USER_LINK = re.compile(r"/admin/users/([0-9a-f\-]{36})/modal")


class Failure(Exception):
    pass


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.journeys = 0
        self.admin_rounds = 0
        self.failures = []  # first few texts
        self.failed = 0
        self.server_errors = 0
        self.lost_logins = 0

    def add(self, **counts):
        with self.lock:
            for k, v in counts.items():
                setattr(self, k, getattr(self, k) + v)

    def fail(self, text):
        with self.lock:
            self.failed += 1
            if len(self.failures) < 20:
                self.failures.append(text)


class Client:
    """One browser: a keep-alive connection and the session cookie."""

    def __init__(self, base, stats, cookie_name):
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port or 80
        self.stats = stats
        self.cookie_name = cookie_name
        self.cookie = None
        self.conn = None

    def request(self, method, path, body=None, content_type=None):
        headers = {}
        if self.cookie:
            headers["Cookie"] = f"{self.cookie_name}={self.cookie}"
        if body is not None:
            headers["Content-Type"] = content_type or "application/x-www-form-urlencoded"
            if isinstance(body, dict):
                body = urllib.parse.urlencode(body)
            if isinstance(body, str):
                body = body.encode()
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                break
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        if r.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        self.stats.add(requests=1)
        for name, value in r.getheaders():
            if name.lower() == "set-cookie" and value.startswith(self.cookie_name + "="):
                self.cookie = value.split(";", 1)[0].split("=", 1)[1]
        if r.status >= 500:
            self.stats.add(server_errors=1)
            raise Failure(f"{method} {path}: {r.status} {data[:200]!r}")
        return r.status, r.getheader("Location", ""), data.decode("utf-8", "replace")

    def expect(self, want_status, method, path, body=None, content_type=None, location=None):
        status, loc, text = self.request(method, path, body, content_type)
        if location is not None and status == 302 and loc.startswith("/login") and location != "/login":
            self.stats.add(lost_logins=1)
            raise Failure(f"{method} {path}: lost login (302 to {loc})")
        if status != want_status or (location is not None and loc != location):
            raise Failure(f"{method} {path}: {status} {loc} (want {want_status} {location or ''})")
        return text

    def page(self, path):
        """A page that needs the login: a redirect to /login is a lost login."""
        status, loc, text = self.request("GET", path)
        if status == 302 and loc.startswith("/login"):
            self.stats.add(lost_logins=1)
            raise Failure(f"GET {path}: lost login")
        if status != 200:
            raise Failure(f"GET {path}: {status}")
        return text


def newest_link(sinks, address, pattern, after, deadline_s=10.0):
    """The token of the newest mail to `address` whose file appeared after `after` (a set of
    the names seen before), waiting up to deadline_s for it."""
    stop = time.monotonic() + deadline_s
    while True:
        names = []
        for sink in sinks:
            names += glob.glob(os.path.join(sink, f"*__email__{address}.txt"))
        fresh = sorted(n for n in names if os.path.basename(n) not in after)
        for name in reversed(fresh):
            with open(name, encoding="utf-8") as f:
                m = pattern.search(f.read())
            if m:
                return m.group(1)
        if time.monotonic() > stop:
            raise Failure(f"no mail for {address}")
        time.sleep(0.05)


def mail_names(sinks, address):
    out = set()
    for sink in sinks:
        out |= {os.path.basename(n) for n in glob.glob(os.path.join(sink, f"*__email__{address}.txt"))}
    return out


def visitor(args, stats, vu, stop_at):
    rng = random.Random(vu)
    n = 0
    while time.monotonic() < stop_at:
        n += 1
        address = f"soak.{os.getpid()}.{vu}.{n}@example.org"
        password = f"pw-{vu}-{n}-{rng.randrange(1 << 30)}"
        c = Client(args.base_url, stats, args.cookie)
        try:
            c.expect(200, "GET", "/signup")
            c.expect(302, "POST", "/signup", {"email": address, "password": password},
                     location="/verify-notice")
            c.expect(200, "GET", "/verify-notice")
            token = newest_link(args.sink, address, VERIFY_LINK, set())
            c.expect(302, "GET", f"/verify-email?token={token}", location="/login")
            c.expect(302, "POST", "/login", {"email": address, "password": password},
                     location="/welcome")
            c.page("/welcome")
            lang = rng.choice(["it", "en", "de_ch", "fr-CH"])
            if rng.random() < 0.5:
                c.expect(204, "POST", "/preferences/lang", json.dumps({"lang": lang}),
                         "application/json", location="")
            else:
                c.expect(204, "POST", "/preferences/lang", {"lang": lang}, location="")
            c.expect(204, "POST", "/preferences/theme",
                     f"<themeRequest><Theme>{rng.choice(['dark', 'light'])}</Theme></themeRequest>",
                     "application/xml", location="")
            c.page("/welcome")
            seen = mail_names(args.sink, address)
            c.expect(200, "POST", "/forgot-password", {"email": address})
            token = newest_link(args.sink, address, RESET_LINK, seen)
            password += "!"
            c.expect(302, "POST", f"/reset-password?token={token}", {"password": password},
                     location="/login")
            c.expect(302, "POST", "/logout", {}, location="/login")
            c.expect(302, "POST", "/login", {"email": address, "password": password},
                     location="/welcome")
            c.page("/welcome")
            c.expect(302, "POST", "/logout", {}, location="/login")
            stats.add(journeys=1)
        except (Failure, OSError, http.client.HTTPException) as e:
            stats.fail(f"vu {vu}: {e}")
        finally:
            if c.conn:
                c.conn.close()


def admin(args, stats, stop_at):
    rng = random.Random(1000)
    c = Client(args.base_url, stats, args.cookie)
    logged_in = False
    while time.monotonic() < stop_at:
        try:
            if not logged_in:
                c.expect(302, "POST", "/login",
                         {"email": args.admin_email, "password": args.admin_password},
                         location="/welcome")
                logged_in = True
            c.page("/admin")
            q = rng.choice(["", "soak", "example", "ab", "zz", ".1"])
            sort = rng.choice(["name", "email", "created_at", "role"])
            order = rng.choice(["asc", "desc"])
            page = rng.randint(1, 50)
            qs = urllib.parse.urlencode({"q": q, "sort": sort, "order": order, "page": page})
            c.page(f"/admin/users?{qs}")
            table = c.page(f"/admin/users/table?{qs}")
            ids = USER_LINK.findall(table) or USER_LINK.findall(c.page("/admin/users/table"))
            if ids:
                c.page(f"/admin/users/{rng.choice(ids)}/modal")
            stats.add(admin_rounds=1)
        except (Failure, OSError, http.client.HTTPException) as e:
            stats.fail(f"admin: {e}")
            logged_in = False
            time.sleep(0.2)


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def threads_and_fds(pid):
    """The thread and descriptor counts of `pid` (they stay flat in a sound server)."""
    threads = fds = None
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        pass
    return threads, fds


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--base-url", default="http://127.0.0.1:3000")
    p.add_argument("--sink", action="append", default=[], help="mail sink folder (repeatable)")
    p.add_argument("--pid", action="append", type=int, default=[], help="server pid to sample (repeatable)")
    p.add_argument("--seconds", type=float, default=600)
    p.add_argument("--users", type=int, default=8, help="visitor virtual users (one admin besides)")
    p.add_argument("--sample", type=float, default=5, help="seconds between RSS samples")
    p.add_argument("--curve", default="", help="CSV file for the RSS curve")
    p.add_argument("--max-growth-mib", type=float, default=16)
    p.add_argument("--max-rss-mib", type=float, default=160)
    p.add_argument("--cookie", default="swap-this-on-live", help="session cookie name (SESSION_KEY)")
    p.add_argument("--admin-email", default="admin@example.com")
    p.add_argument("--admin-password", default="tulipfox")
    args = p.parse_args()
    if not args.sink:
        p.error("at least one --sink is needed to read the verification and reset mails")

    stats = Stats()
    start = time.monotonic()
    stop_at = start + args.seconds
    threads = [threading.Thread(target=visitor, args=(args, stats, vu, stop_at), daemon=True)
               for vu in range(args.users)]
    threads.append(threading.Thread(target=admin, args=(args, stats, stop_at), daemon=True))
    for t in threads:
        t.start()

    curve = []  # (seconds, [MiB per pid])
    def sample():
        curve.append((time.monotonic() - start, [rss_mib(pid) for pid in args.pid]))
        row = curve[-1]
        print(f"{row[0]:7.1f}s  " + "  ".join(f"{m:7.1f} MiB" if m is not None else "   gone"
                                             for m in row[1])
              + "".join(f"  [{t} threads {d} fds]" for t, d in map(threads_and_fds, args.pid))
              + f"  requests {stats.requests}  journeys {stats.journeys}  failures {stats.failed}",
              flush=True)
    sample()
    while time.monotonic() < stop_at:
        time.sleep(min(args.sample, max(0.0, stop_at - time.monotonic())))
        sample()
    for t in threads:
        t.join(timeout=120)
    sample()

    if args.curve:
        with open(args.curve, "w") as f:
            f.write("seconds," + ",".join(f"rss_mib_{pid}" for pid in args.pid) + "\n")
            for s, ms in curve:
                f.write(f"{s:.1f}," + ",".join("" if m is None else f"{m:.1f}" for m in ms) + "\n")

    ok = True
    elapsed = time.monotonic() - start
    print(f"{elapsed:.0f} s, {args.users} visitors + 1 admin: {stats.requests} requests "
          f"({stats.requests / elapsed:.0f}/s), {stats.journeys} journeys, {stats.admin_rounds} admin "
          f"rounds, {stats.server_errors} "
          f"5xx, {stats.lost_logins} lost logins, {stats.failed} failed journeys")
    for text in stats.failures:
        print("  " + text)
    if stats.failed or stats.server_errors or stats.lost_logins:
        ok = False
    half = [ms for s, ms in curve if s >= args.seconds / 2]
    for i, pid in enumerate(args.pid):
        series = [ms[i] for ms in (half or [curve[-1][1]]) if ms[i] is not None]
        if not series:
            print(f"pid {pid}: gone")
            ok = False
            continue
        growth, end = series[-1] - series[0], series[-1]
        peak = max(ms[i] for _, ms in curve if ms[i] is not None)
        print(f"pid {pid}: RSS {curve[0][1][i]:.1f} MiB at the start, {series[0]:.1f} at half time, "
              f"{end:.1f} at the end (peak {peak:.1f}); last half {growth:+.1f} MiB")
        if growth >= args.max_growth_mib or end >= args.max_rss_mib:
            ok = False
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

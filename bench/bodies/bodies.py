#!/usr/bin/env python3
"""What a 4 MiB request body costs the server, per body reader, and whether the memory comes back.

For every case a fresh server is started (from each --server given, interleaved, --rounds
times), the seeded administrator logs in, and one body is posted to /preferences/lang (the
multipart ";" case to /login). Reported per case: the growth of the server's peak resident
memory (VmHWM in /proc/PID/status) over its peak before the request, as MiB and as a multiple
of the body, and the server's CPU time for the request (utime + stime). The target is a peak of
at most 3 x the body + 1 MiB.

Then the burst: 30 sequential 4 MiB XML bodies (one text node, parsed whole), then 8 clients at a time for 30 more, with the
RSS before, after each burst and after 5 s idle (target: back within 64 MiB of the start).

  bodies.py --server before=/tmp/old/build/server --server after=build-bench/server
"""
import argparse
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MIB = 1 << 20
SIZE = 4 * MIB - 1024  # within the 4 MiB body limit


def repeat(head, item, tail, size=SIZE):
    n = (size - len(head) - len(tail)) // len(item)
    return head + item * n + tail


CASES = [
    # name, path, content type, body
    ("unread (text/plain)", "/preferences/lang", "text/plain", lambda n: b"x" * n),
    ("form a&a&...", "/preferences/lang", "application/x-www-form-urlencoded",
     lambda n: repeat(b"lang=it", b"&a", b"", n)),
    ("form a=b&...", "/preferences/lang", "application/x-www-form-urlencoded",
     lambda n: repeat(b"lang=it", b"&a=b", b"", n)),
    ("form one value", "/preferences/lang", "application/x-www-form-urlencoded",
     lambda n: repeat(b"lang=", b"a", b"", n)),
    ("json [1,1,...]", "/preferences/lang", "application/json",
     lambda n: repeat(b'{"lang":"it","a":[', b"1,", b"1]}", n)),
    ("json one string", "/preferences/lang", "application/json",
     lambda n: repeat(b'{"lang":"', b"a", b'"}', n)),
    ("xml <a/><a/>...", "/preferences/lang", "application/xml",
     lambda n: repeat(b"<r><Lang>it</Lang>", b"<a/>", b"</r>", n)),
    ("xml one text", "/preferences/lang", "application/xml",
     lambda n: repeat(b"<r><Lang>", b"a", b"</Lang></r>", n)),
    ("multipart parts", "/preferences/lang", "multipart/form-data; boundary=B",
     lambda n: repeat(b"", b'--B\r\nContent-Disposition: form-data; name="a"\r\n\r\nb\r\n', b"--B--\r\n", n)),
    ("form login, long address", "/login", "application/x-www-form-urlencoded",
     lambda n: repeat(b"password=x&email=", b"a", b"", n)),
    ("multipart signup, long address", "/signup", "multipart/form-data; boundary=B",
     lambda n: repeat(b'--B\r\nContent-Disposition: form-data; name="password"\r\n\r\nx\r\n'
            b'--B\r\nContent-Disposition: form-data; name="email"\r\n\r\n', b"a",
            b"\r\n--B--\r\n", n)),
    # 1 MiB: a quadratic reader takes 10 s and more on it (minutes at 4 MiB).
    ("multipart 1 MiB ;;; login", "/login", "multipart/form-data; boundary=B",
     lambda n: repeat(b"--B\r\nContent-Disposition: form-data", b";", b"\r\n\r\nx\r\n--B--\r\n", n // 4)),
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, binary, root, env_extra=None):
        self.work = tempfile.mkdtemp(prefix="halvora-bench-bodies.")
        self.port = free_port()
        env = dict(os.environ, APP_PORT=str(self.port), APP_ENV="develop", SEED_ENABLED="true",
                   DB_SQLITE_PATH=f"{self.work}/app.sqlite3", EMAIL_SINK_DIR=f"{self.work}/emails",
                   **(env_extra or {}))
        self.proc = subprocess.Popen([binary], cwd=root, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError(f"{binary} did not come up")
        status, headers, _ = self.request(
            "POST", "/login", urllib.parse.urlencode(
                {"email": "admin@example.com", "password": "tulipfox"}).encode(),
            "application/x-www-form-urlencoded")
        cookie = [v for k, v in headers if k.lower() == "set-cookie"]
        if status != 302 or not cookie:
            self.stop()
            raise RuntimeError(f"login failed: {status}")
        self.cookie = cookie[0].split(";", 1)[0]

    def request(self, method, path, body=None, content_type=None, cookie=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {}
        if content_type:
            headers["Content-Type"] = content_type
        if cookie:
            headers["Cookie"] = cookie
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.getheaders(), data

    def post(self, path, content_type, body):
        return self.request("POST", path, body, content_type, self.cookie)[0]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.work], check=False)


def one_case(binary, root, case):
    name, path, ctype, make = case
    body = make(SIZE)
    s = Server(binary, root)
    try:
        # Warm up: the same route with a small body of the same kind, so that what the first
        # render of a page costs does not count as the body's.
        s.post(path, ctype, make(256))
        hwm0, cpu0 = status_kib(s.proc.pid, "VmHWM"), cpu_seconds(s.proc.pid)
        status = s.post(path, ctype, body)
        hwm1, cpu1 = status_kib(s.proc.pid, "VmHWM"), cpu_seconds(s.proc.pid)
        return status, (hwm1 - hwm0) / 1024, cpu1 - cpu0
    finally:
        s.stop()


def burst(binary, root, label):
    s = Server(binary, root)
    body = CASES[7][3](SIZE)  # "xml one text": parsed whole
    try:
        pid = s.proc.pid
        rss = lambda: status_kib(pid, "VmRSS") / 1024
        start = rss()
        for _ in range(30):
            s.post("/preferences/lang", "application/xml", body)
        after_seq = rss()
        time.sleep(5)
        idle_seq = rss()

        def client():
            for _ in range(30 // 8 + 1):
                s.post("/preferences/lang", "application/xml", body)
        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
        after_par = rss()
        time.sleep(5)
        idle_par = rss()
        print(f"{label:8s} burst: RSS {start:.0f} MiB at the start, {after_seq:.0f} after 30 "
              f"sequential XML bodies, {idle_seq:.0f} after 5 s idle; {after_par:.0f} after 8 at a "
              f"time, {idle_par:.0f} after 5 s idle (idle minus start: {idle_seq - start:+.0f}, "
              f"{idle_par - start:+.0f} MiB)", flush=True)
    finally:
        s.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", action="append", required=True, help="LABEL=PATH (repeatable)")
    p.add_argument("--root", default=".", help="folder the server runs in (finds web/ there)")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--cases", default="", help="substring of the case names to run")
    p.add_argument("--no-burst", action="store_true")
    args = p.parse_args()
    servers = [tuple(s.split("=", 1)) for s in args.server]
    print(f"body {SIZE} bytes; peak = growth of VmHWM over the peak before the request")
    print(f"{'case':26s} {'server':8s} {'status':>6s} {'peak MiB':>9s} {'x body':>7s} {'CPU ms':>9s}")
    for case in CASES:
        if args.cases and args.cases not in case[0]:
            continue
        for _ in range(args.rounds):
            for label, binary in servers:
                status, peak, cpu = one_case(binary, args.root, case)
                print(f"{case[0]:26s} {label:8s} {status:6d} {peak:9.1f} "
                      f"{peak * MIB / len(case[3](SIZE)):7.1f} "
                      f"{cpu * 1000:9.0f}", flush=True)
    if not args.no_burst:
        for label, binary in servers:
            burst(binary, args.root, label)


if __name__ == "__main__":
    sys.exit(main())

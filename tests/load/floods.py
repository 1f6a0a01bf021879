#!/usr/bin/env python3
"""Floods of handlers that wait on a stalled peer, against the real server process.

  floods.py smtp SERVER   1,000 concurrent POST /forgot-password for a verified address while
                          the SMTP server accepts and never answers (APP_ENV=prod)
  floods.py pg SERVER     700 concurrent admin requests while PostgreSQL is stopped with SIGSTOP
                          (run inside tests/pg/with_postgres.sh --any)

Both check that the health check and a static file keep answering while the flood waits (a
liveness check with a generous bound, not a timing assertion), that every flooded request
gets a reply, and that the site serves normally again once the peer is back.
With --bench N, also prints the /healthz latency percentiles from N probes during the flood.
Every loop is bounded in count and time; only processes started here are stopped, by pid.
"""
import asyncio
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "flood-pass-1"
LIVENESS_BOUND = 10.0  # seconds a probe may take while the flood waits
FLOOD_BOUND = 90.0     # seconds every flooded request has to get its reply


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


async def request(port, raw, timeout):
    """One request on a fresh connection: (status, headers text, body) or None."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port), timeout)
    except (OSError, asyncio.TimeoutError):
        return None
    try:
        writer.write(raw)
        await writer.drain()
        data = await asyncio.wait_for(read_reply(reader), timeout)
        return data
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
        return None
    finally:
        writer.close()


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return status, head.decode("latin-1"), body.decode("utf-8", "replace")


def get(path, cookie=None):
    extra = f"Cookie: {cookie}\r\n" if cookie else ""
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}Connection: close\r\n\r\n".encode()


def post(path, body, cookie=None):
    extra = f"Cookie: {cookie}\r\n" if cookie else ""
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()


class Server:
    def __init__(self, binary, env):
        self.port = free_port()
        full = dict(os.environ)
        full.update(env)
        full["APP_PORT"] = str(self.port)
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary], cwd=ROOT, env=full, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    async def wait_up(self):
        for _ in range(200):
            if self.proc.poll() is not None:
                break
            reply = await request(self.port, get("/healthz"), 2)
            if reply and reply[0] == 200:
                return
            await asyncio.sleep(0.05)
        self.log.seek(0)
        fail("server did not start: " + self.log.read().decode(errors="replace")[-2000:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)


async def seed(binary, env):
    """A develop run creates the verified seed accounts, then ends."""
    s = Server(binary, dict(env, APP_ENV="develop", SEED_ENABLED="true",
                            SEED_PASSWORD=PASSWORD))
    try:
        await s.wait_up()
    finally:
        s.stop()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


async def probe_while(port, flood, probes, bench):
    """Health check and static file on fresh connections until the flood is answered or
    `probes` are done; returns the health check latencies."""
    latencies = []
    for i in range(probes):
        if flood.done() and not bench:
            break
        start = time.monotonic()
        health = await request(port, get("/healthz"), LIVENESS_BOUND)
        latencies.append(time.monotonic() - start)
        if health is None or health[0] != 200 or health[2] != "OK":
            fail(f"health check {i} not answered while the flood waits: {health}")
        if i % 10 == 0:
            css = await request(port, get("/static/app.css"), LIVENESS_BOUND)
            if css is None or css[0] != 200:
                fail(f"static file not answered while the flood waits: {css}")
        await asyncio.sleep(0.01 if bench else 0.05)
    return latencies


def report(name, latencies, replies):
    counts = {}
    for r in replies:
        key = r[0] if r else "none"
        counts[key] = counts.get(key, 0) + 1
    print(f"{name}: flood replies by status {counts}", flush=True)
    if latencies:
        ms = [x * 1000 for x in latencies]
        print(f"{name}: /healthz during the flood: {len(ms)} probes, p50 {percentile(ms, 50):.2f} ms,"
              f" p99 {percentile(ms, 99):.2f} ms, max {max(ms):.2f} ms", flush=True)


async def flood_smtp(binary, bench):
    work = tempfile.mkdtemp(prefix="halvora-flood-")
    env = {"DB_SQLITE_PATH": os.path.join(work, "app.sqlite3"),
           "EMAIL_SINK_DIR": os.path.join(work, "emails")}
    await seed(binary, env)
    # The silent peer: a process of its own that accepts and never answers.
    peer = subprocess.Popen([sys.executable, "-c", SILENT_PEER], stdout=subprocess.PIPE)
    peer_port = int(peer.stdout.readline())
    server = Server(binary, dict(env, APP_ENV="prod", SMTP_HOST="127.0.0.1",
                                 SMTP_PORT=str(peer_port)))
    try:
        await server.wait_up()
        body = "email=user%40example.com"
        flood = asyncio.ensure_future(asyncio.gather(
            *[request(server.port, post("/forgot-password", body), FLOOD_BOUND)
              for _ in range(1000)]))
        await asyncio.sleep(0.5)  # the dialogues are open and waiting
        latencies = await probe_while(server.port, flood, bench or 400, bench)
        replies = await asyncio.wait_for(flood, FLOOD_BOUND + 10)
        report("smtp", latencies, replies)
        if any(r is None or r[0] not in (200, 503) for r in replies):
            fail("a flooded request got no reply or an unexpected status")
        refused = [r for r in replies if r[0] == 200 and "Impossibile elaborare la richiesta" in r[2]]
        if not refused:
            fail("no forgot-password request failed through the mail failure path")
        # The peer goes away (connections refused): mail fails at once, the site serves.
        peer.kill()
        peer.wait(timeout=10)
        again = await request(server.port, post("/forgot-password", body), LIVENESS_BOUND * 3)
        if again is None or again[0] != 200:
            fail(f"forgot-password not served after the peer went away: {again}")
    finally:
        server.stop()
        if peer.poll() is None:
            peer.kill()
            peer.wait(timeout=10)


def cluster_pids(data_dir):
    """The postmaster of the throwaway cluster and its children."""
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        master = int(f.readline())
    pids = [master]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == master:
            pids.append(int(entry))
    return pids


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


async def flood_pg(binary, bench):
    dsn = os.environ.get("HALVORA_TEST_PG_DSN")
    data = os.environ.get("HALVORA_TEST_PG_DATA")
    if not dsn or not data:
        fail("run inside tests/pg/with_postgres.sh --any")
    work = tempfile.mkdtemp(prefix="halvora-flood-")
    env = {"DB_DRIVER": "postgres", "DB_POSTGRES_DSN": dsn,
           "EMAIL_SINK_DIR": os.path.join(work, "emails")}
    await seed(binary, env)
    server = Server(binary, dict(env, APP_ENV="prod"))
    pids = []
    try:
        await server.wait_up()
        login = await request(server.port, post(
            "/login", f"email=admin%40example.com&password={PASSWORD}"), 30)
        cookie = None
        for line in (login[1] if login else "").split("\r\n"):
            if line.lower().startswith("set-cookie:"):
                cookie = line.split(":", 1)[1].strip().split(";", 1)[0]
        if cookie is None:
            fail(f"admin login failed: {login}")
        admin = await request(server.port, get("/admin/users", cookie), 30)
        if admin is None or admin[0] != 200:
            fail(f"admin page not served before the pause: {admin}")

        pids = cluster_pids(data)
        signal_all(pids, signal.SIGSTOP)
        flood = asyncio.ensure_future(asyncio.gather(
            *[request(server.port, get("/admin/users", cookie), FLOOD_BOUND)
              for _ in range(700)]))
        await asyncio.sleep(0.5)
        latencies = await probe_while(server.port, flood, bench or 60, bench)
        signal_all(pids, signal.SIGCONT)
        pids = []
        replies = await asyncio.wait_for(flood, FLOOD_BOUND + 10)
        report("pg", latencies, replies)
        if any(r is None for r in replies):
            fail("a flooded request got no reply")
        again = None
        for _ in range(100):
            again = await request(server.port, get("/admin/users", cookie), 30)
            if again is not None and again[0] == 200:
                break
            await asyncio.sleep(0.1)
        if again is None or again[0] != 200:
            fail(f"admin page not served after the database resumed: {again}")
    finally:
        signal_all(pids, signal.SIGCONT)
        server.stop()


SILENT_PEER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(4096)
print(s.getsockname()[1], flush=True)
held = []
deadline = time.monotonic() + 600
s.settimeout(1)
while time.monotonic() < deadline:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
"""


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("smtp", "pg"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    bench = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--bench" else 0
    run = flood_smtp if sys.argv[1] == "smtp" else flood_pg
    asyncio.run(asyncio.wait_for(run(os.path.abspath(sys.argv[2]), bench), 300))
    print("PASS", flush=True)


if __name__ == "__main__":
    main()

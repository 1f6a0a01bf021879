#!/usr/bin/env python3
"""Sign-up bursts against the real server, killed with SIGKILL at a random moment, ten rounds
over one SQLite database: afterwards every user row has its verification token row, so no
address is left that could never be verified, logged into or signed up again.

Usage: signup_kill_test.py SERVER_BINARY (run from the repository root, where web/ is)."""
import http.client
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROUNDS = 10
CLIENTS = 24


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def signups(port, tag, stop):
    n = 0
    while not stop.is_set() and n < 10000:
        n += 1
        body = urllib.parse.urlencode({"email": f"crash.{tag}.{n}@example.org", "password": "pw"})
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("POST", "/signup", body=body,
                      headers={"Content-Type": "application/x-www-form-urlencoded"})
            c.getresponse().read()
            c.close()
        except (OSError, http.client.HTTPException):
            return  # the server is gone


def main():
    server = sys.argv[1]
    rng = random.Random(7)
    with tempfile.TemporaryDirectory(prefix="halvora-crash.") as work:
        db = os.path.join(work, "app.sqlite3")
        for rnd in range(ROUNDS):
            port = free_port()
            env = dict(os.environ, APP_PORT=str(port), APP_ENV="develop", DB_SQLITE_PATH=db,
                       EMAIL_SINK_DIR=os.path.join(work, "emails"), SEED_ENABLED="false")
            proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                for _ in range(100):
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.05)
                else:
                    print(f"round {rnd}: server did not come up")
                    return 1
                stop = threading.Event()
                threads = [threading.Thread(target=signups, args=(port, f"{rnd}.{i}", stop))
                           for i in range(CLIENTS)]
                for t in threads:
                    t.start()
                time.sleep(rng.uniform(0.3, 1.2))
                os.kill(proc.pid, signal.SIGKILL)
                stop.set()
                for t in threads:
                    t.join(timeout=30)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        con = sqlite3.connect(db)
        users = con.execute("SELECT count(*) FROM users").fetchone()[0]
        orphans = con.execute(
            "SELECT email FROM users u WHERE NOT EXISTS "
            "(SELECT 1 FROM email_verification_tokens t WHERE t.user_id = u.id)").fetchall()
        print(f"{ROUNDS} rounds, {users} users, {len(orphans)} without a verification token")
        for (email,) in orphans[:10]:
            print("  no token:", email)
        if users == 0:
            print("no sign-up got through: the test tested nothing")
            return 1
        return 1 if orphans else 0


if __name__ == "__main__":
    sys.exit(main())

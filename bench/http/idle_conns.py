#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, makes one GET /healthz on each, then
holds them idle and prints the server's resident size before and after, in KiB.

usage: idle_conns.py PORT SERVER_PID N
"""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"

    # Warm up: a few connections, so that one-time allocations are counted before.
    warm = []
    for _ in range(100):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.recv(4096)
        warm.append(s)
    time.sleep(0.5)
    before = rss_kib(pid)

    conns = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
        if len(conns) % 500 == 0:
            for c in conns[-500:]:
                c.recv(4096)
    for c in conns[len(conns) - len(conns) % 500:]:
        c.recv(4096)
    time.sleep(1.0)
    after = rss_kib(pid)
    print(f"{before} {after}")
    for s in conns + warm:
        s.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Holds N connections to 127.0.0.1:PORT that each send a request header one short line every
second and never finish it, for SECONDS seconds. Prints "open <n>" once all are connected.

usage: slowloris.py PORT N SECONDS
"""
import resource
import socket
import sys
import time


def main():
    port, n, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n")
        conns.append(s)
    print(f"open {len(conns)}", flush=True)
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        time.sleep(1.0)
        i += 1
        line = b"X-Slow-%d: a\r\n" % i
        for s in conns:
            try:
                s.sendall(line)
            except OSError:
                pass
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()

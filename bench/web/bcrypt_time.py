#!/usr/bin/env python3
"""bcrypt cost-10 ($2a$) through the system's libxcrypt, the library the server hashes with.

  bcrypt_time.py             seconds of one hash on one core (median of REPS runs of 10)
  bcrypt_time.py PROCS SECS  hashes per second of PROCS processes hashing for SECS seconds:
                             what the machine, as loaded right now, can hash at most
"""
import os
import statistics
import sys
import time
import warnings
from multiprocessing import Pool

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import crypt

SALT = "$2a$10$" + "abcdefghijklmnopqrstuv"


def hash_for(secs):
    n, end = 0, time.perf_counter() + secs
    while time.perf_counter() < end:
        crypt.crypt("tulipfox", SALT)
        n += 1
    return n


def one_hash_seconds():
    runs = []
    for _ in range(int(os.environ.get("REPS", "5"))):
        start = time.perf_counter()
        for _ in range(10):
            crypt.crypt("tulipfox", SALT)
        runs.append((time.perf_counter() - start) / 10)
    return statistics.median(runs)


if __name__ == "__main__":
    if len(sys.argv) == 3:
        procs, secs = int(sys.argv[1]), float(sys.argv[2])
        with Pool(procs) as pool:
            print(f"{sum(pool.map(hash_for, [secs] * procs)) / secs:.1f}")
    else:
        print(f"{one_hash_seconds():.6f}")

#!/usr/bin/env python3
"""Seconds of one bcrypt cost-10 ($2a$) hash on one core, through the system's libxcrypt (the
library the server hashes with): the median of REPS runs of K hashes. Usage: bcrypt_time.py"""
import os
import statistics
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import crypt

salt = "$2a$10$" + "abcdefghijklmnopqrstuv"
reps, k = int(os.environ.get("REPS", "5")), 10
runs = []
for _ in range(reps):
    start = time.perf_counter()
    for _ in range(k):
        crypt.crypt("tulipfox", salt)
    runs.append((time.perf_counter() - start) / k)
print(f"{statistics.median(runs):.6f}")

#!/usr/bin/env python3
"""Adds N users to a migrated and seeded Halvora SQLite database, all sharing the password (the
bcrypt text) of the seeded administrator. Names and addresses are pseudo-random words, so that
a search such as "ab" matches a share of them. Usage: seed_users.py DB N"""
import random
import sqlite3
import sys
import uuid

db, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(9)
letters = "abcdefghijklmnopqrstuvwxyz"


def word(k):
    return "".join(rng.choice(letters) for _ in range(k))


con = sqlite3.connect(db)
rows = []
for i in range(n):
    first, last = word(rng.randint(4, 8)), word(rng.randint(5, 9))
    rows.append((str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                 f"{first.title()} {last.title()}", f"{first}.{last}.{i}@example.org"))
con.executemany(
    "INSERT INTO users (id, name, email, password_hash, email_verified, role, created_at, "
    "updated_at) SELECT ?, ?, ?, password_hash, 1, 'user', created_at, updated_at FROM users "
    "WHERE email = 'admin@example.com'", rows)
con.commit()
print(con.execute("SELECT count(*) FROM users").fetchone()[0])

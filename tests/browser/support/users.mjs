// Puts extra users straight into the server's SQLite file, for names that no form can set
// (sign-up leaves the name empty). Each copies a seeded row's password hash and timestamps,
// so the rows look exactly like the application's own.
import {execFileSync} from 'node:child_process';

const insertScript = `
import json, sqlite3, sys, uuid
db = sqlite3.connect(sys.argv[1], timeout=10)
users = json.loads(sys.stdin.read())
with db:
    for u in users:
        db.execute(
            "INSERT INTO users (id, name, email, password_hash, email_verified, role, created_at, updated_at) "
            "SELECT ?, ?, ?, password_hash, ?, 'user', created_at, updated_at FROM users WHERE email = 'demo1@example.com'",
            (str(uuid.uuid4()), u["name"], u["email"], 1 if u.get("verified", True) else 0))
`;

export function insertUsers(server, users) {
  execFileSync('python3', ['-c', insertScript, server.dbPath], {
    input: JSON.stringify(users),
    timeout: 20000,
  });
}

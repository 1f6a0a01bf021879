// Starts the real build/server for one test file: a free loopback port, a fresh SQLite file
// and mail sink in a temporary directory, the development seed on. Stopped by its pid.
import {spawn} from 'node:child_process';
import {existsSync, mkdtempSync, readdirSync, readFileSync, rmSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

import {root} from '../vendor.mjs';

export const seedPassword = 'tulipfox';
export const admin = {
  email: 'admin@example.com',
  password: seedPassword
};
export const normalUser = {
  email: 'user@example.com',
  password: seedPassword
};

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startServer() {
  const bin = process.env.HALVORA_SERVER_BIN || join(root, 'build', 'server');
  if (!existsSync(bin)) throw new Error(`server binary not found: ${bin}`);
  const dir = mkdtempSync(join(tmpdir(), 'halvora-browser-'));
  const port = await freePort();
  const baseURL = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    APP_ENV: 'develop',
    APP_PORT: String(port),
    APP_BASE_URL: baseURL,
    APP_BUILD_HASH: 'browser-test',
    DB_DRIVER: 'sqlite',
    DB_SQLITE_PATH: join(dir, 'app.sqlite3'),
    EMAIL_SINK_DIR: join(dir, 'mail'),
    SEED_ENABLED: 'true',
    SEED_PASSWORD: seedPassword,
    AUTO_MIGRATE: 'true',
  };
  let log = '';
  const child = spawn(bin, [], {cwd: root, env, stdio: ['ignore', 'pipe', 'pipe']});
  const keep = (chunk) => {
    log = (log + chunk).slice(-20000);  // the SQL log is long; the end is what explains a failure
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = {code, signal};
  });

  const server = {
    baseURL,
    port,
    dir,
    dbPath: env.DB_SQLITE_PATH,
    mailDir: env.EMAIL_SINK_DIR,
    log: () => log,
    async stop() {
      if (exited === null && child.pid) {
        process.kill(child.pid, 'SIGTERM');
        for (let i = 0; i < 50 && exited === null; i++) await sleep(100);
        if (exited === null) process.kill(child.pid, 'SIGKILL');
      }
      rmSync(dir, {recursive: true, force: true});
    },
  };

  // Up when /healthz answers; bounded to 30 s.
  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited !== null) {
      throw new Error(`server exited (${JSON.stringify(exited)}) before answering:\n${log}`);
    }
    try {
      const res = await fetch(`${baseURL}/healthz`);
      if (res.status === 200) return server;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await server.stop();
      throw new Error(`server did not answer /healthz within 30 s:\n${log}`);
    }
    await sleep(100);
  }
}

// The newest mail for `to` in the sink whose text holds a link to `path`; waits up to 10 s.
export async function mailedLink(server, to, path) {
  const pattern = new RegExp(`https?://[^\\s"<>]+${path.replace('?', '\\?')}[^\\s"<>]+`);
  const deadline = Date.now() + 10000;
  for (;;) {
    if (existsSync(server.mailDir)) {
      const texts = readdirSync(server.mailDir)
                        .filter((f) => f.endsWith('.txt') && f.includes(to))
                        .sort()
                        .reverse();
      for (const f of texts) {
        const m = readFileSync(join(server.mailDir, f), 'utf8').match(pattern);
        if (m) return m[0];
      }
    }
    if (Date.now() > deadline) throw new Error(`no mail to ${to} with a ${path} link`);
    await sleep(100);
  }
}

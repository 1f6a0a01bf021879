// The server and the browser that one test file shares: `useSite` starts both before the
// file's tests (the server first; `arrange` may then insert records through it) and stops
// both after them. Importers see `server` and `browser` once the tests run.
import {after, before} from 'node:test';

import {launch} from './browser.mjs';
import {startServer} from './server.mjs';

export let server;
export let browser;

export function useSite(arrange) {
  before(async () => {
    server = await startServer();
    if (arrange) arrange(server);
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
}

// The user table and the detail as an administrator reads them: user text isolated from the
// page's direction, focus and announcements that follow htmx refreshes, a table that fits any
// width from a phone to a wide screen, values as people read them, and the detail without
// JavaScript.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {admin} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';
import {insertUsers} from './support/users.mjs';

const rlo = '\u202e';
const bidiUser = {name: `Nome ${rlo}oveR`, email: `bidi${rlo}gnp.exe@example.test`};
const longName = 'Bartolomeo Massimiliano Giovanni Battista Aldobrandeschi-Castiglione della Gherardesca';
const longEmail = `${'un.indirizzo.molto.lungo.davvero'.repeat(2)}@sottodominio.example.test`;

useSite((site) => {
  const users = [bidiUser, {name: longName, email: longEmail, verified: false}];
  for (let i = 1; i <= 12; i++) {
    users.push({name: `Rossi ${String(i).padStart(2, '0')}`, email: `rossi${i}@example.test`});
  }
  insertUsers(site, users);
});

async function adminPage(options) {
  const context = await newContext(browser, server, options);
  const page = await openPage(context);
  await login(page, admin);
  return {context, page};
}

// Resolves once the next table fragment has been swapped in and settled.
function nextTableSwap(page) {
  return page.evaluate(
      () => new Promise((resolve) => {
        const settled = (event) => {
          const path = event.detail.requestConfig && event.detail.requestConfig.path;
          if (!path || !path.startsWith('/admin/users/table')) return;
          document.removeEventListener('htmx:afterSettle', settled);
          resolve();
        };
        document.addEventListener('htmx:afterSettle', settled);
      }),
  );
}

// Every text node under `selector` that holds a bidi control sits in an element that isolates
// it, so it cannot reorder the text around it.
async function bidiTextIsolated(page, selector) {
  return page.evaluate(([sel, mark]) => {
    const found = [];
    const walker = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.includes(mark)) continue;
      let el = n.parentElement;
      while (el && !['isolate', 'isolate-override', 'plaintext'].includes(
                        getComputedStyle(el).unicodeBidi)) {
        el = el.parentElement;
      }
      found.push(Boolean(el) && el.closest(sel) !== null && !['TD', 'TR', 'TABLE', 'DL', 'DIALOG',
                                                                 'ARTICLE'].includes(el.tagName));
    }
    return found;
  }, [selector, rlo]);
}

test('user text with bidi controls is isolated in the table and the dialog', {timeout: 60000},
     async () => {
       const {context, page} = await adminPage();
       await page.goto(`/admin/users?q=${encodeURIComponent('bidi')}`);
       assert.deepEqual(await bidiTextIsolated(page, '#users-table'), [true, true]);
       await page.locator('#users-table a.user-open').first().click();
       await page.waitForSelector('#user-dialog[open]');
       const inDialog = await bidiTextIsolated(page, '#user-dialog');
       assert.ok(inDialog.length >= 2 && inDialog.every(Boolean), JSON.stringify(inDialog));
       await assertClean(page);
       await context.close();
     });

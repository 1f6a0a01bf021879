// The user table and the detail as an administrator reads them: user text isolated from the
// page's direction, focus and announcements that follow htmx refreshes, a table that fits any
// width from a phone to a wide screen, values as people read them, and the detail without
// JavaScript.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {admin} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';
import {nextTableSwap} from './support/table.mjs';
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
       const inTable = await bidiTextIsolated(page, '#users-table');
       assert.ok(inTable.length >= 2 && inTable.every(Boolean), JSON.stringify(inTable));
       await page.locator('#users-table a.user-open').first().click();
       await page.waitForSelector('#user-dialog[open]');
       const inDialog = await bidiTextIsolated(page, '#user-dialog');
       assert.ok(inDialog.length >= 2 && inDialog.every(Boolean), JSON.stringify(inDialog));
       await assertClean(page);
       await context.close();
     });

const widths = [360, 390, 768, 1024, 1280, 1440, 1920];

// Cells whose content does not fit them or that lie outside the table's box, and the page's own
// horizontal overflow; the name, the address link and the verified flag of every row visible.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const box = document.querySelector('#users-table .table-scroll').getBoundingClientRect();
    const scroller = document.querySelector('#users-table .table-scroll');
    if (scroller.scrollWidth > scroller.clientWidth + 1) {
      problems.push(`table ${scroller.scrollWidth}px in a ${scroller.clientWidth}px box`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 1) {
      problems.push(`page ${document.documentElement.scrollWidth}px wide`);
    }
    for (const cell of document.querySelectorAll('#users-table th, #users-table td')) {
      const r = cell.getBoundingClientRect();
      if (r.width === 0) continue;  // a column that gives way on this width
      const what = `${cell.className || cell.tagName} of row ${cell.parentElement.rowIndex}`;
      if (cell.scrollWidth > cell.clientWidth + 1) problems.push(`${what} clipped`);
      if (r.left < box.left - 1 || r.right > box.right + 1) problems.push(`${what} outside`);
    }
    for (const row of document.querySelectorAll('#users-table tbody tr[data-user-id]')) {
      for (const sel of ['.col-name', 'a.user-open', '.col-verified .badge']) {
        const el = row.querySelector(sel);
        const r = el && el.getBoundingClientRect();
        if (!r || r.width === 0 || r.right > window.innerWidth || r.left < 0) {
          problems.push(`${sel} of ${row.dataset.userId} not in view`);
        }
      }
    }
    return problems;
  });
}

test('the user table fits every width from a phone to a wide screen', {timeout: 120000},
     async () => {
       const {context, page} = await adminPage();
       for (const width of widths) {
         await page.setViewportSize({width, height: 900});
         for (const path of ['/admin/users?sort=name&pageSize=25', '/admin/users?q=molto']) {
           await page.goto(path);
           assert.deepEqual(await layoutProblems(page), [], `${width}px ${path}`);
         }
         // Every column is on screen or its value under the address.
         const shown = await page.evaluate(() => {
           const visible = (el) => el && el.getBoundingClientRect().width > 0;
           const row = document.querySelector('#users-table tbody tr[data-user-id]');
           return ['.col-id', '.col-role', '.col-created'].map(
               (c) => visible(row.querySelector(`td${c}`)) ||
                   visible(row.querySelector(
                       c === '.col-role' ? '.row-extra .extra-role' :
                       c === '.col-id'   ? '.row-extra code' :
                                           '.row-extra time')));
         });
         assert.deepEqual(shown, [true, true, true], `${width}px`);
       }
       await assertClean(page);
       await context.close();
     });

test('role, flag and dates read as people read them, in the reader\'s time zone',
     {timeout: 60000}, async () => {
       const context = await newContext(browser, server, {timezoneId: 'America/New_York'});
       const page = await openPage(context);
       await login(page, admin);
       await page.goto('/admin/users?q=admin%40example.com');
       const row = page.locator('#users-table tbody tr').first();
       assert.equal(await row.locator('td.col-role').innerText(), 'Amministratore');
       assert.equal(await row.locator('td.col-verified').innerText(), 'Sì');
       const time = row.locator('td.col-created time');
       const at = await time.getAttribute('datetime');
       assert.match(at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
       const expected = await page.evaluate(
           (iso) => new Intl.DateTimeFormat('it', {
                      dateStyle: 'medium',
                      timeStyle: 'short',
                      timeZone: 'America/New_York',
                    }).format(new Date(iso)),
           at);
       assert.equal(await time.innerText(), expected);
       assert.doesNotMatch(expected, /UTC/);
       // A user's role, and the same in the dialog.
       await page.goto('/admin/users?q=user%40example.com');
       assert.equal(await page.locator('#users-table td.col-role').first().innerText(), 'Utente');
       await page.locator('#users-table a.user-open').first().click();
       await page.waitForSelector('#user-dialog[open]');
       const facts = await page.locator('#user-dialog dl').innerText();
       assert.match(facts, /Ruolo\s+Utente/);
       const dialogTimes = await page.locator('#user-dialog time').evaluateAll(
           (ts) => ts.map((t) => [t.dateTime, t.textContent]));
       assert.equal(dialogTimes.length, 2);
       for (const [iso, text] of dialogTimes) {
         assert.ok(!Number.isNaN(Date.parse(iso)), iso);
         assert.doesNotMatch(text, /UTC/);
       }
       await assertClean(page);
       await context.close();
     });

// What #live-status said, one entry per change to a non-empty text.
async function recordAnnouncements(page) {
  await page.evaluate(() => {
    window.__announced = [];
    const live = document.getElementById('live-status');
    new MutationObserver(() => {
      if (live.textContent) window.__announced.push(live.textContent);
    }).observe(live, {childList: true, characterData: true, subtree: true});
  });
}
const announced = (page) => page.evaluate(() => window.__announced.splice(0));

test('each refresh announces its summary once and focus follows the control',
     {timeout: 90000}, async () => {
       const {context, page} = await adminPage();
       await page.goto('/admin/users?pageSize=5');
       await recordAnnouncements(page);
       const live = page.locator('#live-status');
       assert.equal(await live.getAttribute('aria-live'), 'polite');

       // The live search.
       const search = page.getByRole('searchbox', {name: 'Cerca'});
       await Promise.all([nextTableSwap(page), search.fill('rossi 1')]);
       await page.waitForTimeout(300);
       assert.deepEqual(await announced(page), ['3 utenti per «rossi 1» · pagina 1 di 1']);
       assert.ok(await search.evaluate((s) => s === document.activeElement), 'typing lost focus');
       await Promise.all([nextTableSwap(page), search.fill('nessuno così')]);
       await page.waitForTimeout(300);
       assert.deepEqual(await announced(page), ['Nessun utente per «nessuno così»']);
       await Promise.all([nextTableSwap(page), search.fill('')]);
       await page.waitForTimeout(300);
       assert.equal((await announced(page)).length, 1);

       // Sorting from the keyboard: focus comes back to the same header link.
       const nameLink = page.locator('#users-table a[data-focus-key="sort-name"]');
       await nameLink.focus();
       await Promise.all([nextTableSwap(page), page.keyboard.press('Enter')]);
       assert.equal(await page.evaluate(() => document.activeElement.dataset.focusKey), 'sort-name');
       await Promise.all([nextTableSwap(page), page.keyboard.press('Enter')]);
       assert.equal(await page.evaluate(() => document.activeElement.dataset.focusKey), 'sort-name');
       assert.equal(
           await page.locator('#users-table th.col-name').getAttribute('aria-sort'), 'descending');
       await page.waitForTimeout(300);
       assert.equal((await announced(page)).length, 2);

       // Paging: the same pager link, or the caption once that link is gone on the last page.
       await page.getByRole('link', {name: 'Successiva ›'}).focus();
       await Promise.all([nextTableSwap(page), page.keyboard.press('Enter')]);
       assert.equal(await page.evaluate(() => document.activeElement.dataset.focusKey), 'next');
       await page.getByRole('link', {name: 'Ultima »'}).focus();
       await Promise.all([nextTableSwap(page), page.keyboard.press('Enter')]);
       assert.equal(await page.evaluate(() => document.activeElement.id), 'users-summary');
       await page.waitForTimeout(300);
       const paged = await announced(page);
       assert.equal(paged.length, 2);
       assert.match(paged[1], /pagina 4 di 4$/);
       // Opening the dialog is no refresh of the table: nothing is announced.
       await page.locator('#users-table a.user-open').first().click();
       await page.waitForSelector('#user-dialog[open]');
       await page.waitForTimeout(300);
       assert.deepEqual(await announced(page), []);
       await assertClean(page);
       await context.close();
     });

test('without JavaScript the detail opens in place and reads as part of the page',
     {timeout: 60000}, async () => {
       const context = await newContext(browser, server, {javaScriptEnabled: false});
       const page = await openPage(context);
       await login(page, admin);
       await page.goto('/admin/users?q=admin%40example.com');
       assert.equal(await page.locator('#users-table a.user-open').isVisible(), false);
       const details = page.locator('#users-table details.user-facts').first();
       const summary = details.locator('summary');
       assert.equal(await summary.innerText(), 'admin@example.com');
       assert.equal(await details.locator('dl').isVisible(), false);
       await summary.click();
       assert.ok(await details.locator('dl').isVisible());
       const facts = await details.locator('dl').innerText();
       for (const label of ['ID', 'Nome', 'Ruolo', 'Email verificata', 'Creato', 'Aggiornato']) {
         assert.match(facts, new RegExp(`${label}\\s`), label);
       }
       assert.match(facts, /Amministratore/);
       // Still the users page, titled, styled and in Italian.
       assert.equal(await page.title(), 'Admin Users · Halvora');
       assert.equal(await page.locator('html').getAttribute('lang'), 'it');
       await page.keyboard.press('Escape');
       await context.close();
       // With JavaScript the link opens the dialog and the in-place copy stays hidden.
       const {context: js, page: jsPage} = await adminPage();
       await jsPage.goto('/admin/users?q=admin%40example.com');
       assert.equal(await jsPage.locator('#users-table details.user-facts').first().isVisible(),
                    false);
       assert.ok(await jsPage.locator('#users-table a.user-open').first().isVisible());
       await js.close();
     });

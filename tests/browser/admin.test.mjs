// The administrator's user browser in a real browser: dashboard, live search, sorting with
// the address in step (back, forward, reload), paging, the page size, the loading indicator,
// the detail dialog from the keyboard; hostile names rendered inert; the same page without
// JavaScript.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {admin} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';
import {nextTableSwap} from './support/table.mjs';
import {insertUsers} from './support/users.mjs';

const hostileNames = [
  '<img src=x onerror=alert(1)>',
  '"><svg onload=alert(1)>',
  'javascript:alert(1)',
];
const searchText = `Tom & "Jerry" #1 100%`;

useSite((site) => {
  const users = [];
  for (let i = 1; i <= 25; i++) {
    const n = String(i).padStart(2, '0');
    users.push({name: `Utente ${n}`, email: `utente${n}@example.test`});
  }
  hostileNames.forEach((name, i) => users.push({name, email: `hostile${i}@example.test`}));
  users.push({name: searchText, email: 'tom@example.test', verified: false});
  insertUsers(site, users);
});

const total = 5 + 25 + hostileNames.length + 1;

async function adminPage(options) {
  const context = await newContext(browser, server, options);
  const page = await openPage(context);
  // An alert() would mean a stored name ran as script.
  page.on('dialog', (d) => {
    page.problems.push(`script dialog: ${d.message()}`);
    d.dismiss();
  });
  await login(page, admin);
  return {context, page};
}

const table = (page) => page.locator('#users-table');
const rowNames = (page) => page.locator('#users-table tbody tr td:nth-child(2)').allInnerTexts();
const summary = (page) => page.locator('#users-summary').innerText();
const sortHeader = (page, name) => page.locator('#users-table th', {hasText: name});

function query(page) { return Object.fromEntries(new URL(page.url()).searchParams); }

test('administrator journey through the user list', {timeout: 180000}, async () => {
  const {context, page} = await adminPage({colorScheme: 'dark'});

  // Dashboard, then the users page, each marked in the navigation.
  await page.locator('nav').getByRole('link', {name: 'Amministrazione'}).click();
  await page.waitForURL(/\/admin\/?$/);
  assert.equal(
      await page.locator('nav a[href="/admin"]').first().getAttribute('aria-current'), 'page');
  await page.getByRole('button', {name: 'Apri l\'elenco utenti'}).click();
  await page.waitForURL('**/admin/users');
  assert.equal(
      await page.locator('nav a[href="/admin/users"]').getAttribute('aria-current'), 'page');
  assert.match(await summary(page), new RegExp(`${total} utenti · pagina 1 di 4`));
  await page.evaluate(() => (window.__sameDocument = true));

  const fragmentRequests = [];
  page.on('request', (r) => {
    if (r.url().includes('/admin/users/table')) fragmentRequests.push(r.url());
  });

  // Live search, debounced: one keystroke does not mean one request.
  const search = page.getByRole('searchbox', {name: 'Cerca'});
  const typed = 'utente 1';
  const historyBefore = await page.evaluate(() => history.length);
  const typedSwap = nextTableSwap(page);
  await search.pressSequentially(typed, {delay: 40});
  await typedSwap;
  await page.waitForFunction(
      () => /pagina 1 di 1/.test(document.getElementById('users-summary').textContent));
  const names = await rowNames(page);
  assert.deepEqual(names, names.filter((n) => n.startsWith('Utente 1')));
  assert.equal(names.length, 10);  // Utente 10 .. 19
  assert.ok(
      fragmentRequests.length < typed.length,
      `${fragmentRequests.length} requests for ${typed.length} keys`);
  assert.equal(query(page).q, typed);

  // Clearing the search shows everyone again.
  await Promise.all([nextTableSwap(page), search.fill('')]);
  assert.match(await summary(page), new RegExp(`^${total} utenti`));
  assert.equal(query(page).q, '');
  // The whole search, prefixes and clearing, is one step back in the history.
  assert.equal(await page.evaluate(() => history.length), historyBefore + 1);

  // Sort by name, ascending then descending, the header telling which.
  await Promise.all([nextTableSwap(page), sortHeader(page, 'Nome').getByRole('link').click()]);
  assert.equal(await sortHeader(page, 'Nome').getAttribute('aria-sort'), 'ascending');
  assert.equal(await sortHeader(page, 'Email').getAttribute('aria-sort'), null);
  const ascending = await rowNames(page);
  assert.deepEqual(ascending, [...ascending].sort());
  assert.deepEqual([query(page).sort, query(page).dir], ['name', 'asc']);

  await Promise.all([nextTableSwap(page), sortHeader(page, 'Nome').getByRole('link').click()]);
  assert.equal(await sortHeader(page, 'Nome').getAttribute('aria-sort'), 'descending');
  const descending = await rowNames(page);
  assert.deepEqual(descending, [...descending].sort().reverse());
  assert.deepEqual([query(page).sort, query(page).dir], ['name', 'desc']);

  // Back and forward move between the tables; reload shows the same one.
  await Promise.all([nextTableSwap(page), page.goBack()]);
  assert.equal(await sortHeader(page, 'Nome').getAttribute('aria-sort'), 'ascending');
  assert.deepEqual(await rowNames(page), ascending);
  await Promise.all([nextTableSwap(page), page.goForward()]);
  assert.equal(await sortHeader(page, 'Nome').getAttribute('aria-sort'), 'descending');
  assert.ok(await page.evaluate(() => window.__sameDocument === true), 'history reloaded the page');
  await page.reload();
  assert.equal(await sortHeader(page, 'Nome').getAttribute('aria-sort'), 'descending');
  assert.deepEqual(await rowNames(page), descending);

  // Next page keeps the sorting.
  await Promise.all([nextTableSwap(page), page.getByRole('link', {name: 'Successiva ›'}).click()]);
  assert.match(await summary(page), /pagina 2 di 4/);
  assert.deepEqual([query(page).page, query(page).sort, query(page).dir], ['2', 'name', 'desc']);
  const second = await rowNames(page);
  assert.equal(second.length, 10);
  assert.ok(second.every((n) => !descending.includes(n)), 'page 2 repeats rows of page 1');

  // The last page, then a larger page size, which starts again at page 1.
  await Promise.all([nextTableSwap(page), page.getByRole('link', {name: 'Ultima »'}).click()]);
  assert.match(await summary(page), /pagina 4 di 4/);
  assert.equal(await page.getByRole('link', {name: 'Successiva ›'}).count(), 0);
  await Promise.all([nextTableSwap(page), page.getByLabel('Per pagina').selectOption('25')]);
  assert.match(await summary(page), /pagina 1 di 2/);
  assert.deepEqual([query(page).pageSize, query(page).page, query(page).sort], ['25', '1', 'name']);

  // The loading indicator shows while a refresh is on its way.
  const indicator = page.locator('#users-loading');
  assert.equal(await indicator.isVisible(), false);
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/admin/users/table**', async (route) => {
    await held;
    await route.continue();
  });
  await page.getByRole('link', {name: 'Successiva ›'}).click();
  await indicator.waitFor({state: 'visible'});
  assert.equal(await table(page).getAttribute('aria-busy'), 'true');
  release();
  await page.waitForFunction(
      () => /pagina 2 di 2/.test(document.getElementById('users-summary').textContent));
  await indicator.waitFor({state: 'hidden'});
  await page.unroute('**/admin/users/table**');

  // The detail dialog, from the keyboard; Escape closes it and focus returns to the row.
  const opener = page.locator('#users-table tbody tr').nth(2).locator('a.user-open');
  const openerEmail = await opener.innerText();
  const rowId = await page.locator('#users-table tbody tr').nth(2).getAttribute('data-user-id');
  await opener.focus();
  await page.keyboard.press('Enter');
  const dialog = page.locator('#user-dialog');
  await page.waitForSelector('#user-dialog[open]');
  assert.equal(await dialog.getByRole('heading', {level: 2}).count(), 1);
  assert.match(
      await dialog.innerText(), new RegExp(openerEmail.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.ok(
      await page.evaluate(
          () => document.getElementById('user-dialog').contains(document.activeElement)),
      'focus is not in the dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#user-dialog:not([open])', {state: 'attached'});
  assert.equal(
      await page.evaluate(() => document.activeElement.closest('tr')?.dataset.userId), rowId);

  // The close button closes it as well, and focus again goes back.
  await page.keyboard.press('Enter');
  await page.waitForSelector('#user-dialog[open]');
  await dialog.getByRole('button', {name: 'Chiudi'}).last().click();
  await page.waitForSelector('#user-dialog:not([open])', {state: 'attached'});
  assert.equal(
      await page.evaluate(() => document.activeElement.closest('tr')?.dataset.userId), rowId);

  await assertClean(page);
  await context.close();
});

test(
    'stored names that look like markup or script stay text everywhere', {timeout: 90000},
    async () => {
      const {context, page} = await adminPage({colorScheme: 'light'});
      await page.goto('/admin/users?sort=name&pageSize=100');
      for (const name of hostileNames) {
        const cell = page.locator('#users-table tbody td:nth-child(2)', {hasText: name});
        assert.equal(await cell.count(), 1, name);
        assert.equal(await cell.innerText(), name);
      }
      assert.equal(await page.locator('main img, main svg').count(), 0);
      assert.equal(await page.locator('[onerror], [onload], a[href^="javascript"]').count(), 0);

      // The same through the fragment (live search) and in the dialog.
      const search = page.getByRole('searchbox', {name: 'Cerca'});
      for (const name of hostileNames) {
        await Promise.all([nextTableSwap(page), search.fill(name)]);
        const cell = page.locator('#users-table tbody td:nth-child(2)').first();
        assert.equal(await cell.innerText(), name);
        await page.locator('#users-table a.user-open').first().click();
        await page.waitForSelector('#user-dialog[open]');
        assert.equal(await page.locator('#user-dialog h2').innerText(), name);
        assert.equal(await page.locator('#user-dialog img, #user-dialog svg').count(), 0);
        await page.keyboard.press('Escape');
        await page.waitForSelector('#user-dialog:not([open])', {state: 'attached'});
        assert.equal(await search.inputValue(), name);
      }
      await assertClean(page);
      await context.close();
    });

// Quotes, &, # and % must come back unchanged from every link and into the search box.
async function assertSearchKept(page, text) {
  assert.equal(await page.getByRole('searchbox', {name: 'Cerca'}).inputValue(), text);
  assert.equal(query(page).q, text);
  const hrefs = await page.locator('#users-table a.sort-link, #users-table .pager a')
                    .evaluateAll((as) => as.map((a) => a.href));
  assert.ok(hrefs.length >= 3);
  for (const href of hrefs) assert.equal(new URL(href).searchParams.get('q'), text, href);
  const hx = await page.locator('#users-table [hx-get^="/admin/users/table"]')
                 .evaluateAll((as) => as.map((a) => a.getAttribute('hx-get')));
  for (const url of hx) assert.equal(new URL(url, page.url()).searchParams.get('q'), text, url);
}

test(
    'a search text with quotes, &, # and % round-trips, with and without JavaScript',
    {timeout: 90000}, async () => {
      for (const javaScriptEnabled of [true, false]) {
        const context = await browser.newContext({baseURL: server.baseURL, javaScriptEnabled});
        const page = await context.newPage();
        await login(page, admin);
        await page.goto('/admin/users?pageSize=2');
        const search = page.getByRole('searchbox', {name: 'Cerca'});
        if (javaScriptEnabled) {
          await Promise.all([nextTableSwap(page), search.fill(searchText)]);
        } else {
          await search.fill(searchText);
          await Promise.all(
              [page.waitForURL(/q=/), page.getByRole('button', {name: 'Cerca'}).click()]);
        }
        assert.match(await summary(page), /1 utente per/);
        assert.equal(
            await page.locator('#users-table tbody td:nth-child(2)').innerText(), searchText);
        await assertSearchKept(page, searchText);

        // Sort by e-mail through the link, then reload: the text survives both.
        const sortLink = sortHeader(page, 'Email').getByRole('link');
        if (javaScriptEnabled)
          await Promise.all([nextTableSwap(page), sortLink.click()]);
        else
          await Promise.all([page.waitForURL(/sort=email/), sortLink.click()]);
        assert.equal(await sortHeader(page, 'Email').getAttribute('aria-sort'), 'ascending');
        await assertSearchKept(page, searchText);
        await page.reload();
        await assertSearchKept(page, searchText);
        await context.close();
      }
    });

test(
    'without JavaScript the list pages and sorts through plain links', {timeout: 60000},
    async () => {
      const context = await browser.newContext({baseURL: server.baseURL, javaScriptEnabled: false});
      const page = await context.newPage();
      await login(page, admin);
      await page.goto('/admin/users');
      assert.match(await summary(page), /pagina 1 di 4/);
      await Promise.all(
          [page.waitForURL(/page=2/), page.getByRole('link', {name: 'Successiva ›'}).click()]);
      assert.match(await summary(page), /pagina 2 di 4/);
      await page.getByLabel('Per pagina').selectOption('50');
      await Promise.all(
          [page.waitForURL(/pageSize=50/), page.getByRole('button', {name: 'Cerca'}).click()]);
      assert.match(await summary(page), /pagina 1 di 1/);
      await Promise.all(
          [page.waitForURL(/sort=name/), sortHeader(page, 'Nome').getByRole('link').click()]);
      assert.equal(await sortHeader(page, 'Nome').getAttribute('aria-sort'), 'ascending');
      await context.close();
    });

// A refresh whose session has ended meanwhile is redirected to the login page; that whole page
// must not land inside the users page or the dialog: the browser goes to the login page.
test('a refresh after the session ended leads to the login page', {timeout: 90000}, async () => {
  const cases = [
    {name: 'live search', act: (p) => p.getByRole('searchbox', {name: 'Cerca'}).fill('utente')},
    {name: 'sorting link', act: (p) => sortHeader(p, 'Nome').getByRole('link').click()},
    {name: 'detail dialog', act: (p) => p.locator('#users-table a.user-open').first().click()},
  ];
  for (const {name, act} of cases) {
    const {context, page} = await adminPage({colorScheme: 'light'});
    await page.goto('/admin/users');
    await context.clearCookies();
    await Promise.all([page.waitForURL('**/login'), act(page)]);
    assert.equal(await page.locator('h1').count(), 1, name);
    assert.equal(await page.locator('#users, #user-dialog').count(), 0, name);
    await assertClean(page);
    await context.close();
  }
});

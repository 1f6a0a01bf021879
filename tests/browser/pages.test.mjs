// Every page and page state, in light and dark, on a desktop and on a 390 px phone: an axe-core
// scan with no finding of any impact, no console error or CSP violation, static assets with the
// build hash, and a full-page screenshot under build/screenshots (or HALVORA_SCREENSHOT_DIR).
import axe from 'axe-core';
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {before, test} from 'node:test';

import {assertClean, login, newContext, openPage, screenshotDir} from './support/browser.mjs';
import {admin, normalUser, seedPassword} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';
import {insertUsers} from './support/users.mjs';

let shots;
const unverifiedEmail = 'non.verificato@example.test';

useSite((site) => {
  insertUsers(
      site,
      [
        ...Array.from({length: 14}, (_, i) => ({
                                      name: `Persona ${String(i + 1).padStart(2, '0')}`,
                                      email: `persona${i + 1}@example.test`,
                                      verified: i % 3 !== 0,
                                    })),
        {name: 'Non Verificato', email: unverifiedEmail, verified: false},
      ],
  );
});

before(() => {
  shots = screenshotDir();
});

async function scan(page, name) {
  // With scripts off the page's timers never fire; axe's own then run as soon as they can.
  if (page.noScript) {
    await page.evaluate(() => {
      window.setTimeout = (fn, ms, ...args) => {
        Promise.resolve().then(() => fn(...args));
        return 0;
      };
      window.clearTimeout = () => {};
    });
  }
  await page.evaluate(axe.source);
  const result = await page.evaluate(
      () => window.axe.run(document, {resultTypes: ['violations']}),
  );
  const findings = result.violations.map(
      (v) => `${v.id} (${v.impact}): ${v.help} at ${
          v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(findings, [], `axe on ${name}`);
}

async function assertAssetsCarryBuildHash(page) {
  const urls = await page.evaluate(
      () => [...document.querySelectorAll('link[href^="/static"], script[src]')].map(
          (e) => e.getAttribute('href') || e.getAttribute('src'),
          ),
  );
  assert.ok(urls.length >= 4, urls.join(' '));
  for (const url of urls) assert.match(url, /^\/static\/.*\?v=browser-test$/);
}

const phone = {width: 390, height: 844};
const desktop = {width: 1280, height: 800};

async function capture(page, name, scheme) {
  const suffix = page.viewportSize().width === phone.width ? '-phone' : '';
  if (!page.noScript) await assertAssetsCarryBuildHash(page);
  await scan(page, `${name}${suffix} (${scheme})`);
  await page.screenshot({path: join(shots, `${name}${suffix}-${scheme}.png`), fullPage: true});
  if (!page.noScript) await assertClean(page);
}

// Pages an anonymous visitor sees; `open` brings the page into the state to show.
const publicPages = [
  ['home', (p) => p.goto('/')],
  ['signup', (p) => p.goto('/signup')],
  ['login', (p) => p.goto('/login')],
  [
    'login-failed',
    async (p) => {
      await p.goto('/login');
      await p.getByLabel('Email', {exact: true}).fill('nobody@example.test');
      await p.getByLabel('Password', {exact: true}).fill('wrong');
      await p.getByRole('button', {name: 'Accedi', exact: true}).click();
      await p.getByRole('alert').waitFor();
    },
  ],
  [
    'login-unverified',
    async (p) => {
      await p.goto('/login');
      await p.getByLabel('Email', {exact: true}).fill(unverifiedEmail);
      await p.getByLabel('Password', {exact: true}).fill(seedPassword);
      await p.getByRole('button', {name: 'Accedi', exact: true}).click();
      await p.getByRole('alert').waitFor();
    },
  ],
  [
    'login-password-shown',
    async (p) => {
      await p.goto('/login');
      await p.getByLabel('Password', {exact: true}).fill('una password');
      await p.getByRole('button', {name: 'Mostra password'}).click();
    },
  ],
  [
    'signup-password-invalid',
    async (p) => {
      await p.goto('/signup');
      await p.getByLabel('Email', {exact: true}).fill('nuovo@example.test');
      await p.getByLabel('Password', {exact: true}).fill('è'.repeat(40));
      await p.getByRole('button', {name: 'Registrati', exact: true}).click();
      await p.locator('.field-error').waitFor();
    },
  ],
  ['verify-notice', (p) => p.goto('/verify-notice')],
  ['verify-email-invalid', (p) => p.goto('/verify-email?token=nope')],
  ['forbidden', (p) => p.goto('/forbidden')],
  ['forgot-password', (p) => p.goto('/forgot-password')],
  [
    'forgot-password-sent',
    async (p) => {
      await p.goto('/forgot-password');
      await p.getByLabel('Email', {exact: true}).fill('nobody@example.test');
      await p.getByRole('button', {name: 'Invia il link'}).click();
      await p.getByRole('status').filter({hasText: 'Se l\'account esiste'}).waitFor();
    },
  ],
  ['reset-password', (p) => p.goto('/reset-password?token=sample-token')],
  [
    'reset-password-failed',
    async (p) => {
      await p.goto('/reset-password?token=sample-token');
      await p.getByLabel('Nuova password', {exact: true}).fill('una nuova password');
      await p.getByRole('button', {name: 'Salva la password'}).click();
      await p.getByRole('alert').waitFor();
    },
  ],
  ['reset-password-no-token', (p) => p.goto('/reset-password')],
];

for (const scheme of ['light', 'dark']) {
  for (const viewport of [desktop, phone]) {
  const at = viewport === phone ? ' on a phone' : '';
  test(`public pages in ${scheme}${at}`, {timeout: 120000}, async () => {
    // No preference: the browser's colour scheme decides.
    const context = await newContext(browser, server, {colorScheme: scheme, viewport});
    const page = await openPage(context);
    for (const [name, open] of publicPages) {
      await open(page);
      assert.equal(await page.locator('html').getAttribute('data-theme'), null);
      await capture(page, name, scheme);
    }
    await context.close();
  });

  test(`pages of logged-in users in ${scheme}${at}`, {timeout: 120000}, async () => {
    // The other scheme in the browser: the saved preference must win over it.
    const context = await newContext(
        browser, server, {colorScheme: scheme === 'dark' ? 'light' : 'dark', viewport});
    const page = await openPage(context);
    await login(page, normalUser);
    const saved = await context.request.post('/preferences/theme', {form: {theme: scheme}});
    assert.equal(saved.status(), 204);
    await page.reload();
    assert.equal(await page.locator('html').getAttribute('data-theme'), scheme);
    await capture(page, 'welcome', scheme);
    await page.locator('.language-dropdown summary').click();
    await capture(page, 'welcome-language-menu', scheme);
    await page.goto('/');
    await capture(page, 'home-logged-in', scheme);
    await page.goto('/admin');
    await capture(page, 'forbidden-logged-in', scheme);
    await context.close();
  });

  test(`administration pages in ${scheme}${at}`, {timeout: 180000}, async () => {
    const context = await newContext(
        browser, server, {colorScheme: scheme === 'dark' ? 'light' : 'dark', viewport});
    const page = await openPage(context);
    await login(page, admin);
    const saved = await context.request.post('/preferences/theme', {form: {theme: scheme}});
    assert.equal(saved.status(), 204);
    await page.goto('/admin');
    await capture(page, 'admin-dashboard', scheme);
    await page.goto('/admin/users');
    await capture(page, 'admin-users', scheme);
    await page.goto('/admin/users?q=persona&sort=email&dir=desc&page=2&pageSize=5');
    await capture(page, 'admin-users-search', scheme);
    await page.goto('/admin/users?q=nothing-matches-this');
    await capture(page, 'admin-users-empty', scheme);
    await page.goto('/admin/users?q=persona&pageSize=5');
    // A refresh from the keyboard: focus back on the pager link, the summary announced.
    await page.getByRole('link', {name: 'Successiva ›'}).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /pagina 2/.test(document.getElementById('live-status').textContent));
    await capture(page, 'admin-users-refreshed', scheme);
    await page.goto('/admin/users');
    await page.locator('#users-table a.user-open').first().click();
    await page.waitForSelector('#user-dialog[open]');
    await capture(page, 'admin-user-dialog', scheme);
    await page.keyboard.press('Escape');
    await context.close();

    // Without JavaScript the detail opens in place.
    const noScript = await newContext(browser, server, {colorScheme: scheme, viewport, javaScriptEnabled: false});
    const plain = await openPage(noScript);
    plain.noScript = true;
    await login(plain, admin);
    await plain.goto('/admin/users?pageSize=5');
    await plain.locator('#users-table details.user-facts summary').first().click();
    await capture(plain, 'admin-users-no-script', scheme);
    await noScript.close();
  });
  }
}

test('pages and fragments carry the security headers', {timeout: 60000}, async () => {
  const context = await newContext(browser, server);
  const page = await openPage(context);
  await login(page, admin);
  const paths = [
    '/', '/login', '/signup', '/reset-password?token=x', '/welcome', '/admin', '/admin/users',
    '/admin/users/table'
  ];
  for (const path of paths) {
    const res = await context.request.get(path, {maxRedirects: 0});
    assert.equal(res.status(), 200, path);
    const csp = res.headers()['content-security-policy'] || '';
    for (const directive
             of ['script-src \'self\'', 'style-src \'self\'', 'frame-ancestors \'none\'']) {
      assert.ok(csp.includes(directive), `${path}: ${csp}`);
    }
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/, path);
    assert.ok(
        ['same-origin', 'no-referrer', 'strict-origin'].includes(res.headers()['referrer-policy']),
        path);
  }
  await context.close();
});

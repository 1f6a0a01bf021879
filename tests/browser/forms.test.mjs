// The account forms as a careful person uses them: addresses that would show reversed are
// refused like any other invalid one, the password rule stands next to every new-password
// field and is checked before sending, every password can be shown, and every failure offers
// a way on.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {seedPassword} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';
import {insertUsers} from './support/users.mjs';

const noPrefs = {email: 'senza.preferenze@example.test', password: seedPassword};
const unverified = {email: 'non.verificato@example.test', password: seedPassword};
// One account without a saved theme for each round of the theme test.
const themeUsers = [0, 1, 2, 3].map((i) => `tema${i}@example.test`);

useSite((site) => {
  insertUsers(site, [
    {name: 'Senza Preferenze', email: noPrefs.email},
    {name: 'Non Verificato', email: unverified.email, verified: false},
    ...themeUsers.map((email) => ({name: 'Tema', email})),
  ]);
});

const confirmLine = 'Il link di conferma vale 24 ore. Se è scaduto o non è arrivato, ' +
    'contatta l\'amministratore del sito.';

test('an address holding bidi controls is refused like any invalid address', {timeout: 60000},
     async () => {
       const context = await newContext(browser, server);
       const page = await openPage(context);
       for (const mark of ['\u202e', '\u2066', '\u200f']) {
         await page.goto('/signup');
         await page.locator('main form').evaluate((f) => (f.noValidate = true));
         await page.getByLabel('Email', {exact: true}).fill(`rtl${mark}gnp.exe@x.test`);
         await page.getByLabel('Password', {exact: true}).fill('una password');
         await page.getByRole('button', {name: 'Registrati', exact: true}).click();
         await page.getByRole('alert')
             .filter({hasText: 'Impossibile completare la registrazione'})
             .waitFor();
         assert.equal(new URL(page.url()).pathname, '/signup');
       }
       await assertClean(page);
       await context.close();
     });

test('every failure offers a way on', {timeout: 60000}, async () => {
  const context = await newContext(browser, server);
  const page = await openPage(context);
  const newLink = page.getByRole('button', {name: 'Chiedi un nuovo link'});

  // The reset page: without a token, and after a used or expired link.
  await page.goto('/reset-password');
  assert.equal(await newLink.getAttribute('href'), '/forgot-password');
  await page.goto('/reset-password?token=used-or-expired');
  assert.equal(await newLink.count(), 0, 'offered before anything failed');
  await page.getByLabel('Nuova password', {exact: true}).fill('una nuova password');
  await page.getByRole('button', {name: 'Salva la password'}).click();
  await page.getByRole('alert').filter({hasText: 'Token non valido o scaduto'}).waitFor();
  assert.equal(await newLink.getAttribute('href'), '/forgot-password');

  // An unverified account at login, and a verification link that failed.
  await page.goto('/login');
  assert.equal(await page.getByText(confirmLine).count(), 0);
  await page.getByLabel('Email', {exact: true}).fill(unverified.email);
  await page.getByLabel('Password', {exact: true}).fill(unverified.password);
  await page.getByRole('button', {name: 'Accedi', exact: true}).click();
  await page.getByRole('alert').filter({hasText: 'Email non verificata. Controlla la posta.'}).waitFor();
  assert.equal(await page.getByText(confirmLine, {exact: true}).count(), 1);
  // A wrong password says nothing about the link.
  await page.getByLabel('Password', {exact: true}).fill('sbagliata');
  await page.getByRole('button', {name: 'Accedi', exact: true}).click();
  await page.getByRole('alert').filter({hasText: 'Credenziali non valide'}).waitFor();
  assert.equal(await page.getByText(confirmLine).count(), 0);
  for (const path of ['/verify-email?token=nope', '/verify-email']) {
    await page.goto(path);
    await page.getByRole('alert').waitFor();
    assert.equal(await page.getByText(confirmLine, {exact: true}).count(), 1, path);
  }
  await page.goto('/verify-notice');
  assert.equal(await page.getByText(confirmLine).count(), 0);
  await assertClean(page);
  await context.close();
});

test('the welcome page says when no language is saved', {timeout: 60000}, async () => {
  const context = await newContext(browser, server);
  const page = await openPage(context);
  await login(page, noPrefs);
  assert.equal(await page.locator('[data-pref-show="lang"]').innerText(), 'non impostata');
  assert.equal(await page.locator('.lang-current').innerText(), 'Lingua');
  await page.locator('.language-dropdown summary').click();
  await page.getByRole('button', {name: 'English', exact: true}).click();
  await page.waitForFunction(
      () => document.querySelector('[data-pref-show="lang"]').textContent === 'English');
  await page.reload();
  assert.equal(await page.locator('[data-pref-show="lang"]').innerText(), 'English');
  await assertClean(page);
  await context.close();
});

// The icon (a moon for dark, a sun for light) and the label name the theme a press turns on.
async function themeSwitch(page) {
  const toggle = page.locator('.theme-toggle');
  return {
    name: (await toggle.evaluate((b) => b.textContent.trim())),
    icon: await toggle.locator('.theme-icon')
              .evaluate((e) => getComputedStyle(e, '::before').content),
  };
}

test('the theme switch names what a press will do, on desktop and phone', {timeout: 60000},
     async () => {
       const accounts = [...themeUsers];
       for (const viewport of [{width: 1280, height: 800}, {width: 390, height: 844}]) {
         for (const colorScheme of ['light', 'dark']) {
           const context = await newContext(browser, server, {colorScheme, viewport});
           const page = await openPage(context);
           await login(page, {email: accounts.shift(), password: seedPassword});
           const offer = colorScheme === 'dark' ? 'chiaro' : 'scuro';
           const icon = colorScheme === 'dark' ? '"\u2600"' : '"\u263e"';
           assert.deepEqual(await themeSwitch(page), {name: `Tema ${offer}`, icon});
           await page.getByRole('button', {name: `Tema ${offer}`}).click();
           const other = offer === 'chiaro' ? 'scuro' : 'chiaro';
           await page.getByRole('button', {name: `Tema ${other}`}).waitFor();
           assert.deepEqual(await themeSwitch(page), {
             name: `Tema ${other}`,
             icon: other === 'chiaro' ? '"\u2600"' : '"\u263e"',
           });
           // The server's page says the same after a reload.
           await page.reload();
           assert.equal((await themeSwitch(page)).name, `Tema ${other}`);
           await assertClean(page);
           await context.close();
         }
       }
     });

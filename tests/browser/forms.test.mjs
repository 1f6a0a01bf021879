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

// Every new-password field: the rule stands next to it, and the browser checks it in bytes
// before sending; what the server answers to a password sent anyway is unchanged.
test('the password rule is stated and checked in bytes before sending', {timeout: 90000},
     async () => {
       const context = await newContext(browser, server);
       const page = await openPage(context);
       const forms = [
         {path: '/signup', label: 'Password', submit: 'Registrati',
          fill: (p) => p.getByLabel('Email', {exact: true}).fill('nuovo.utente@example.test')},
         {path: '/reset-password?token=not-a-real-one', label: 'Nuova password',
          submit: 'Salva la password', fill: async () => {}},
       ];
       const refused = [
         ['three blanks', '   '],
         ['73 ASCII bytes', 'a'.repeat(73)],
         ['37 accented letters, 74 bytes', 'è'.repeat(37)],
         ['19 emoji, 76 bytes', '😀'.repeat(19)],
       ];
       for (const form of forms) {
         await page.goto(form.path);
         const input = page.getByLabel(form.label, {exact: true});
         const rule = await input.evaluate((i) => i.getAttribute('aria-describedby').split(' ')
                                                   .map((id) => document.getElementById(id)
                                                                    .textContent)
                                                   .join(' '));
         assert.match(rule, /72 byte/, form.path);
         assert.match(rule, /spazi/, form.path);
         await form.fill(page);
         for (const [what, value] of refused) {
           const sent = [];
           const onRequest = (r) => r.method() === 'POST' && sent.push(r.url());
           page.on('request', onRequest);
           await input.fill(value);
           await page.getByRole('button', {name: form.submit, exact: true}).click();
           await page.waitForTimeout(200);
           page.off('request', onRequest);
           assert.deepEqual(sent, [], `${form.path}: ${what} was sent`);
           assert.equal(await input.getAttribute('aria-invalid'), 'true', what);
           const describedBy = (await input.getAttribute('aria-describedby')).split(' ');
           const error = page.locator(`#${describedBy[0]}`);
           assert.ok(await error.isVisible(), what);
           assert.match(await error.innerText(), /byte|spazi/, what);
           assert.ok(describedBy.includes(`${form.path === '/signup' ? 'signup' : 'reset'}-password-rule`));
           assert.equal(await input.evaluate((i) => i === document.activeElement), true, what);
           assert.equal(await input.inputValue(), value, `${what}: the field was emptied`);
         }
         // 72 bytes of accented letters pass; the message goes as the typing mends it.
         await input.fill('à'.repeat(36));
         assert.equal(await input.getAttribute('aria-invalid'), null);
         assert.equal(await page.locator('.field-error:visible').count(), 0);
       }
       // Sent past the browser's check, the server answers as it always has.
       await page.goto('/signup');
       await page.getByLabel('Email', {exact: true}).fill('nuovo.utente@example.test');
       await page.getByLabel('Password', {exact: true}).evaluate((i) => i.removeAttribute(
                                                                    'data-password-rule'));
       await page.getByLabel('Password', {exact: true}).fill('a'.repeat(73));
       await page.getByRole('button', {name: 'Registrati', exact: true}).click();
       await page.getByRole('alert')
           .filter({hasText: 'Impossibile completare la registrazione'})
           .waitFor();
       await assertClean(page);
       await context.close();
     });

test('every password field can be shown, from the keyboard, without sending the form',
     {timeout: 60000}, async () => {
       const context = await newContext(browser, server);
       const page = await openPage(context);
       for (const [path, label] of [['/login', 'Password'], ['/signup', 'Password'],
                                    ['/reset-password?token=t', 'Nuova password']]) {
         await page.goto(path);
         const input = page.getByLabel(label, {exact: true});
         await input.fill('segreta è');
         const toggle = page.getByRole('button', {name: 'Mostra password'});
         assert.equal(await toggle.getAttribute('type'), 'button', path);
         assert.equal(await toggle.getAttribute('aria-pressed'), 'false', path);
         await input.focus();
         await page.keyboard.press('Tab');
         assert.ok(await toggle.evaluate((b) => b === document.activeElement), `${path}: not next`);
         for (const key of ['Enter', ' ']) {
           await page.keyboard.press(key);
           assert.equal(await toggle.getAttribute('aria-pressed'), 'true', `${path} ${key}`);
           assert.equal(await input.getAttribute('type'), 'text');
           await page.keyboard.press(key);
           assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
           assert.equal(await input.getAttribute('type'), 'password');
         }
         assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, path);
         assert.equal(await input.inputValue(), 'segreta è');
         assert.equal(await page.getByRole('alert').count(), 0, `${path}: the form was sent`);
       }
       await assertClean(page);
       await context.close();
     });

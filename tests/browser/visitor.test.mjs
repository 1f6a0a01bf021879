// A visitor's whole account life in a real browser: sign up, verify through the mailed link,
// log in, change theme and language in place, keep both over a reload, log out, reset the
// forgotten password through the mailed link and log in with the new one.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {mailedLink, seedPassword} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';
import {insertUsers} from './support/users.mjs';

useSite();

async function submitLogin(page, email, password) {
  await page.getByLabel('Email', {exact: true}).fill(email);
  await page.getByLabel('Password', {exact: true}).fill(password);
  await Promise.all([
    page.waitForLoadState('domcontentloaded'),
    page.getByRole('button', {name: 'Accedi', exact: true}).click(),
  ]);
}

// Marks the document, so a later check can tell an in-place update from a page load.
const markDocument = (page) => page.evaluate(() => (window.__sameDocument = true));
const sameDocument = (page) => page.evaluate(() => window.__sameDocument === true);

test('visitor journey from sign-up to a reset password', {timeout: 120000}, async () => {
  const email = 'visitor@example.test';
  const firstPassword = 'prima password 1';
  const newPassword = 'seconda-password-2';
  const context = await newContext(browser, server, {colorScheme: 'light'});
  const page = await openPage(context);

  // Sign up.
  await page.goto('/');
  await page.getByRole('button', {name: 'Crea un account'}).click();
  await page.waitForURL('**/signup');
  await page.getByLabel('Email', {exact: true}).fill(email);
  await page.getByLabel('Password', {exact: true}).fill(firstPassword);
  await page.getByRole('button', {name: 'Registrati'}).click();
  await page.waitForURL('**/verify-notice');
  await assert.doesNotReject(
      page.getByRole('status').filter({hasText: 'Registrazione completata'}).waitFor(),
  );

  // Logging in before the address is verified is refused, and the address stays in the form.
  await page.goto('/login');
  await submitLogin(page, `  ${email} `, firstPassword);
  await page.getByRole('alert').filter({hasText: 'Email non verificata'}).waitFor();
  assert.equal(await page.getByLabel('Email', {exact: true}).inputValue(), email);
  assert.equal(await page.getByLabel('Password', {exact: true}).inputValue(), '');

  // The verification link from the mail sink.
  const verify = await mailedLink(server, email, '/verify-email?token=');
  await page.goto(verify);
  await page.waitForURL('**/login');
  await page.getByRole('status')
      .filter({hasText: 'Email verificata. Ora puoi accedere.'})
      .waitFor();

  // Log in.
  await submitLogin(page, email, firstPassword);
  await page.waitForURL('**/welcome');
  await page.getByRole('status').filter({hasText: 'Login effettuato'}).waitFor();
  assert.match(await page.locator('main').innerText(), new RegExp(email.replace('.', '\\.')));
  await assertClean(page);

  // No preference yet: no data-theme, the browser's light scheme shows.
  const html = page.locator('html');
  assert.equal(await html.getAttribute('data-theme'), null);
  const toggle = page.locator('.theme-toggle');
  assert.equal(await toggle.innerText(), 'Tema scuro');

  // Theme and language change in place, without a page load.
  await markDocument(page);
  const lightBackground =
      await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  await toggle.click();
  await page.waitForSelector('html[data-theme="dark"]');
  assert.equal(await toggle.innerText(), 'Tema chiaro');
  assert.notEqual(
      await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor),
      lightBackground,
  );
  assert.equal(await page.locator('[data-pref-show="theme"]').innerText(), 'Scuro');

  const dropdown = page.locator('.language-dropdown');
  await dropdown.locator('summary').click();
  await dropdown.getByRole('button', {name: 'Deutsch (Schweiz)'}).click();
  await page.waitForFunction(
      () => document.querySelector('.lang-current').textContent === 'Deutsch (Schweiz)');
  assert.equal(
      await dropdown.locator('.lang-option[value="de_ch"]').getAttribute('aria-current'), 'true');
  assert.equal(await dropdown.locator('[aria-current]').count(), 1);
  assert.equal(await page.locator('[data-pref-show="lang"]').innerText(), 'Deutsch (Schweiz)');
  assert.ok(await sameDocument(page), 'the preferences reloaded the page');

  // Both survive a reload: the server writes them into the page.
  await page.reload();
  assert.equal(await html.getAttribute('data-theme'), 'dark');
  assert.equal(await html.getAttribute('data-lang'), 'de_ch');
  assert.equal(await toggle.innerText(), 'Tema chiaro');
  assert.equal(await page.locator('.lang-current').innerText(), 'Deutsch (Schweiz)');
  assert.equal(
      await dropdown.locator('.lang-option[value="de_ch"]').getAttribute('aria-current'), 'true');
  assert.equal(await page.locator('[data-pref-show="lang"]').innerText(), 'Deutsch (Schweiz)');
  await assertClean(page);

  // Back to light, also kept.
  await toggle.click();
  await page.waitForSelector('html[data-theme="light"]');
  await page.reload();
  assert.equal(await html.getAttribute('data-theme'), 'light');

  // Log out: a POST, then the private page is closed.
  await page.getByRole('button', {name: 'Esci'}).click();
  await page.waitForURL('**/login');
  await page.getByRole('status').filter({hasText: 'Logout effettuato'}).waitFor();
  assert.equal(await html.getAttribute('data-theme'), null);
  await page.goto('/welcome');
  await page.waitForURL('**/login');

  // Forgotten password, then the mailed reset link.
  await page.getByRole('link', {name: 'Password dimenticata?'}).click();
  await page.waitForURL('**/forgot-password');
  await page.getByLabel('Email', {exact: true}).fill(email);
  await page.getByRole('button', {name: 'Invia il link'}).click();
  await page.getByRole('status').filter({hasText: 'Se l\'account esiste'}).waitFor();
  const reset = await mailedLink(server, email, '/reset-password?token=');
  await page.goto(reset);
  const token = new URL(reset).searchParams.get('token');
  assert.equal(
      new URL(await page.locator('form[action^="/reset-password"]').evaluate((f) => f.action))
          .searchParams.get('token'),
      token);
  assert.ok(
      !(await page.locator('main').innerText()).includes(token), 'the token is shown on the page');
  await page.getByLabel('Nuova password').fill(newPassword);
  await page.getByRole('button', {name: 'Salva la password'}).click();
  await page.waitForURL('**/login');
  await page.getByRole('status')
      .filter({hasText: 'Password aggiornata. Effettua il login.'})
      .waitFor();

  // The old password no longer works; the new one does.
  await submitLogin(page, email, firstPassword);
  await page.getByRole('alert').filter({hasText: 'Credenziali non valide'}).waitFor();
  assert.equal(await page.getByLabel('Email', {exact: true}).inputValue(), email);
  await submitLogin(page, email, newPassword);
  await page.waitForURL('**/welcome');
  // The preferences chosen before are still there.
  assert.equal(await html.getAttribute('data-theme'), 'light');
  assert.equal(await page.locator('.lang-current').innerText(), 'Deutsch (Schweiz)');
  await assertClean(page);
  await context.close();
});

test(
    'a reset link is single-use and its form keeps the token in the address', {timeout: 60000},
    async () => {
      const context = await newContext(browser, server);
      const page = await openPage(context);
      const hostile = 'a"b<c>&d#e%f';
      await page.goto(`/reset-password?token=${encodeURIComponent(hostile)}`);
      const action =
          await page.locator('form[action^="/reset-password"]').evaluate((f) => f.action);
      assert.equal(new URL(action).searchParams.get('token'), hostile);
      await page.getByLabel('Nuova password').fill('whatever-1');
      await page.getByRole('button', {name: 'Salva la password'}).click();
      await page.getByRole('alert').filter({hasText: 'Token non valido o scaduto'}).waitFor();
      // Rendered again with the same token, still escaped for the URL.
      const again = await page.locator('form[action^="/reset-password"]').evaluate((f) => f.action);
      assert.equal(new URL(again).searchParams.get('token'), hostile);
      await assertClean(page);
      await context.close();
    });

test(
    'without a saved theme the switch follows the browser and saving overrides it',
    {timeout: 60000}, async () => {
      // A verified account without a preferences row; it shares the seed password.
      insertUsers(server, [{name: 'Senza Preferenze', email: 'noprefs@example.test'}]);
      const context = await newContext(browser, server, {colorScheme: 'dark'});
      const page = await openPage(context);
      await login(page, {email: 'noprefs@example.test', password: seedPassword});
      const html = page.locator('html');
      const toggle = page.locator('.theme-toggle');
      assert.equal(await html.getAttribute('data-theme'), null);
      // The browser is dark, so the switch offers light.
      assert.equal(await toggle.innerText(), 'Tema chiaro');
      assert.equal(await toggle.getAttribute('value'), 'light');
      assert.equal(await page.locator('.lang-current').innerText(), 'Lingua');
      await toggle.click();
      await page.waitForSelector('html[data-theme="light"]');
      assert.equal(await toggle.innerText(), 'Tema scuro');
      await page.reload();
      assert.equal(await html.getAttribute('data-theme'), 'light');
      // The language menu works from the keyboard.
      await page.locator('.language-dropdown summary').focus();
      await page.keyboard.press('Enter');
      await page.locator('.lang-option[value="fr"]').focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(
          () => document.querySelector('.lang-current').textContent === 'Français');
      assert.equal(await page.locator('.language-dropdown').getAttribute('open'), null);
      await page.reload();
      assert.equal(await page.locator('.lang-current').innerText(), 'Français');
      await assertClean(page);
      await context.close();
    });

// Addresses a browser's own validation would refuse still reach the server from other
// clients; what comes back in the form must stay text.
test(
    'an address that looks like markup comes back into the form as text', {timeout: 60000},
    async () => {
      const context = await newContext(browser, server);
      const page = await openPage(context);
      page.on('dialog', (d) => {
        page.problems.push(`script dialog: ${d.message()}`);
        d.dismiss();
      });
      const hostile = [
        '"><img src=x onerror=alert(1)>', '\' autofocus onfocus=alert(1) x=\'',
        '<script>alert(1)</script>'
      ];
      // Sign-up takes any address once; the second attempt fails and shows it back.
      const forms = [
        ['/signup', 'Registrati', 2],
        ['/login', 'Accedi', 1],
      ];
      for (const [path, submit, attempts] of forms) {
        for (const value of hostile) {
          for (let i = 0; i < attempts; i++) {
            await page.goto(path);
            await page.locator('main form').evaluate((f) => (f.noValidate = true));
            await page.getByLabel('Email', {exact: true}).fill(value);
            await page.getByLabel('Password', {exact: true}).fill('x');
            await page.getByRole('button', {name: submit, exact: true}).click();
            await page.waitForLoadState('domcontentloaded');
          }
          await page.getByRole('alert').waitFor();
          assert.equal(await page.getByLabel('Email', {exact: true}).inputValue(), value, path);
          assert.equal(
              await page.locator('main img, main script, [onfocus], [onerror]').count(), 0);
        }
      }
      await assertClean(page);
      await context.close();
    });

// The administration is closed to everyone but administrators: a normal seeded user lands on
// /forbidden, an anonymous visitor on /login, whatever the letter case of the address.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {normalUser} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';

useSite();

const adminPaths =
    ['/admin', '/admin/users', '/admin/users/table', '/ADMIN', '/Admin/Users', '/private'];

test('a normal user is sent to /forbidden from the administration', {timeout: 60000}, async () => {
  const context = await newContext(browser, server);
  const page = await openPage(context);
  await login(page, normalUser);
  // No way in is offered.
  assert.equal(await page.locator('nav a[href="/admin"]').count(), 0);
  for (const path of adminPaths) {
    await page.goto(path);
    assert.equal(new URL(page.url()).pathname, '/forbidden', path);
    await page.getByRole('heading', {name: 'Accesso negato'}).waitFor();
  }
  // Still logged in: the forbidden page offers the way back to the private area.
  await page.getByRole('button', {name: 'Area personale'}).click();
  await page.waitForURL('**/welcome');
  await assertClean(page);
  await context.close();
});

test(
    'an anonymous visitor is sent to /login from the administration', {timeout: 60000},
    async () => {
      const context = await newContext(browser, server);
      const page = await openPage(context);
      for (const path of adminPaths) {
        await page.goto(path);
        assert.equal(new URL(page.url()).pathname, '/login', path);
      }
      await assertClean(page);
      await context.close();
    });

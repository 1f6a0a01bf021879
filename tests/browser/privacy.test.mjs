// What a person's browser keeps and shows after logging out: pages and fragments are never
// stored, so Back asks the server (whose guard sends an anonymous visitor to the login page);
// static files keep their plain conditional caching.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {admin} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';

useSite();

test('Back after logging out shows the login page, never the cached user list', {timeout: 60000},
     async () => {
       const context = await newContext(browser, server);
       const page = await openPage(context);
       await login(page, admin);
       await page.goto('/admin/users?q=example');
       await page.locator('#users-table').waitFor();
       await page.getByRole('button', {name: 'Esci'}).click();
       await page.waitForURL('**/login');
       await page.goBack();
       await page.waitForURL('**/login');
       await page.getByRole('heading', {name: 'Accedi'}).waitFor();
       assert.equal(await page.locator('#users-table').count(), 0);
       assert.doesNotMatch(await page.content(), /admin@example\.com/);
       // The welcome page the same way.
       await login(page, admin);
       await page.getByRole('button', {name: 'Esci'}).click();
       await page.waitForURL('**/login');
       await page.goBack();
       await page.waitForURL('**/login');
       assert.equal(await page.locator('h1', {hasText: 'Ciao'}).count(), 0);
       await assertClean(page);
       await context.close();
     });

test('pages and fragments are never stored; static files carry no Cache-Control',
     {timeout: 60000}, async () => {
       const context = await newContext(browser, server);
       const page = await openPage(context);
       await login(page, admin);
       const id = await context.request.get('/admin/users/table')
                      .then((r) => r.text())
                      .then((html) => html.match(/data-user-id="([^"]+)"/)[1]);
       for (const path of ['/', '/login', '/signup', '/forgot-password', '/verify-notice',
                           '/verify-email?token=x', '/reset-password?token=x', '/welcome',
                           '/admin', '/admin/users', '/admin/users/table',
                           `/admin/users/${id}/modal`]) {
         const res = await context.request.get(path, {maxRedirects: 0});
         assert.equal(res.status(), 200, path);
         assert.equal(res.headers()['cache-control'], 'no-store', path);
       }
       const failed = await context.request.post('/reset-password?token=x', {form: {password: 'x'}});
       assert.equal(failed.headers()['cache-control'], 'no-store');
       for (const path of ['/static/app.css', '/static/app.js', '/static/favicon.svg']) {
         const res = await context.request.get(path);
         assert.equal(res.status(), 200, path);
         assert.equal(res.headers()['cache-control'], undefined, path);
       }
       await context.close();
     });

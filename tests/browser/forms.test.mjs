// The account forms as a careful person uses them: addresses that would show reversed are
// refused like any other invalid one, the password rule stands next to every new-password
// field and is checked before sending, every password can be shown, and every failure offers
// a way on.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, newContext, openPage} from './support/browser.mjs';
import {browser, server, useSite} from './support/site.mjs';

useSite();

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

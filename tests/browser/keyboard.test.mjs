// The site from the keyboard: every focus indicator stands out from what surrounds it (at least
// 3:1, in both themes), and the language menu behaves as a menu.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {assertClean, login, newContext, openPage} from './support/browser.mjs';
import {admin} from './support/server.mjs';
import {browser, server, useSite} from './support/site.mjs';

useSite();

// The focused element's indicator and its contrast against the colours next to it: the
// background behind the element for a ring drawn outside it, the element's own for one drawn
// inside. Runs in the page.
function focusRing() {
  const el = document.activeElement;
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return {r, g, b, a};
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  // The colour an element's box shows, its translucent layers over what lies behind.
  const backdrop = (start) => {
    const layers = [];
    for (let n = start; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a === 1) break;
    }
    let colour = {r: 255, g: 255, b: 255, a: 1};
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const luminance = ({r, g, b}) => {
    const lin = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  };
  const style = getComputedStyle(el);
  const width = parseFloat(style.outlineWidth) || 0;
  const offset = parseFloat(style.outlineOffset) || 0;
  const kind = `${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).split(' ')[0] : ''}` +
      `${el.getAttribute('type') ? `[${el.getAttribute('type')}]` : ''}`;
  if (style.outlineStyle === 'none' || width === 0) return {kind, width: 0, contrast: 0};
  const behind = offset < 0 ? backdrop(el) : backdrop(el.parentElement);
  const ring = over(parse(style.outlineColor), behind);
  return {kind, width, contrast: Math.round(ratio(ring, behind) * 100) / 100};
}

// Tabs through the page (bounded), collecting each focused element's ring.
async function ringsByTab(page, limit = 60) {
  const rings = [];
  // A field focused on load (autofocus) first.
  if (await page.evaluate(() => document.activeElement !== document.body)) {
    rings.push(await page.evaluate(focusRing));
  }
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const here = await page.evaluate(() => document.activeElement === document.body);
    if (here) break;
    rings.push(await page.evaluate(focusRing));
  }
  return rings;
}

for (const scheme of ['light', 'dark']) {
  test(`every focus indicator has at least 3:1 contrast in ${scheme}`, {timeout: 120000},
       async () => {
         const context = await newContext(browser, server, {colorScheme: scheme});
         const page = await openPage(context);
         const rings = [];
         for (const path of ['/', '/login', '/signup']) {
           await page.goto(path);
           rings.push(...await ringsByTab(page));
         }
         await login(page, admin);
         for (const path of ['/welcome', '/admin/users?pageSize=2']) {
           await page.goto(path);
           rings.push(...await ringsByTab(page));
         }
         // The menu's choices, and the table's caption after a refresh that lost its control.
         await page.locator('.language-dropdown summary').focus();
         await page.keyboard.press('ArrowDown');
         rings.push(await page.evaluate(focusRing));
         await page.keyboard.press('Escape');
         await page.getByRole('link', {name: 'Ultima »'}).focus();
         await page.keyboard.press('Enter');
         await page.waitForFunction(() => document.activeElement.id === 'users-summary');
         rings.push(await page.evaluate(focusRing));
         const kinds = new Set(rings.map((r) => r.kind));
         for (const kind of ['a.skip-link', 'a.brand', 'button.lang-option[submit]', 'summary',
                             'button.theme-toggle[submit]', 'button.secondary[submit]',
                             'input[email]', 'input[password]', 'button.password-toggle[button]',
                             'input[search]', 'select', 'a.sort-link', 'a.user-open',
                             'caption.users-summary']) {
           assert.ok(kinds.has(kind), `${kind} not reached; saw ${[...kinds].join(', ')}`);
         }
         const faint = rings.filter((r) => r.width < 2 || r.contrast < 3);
         assert.deepEqual(faint, [], 'faint focus indicators');
         await assertClean(page);
         await context.close();
       });
}

test('the language menu closes on Escape and focus-out; Up and Down move', {timeout: 60000},
     async () => {
       const context = await newContext(browser, server);
       const page = await openPage(context);
       await login(page, admin);
       const dropdown = page.locator('.language-dropdown');
       const summary = dropdown.locator('summary');
       const focused = () => page.evaluate(
           () => document.activeElement.value || document.activeElement.tagName.toLowerCase());
       const isOpen = () => dropdown.evaluate((d) => d.open);

       await summary.focus();
       await page.keyboard.press('Enter');
       assert.ok(await isOpen());
       await page.keyboard.press('ArrowDown');
       assert.equal(await focused(), 'it');
       await page.keyboard.press('ArrowDown');
       assert.equal(await focused(), 'en');
       await page.keyboard.press('ArrowUp');
       assert.equal(await focused(), 'it');
       await page.keyboard.press('ArrowUp');
       assert.equal(await focused(), 'fr_ch');
       await page.keyboard.press('ArrowDown');
       assert.equal(await focused(), 'it');
       // Escape closes it and gives the focus back to its summary.
       await page.keyboard.press('Escape');
       assert.equal(await isOpen(), false);
       assert.equal(await focused(), 'summary');
       // Up on the closed summary opens it at the last choice.
       await page.keyboard.press('ArrowUp');
       assert.ok(await isOpen());
       assert.equal(await focused(), 'fr_ch');
       // Tabbing past the last choice closes it.
       await page.keyboard.press('Tab');
       assert.equal(await isOpen(), false);
       assert.ok(await page.evaluate(() => document.activeElement.classList.contains('theme-toggle')));
       // So does tabbing back out before the summary.
       await summary.focus();
       await page.keyboard.press('Enter');
       assert.ok(await isOpen());
       await page.keyboard.press('Shift+Tab');
       assert.equal(await isOpen(), false);
       // A choice made from the keyboard still works and closes it.
       await summary.focus();
       await page.keyboard.press('ArrowDown');
       await page.keyboard.press('ArrowDown');
       // The admin reads English already, so the text alone cannot tell that the answer has
       // come: wait for the saved choice, then for the menu to close as it is applied.
       const saved = page.waitForResponse(
           (r) => r.url().endsWith('/preferences/lang') && r.request().method() === 'POST');
       await page.keyboard.press('Enter');
       assert.equal((await saved).status(), 204);
       await page.waitForFunction(() => !document.querySelector('.language-dropdown').open);
       assert.equal(await page.locator('.lang-current').textContent(), 'English');
       assert.equal(await focused(), 'summary');
       await assertClean(page);
       await context.close();
     });

// The files under web/static/vendor are exactly what the pinned npm packages give, so an
// upgrade in package.json cannot leave stale copies behind (`npm run vendor` refreshes them).
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {drift, vendoredFiles} from './vendor.mjs';

test('vendored assets match the pinned packages', () => {
  assert.deepEqual(drift(), []);
});

test('the vendored style sheet loads no image but its own files', () => {
  const css = vendoredFiles().get('pico/pico.min.css');
  assert.doesNotMatch(css, /url\(\s*["']?data:/);
  const urls = [...css.matchAll(/url\("([^"]*)"\)/g)].map((m) => m[1]);
  assert.ok(urls.length > 0);
  for (const url of urls) assert.match(url, /^icons\/[0-9a-f]{12}\.svg$/);
});

// Debian's Chromium driven by playwright-core (no browser download). Every page opened
// through `openPage` records console errors, uncaught page errors and Content-Security-Policy
// violations; `assertClean` fails the test on any of them.
import assert from 'node:assert/strict';
import {accessSync, constants, mkdirSync} from 'node:fs';
import {delimiter, join} from 'node:path';
import {chromium} from 'playwright-core';

import {root} from '../vendor.mjs';

function chromiumPath() {
  const configured = process.env.CHROMIUM_PATH;
  if (configured) return configured;
  const candidates = ['/usr/bin/chromium'];
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    if (dir) candidates.push(join(dir, 'chromium'), join(dir, 'chromium-browser'));
  }
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {
      // try the next one
    }
  }
  throw new Error('Chromium not found: install Debian\'s chromium package or set CHROMIUM_PATH');
}

export async function launch() {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium's sandbox cannot start as root (CI runs as root).
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({executablePath: chromiumPath(), args, headless: true, timeout: 60000});
}

// A fresh context (its own cookies) with the given colour scheme (and, when given, viewport,
// time zone, JavaScript off).
export async function newContext(
    browser, server, {colorScheme = 'light', viewport, timezoneId, javaScriptEnabled = true} = {}) {
  const context = await browser.newContext({
    timezoneId,
    javaScriptEnabled,
    baseURL: server.baseURL,
    colorScheme,
    // No transitions: scans and screenshots see the final colours.
    reducedMotion: 'reduce',
    viewport: viewport || {width: 1280, height: 800},
    locale: 'it-IT',
  });
  context.siteURL = server.baseURL;
  context.setDefaultTimeout(15000);
  context.setDefaultNavigationTimeout(15000);
  // Runs before any page script; CSP does not apply to it. Violations are kept on window.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
    });
  });
  return context;
}

export async function openPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  // Nothing may come from another origin.
  const origin = new URL(context.siteURL).origin;
  page.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith(origin + '/') && !url.startsWith('data:') && !url.startsWith('blob:')) {
      problems.push(`request to another origin: ${url}`);
    }
  });
  page.problems = problems;
  return page;
}

// No console error, page error or CSP violation so far on this page.
export async function assertClean(page) {
  const violations = await page.evaluate(() => window.__cspViolations || []).catch(() => []);
  assert.deepEqual(
      [...page.problems, ...violations.map((v) => `CSP: ${v}`)], [], `on ${page.url()}`);
}

// Login through the form, as a person would.
export async function login(page, {email, password}) {
  await page.goto('/login');
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password').fill(password);
  await Promise.all(
      [page.waitForURL('**/welcome'), page.getByRole('button', {name: 'Accedi'}).click()]);
}

export function screenshotDir() {
  const dir = process.env.HALVORA_SCREENSHOT_DIR || join(root, 'build', 'screenshots');
  mkdirSync(dir, {recursive: true});
  return dir;
}

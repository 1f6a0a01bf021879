// Copies the pinned front-end packages from node_modules into web/static/vendor.
// Pico's icons are inline SVG data URIs; the pages' Content-Security-Policy allows images from
// the site only, so each icon becomes a file beside the style sheet and the URI points to it.
// `node tests/browser/vendor.mjs` writes the files; `--check` only compares and fails on drift.
import {createHash} from 'node:crypto';
import {existsSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const modules = join(root, 'node_modules');
const vendor = join(root, 'web', 'static', 'vendor');

function picoFiles() {
  const files = new Map();
  const css = readFileSync(join(modules, '@picocss/pico/css/pico.min.css'), 'utf8');
  const rewritten = css.replace(/url\("data:image\/svg\+xml,([^"]*)"\)/g, (_, encoded) => {
    const svg = decodeURIComponent(encoded);
    const name = createHash('sha256').update(svg).digest('hex').slice(0, 12) + '.svg';
    files.set(join('pico', 'icons', name), svg);
    return `url("icons/${name}")`;
  });
  files.set(join('pico', 'pico.min.css'), rewritten);
  files.set(join('pico', 'LICENSE.md'), readFileSync(join(modules, '@picocss/pico/LICENSE.md')));
  return files;
}

function htmxFiles() {
  return new Map([
    [join('htmx', 'htmx.min.js'), readFileSync(join(modules, 'htmx.org/dist/htmx.min.js'))],
    [join('htmx', 'LICENSE'), readFileSync(join(modules, 'htmx.org/LICENSE'))],
  ]);
}

// Relative path under web/static/vendor -> the bytes it must hold.
export function vendoredFiles() { return new Map([...picoFiles(), ...htmxFiles()]); }

export function drift() {
  const stale = [];
  for (const [rel, want] of vendoredFiles()) {
    const path = join(vendor, rel);
    if (!existsSync(path) || !readFileSync(path).equals(Buffer.from(want))) stale.push(rel);
  }
  return stale;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.includes('--check')) {
    const stale = drift();
    if (stale.length) {
      console.error(`vendored files differ from node_modules: ${stale.join(', ')}`);
      process.exit(1);
    }
  } else {
    for (const [rel, bytes] of vendoredFiles()) {
      mkdirSync(dirname(join(vendor, rel)), {recursive: true});
      writeFileSync(join(vendor, rel), bytes);
    }
  }
}

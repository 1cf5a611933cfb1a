// Shared set-up of the page tests: the browser test host (real command table, real Manager, loopback
// fixtures) and one headless Chromium, started once per test file.
import { before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const ctx = { base: '', browser: null, host: null, info: null };

const startHost = () =>
  new Promise((resolve, reject) => {
    ctx.host = spawn(process.env.VLD_BROWSER_HOST, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    ctx.host.on('error', reject);
    const lines = createInterface({ input: ctx.host.stdout });
    lines.once('line', (line) => {
      const m = /^port (\d+)$/.exec(line);
      if (!m) reject(new Error('unexpected first line: ' + line));
      else resolve(`http://127.0.0.1:${m[1]}`);
    });
  });

export const post = (path, body) =>
  fetch(ctx.base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
export const get = (path) => fetch(ctx.base + path).then((r) => r.json());
export const record = () => get('/__vld/record');
export const callsNamed = async (name) => (await record()).calls.filter((c) => c.name === name);
// A file served by the host: {path, size | body, rate, ranges, status, stallAfter, ...} -> {url, sha256, size}.
export const fixture = (spec) => post('/__vld/fixture', spec);
export const fixtureRequests = (path) => get('/__vld/requests?path=' + encodeURIComponent('/fx/' + path));
export const tools = (spec) => post('/__vld/tools', spec);
export const fake = (spec) => post('/__vld/fake', spec);
export const emit = (event, payload) => post('/__vld/emit', { event, payload });
// Calls a command as the given window would, outside any page.
export const invoke = async (name, args = {}, label = 'main') => {
  const a = await post('/__vld/call', { label, kind: 'invoke', name, args });
  if (!a.ok) throw new Error(String(a.error));
  return a.value;
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const waitUntil = async (fn, { timeout = 20000, interval = 100, what = 'condition' } = {}) => {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
};

// A page of the given window, with bridge.js loaded and the event stream open. page.errors collects
// uncaught errors, page.consoleErrors console.error lines.
export const open = async (path = '/renderer/index.html', label = 'main', { viewport } = {}) => {
  const page = await ctx.browser.newPage(viewport ? { viewport } : {});
  const errors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  await page.goto(`${ctx.base}${path}?label=${encodeURIComponent(label)}`);
  await page.waitForFunction(() => window.api !== undefined);
  await page.evaluate(() => window.__VLD_TRANSPORT__.ready);
  page.errors = errors;
  page.consoleErrors = consoleErrors;
  return page;
};

// Where page tests leave their screenshots (for a person to look at).
export const artefact = (name) => {
  const dir = process.env.VLD_E2E_ARTEFACTS || join(process.cwd(), 'artefacts');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
};

before(async () => {
  ctx.base = await startHost();
  ctx.info = await get('/__vld/info');
  ctx.browser = await chromium.launch({
    executablePath: process.env.VLD_CHROMIUM,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (ctx.browser) await ctx.browser.close();
  if (ctx.host) {
    ctx.host.stdin.end();
    await new Promise((resolve) => {
      const t = setTimeout(() => { ctx.host.kill('SIGKILL'); resolve(); }, 5000);
      ctx.host.on('exit', () => { clearTimeout(t); resolve(); });
    });
  }
});

// Serves the page, starts headless Chromium, and stands in for the window shell's global object.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is missing: run scripts/setup');
}

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = join(here, '..', 'page');
// The build's staged page adds the fonts and pictures that ui/page does not hold.
const stageDir = process.env.ORVANE_PAGE_STAGE || '';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^[/\\]+/, '') || 'index.html';
    for (const root of [pageDir, stageDir]) {
      if (!root || path.startsWith('..')) continue;
      const file = join(root, path);
      if (!existsSync(file)) continue;
      try {
        const body = await readFile(file);
        res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' });
        res.end(body);
        return;
      } catch (e) {
        // a folder: try the next root
      }
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}

export async function launch() {
  const executablePath = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';
  return chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
}

// The double of window.__ORVANE__. Every call is recorded in __double.calls as {name, args};
// answers come from __double.answers[name]: {value} or {error} (a rejection with that text), or a
// list of those taken one per call; {hold: true} keeps the call pending until __double.release().
// Commands without an answer get what the real commands answer for a quiet machine.
export function installShellDouble(answers) {
  const script = (initial) => {
    const calls = [];
    const held = [];
    const listeners = {};
    const defaults = {
      app_version: { value: '0.3.0' },
      check_for_update: { value: { available: false, version: '', notes: '' } },
      reveal: { value: null },
      open_external: { value: null },
      send_report: { value: '/home/me/Desktop/Orvane - Segnalazione 1700000000' },
      'dialog.open': { value: null },
      'dialog.ask': { value: false },
    };
    const double = {
      calls,
      answers: Object.assign({}, initial),
      listeners,
      emit(event, payload) {
        for (const handler of listeners[event] || []) handler({ event, payload });
      },
      release() {
        const pending = held.splice(0);
        for (const go of pending) go();
        return pending.length;
      },
      named(name) {
        return calls.filter((c) => c.name === name).map((c) => c.args);
      },
    };
    function answer(name, args) {
      calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      let a = Object.prototype.hasOwnProperty.call(double.answers, name) ? double.answers[name] : defaults[name];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      if (!a) return Promise.reject(`Command ${name} not found`);
      const settle = (ok, fail) => (a.error !== undefined ? fail(a.error) : ok(a.value));
      if (a.hold) return new Promise((ok, fail) => held.push(() => settle(ok, fail)));
      return new Promise(settle);
    }
    const current = {
      label: 'main',
      minimize: () => answer('window.minimize'),
      toggleMaximize: () => answer('window.toggleMaximize'),
      close: () => answer('window.close'),
    };
    window.__double = double;
    window.__ORVANE__ = {
      invoke: (cmd, args) => answer(cmd, args),
      event: {
        listen(event, handler) {
          calls.push({ name: 'event.listen', args: event });
          (listeners[event] = listeners[event] || []).push(handler);
          return Promise.resolve(() => {});
        },
      },
      window: { getCurrent: () => current },
      dialog: {
        open: (options) => answer('dialog.open', options),
        ask: (message, options) => answer('dialog.ask', { message, options }),
      },
    };
  };
  return [script, answers || {}];
}

// A stopped clock: the page's timers run only as far as a test moves it.
export async function stopClock(page) {
  const start = new Date('2025-03-01T10:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
}

// A new page on the served document; `shell` false opens it as an ordinary browser would.
export async function openPage(browser, url, { shell = true, answers = {}, storage = null, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 782 }, locale: 'it-IT' });
  // Waits end on the state they wait for; this bound is only for a page that hangs.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (clock) await stopClock(page);
  if (storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (shell) await context.addInitScript(...installShellDouble(answers));
  await page.goto(url);
  return page;
}

// The file repair answer as the shell writes it, keys in its order.
export function fileResult(fields) {
  return Object.assign({
    ok: true, format: 'ZIP', issues: [], confidence: 100, validated: true, partial: null,
    saved_to: null, log: [], error: null, healthy: false,
  }, fields);
}

export function folderResult(outDir, items) {
  const count = (w) => items.filter((i) => i.status === w).length;
  return {
    out_dir: outDir, total: items.length, recovered: count('RECUPERATO'), partial: count('PARZIALE'),
    empty: count('VUOTO'), unsupported: count('NON SUPPORTATO'), failed: count('IRRECUPERABILE'), items,
  };
}

// One server and one browser for a test file; `open` opens the page in a fresh browser page.
export function usePage() {
  const ctx = {
    server: null,
    browser: null,
    open: (options) => openPage(ctx.browser, ctx.server.url, options),
  };
  before(async () => {
    ctx.server = await startServer();
    ctx.browser = await launch();
  });
  after(async () => {
    await ctx.browser.close();
    ctx.server.close();
  });
  return ctx;
}

// The window shell's bridge script, taken from the shell's source, in Chromium: a page that is not
// the program's own (orvane://app/) gets no bridge, and nothing of it reaches the shell.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { usePage, stopClock } from './support.mjs';

const ctx = usePage();
const here = dirname(fileURLToPath(import.meta.url));

async function bridgeScript() {
  const source = await readFile(join(here, '..', '..', 'app', 'src', 'shell', 'bridge_script.h'), 'utf8');
  const start = source.indexOf('R"JS(');
  const end = source.indexOf(')JS"');
  assert.ok(start >= 0 && end > start, 'bridge script not found in bridge_script.h');
  return source.slice(start + 5, end);
}

// A page with the bridge injected at document start, as the shell injects it, over a stand-in
// of the shell's message handler that records every message and answers each with `answer`.
async function openWithBridge(script) {
  const context = await ctx.browser.newContext({ viewport: { width: 1200, height: 782 } });
  await context.addInitScript(() => {
    window.__posted = [];
    window.webkit = { messageHandlers: { orvane: { postMessage: (text) => {
      window.__posted.push(JSON.parse(text));
      return Promise.resolve(JSON.stringify({ ok: true, value: 'answered' }));
    } } } };
  });
  await context.addInitScript(script);
  const page = await context.newPage();
  // Only the calls the test makes: the page's own timers, such as its update check, stay still.
  await stopClock(page);
  await page.goto(ctx.server.url);
  return page;
}

test('a page from another origin gets no bridge: no command, no window operation, no listener reaches the shell', async () => {
  const page = await openWithBridge(await bridgeScript());
  // The page's toast at start; it goes after a while, its text stays.
  await page.waitForFunction(() => document.querySelector('.toast'));
  const state = await page.evaluate(async () => {
    const tries = [];
    for (const call of [() => window.__ORVANE__.invoke('repair_file', { path: '/etc/passwd' }), () => invoke('app_version')]) {
      try {
        tries.push(await call());
      } catch (e) {
        tries.push('refused ' + (e instanceof TypeError ? 'TypeError' : e));
      }
    }
    document.querySelector('.titlebar').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
    return { bridge: typeof window.__ORVANE__, tries, posted: window.__posted, toast: document.querySelector('.toast').textContent };
  });
  assert.deepEqual(state, {
    bridge: 'undefined',
    tries: ['refused TypeError', 'refused Orvane non è disponibile'],
    posted: [],
    // The page runs as in a browser.
    toast: "Anteprima senza backend: apri l'app Orvane per riparare.",
  });
  await page.context().close();
});

test('the same script on the origin it expects does carry calls: the refusal is the origin check', async () => {
  const origin = new URL(ctx.server.url);
  const script = (await bridgeScript())
    .replace("location.protocol !== 'orvane:'", `location.protocol !== '${origin.protocol}'`)
    .replace("location.host !== 'app'", `location.host !== '${origin.host}'`);
  assert.notEqual(script, await bridgeScript());
  const page = await openWithBridge(script);
  await page.waitForFunction(() => document.getElementById('app-ver').textContent === 'vanswered');
  assert.deepEqual(await page.evaluate(() => window.__posted.filter((m) => m.kind === 'command').map((m) => m.name)), ['app_version']);
  await page.context().close();
});

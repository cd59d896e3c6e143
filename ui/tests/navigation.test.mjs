// Views, title bar, start-up, texts and languages, preview mode.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './support.mjs';

const ctx = usePage();

const activeState = (page) => page.evaluate(() => ({
  views: [...document.querySelectorAll('.view.active')].map((v) => v.id),
  menu: [...document.querySelectorAll('.menu-item.active')].map((m) => m.getAttribute('data-view')),
  withBg: document.querySelector('.main').classList.contains('with-bg'),
}));

test('start-up in the window: version asked, Italian overview, no theme chosen, no toast', async () => {
  const page = await ctx.open();
  await page.waitForFunction(() => document.getElementById('app-ver').textContent === 'v0.3.0');
  const state = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    theme: document.documentElement.getAttribute('data-theme'),
    version: document.getElementById('cl-ver').textContent,
    toast: document.querySelector('.toast'),
    listened: window.__double.named('event.listen'),
    versionCalls: window.__double.named('app_version'),
  }));
  assert.deepEqual(state, {
    lang: 'it', theme: null, version: 'Versione 0.3.0', toast: null,
    listened: ['drag-enter', 'drag-leave', 'drag-drop'], versionCalls: [{}],
  });
  assert.deepEqual(await activeState(page), { views: ['view-home'], menu: ['home'], withBg: true });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the menu shows one view at a time; the repair items never become active', async () => {
  const page = await ctx.open();
  for (const view of ['engines', 'history', 'settings', 'about', 'home']) {
    await page.click(`.menu-item[data-view="${view}"]`);
    assert.deepEqual(await activeState(page), { views: [`view-${view}`], menu: [view], withBg: view === 'home' }, view);
  }
  await page.click('.menu-item[data-view="settings"]');
  // Cancelled dialogs: nothing changes, no repair starts.
  await page.click('.menu-item[data-action="pick-file"]');
  await page.click('.menu-item[data-action="pick-folder"]');
  await page.evaluate(() => document.querySelector('#dropzone [data-action="pick-file"]').click());
  await page.waitForFunction(() => window.__double.named('dialog.open').length === 3);
  assert.deepEqual(await activeState(page), { views: ['view-settings'], menu: ['settings'], withBg: false });
  assert.deepEqual(await page.evaluate(() => window.__double.named('dialog.open')), [
    { multiple: false, directory: false, title: 'Scegli il file da riparare' },
    { multiple: false, directory: true, title: 'Scegli la cartella da riparare' },
    { multiple: false, directory: false, title: 'Scegli il file da riparare' },
  ]);
  // A name without a view leaves none shown.
  await page.evaluate(() => showView('nowhere'));
  assert.deepEqual(await activeState(page), { views: [], menu: [], withBg: false });
  await page.context().close();
});

test('title bar: buttons reach the window, drag region on the bar and title only', async () => {
  const page = await ctx.open();
  for (const id of ['tb-min', 'tb-max', 'tb-close']) await page.click('#' + id);
  await page.waitForFunction(() => window.__double.calls.length >= 7);
  const state = await page.evaluate(() => ({
    calls: window.__double.calls.map((c) => c.name).filter((n) => n.startsWith('window.')),
    drag: [...document.querySelectorAll('[data-orvane-drag-region]')].map((e) => e.className + '=' + e.getAttribute('data-orvane-drag-region')),
    buttons: [...document.querySelectorAll('.tb-btn')].map((b) => [b.id, b.textContent, b.title, b.getAttribute('aria-label')]),
  }));
  assert.deepEqual(state.calls, ['window.minimize', 'window.toggleMaximize', 'window.close']);
  assert.deepEqual(state.drag, ['titlebar=', 'tb-title=']);
  assert.deepEqual(state.buttons, [
    ['tb-min', '\u2013', 'Riduci a icona', 'Riduci'],
    ['tb-max', '\u25A1', 'Ingrandisci', 'Ingrandisci'],
    ['tb-close', '\u2715', 'Chiudi', 'Chiudi'],
  ]);
  await page.context().close();
});

// Every keyed element as the page shows it: [key, kind, value].
const keyedTexts = (page) => page.evaluate(() => {
  const out = [];
  for (const el of document.querySelectorAll('[data-i18n]')) out.push([el.getAttribute('data-i18n'), 'text', el.textContent]);
  for (const el of document.querySelectorAll('[data-i18n-html]')) out.push([el.getAttribute('data-i18n-html'), 'html', el.innerHTML]);
  for (const el of document.querySelectorAll('[data-i18n-ph]')) out.push([el.getAttribute('data-i18n-ph'), 'ph', el.getAttribute('placeholder')]);
  return out;
});

test('languages: both tables cover every key; the document starts as the Italian table', async () => {
  const page = await ctx.open();
  const tables = await page.evaluate(() => I18N);
  assert.deepEqual(Object.keys(tables).sort(), ['en', 'it']);
  assert.deepEqual(Object.keys(tables.en).sort(), Object.keys(tables.it).sort());
  const shown = await keyedTexts(page);
  assert.equal(new Set(shown.map(([k]) => k)).size, Object.keys(tables.it).length);
  for (const [key, , value] of shown) assert.equal(value, tables.it[key], key);
  await page.context().close();

  // Before the script runs, the document itself holds the Italian texts.
  const bare = await ctx.browser.newPage();
  await bare.route('**/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
  await bare.goto(ctx.server.url);
  for (const [key, , value] of await keyedTexts(bare)) assert.equal(value, tables.it[key], 'document: ' + key);
  await bare.close();
});

test('languages: English switches every keyed text at once and survives a reload', async () => {
  const page = await ctx.open();
  await page.waitForFunction(() => document.getElementById('app-ver').textContent === 'v0.3.0');
  const tables = await page.evaluate(() => I18N);
  await page.click('.menu-item[data-view="settings"]');
  await page.click('#seg-lang [data-val="en"]');

  const check = async (lang) => {
    for (const [key, , value] of await keyedTexts(page)) assert.equal(value, tables[lang][key], `${lang}: ${key}`);
    return page.evaluate(() => ({
      lang: document.documentElement.lang,
      stored: localStorage.getItem('seg-lang'),
      langButtons: [...document.querySelectorAll('#seg-lang button')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')),
      tooltips: [...document.querySelectorAll('.tb-btn')].map((b) => b.title + '/' + b.getAttribute('aria-label')),
      cards: [...document.querySelectorAll('#engine-grid .ecard')].map((c) => c.querySelector('h3').textContent + ': ' + c.querySelector('p').textContent),
      version: document.getElementById('cl-ver').textContent,
      badge: document.getElementById('app-ver').textContent,
    }));
  };
  const english = await check('en');
  assert.equal(english.lang, 'en');
  assert.equal(english.stored, 'en');
  assert.deepEqual(english.langButtons, ['Italiano', 'English*']);
  assert.deepEqual(english.tooltips, ['Riduci a icona/Riduci', 'Ingrandisci/Ingrandisci', 'Chiudi/Chiudi']);
  assert.equal(english.version, 'Version 0.3.0');
  assert.equal(english.badge, 'v0.3.0');
  assert.equal(english.cards.length, 9);
  assert.equal(english.cards[0], 'ZIP: ZIP archives: rebuilds the internal index and the end record.');
  assert.equal(english.cards[6], 'Testo: TXT/CSV/HTML and UTF-16: normalizes to UTF-8.');

  await page.reload();
  await page.waitForFunction(() => document.getElementById('app-ver').textContent === 'v0.3.0');
  assert.deepEqual(await check('en'), english);

  await page.click('.menu-item[data-view="settings"]');
  await page.click('#seg-lang [data-val="it"]');
  const italian = await check('it');
  assert.equal(italian.version, 'Versione 0.3.0');
  assert.deepEqual(italian.cards.map((c) => c.split(':')[0]), ['ZIP', 'Office', 'JPEG', 'PNG', 'PDF', 'Thumbs.db', 'Testo', 'GZIP', 'TAR']);
  assert.equal(italian.cards[3], 'PNG: Immagini .png: blocchi validi (CRC) e chiusura IEND.');
  await page.context().close();
});

test('an unknown stored language: Italian texts, lang attribute as stored', async () => {
  const page = await ctx.open({ storage: { 'seg-lang': 'fr' } });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
  assert.equal(await page.textContent('[data-i18n="menu.home"]'), 'Panoramica');
  assert.equal(await page.evaluate(() => L('a', 'b')), 'a');
  await page.context().close();
});

test('preview mode: lays out, shows its start toast, and every native action answers with a toast', async () => {
  const page = await ctx.open({ shell: false, clock: true });
  const layout = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    return {
      titlebar: box('.titlebar').height,
      sidebar: box('.sidebar').width,
      statsTop: [...document.querySelectorAll('.stat')].map((s) => Math.round(s.getBoundingClientRect().top)),
      overflow: document.documentElement.scrollWidth > window.innerWidth,
      dropzone: box('#dropzone').width > 600,
      toast: document.querySelector('.toast.show') && document.querySelector('.toast').textContent,
      version: document.getElementById('app-ver').textContent,
    };
  });
  assert.equal(layout.titlebar, 38);
  assert.equal(layout.sidebar, 264);
  assert.equal(new Set(layout.statsTop).size, 1, 'the four cards in one row');
  assert.equal(layout.overflow, false);
  assert.equal(layout.dropzone, true);
  assert.equal(layout.toast, 'Anteprima senza backend: apri l\'app Orvane per riparare.');
  assert.equal(layout.version, 'v0.1.0');

  const toastAfter = async (action) => {
    await action();
    return page.evaluate(() => document.querySelector('.toast.show') && document.querySelector('.toast').textContent);
  };
  for (const id of ['tb-min', 'tb-max', 'tb-close']) await page.click('#' + id);
  assert.equal(await toastAfter(() => page.click('.menu-item[data-action="pick-file"]')), "Disponibile solo nell'app Orvane.");
  await page.click('.menu-item[data-view="settings"]');
  assert.equal(await toastAfter(() => page.click('#check-updates')), "Disponibile nell'app Orvane.");
  assert.equal(await toastAfter(() => page.click('#rep-attach-btn')), "Disponibile solo nell'app Orvane.");
  await page.click('#seg-dest [data-val="folder"]');
  assert.deepEqual(await page.evaluate(() => [
    localStorage.getItem('seg-dest'),
    document.querySelector('#seg-dest .on').getAttribute('data-val'),
    getComputedStyle(document.getElementById('dest-path-row')).display,
  ]), ['beside', 'beside', 'none']);
  // The automatic check does nothing without the shell.
  await page.clock.runFor(4000);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('toasts: a second one replaces the first and stays 2600 ms from its own start', async () => {
  const page = await ctx.open({ clock: true });
  const shown = () => page.evaluate(() => document.querySelector('.toast.show') && document.querySelector('.toast').textContent);
  await page.evaluate(() => toast('uno'));
  await page.clock.runFor(2000);
  await page.evaluate(() => toast('due'));
  assert.equal(await shown(), 'due');
  await page.clock.runFor(2500);
  assert.equal(await shown(), 'due');
  await page.clock.runFor(200);
  assert.equal(await shown(), null);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.toast').length), 1);
  await page.context().close();
});

test('themes and colours: light palette on choice, severity and outcome colours by class', async () => {
  const page = await ctx.open();
  const colours = () => page.evaluate(() => {
    const probe = document.createElement('div');
    probe.innerHTML = '<span class="sev GRAVE"></span><span class="sev CRITICO"></span><span class="sev MINORE"></span>' +
      '<span class="sev OK"></span><span class="badge ok"></span><span class="badge warn"></span><span class="badge bad"></span>';
    document.body.appendChild(probe);
    const root = getComputedStyle(document.documentElement);
    const out = {
      bg: root.getPropertyValue('--bg').trim(),
      classes: [...probe.children].map((e) => getComputedStyle(e).color),
      vars: ['--bad', '--bad', '--warn', '--ok', '--ok', '--warn', '--bad'].map((v) => {
        const s = document.createElement('span');
        s.style.color = `var(${v})`;
        probe.appendChild(s);
        return getComputedStyle(s).color;
      }),
    };
    probe.remove();
    return out;
  });
  const dark = await colours();
  assert.equal(dark.bg, '#131010');
  assert.deepEqual(dark.classes, dark.vars);
  await page.evaluate(() => showView('settings'));
  await page.click('#seg-theme [data-val="light"]');
  const light = await colours();
  assert.equal(light.bg, '#FBF6F1');
  assert.deepEqual(light.classes, light.vars);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
  await page.context().close();
});

// Settings and their storage, the update flows, document links and the problem report.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './support.mjs';

const ctx = usePage();

const toastText = (page) => page.evaluate(() => (document.querySelector('.toast.show') ? document.querySelector('.toast').textContent : null));

const settingsOf = (page) => page.evaluate(() => ({
  theme: document.documentElement.getAttribute('data-theme'),
  on: [...document.querySelectorAll('.seg')].map((s) => s.id + ':' + [...s.querySelectorAll('.on')].map((b) => b.getAttribute('data-val')).join(',')),
  stored: ['seg-theme', 'seg-lang', 'seg-dest', 'orvane-dest-path'].map((k) => localStorage.getItem(k)),
  row: getComputedStyle(document.getElementById('dest-path-row')).display,
  field: document.getElementById('dest-path').value,
}));

test('theme: chosen at once, kept across a reload; an unknown stored value is the dark theme', async () => {
  const page = await ctx.open();
  await page.evaluate(() => showView('settings'));
  await page.click('#seg-theme [data-val="light"]');
  const chosen = await settingsOf(page);
  assert.equal(chosen.theme, 'light');
  assert.deepEqual(chosen.on, ['seg-theme:light', 'seg-lang:it', 'seg-dest:beside']);
  assert.deepEqual(chosen.stored, ['light', null, null, null]);
  await page.reload();
  assert.deepEqual(await settingsOf(page), chosen);
  await page.context().close();

  const odd = await ctx.open({ storage: { 'seg-theme': 'blu', 'seg-lang': 'en' } });
  const s = await settingsOf(odd);
  assert.equal(s.theme, 'dark');
  assert.deepEqual(s.on, ['seg-theme:', 'seg-lang:en', 'seg-dest:beside']);
  await odd.context().close();
});

test('destination: the folder button asks only when no folder is stored; Cambia… sets or changes nothing', async () => {
  // A stopped clock: a toast stays until the test has read it.
  const page = await ctx.open({ clock: true });
  await page.evaluate(() => showView('settings'));
  // No folder stored, dialog cancelled: back to beside.
  await page.click('#seg-dest [data-val="folder"]');
  await page.waitForFunction(() => window.__double.named('dialog.open').length === 1);
  await page.waitForFunction(() => document.querySelector('#seg-dest .on').getAttribute('data-val') === 'beside');
  assert.deepEqual(await settingsOf(page), {
    theme: null, on: ['seg-theme:dark', 'seg-lang:it', 'seg-dest:beside'], stored: [null, null, 'beside', null], row: 'none', field: '',
  });
  // Cambia… cancelled: nothing changes, no toast.
  await page.evaluate(() => { document.getElementById('dest-path-row').style.display = 'flex'; });
  await page.click('#dest-change');
  await page.waitForFunction(() => window.__double.named('dialog.open').length === 2);
  await page.evaluate(() => { document.getElementById('dest-path-row').style.display = 'none'; });
  assert.deepEqual((await settingsOf(page)).stored, [null, null, 'beside', null]);
  assert.equal(await toastText(page), null);
  // Cambia… with a folder: mode folder, the row shows it, a toast says so.
  await page.evaluate(() => { window.__double.answers['dialog.open'] = { value: '/home/me/Recuperi' }; updateDestRow(); });
  await page.evaluate(() => { document.getElementById('dest-path-row').style.display = 'flex'; });
  await page.click('#dest-change');
  await page.waitForFunction(() => localStorage.getItem('seg-dest') === 'folder');
  assert.deepEqual(await settingsOf(page), {
    theme: null, on: ['seg-theme:dark', 'seg-lang:it', 'seg-dest:folder'], stored: [null, null, 'folder', '/home/me/Recuperi'],
    row: 'flex', field: '/home/me/Recuperi',
  });
  assert.equal(await toastText(page), 'Cartella di destinazione impostata.');
  // Beside hides the row; folder with a stored folder asks nothing.
  await page.click('#seg-dest [data-val="beside"]');
  assert.equal((await settingsOf(page)).row, 'none');
  await page.click('#seg-dest [data-val="folder"]');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('dest-path-row')).display === 'flex');
  assert.equal(await page.evaluate(() => window.__double.named('dialog.open').length), 3);
  await page.reload();
  assert.deepEqual((await settingsOf(page)).on, ['seg-theme:dark', 'seg-lang:it', 'seg-dest:folder']);
  assert.equal((await settingsOf(page)).field, '/home/me/Recuperi');
  await page.context().close();
});

const available = { value: { available: true, version: '0.4.0', notes: 'Novità' } };
const question = 'È disponibile la versione 0.4.0. Vuoi aggiornare ora? Orvane si chiuderà e si riaprirà già aggiornato.';
const updateCases = [
  { name: 'automatic, nothing new', manual: false, check: { value: { available: false, version: '', notes: '' } }, asks: [], installs: 0, toast: null },
  { name: 'automatic, no network', manual: false, check: { error: 'error sending request' }, asks: [], installs: 0, toast: null },
  { name: 'automatic, declined', manual: false, check: available, ask: { value: false }, asks: [question], installs: 0, toast: null },
  {
    name: 'automatic, accepted, install fails', manual: false, check: available, ask: { value: true },
    install: { error: 'Nessun aggiornamento disponibile.' }, asks: [question], installs: 1,
    toast: 'Aggiornamento non riuscito: Nessun aggiornamento disponibile.',
  },
  { name: 'manual, nothing new', manual: true, check: { value: { available: false, version: '', notes: '' } }, asks: [], installs: 0, toast: 'Sei alla versione più recente (v0.3.0).' },
  { name: 'manual, no network', manual: true, check: { error: 'error sending request' }, asks: [], installs: 0, toast: 'Impossibile controllare gli aggiornamenti ora.' },
  {
    name: 'manual, accepted, installing', manual: true, check: available, ask: { value: true }, install: { value: null, hold: true },
    asks: [question], installs: 1, toast: "Scarico e installo l'aggiornamento…",
  },
  {
    name: 'manual in English', manual: true, lang: 'en', check: available, ask: { value: false },
    asks: ['Version 0.4.0 is available. Update now? Orvane will close and reopen already updated.'], installs: 0, toast: 'Checking for updates…',
  },
];

test('updates: the automatic check 3.5 s after start and the manual check, answer by answer', async () => {
  for (const c of updateCases) {
    const answers = { check_for_update: c.check, 'dialog.ask': c.ask || { value: false }, install_update: c.install || { value: null } };
    const storage = c.lang ? { 'seg-lang': c.lang } : null;
    const page = await ctx.open({ answers, clock: true, storage });
    await page.waitForFunction(() => document.getElementById('app-ver').textContent === 'v0.3.0');
    await page.clock.runFor(3400);
    assert.equal(await page.evaluate(() => window.__double.named('check_for_update').length), 0, c.name);
    if (c.manual) {
      await page.clock.runFor(3400);  // past the toast of the automatic check's question, if any
      await page.evaluate(() => { window.__double.calls.length = 0; });
      await page.evaluate(() => showView('settings'));
      await page.click('#check-updates');
    } else {
      await page.clock.runFor(200);
    }
    await page.waitForFunction(() => window.__double.named('check_for_update').length === 1);
    await page.clock.runFor(10);
    const calls = await page.evaluate(() => ({
      asks: window.__double.named('dialog.ask'),
      installs: window.__double.named('install_update').length,
    }));
    assert.deepEqual(calls.asks.map((a) => a.message), c.asks, c.name);
    for (const a of calls.asks) {
      // The question's buttons speak the page's language.
      assert.deepEqual(a.options, c.lang === 'en'
        ? { title: 'Update available', kind: 'info', okLabel: 'Yes', cancelLabel: 'No' }
        : { title: 'Aggiornamento disponibile', kind: 'info', okLabel: 'Sì', cancelLabel: 'No' }, c.name);
    }
    assert.equal(calls.installs, c.installs, c.name);
    assert.equal(await toastText(page), c.toast, c.name);
    await page.context().close();
  }
});

test('document links only say that the document is not there yet', async () => {
  // A stopped clock: the automatic update check does not come in between.
  const page = await ctx.open({ clock: true });
  await page.evaluate(() => showView('settings'));
  for (const doc of ['termini', 'privacy', 'licenze']) {
    await page.click(`[data-doc="${doc}"]`);
    assert.equal(await toastText(page), 'Documento non ancora disponibile.');
  }
  // The automatic update check may fire meanwhile on a slow machine: it is not the links' doing.
  assert.deepEqual(await page.evaluate(() => window.__double.calls.filter((c) => !['app_version', 'event.listen', 'check_for_update'].includes(c.name))), []);
  await page.context().close();
});

const mail = (subject, body) => 'mailto:supporto@orvane.app?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(body);

test('problem report: validation, attachments, the send call and the mail link', async () => {
  const page = await ctx.open({ clock: true });
  await page.evaluate(() => showView('settings'));
  const chips = () => page.evaluate(() => [...document.querySelectorAll('#rep-files .chip')].map((c) => c.firstChild.textContent + '|' + c.querySelector('button').getAttribute('aria-label') + '|' + c.querySelector('button').textContent));

  await page.evaluate(() => {
    window.__double.answers['dialog.open'] = [
      { value: ['/a/foto<1>.png', '/b/log.txt'] }, { value: ['/a/foto<1>.png', '/c/log.txt'] }, { value: null },
    ];
  });
  for (let i = 0; i < 3; ++i) await page.click('#rep-attach-btn');
  await page.waitForFunction(() => window.__double.named('dialog.open').length === 3);
  assert.deepEqual(await page.evaluate(() => window.__double.named('dialog.open')[0]), { multiple: true, directory: false, title: 'Allega foto o file' });
  assert.deepEqual(await chips(), ['foto<1>.png|X|✕', 'log.txt|X|✕', 'log.txt|X|✕']);
  await page.click('#rep-files [data-rm="1"]');
  assert.deepEqual(await page.evaluate(() => reportFiles), ['/a/foto<1>.png', '/c/log.txt']);

  // Only spaces: refused, nothing cleared, nothing called.
  await page.fill('#rep-text', '   \n ');
  await page.evaluate(() => { window.__double.calls.length = 0; });
  await page.click('#rep-send');
  assert.equal(await toastText(page), 'Scrivi una descrizione prima di inviare.');
  assert.equal((await chips()).length, 2);
  assert.deepEqual(await page.evaluate(() => window.__double.calls), []);

  // With attachments: the report folder first, then the mail link.
  await page.selectOption('#rep-type', { index: 1 });
  await page.fill('#rep-email', 'io@example.com');
  await page.fill('#rep-text', 'Non si apre.\nRiga due & più');
  await page.click('#rep-send');
  await page.waitForFunction(() => window.__double.named('open_external').length === 1);
  assert.deepEqual(await page.evaluate(() => window.__double.calls.map((c) => [c.name, c.args])), [
    ['send_report', { kind: 'Suggerimento', email: 'io@example.com', text: 'Non si apre.\nRiga due & più', files: ['/a/foto<1>.png', '/c/log.txt'] }],
    ['open_external', { url: mail('[Orvane] Suggerimento', 'Non si apre.\nRiga due & più\n\nEmail: io@example.com') }],
  ]);
  assert.equal(await toastText(page), 'Ho preparato una cartella con la segnalazione e gli allegati: allegali all\'email.');
  assert.deepEqual(await page.evaluate(() => [reportFiles, document.getElementById('rep-text').value,
    document.getElementById('rep-type').value, document.getElementById('rep-email').value]),
  [[], '', 'Suggerimento', 'io@example.com']);
  assert.deepEqual(await chips(), []);

  // English, no attachment, no e-mail: no report folder; a failed send_report would not matter.
  await page.click('#seg-lang [data-val="en"]');
  await page.selectOption('#rep-type', { index: 0 });
  await page.fill('#rep-email', '');
  await page.fill('#rep-text', 'Crash');
  await page.evaluate(() => { window.__double.calls.length = 0; });
  await page.click('#rep-send');
  await page.waitForFunction(() => window.__double.named('open_external').length === 1);
  assert.deepEqual(await page.evaluate(() => window.__double.calls.map((c) => [c.name, c.args])), [
    ['open_external', { url: mail('[Orvane] Bug / Problem', 'Crash') }],
  ]);
  assert.equal(await toastText(page), 'Opening your mail app…');

  // A rejected send_report is not shown and the mail application still opens.
  await page.evaluate(() => {
    window.__double.answers['dialog.open'] = { value: '/x/y.png' };
    window.__double.answers.send_report = { error: 'Impossibile creare la cartella: Permission denied (os error 13)' };
    window.__double.calls.length = 0;
  });
  await page.click('#rep-attach-btn');
  await page.waitForFunction(() => reportFiles.length === 1);
  await page.clock.runFor(3000);
  await page.fill('#rep-text', 'x');
  await page.click('#rep-send');
  await page.waitForFunction(() => window.__double.named('open_external').length === 1);
  assert.deepEqual(await page.evaluate(() => window.__double.named('send_report')), [{ kind: 'Bug / Problem', email: '', text: 'x', files: ['/x/y.png'] }]);
  assert.equal(await toastText(page), null);
  await page.context().close();
});

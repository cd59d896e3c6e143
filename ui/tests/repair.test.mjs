// Drops, dialogs, destinations, and the rendering of the shell's repair answers.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, fileResult, folderResult } from './support.mjs';

const ctx = usePage();

// The result area and the recent list as a person reads them.
const shown = (page) => page.evaluate(() => {
  const area = document.getElementById('result-area');
  const text = (sel) => [...area.querySelectorAll(sel)].map((e) => e.textContent);
  const bar = area.querySelector('.confbar > div');
  return {
    heading: text('.result h3')[0],
    fmt: text('p.fmt'),
    issues: [...area.querySelectorAll('.issue')].map((i) => i.querySelector('.sev').className + ' ' + i.textContent),
    bar: bar ? bar.style.width : null,
    okbox: text('.okbox')[0],
    warnbox: text('.warnbox')[0],
    saved: text('.savedline span')[0],
    openSaved: !!area.querySelector('#open-saved'),
    recent: [...document.querySelectorAll('#recent-list .row')].map((r) =>
      [...r.children].map((c) => (c.classList.contains('badge') ? c.className.replace('badge ', '') + ':' : '') + c.textContent.replace(/\d\d:\d\d$/, 'HH:MM'))),
    empty: !!document.querySelector('#recent-list .recent-empty'),
  };
});

const dropFile = async (page, path, answer) => {
  await page.evaluate(([p, a]) => {
    window.__double.answers.path_kind = { value: 'file' };
    window.__double.answers.repair_file = a;
    window.__double.emit('drag-drop', { paths: [p], position: { x: 10, y: 10 } });
  }, [path, answer]);
  await page.waitForFunction(() => !/in corso|Repairing/.test(document.querySelector('#result-area h3').textContent));
};

const fileCases = [
  {
    name: 'intact file',
    path: '/dati/foto.png',
    answer: { value: fileResult({ format: 'PNG', healthy: true, log: ['File già integro: si apre correttamente, nessuna riparazione necessaria.'] }) },
    expect: {
      heading: 'foto.png — PNG', fmt: [], issues: [], bar: null,
      okbox: '✓ File integroIl file si apre correttamente: non è danneggiato, non serve alcuna riparazione.',
      warnbox: undefined, saved: undefined, openSaved: false,
      recent: [['ok:', 'foto.png', 'ok:Integro', '100% · HH:MM']], empty: false,
    },
  },
  {
    // Names and messages are shown as text, never as markup.
    name: 'repaired and verified, with a name and a message that look like markup',
    path: 'C:\\Users\\me\\a<b>&c.zip',
    answer: {
      value: fileResult({
        issues: [
          { severity: 'GRAVE', code: 'zip.eocd.missing', message: 'Manca il record <b>finale</b> & altro' },
          { severity: 'MINORE', code: 'zip.local.gap', message: 'Dati fra le voci' },
        ],
        confidence: 95, saved_to: 'C:\\Users\\me\\a<b>&c.orvane.zip', log: ['ok'],
      }),
    },
    expect: {
      heading: 'a<b>&c.zip — ZIP',
      fmt: ['Confidenza 95% · verificato: si riapre correttamente'],
      issues: ['sev GRAVE [GRAVE]Manca il record <b>finale</b> & altro', 'sev MINORE [MINORE]Dati fra le voci'],
      bar: '95%', okbox: undefined, warnbox: undefined,
      saved: 'Salvato in: C:\\Users\\me\\a<b>&c.orvane.zip', openSaved: true,
      recent: [['ok:', 'a<b>&c.zip', 'ok:Riparato', '95% · HH:MM']], empty: false,
    },
  },
  {
    name: 'partial recovery',
    path: '/x/archivio.tar.gz',
    answer: { value: fileResult({ format: 'GZIP', validated: false, confidence: 60, partial: 'Dati troncati dopo 4096 byte.', saved_to: '/x/archivio.orvane.tar' }) },
    expect: {
      heading: 'archivio.tar.gz — GZIP',
      fmt: ['Nessun problema strutturale rilevato.', 'Confidenza 60% · recupero parziale'],
      issues: [], bar: '60%', okbox: undefined,
      warnbox: '! RECUPERO PARZIALEDati troncati dopo 4096 byte.',
      saved: 'Salvato in: /x/archivio.orvane.tar', openSaved: true,
      recent: [['warn:', 'archivio.tar.gz', 'warn:Parziale', '60% · HH:MM']], empty: false,
    },
  },
  {
    name: 'uncertain, nothing written',
    path: '/x/nota.txt',
    answer: { value: fileResult({ format: 'sconosciuto', validated: false, confidence: 0, saved_to: null }) },
    expect: {
      heading: 'nota.txt — sconosciuto',
      fmt: ['Nessun problema strutturale rilevato.', 'Confidenza 0% · riparazione incerta'],
      issues: [], bar: '0%', okbox: undefined, warnbox: undefined, saved: undefined, openSaved: false,
      recent: [['bad:', 'nota.txt', 'bad:Incerto', '0% · HH:MM']], empty: false,
    },
  },
  {
    name: 'failed answer',
    path: '/x/strano.bin',
    answer: {
      value: fileResult({
        ok: false, format: 'sconosciuto', confidence: 0, validated: false,
        error: 'Riparazione non riuscita: Nessun motore disponibile per questo formato.',
      }),
    },
    expect: {
      heading: 'strano.bin',
      fmt: ['Riparazione non riuscita: Nessun motore disponibile per questo formato.'],
      issues: [], bar: null, okbox: undefined, warnbox: undefined, saved: undefined, openSaved: false,
      recent: [['bad:', 'strano.bin', 'bad:Non riuscito', ' · HH:MM']], empty: false,
    },
  },
  {
    name: 'rejected call',
    path: '/x/y.zip',
    answer: { error: 'invalid args `dest` for command `repair_file`: invalid type: integer `3`, expected a string' },
    expect: {
      heading: 'Errore',
      fmt: ['invalid args `dest` for command `repair_file`: invalid type: integer `3`, expected a string'],
      issues: [], bar: null, okbox: undefined, warnbox: undefined, saved: undefined, openSaved: false,
      recent: [], empty: true,
    },
  },
];

test('file repairs: each kind of answer renders its report and its recent row', async () => {
  const page = await ctx.open();
  for (const c of fileCases) {
    await page.evaluate(() => {
      window.__double.calls.length = 0;
      document.getElementById('recent-list').innerHTML = '<div class="recent-empty">x</div>';
    });
    await dropFile(page, c.path, c.answer);
    assert.deepEqual(await shown(page), c.expect, c.name);
    assert.deepEqual(await page.evaluate(() => window.__double.named('repair_file')), [{ path: c.path, dest: null }], c.name);
    if (c.expect.openSaved) {
      await page.click('#open-saved');
      assert.deepEqual(await page.evaluate(() => window.__double.named('reveal')), [{ path: c.answer.value.saved_to }], c.name);
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('recent rows: newest first, only for file answers, gone after a reload', async () => {
  const page = await ctx.open();
  await dropFile(page, '/a/primo.zip', fileCases[1].answer);
  await dropFile(page, '/a/secondo.png', fileCases[0].answer);
  await dropFile(page, '/a/terzo.zip', { error: 'no' });
  await page.evaluate(() => {
    window.__double.answers.path_kind = { value: 'dir' };
    window.__double.answers.repair_folder = { value: { out_dir: '/a - recuperati', total: 0, recovered: 0, partial: 0, empty: 0, unsupported: 0, failed: 0, items: [] } };
    window.__double.emit('drag-drop', { paths: ['/a'] });
  });
  await page.waitForFunction(() => document.querySelector('#result-area h3').textContent.startsWith('Cartella elaborata'));
  assert.deepEqual((await shown(page)).recent.map((r) => r[1]), ['secondo.png', 'primo.zip']);
  await page.reload();
  assert.deepEqual((await shown(page)).recent, []);
  assert.equal((await shown(page)).empty, true);
  await page.context().close();
});

test('English: severities and outcomes translated, the severity class stays the native word', async () => {
  const page = await ctx.open({ storage: { 'seg-lang': 'en' } });
  await dropFile(page, '/x/a.zip', {
    value: fileResult({
      validated: false, confidence: 40, partial: 'Solo 3 voci.',
      issues: [{ severity: 'CRITICO', code: 'c', message: 'm1' }, { severity: 'OK', code: 'o', message: 'm2' }, { severity: 'ALTRO', code: 'x', message: 'm3' }],
    }),
  });
  const s = await shown(page);
  assert.deepEqual(s.issues, ['sev CRITICO [CRITICAL]m1', 'sev OK [OK]m2', 'sev ALTRO [ALTRO]m3']);
  assert.deepEqual(s.fmt, ['Confidence 40% · partial recovery']);
  assert.equal(s.warnbox, '! PARTIAL RECOVERYSolo 3 voci.');
  assert.deepEqual(s.recent, [['warn:', 'a.zip', 'warn:Partial', '40% · HH:MM']]);
  const colour = await page.evaluate(() => [getComputedStyle(document.querySelector('.sev.CRITICO')).color,
    getComputedStyle(document.querySelector('.badge.bad') || document.body).color]);
  const bad = await page.evaluate(() => { const e = document.createElement('i'); e.style.color = 'var(--bad)'; document.body.appendChild(e); return getComputedStyle(e).color; });
  assert.equal(colour[0], bad);

  const items = [
    { name: 'a.jpg', status: 'RECUPERATO', detail: 'ok 95%' },
    { name: 'b<i>.gz', status: 'PARZIALE', detail: 'troncato <dopo>' },
    { name: 'c.bin', status: 'NON SUPPORTATO', detail: 'Nessun motore disponibile per questo formato.' },
    { name: 'd', status: 'VUOTO', detail: 'file vuoto' },
    { name: 'e.zip', status: 'IRRECUPERABILE', detail: 'lettura fallita' },
    { name: 'f', status: 'STRANO', detail: '?' },
  ];
  await page.evaluate((answer) => {
    window.__double.answers.path_kind = { value: 'dir' };
    window.__double.answers.repair_folder = { value: answer };
    window.__double.emit('drag-drop', { paths: ['/home/me/Foto'] });
  }, folderResult('/home/me/Foto - recuperati', items));
  await page.waitForFunction(() => document.querySelector('#result-area h3').textContent.startsWith('Folder processed'));
  const folder = await page.evaluate(() => ({
    heading: document.querySelector('#result-area h3').textContent,
    rows: [...document.querySelectorAll('#result-area .recent .row')].map((r) =>
      [r.children[0].className, ...[...r.children].slice(1).map((c) => c.textContent)]),
  }));
  assert.equal(folder.heading, 'Folder processed — 6 file');
  assert.deepEqual(folder.rows, [
    ['badge ok', 'a.jpg', 'RECOVERED', 'ok 95%'],
    ['badge warn', 'b<i>.gz', 'PARTIAL', 'troncato <dopo>'],
    ['badge bad', 'c.bin', 'UNSUPPORTED', 'Nessun motore disponibile per questo formato.'],
    ['badge bad', 'd', 'EMPTY', 'file vuoto'],
    ['badge bad', 'e.zip', 'UNRECOVERABLE', 'lettura fallita'],
    ['badge bad', 'f', 'STRANO', '?'],
  ]);
  await page.context().close();
});

const folderCases = [
  {
    name: 'three files',
    answer: { value: folderResult('/home/me/Foto - recuperati', [
      { name: 'a.jpg', status: 'RECUPERATO', detail: 'ok' },
      { name: 'b.png', status: 'PARZIALE', detail: 'tagliato' },
      { name: 'c.bin', status: 'STRANO', detail: 'boh' },
    ]) },
    expect: {
      heading: 'Cartella elaborata — 3 file',
      counts: 'Recuperati: 1 \u00a0Parziali: 1 \u00a0Vuoti: 0 · Non supportati: 0 · Irrecuperabili: 0',
      saved: 'Copie in: /home/me/Foto - recuperati',
      details: 'Dettaglio (3)',
      rows: [['badge ok', 'a.jpg', 'RECUPERATO', 'ok'], ['badge warn', 'b.png', 'PARZIALE', 'tagliato'], ['badge bad', 'c.bin', 'STRANO', 'boh']],
    },
  },
  {
    name: 'empty folder',
    answer: { value: folderResult('/home/me/Vuota - recuperati', []) },
    expect: {
      heading: 'Cartella elaborata — 0 file',
      counts: 'Recuperati: 0 \u00a0Parziali: 0 \u00a0Vuoti: 0 · Non supportati: 0 · Irrecuperabili: 0',
      saved: 'Copie in: /home/me/Vuota - recuperati',
      details: 'Dettaglio (0)',
      rows: [],
    },
  },
  {
    name: 'rejected',
    answer: { error: 'Impossibile elaborare la cartella: No such file or directory (os error 2)' },
    expect: {
      heading: 'Errore', counts: 'Impossibile elaborare la cartella: No such file or directory (os error 2)',
      saved: undefined, details: undefined, rows: [],
    },
  },
];

test('folder repairs: counts, output folder, one row per item; a rejection shows its text', async () => {
  const page = await ctx.open();
  for (const c of folderCases) {
    await page.evaluate((answer) => {
      window.__double.calls.length = 0;
      window.__double.answers.path_kind = { value: 'dir' };
      window.__double.answers.repair_folder = answer;
      window.__double.emit('drag-drop', { paths: ['/home/me/Foto'] });
    }, c.answer);
    await page.waitForFunction(() => !/in corso/.test(document.querySelector('#result-area h3').textContent));
    const s = await page.evaluate(() => {
      const area = document.getElementById('result-area');
      const t = (sel) => (area.querySelector(sel) || {}).textContent;
      return {
        heading: t('.result h3'), counts: t('p.fmt'), saved: t('.savedline span'), details: t('.recent-head'),
        rows: [...area.querySelectorAll('.recent .row')].map((r) => [r.children[0].className, ...[...r.children].slice(1).map((x) => x.textContent)]),
      };
    });
    assert.deepEqual(s, c.expect, c.name);
    assert.deepEqual(await page.evaluate(() => window.__double.named('repair_folder')), [{ path: '/home/me/Foto', dest: null }]);
    if (c.expect.saved) {
      await page.click('#open-out');
      assert.deepEqual(await page.evaluate(() => window.__double.named('reveal')), [{ path: c.answer.value.out_dir }]);
    }
  }
  assert.deepEqual((await shown(page)).recent, []);
  await page.context().close();
});

test('drops: the zone lights while dragging, only the first path counts, a missing path toasts', async () => {
  const page = await ctx.open();
  const zone = () => page.evaluate(() => document.getElementById('dropzone').className);
  await page.evaluate(() => window.__double.emit('drag-enter', { paths: ['/a'], position: { x: 1, y: 1 } }));
  assert.equal(await zone(), 'dropzone drag');
  await page.evaluate(() => window.__double.emit('drag-leave', null));
  assert.equal(await zone(), 'dropzone');

  await page.evaluate(() => window.__double.emit('drag-enter', { paths: ['/a'] }));
  await dropFile(page, '/uno.zip', fileCases[0].answer);
  await page.evaluate(() => {
    window.__double.calls.length = 0;
    window.__double.emit('drag-drop', { paths: ['/x/1.png', '/x/2.png', '/x/3.png'] });
  });
  await page.waitForFunction(() => window.__double.named('repair_file').length === 1);
  assert.equal(await zone(), 'dropzone');
  assert.deepEqual(await page.evaluate(() => [window.__double.named('path_kind'), window.__double.named('repair_file')]),
    [[{ path: '/x/1.png' }], [{ path: '/x/1.png', dest: null }]]);

  // A drop without paths does nothing; a missing path toasts and keeps the result area.
  await page.evaluate(() => showView('settings'));
  const before = await page.innerHTML('#result-area');
  await page.evaluate(() => {
    window.__double.calls.length = 0;
    window.__double.emit('drag-drop', {});
    window.__double.answers.path_kind = { value: 'missing' };
    window.__double.emit('drag-drop', { paths: ['/non/esiste'] });
  });
  // The toast goes after a while: what stays is its text.
  await page.waitForFunction(() => document.querySelector('.toast') && document.querySelector('.toast').textContent !== '');
  assert.equal(await page.textContent('.toast'), 'Percorso non trovato.');
  assert.equal(await page.innerHTML('#result-area'), before);
  assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-home');
  // The automatic update check runs on its own timer, which a busy machine can bring in here.
  assert.deepEqual(await page.evaluate(() => window.__double.calls.map((c) => c.name).filter((n) => n !== 'check_for_update')),
    ['path_kind']);

  // A path_kind that fails: the path is tried as a file.
  await page.evaluate(() => {
    window.__double.answers.path_kind = { error: 'boom' };
    window.__double.answers.repair_file = { value: { ok: true, format: 'PDF', issues: [], confidence: 100, validated: true, partial: null, saved_to: null, log: [], error: null, healthy: true } };
    window.__double.emit('drag-drop', { paths: ['/x/doc.pdf'] });
  });
  await page.waitForFunction(() => document.querySelector('#result-area h3').textContent === 'doc.pdf — PDF');
  await page.context().close();
});

test('destinations: beside, a stored folder, and asking at once when none is stored', async () => {
  const page = await ctx.open({ storage: { 'seg-dest': 'folder', 'orvane-dest-path': '/dest/qui' } });
  await dropFile(page, '/x/a.zip', fileCases[0].answer);
  assert.deepEqual(await page.evaluate(() => window.__double.named('repair_file')), [{ path: '/x/a.zip', dest: '/dest/qui' }]);
  await page.context().close();

  const asking = await ctx.open({ storage: { 'seg-dest': 'folder' } });
  // The busy heading is up while the folder dialog is open; cancelling repairs beside the input.
  await asking.evaluate(() => {
    window.__double.answers['dialog.open'] = [{ value: null, hold: true }, { value: '/scelta' }];
    window.__double.answers.path_kind = { value: 'file' };
    window.__double.answers.repair_file = { value: { ok: true, format: 'PNG', issues: [], confidence: 100, validated: true, partial: null, saved_to: null, log: [], error: null, healthy: true } };
    window.__double.emit('drag-drop', { paths: ['/x/b.png'] });
  });
  await asking.waitForFunction(() => window.__double.named('dialog.open').length === 1);
  assert.equal(await asking.textContent('#result-area h3'), 'Riparazione in corso…');
  assert.deepEqual(await asking.evaluate(() => window.__double.named('dialog.open')),
    [{ multiple: false, directory: true, title: 'Scegli dove salvare i file recuperati' }]);
  await asking.evaluate(() => window.__double.release());
  await asking.waitForFunction(() => window.__double.named('repair_file').length === 1);
  assert.deepEqual(await asking.evaluate(() => [window.__double.named('repair_file')[0], localStorage.getItem('orvane-dest-path'), localStorage.getItem('seg-dest')]),
    [{ path: '/x/b.png', dest: null }, null, 'folder']);
  // The next repair asks again; the chosen folder is stored and used.
  await asking.evaluate(() => window.__double.emit('drag-drop', { paths: ['/x/c.png'] }));
  await asking.waitForFunction(() => window.__double.named('repair_file').length === 2);
  assert.deepEqual(await asking.evaluate(() => [window.__double.named('repair_file')[1], localStorage.getItem('orvane-dest-path')]),
    [{ path: '/x/c.png', dest: '/scelta' }, '/scelta']);
  await asking.context().close();
});

test('picking: a chosen file or folder brings the overview forward and repairs it', async () => {
  const page = await ctx.open();
  await page.evaluate(() => showView('engines'));
  await page.evaluate(() => {
    window.__double.answers['dialog.open'] = [{ value: '/scelto/file.zip' }, { value: '/scelta/cartella' }];
    window.__double.answers.repair_file = { value: { ok: true, format: 'ZIP', issues: [], confidence: 100, validated: true, partial: null, saved_to: null, log: [], error: null, healthy: true } };
    window.__double.answers.repair_folder = { value: { out_dir: '/scelta/cartella - recuperati', total: 0, recovered: 0, partial: 0, empty: 0, unsupported: 0, failed: 0, items: [] } };
  });
  await page.click('.menu-item[data-action="pick-file"]');
  await page.waitForFunction(() => document.querySelector('#result-area h3').textContent === 'file.zip — ZIP');
  assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-home');
  await page.click('#dropzone [data-action="pick-folder"]');
  await page.waitForFunction(() => document.querySelector('#result-area h3').textContent.startsWith('Cartella elaborata'));
  assert.deepEqual(await page.evaluate(() => [window.__double.named('repair_file'), window.__double.named('repair_folder'), window.__double.named('path_kind')]),
    [[{ path: '/scelto/file.zip', dest: null }], [{ path: '/scelta/cartella', dest: null }], []]);
  await page.context().close();
});

// Whether anything of the result area sticks out of its panel or makes the main area scroll sideways.
const overflow = (page) => page.evaluate(() => {
  const out = [];
  const main = document.querySelector('.main');
  if (main.scrollWidth > main.clientWidth) out.push('main scrolls sideways');
  for (const panel of document.querySelectorAll('#result-area .result, #result-area .recent')) {
    const edge = panel.getBoundingClientRect().right;
    if (panel.scrollWidth > panel.clientWidth) out.push('panel scrolls');
    for (const el of panel.querySelectorAll('*')) {
      if (el.getBoundingClientRect().right > edge + 0.5) out.push(el.tagName + '.' + el.className + ' past the panel');
    }
  }
  return out;
});

test('long names and paths wrap inside the result panels', async () => {
  const page = await ctx.open();
  const name = 'relazione-trimestrale-'.repeat(5) + 'finale-definiti.docx';
  const folder = '/home/utente/' + 'Documenti condivisi/'.repeat(7) + 'archivi';
  const path = folder + '/' + name;
  assert.equal(name.length, 130);
  assert.equal(path.length, 291);
  await dropFile(page, path, { value: fileResult({ confidence: 80, saved_to: folder + '/' + name.replace('.docx', '.orvane.docx') }) });
  assert.deepEqual(await overflow(page), []);
  assert.equal(await page.textContent('#result-area h3'), name + ' — ZIP');

  await page.evaluate(([p, r]) => {
    window.__double.answers.path_kind = { value: 'dir' };
    window.__double.answers.repair_folder = { value: r };
    window.__double.emit('drag-drop', { paths: [p] });
  }, [folder, folderResult(folder + ' - recuperati', [{ name: name, status: 'RECUPERATO', detail: 'Copia salvata in ' + path }])]);
  await page.waitForFunction(() => document.querySelector('#result-area h3').textContent.startsWith('Cartella elaborata'));
  assert.deepEqual(await overflow(page), []);
  await page.context().close();
});

// Paths that are not UTF-8 come from the shell with each foreign byte as U+0000 and two hex digits.
test('a path that is not UTF-8 is shown with U+FFFD and handed back to the shell unchanged', async () => {
  const page = await ctx.open();
  const path = '/home/me/caf\u0000e9/\u0000ff.txt';
  const saved = '/home/me/caf\u0000e9/\u0000ff.orvane.txt';
  await dropFile(page, path, { value: fileResult({ format: 'sconosciuto', confidence: 90, saved_to: saved }) });
  assert.equal(await page.textContent('#result-area h3'), '\uFFFD.txt — sconosciuto');
  assert.equal(await page.textContent('#result-area .savedline span'), 'Salvato in: /home/me/caf\uFFFD/\uFFFD.orvane.txt');
  assert.equal(await page.textContent('#recent-list .row .fname'), '\uFFFD.txt');
  await page.click('#open-saved');
  await page.waitForFunction(() => window.__double.named('reveal').length === 1);
  assert.deepEqual(await page.evaluate(() => [window.__double.named('path_kind'), window.__double.named('repair_file'), window.__double.named('reveal')]),
    [[{ path }], [{ path, dest: null }], [{ path: saved }]]);

  // Attached, it is shown the same way and sent as it came.
  await page.evaluate((p) => {
    showView('settings');
    window.__double.answers['dialog.open'] = { value: [p] };
  }, path);
  await page.click('#rep-attach-btn');
  await page.waitForFunction(() => reportFiles.length === 1);
  assert.equal(await page.evaluate(() => document.querySelector('#rep-files .chip').firstChild.textContent), '\uFFFD.txt');
  await page.fill('#rep-text', 'x');
  await page.click('#rep-send');
  await page.waitForFunction(() => window.__double.named('send_report').length === 1);
  assert.deepEqual(await page.evaluate(() => window.__double.named('send_report')[0].files), [path]);
  await page.context().close();
});

// A short window: the busy panel and then the report are scrolled into the main area's view, at
// once when the user prefers reduced motion.
test('a written result panel is brought into view', async () => {
  for (const reducedMotion of ['reduce', 'no-preference']) {
    const page = await ctx.open();
    await page.emulateMedia({ reducedMotion });
    await page.setViewportSize({ width: 940, height: 602 });
    const inView = () => page.evaluate(() => {
      const panel = document.querySelector('#result-area .result').getBoundingClientRect();
      const main = document.querySelector('.main').getBoundingClientRect();
      return panel.top >= main.top - 1 && panel.bottom <= main.bottom + 1;
    });
    await page.evaluate(() => {
      window.__double.answers.path_kind = { value: 'file' };
      window.__double.answers.repair_file = { hold: true, value: { ok: true, format: 'PNG', issues: [], confidence: 100, validated: true, partial: null, saved_to: null, log: [], error: null, healthy: true } };
      window.__double.emit('drag-drop', { paths: ['/x/foto.png'] });
    });
    await page.waitForFunction(() => window.__double.named('repair_file').length === 1);
    if (reducedMotion === 'reduce') assert.equal(await inView(), true, 'busy panel');
    else await page.waitForFunction(() => document.querySelector('.main').scrollTop > 0);
    await page.evaluate(() => window.__double.release());
    await page.waitForFunction(() => document.querySelector('#result-area h3').textContent === 'foto.png — PNG');
    if (reducedMotion === 'reduce') assert.equal(await inView(), true, 'report');
    else await page.waitForFunction(() => {
      const panel = document.querySelector('#result-area .result').getBoundingClientRect();
      const main = document.querySelector('.main').getBoundingClientRect();
      return panel.top >= main.top - 1 && panel.bottom <= main.bottom + 1;
    });
    await page.context().close();
  }
});

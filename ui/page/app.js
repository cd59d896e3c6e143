'use strict';

// Orvane's page. It reaches the native side only through the window shell's global object; when
// that is missing (the page opened in an ordinary browser) it runs in preview mode.

const SHELL = window.__ORVANE__ || null;
const SUPPORT_EMAIL = 'supporto@orvane.app';

let APP_VERSION = '0.1.0';
let reportFiles = [];

// ---------------------------------------------------------------------------------------------
// Texts

const I18N = {
  it: {
    'tb.title': 'Orvane — ripara file corrotti',
    'brand.sub': 'Ripara file corrotti',
    'menu.home': 'Panoramica',
    'menu.file': 'Ripara file',
    'menu.folder': 'Ripara cartella',
    'menu.engines': 'Motori',
    'menu.history': 'Cronologia',
    'menu.settings': 'Impostazioni',
    'menu.about': 'Informazioni',
    'foot.q1': 'La speranza non è persa.',
    'foot.q2': 'I tuoi file possono risorgere.',

    'hero.title': 'Riporta in vita i file<br>che <span class="grad">non si aprono più.</span>',
    'hero.sub': 'Orvane ricostruisce i file corrotti<br>e ti restituisce una copia riparata.',
    'dz.title': 'Trascina qui un file o una cartella',
    'dz.or': 'oppure',
    'dz.file': 'Scegli file…',
    'dz.folder': 'Scegli cartella…',
    'stat.engines': 'motori di riparazione',
    'stat.modes': 'modalità: file e cartella',
    'stat.code': 'codice nativo, nessun cloud',
    'stat.safe.n': 'Sicuro',
    'stat.safe': "mai l'originale, sempre una copia",
    'recent.head': 'Riparazioni recenti',
    'recent.empty': 'Nessuna riparazione ancora — trascina un file per iniziare.',

    'engines.title': 'Motori di riparazione',
    'about.title': 'Informazioni',
    'about.p1': "<strong>Orvane</strong> ripara file corrotti: ne analizza la struttura, individua il danno e restituisce una copia ricostruita. Lavora sempre su una copia — l'originale non viene mai toccato — e valida il risultato riaprendolo.",
    'about.p2': "È scritto in <span class=\"accent\">C++</span>, con un'interfaccia web in una finestra nativa: i tuoi file non lasciano mai il computer.",
    'history.title': 'Cronologia',
    'history.p': 'Le riparazioni di questa sessione appaiono in <em>Panoramica</em>. Una cronologia persistente arriverà in una versione futura.',

    'settings.title': 'Impostazioni',
    'set.theme': 'Tema',
    'seg.theme.light': 'Chiaro',
    'seg.theme.dark': 'Scuro',
    'set.lang': 'Lingua',
    'set.dest': 'File recuperati',
    'seg.dest.beside': "Accanto all'originale",
    'seg.dest.folder': 'Cartella scelta',
    'dest.ph': 'Nessuna cartella scelta',
    'dest.change': 'Cambia…',
    'dest.note': "Scegli tu dove salvare. Orvane crea in automatico una sottocartella «… - recuperati» nella destinazione; l'originale non viene mai toccato.",
    'about.by': 'Realizzato dal gruppo Orvane',
    'about.copy': '© Orvane. Tutti i diritti riservati.',
    'doc.terms': 'Termini di servizio',
    'doc.privacy': 'Privacy',
    'doc.licenses': 'Licenze font',
    'check.updates': 'Controlla aggiornamenti',
    'news.title': "Cosa c'è di nuovo",
    'cl.1': 'Nove motori di riparazione: ZIP, Office (DOCX/XLSX/PPTX), JPEG, PNG, PDF, Thumbs.db, testo, GZIP e TAR.',
    'cl.2': "Riparazione di un singolo file oppure di un'intera cartella (batch), con report per-file.",
    'cl.3': "Nuova interfaccia con trascinamento di file e cartelle; l'originale non viene mai toccato.",
    'report.title': 'Invia una segnalazione',
    'report.note': 'Segnala un bug, suggerisci un miglioramento o lascia un feedback. Rispondiamo se lasci la tua email.',
    'report.type': 'Tipo',
    'report.type.bug': 'Bug / Problema',
    'report.type.idea': 'Suggerimento',
    'report.type.feedback': 'Feedback',
    'report.email': 'Email',
    'report.email.ph': 'opzionale, per ricevere risposta',
    'report.text.ph': 'Descrivi il problema o la tua idea…',
    'report.attach': '📎 Allega foto o file',
    'report.send': 'Invia segnalazione',
  },
  en: {
    'tb.title': 'Orvane — repair corrupted files',
    'brand.sub': 'Repair corrupted files',
    'menu.home': 'Overview',
    'menu.file': 'Repair file',
    'menu.folder': 'Repair folder',
    'menu.engines': 'Engines',
    'menu.history': 'History',
    'menu.settings': 'Settings',
    'menu.about': 'About',
    'foot.q1': 'Hope is not lost.',
    'foot.q2': 'Your files can rise again.',

    'hero.title': 'Bring your files<br>back <span class="grad">to life.</span>',
    'hero.sub': 'Orvane rebuilds corrupted files<br>and hands you back a repaired copy.',
    'dz.title': 'Drag a file or folder here',
    'dz.or': 'or',
    'dz.file': 'Choose file…',
    'dz.folder': 'Choose folder…',
    'stat.engines': 'repair engines',
    'stat.modes': 'modes: file and folder',
    'stat.code': 'native code, no cloud',
    'stat.safe.n': 'Safe',
    'stat.safe': 'never the original, always a copy',
    'recent.head': 'Recent repairs',
    'recent.empty': 'No repairs yet — drag a file to begin.',

    'engines.title': 'Repair engines',
    'about.title': 'About',
    'about.p1': '<strong>Orvane</strong> repairs corrupted files: it analyzes their structure, locates the damage and returns a rebuilt copy. It always works on a copy — the original is never touched — and validates the result by reopening it.',
    'about.p2': 'It is written in <span class="accent">C++</span>, with a web interface in a native window: your files never leave your computer.',
    'history.title': 'History',
    'history.p': 'The repairs from this session appear under <em>Overview</em>. A persistent history will arrive in a future version.',

    'settings.title': 'Settings',
    'set.theme': 'Theme',
    'seg.theme.light': 'Light',
    'seg.theme.dark': 'Dark',
    'set.lang': 'Language',
    'set.dest': 'Recovered files',
    'seg.dest.beside': 'Next to the original',
    'seg.dest.folder': 'Chosen folder',
    'dest.ph': 'No folder chosen',
    'dest.change': 'Change…',
    'dest.note': 'Choose where to save. Orvane automatically creates a «… - recuperati» subfolder in the destination; the original is never touched.',
    'about.by': 'Made by the Orvane team',
    'about.copy': '© Orvane. All rights reserved.',
    'doc.terms': 'Terms of service',
    'doc.privacy': 'Privacy',
    'doc.licenses': 'Font licenses',
    'check.updates': 'Check for updates',
    'news.title': "What's new",
    'cl.1': 'Nine repair engines: ZIP, Office (DOCX/XLSX/PPTX), JPEG, PNG, PDF, Thumbs.db, text, GZIP and TAR.',
    'cl.2': 'Repair a single file or an entire folder (batch), with a per-file report.',
    'cl.3': 'New interface with file and folder drag & drop; the original is never touched.',
    'report.title': 'Send feedback',
    'report.note': "Report a bug, suggest an improvement or leave feedback. We'll reply if you leave your email.",
    'report.type': 'Type',
    'report.type.bug': 'Bug / Problem',
    'report.type.idea': 'Suggestion',
    'report.type.feedback': 'Feedback',
    'report.email': 'Email',
    'report.email.ph': 'optional, to get a reply',
    'report.text.ph': 'Describe the problem or your idea…',
    'report.attach': '📎 Attach photos or files',
    'report.send': 'Send feedback',
  },
};

// The page's own order, not the order in which the shell tries the engines.
const ENGINES = [
  { name: 'ZIP', it: "Archivi .zip: ricostruisce l'indice interno e la chiusura.", en: 'ZIP archives: rebuilds the internal index and the end record.' },
  { name: 'Office', it: 'DOCX/XLSX/PPTX: corregge le parti interne (es. content-type errato).', en: 'DOCX/XLSX/PPTX: fixes the internal parts (e.g. wrong content-type).' },
  { name: 'JPEG', it: 'Foto .jpg: ripristina la fine e recupera fino al troncamento.', en: 'JPG photos: restores the ending and recovers up to the truncation.' },
  { name: 'PNG', it: 'Immagini .png: blocchi validi (CRC) e chiusura IEND.', en: 'PNG images: valid chunks (CRC) and IEND closing.' },
  { name: 'PDF', it: 'Documenti: ricostruisce la tabella xref e il trailer.', en: 'Documents: rebuilds the xref table and the trailer.' },
  { name: 'Thumbs.db', it: 'Estrae le miniature delle foto in un archivio (anteprime).', en: 'Extracts photo thumbnails into an archive (previews).' },
  { name: 'Testo', it: 'TXT/CSV/HTML e UTF-16: normalizza in UTF-8.', en: 'TXT/CSV/HTML and UTF-16: normalizes to UTF-8.' },
  { name: 'GZIP', it: '.gz/.tgz: decomprime; recupero parziale se troncato.', en: '.gz/.tgz: decompresses; partial recovery if truncated.' },
  { name: 'TAR', it: "Ricostruisce l'archivio con le voci valide.", en: 'Rebuilds the archive with the valid entries.' },
];

const SEVERITY_EN = { OK: 'OK', MINORE: 'MINOR', GRAVE: 'MAJOR', CRITICO: 'CRITICAL' };
const STATUS_EN = {
  RECUPERATO: 'RECOVERED',
  PARZIALE: 'PARTIAL',
  VUOTO: 'EMPTY',
  'NON SUPPORTATO': 'UNSUPPORTED',
  IRRECUPERABILE: 'UNRECOVERABLE',
};

function has(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

// ---------------------------------------------------------------------------------------------
// Small helpers

function $(id) {
  return document.getElementById(id);
}

function bindClick(id, fn) {
  const el = $(id);
  if (el) el.addEventListener('click', fn);
}

// Storage may be refused (a locked-down profile): reads then count as absent, writes are dropped.
function readStore(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function writeStore(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {
    // the choice still applies until the page is reloaded
  }
}

function present(value) {
  return value !== null && value !== undefined && value !== '';
}

function esc(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function curLang() {
  const stored = readStore('seg-lang');
  return stored ? stored : 'it';
}

function L(it, en) {
  return curLang() === 'en' ? en : it;
}

function sevLabel(s) {
  return curLang() === 'en' && has(SEVERITY_EN, s) ? SEVERITY_EN[s] : s;
}

function statusLabel(s) {
  return curLang() === 'en' && has(STATUS_EN, s) ? STATUS_EN[s] : s;
}

function statusClass(s) {
  if (s === 'RECUPERATO') return 'ok';
  if (s === 'PARZIALE') return 'warn';
  return 'bad';
}

function baseName(p) {
  const parts = String(p).replace(/\\/g, '/').split('/');
  return parts[parts.length - 1];
}

// The shell hands over a path that is not UTF-8 with each foreign byte as U+0000 and two hex
// digits, and wants it back unchanged; a person sees U+FFFD in their place.
function shownPath(p) {
  return String(p).replace(/\u0000[0-9a-f]{2}/g, '\uFFFD');
}

// Resolves with the command's answer; rejects with the shell's text.
function invoke(cmd, args) {
  if (!SHELL || typeof SHELL.invoke !== 'function') return Promise.reject('Orvane non è disponibile');
  let call;
  try {
    call = Promise.resolve(SHELL.invoke(cmd, args === undefined ? {} : args));
  } catch (e) {
    call = Promise.reject(e);
  }
  return call.catch((e) => {
    throw typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e);
  });
}

function dialogApi() {
  return SHELL && SHELL.dialog && typeof SHELL.dialog.open === 'function' ? SHELL.dialog : null;
}

let toastEl = null;
let toastTimer = null;

function toast(msg) {
  if (!toastEl) {
    toastEl = document.createElement('div');
    toastEl.className = 'toast';
    document.body.appendChild(toastEl);
    void toastEl.offsetWidth;  // so that the first one fades in too
  }
  toastEl.textContent = msg;
  toastEl.classList.add('show');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastEl.classList.remove('show');
    toastTimer = null;
  }, 2600);
}

// ---------------------------------------------------------------------------------------------
// Navigation and title bar

function showView(view) {
  document.querySelectorAll('.view').forEach((v) => v.classList.remove('active'));
  const target = $('view-' + view);
  if (target) target.classList.add('active');
  document.querySelectorAll('.menu-item[data-view]').forEach((item) => {
    item.classList.toggle('active', item.getAttribute('data-view') === view);
  });
  const main = document.querySelector('.main');
  if (main) main.classList.toggle('with-bg', view === 'home');
}

function handleAction(action) {
  if (action === 'pick-file') pickFile();
  else if (action === 'pick-folder') pickFolder();
}

function bindMenu() {
  document.querySelectorAll('.menu-item').forEach((item) => {
    item.addEventListener('click', () => {
      const action = item.getAttribute('data-action');
      if (action) {
        handleAction(action);
        return;
      }
      const view = item.getAttribute('data-view');
      if (view) showView(view);
    });
  });
  document.querySelectorAll('[data-action]').forEach((el) => {
    if (el.classList.contains('menu-item')) return;
    el.addEventListener('click', () => handleAction(el.getAttribute('data-action')));
  });
}

function bindTitlebar() {
  let win = null;
  try {
    if (SHELL && SHELL.window && typeof SHELL.window.getCurrent === 'function') win = SHELL.window.getCurrent();
  } catch (e) {
    win = null;
  }
  const operation = (name) => () => {
    if (!win || typeof win[name] !== 'function') return;
    Promise.resolve(win[name]()).catch(() => {});
  };
  bindClick('tb-min', operation('minimize'));
  bindClick('tb-max', operation('toggleMaximize'));
  bindClick('tb-close', operation('close'));
}

// ---------------------------------------------------------------------------------------------
// Languages

function renderEngines(lang) {
  const grid = $('engine-grid');
  if (!grid) return;
  const language = lang || curLang();
  grid.innerHTML = ENGINES.map((e) =>
    '<div class="ecard"><div class="etop"><span class="spark"></span><h3>' + esc(e.name) + '</h3></div>' +
    '<p>' + esc(language === 'en' ? e.en : e.it) + '</p></div>').join('');
}

function applyLang(lang) {
  const table = has(I18N, lang) ? I18N[lang] : I18N.it;
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    const key = el.getAttribute('data-i18n');
    if (has(table, key)) el.textContent = table[key];
  });
  document.querySelectorAll('[data-i18n-html]').forEach((el) => {
    const key = el.getAttribute('data-i18n-html');
    if (has(table, key)) el.innerHTML = table[key];
  });
  document.querySelectorAll('[data-i18n-ph]').forEach((el) => {
    const key = el.getAttribute('data-i18n-ph');
    if (has(table, key)) el.setAttribute('placeholder', table[key]);
  });
  document.documentElement.setAttribute('lang', lang);
  renderEngines(lang);
  updateVersionLabels();
}

// ---------------------------------------------------------------------------------------------
// Repairs

function bindDrop() {
  if (!SHELL || !SHELL.event || typeof SHELL.event.listen !== 'function') return;
  const zone = $('dropzone');
  const listen = (name, handler) => {
    try {
      Promise.resolve(SHELL.event.listen(name, handler)).catch(() => {});
    } catch (e) {
      // without the event the page ignores drops
    }
  };
  listen('drag-enter', () => {
    if (zone) zone.classList.add('drag');
  });
  listen('drag-leave', () => {
    if (zone) zone.classList.remove('drag');
  });
  listen('drag-drop', (e) => {
    if (zone) zone.classList.remove('drag');
    const payload = e && e.payload;
    const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
    if (paths.length > 0) handleDropped(paths[0]);
  });
}

async function handleDropped(path) {
  showView('home');
  let kind;
  try {
    kind = await invoke('path_kind', { path: path });
  } catch (e) {
    kind = 'file';
  }
  if (kind === 'dir') return repairFolder(path);
  if (kind === 'file') return repairFile(path);
  toast(L('Percorso non trovato.', 'Path not found.'));
}

async function openDialog(options) {
  try {
    const chosen = await dialogApi().open(options);
    return Array.isArray(chosen) ? chosen : present(chosen) ? chosen : null;
  } catch (e) {
    return null;
  }
}

function onlyInApp() {
  toast(L("Disponibile solo nell'app Orvane.", 'Available only in the Orvane app.'));
}

async function pickFile() {
  if (!dialogApi()) return onlyInApp();
  let path = await openDialog({ multiple: false, directory: false, title: L('Scegli il file da riparare', 'Choose the file to repair') });
  if (Array.isArray(path)) path = path[0];
  if (!present(path)) return;
  showView('home');
  return repairFile(path);
}

async function pickFolder() {
  if (!dialogApi()) return onlyInApp();
  let path = await openDialog({ multiple: false, directory: true, title: L('Scegli la cartella da riparare', 'Choose the folder to repair') });
  if (Array.isArray(path)) path = path[0];
  if (!present(path)) return;
  showView('home');
  return repairFolder(path);
}

async function pickDestFolder() {
  if (!dialogApi()) {
    onlyInApp();
    return null;
  }
  let folder = await openDialog({ multiple: false, directory: true, title: L('Scegli dove salvare i file recuperati', 'Choose where to save the recovered files') });
  if (Array.isArray(folder)) folder = folder[0];
  if (!present(folder)) return null;
  writeStore('orvane-dest-path', folder);
  return folder;
}

async function resolveDest() {
  const mode = readStore('seg-dest') || 'beside';
  if (mode !== 'folder') return null;
  const stored = readStore('orvane-dest-path');
  if (present(stored)) return stored;
  return pickDestFolder();
}

function showResult(markup) {
  const area = $('result-area');
  if (!area) return area;
  area.innerHTML = markup;
  const panel = area.querySelector('.result');
  if (panel) bringIntoView(panel);
  return area;
}

// A panel written below the fold would leave the repair's end unseen. At once, not smoothly: a
// smooth scroll on a busy machine could be overtaken by the next panel and end short of it.
function bringIntoView(el) {
  el.scrollIntoView({ block: 'nearest' });
}

function errorPanel(text) {
  showResult('<div class="result"><h3>' + L('Errore', 'Error') + '</h3><p class="fmt">' + esc(text) + '</p></div>');
}

function bindReveal(area, id, path) {
  const button = area && area.querySelector('#' + id);
  if (button) button.addEventListener('click', () => { invoke('reveal', { path: path }).catch(() => {}); });
}

async function repairFile(path) {
  showResult('<div class="result"><h3>' + L('Riparazione in corso…', 'Repairing…') + '</h3></div>');
  const dest = await resolveDest();
  let r;
  try {
    r = await invoke('repair_file', { path: path, dest: dest || null });
  } catch (e) {
    errorPanel(e);
    return;
  }
  const name = shownPath(baseName(path));
  if (!r || !r.ok) {
    const error = r && present(r.error) ? r.error : L('Riparazione non riuscita', 'Repair failed');
    showResult('<div class="result"><h3>' + esc(name) + '</h3><p class="fmt">' + esc(error) + '</p></div>');
    addRecent(name, 'bad', L('Non riuscito', 'Failed'), null);
    return;
  }
  const heading = '<h3>' + esc(name) + ' <span class="fmt">— ' + esc(r.format) + '</span></h3>';
  if (r.healthy === true) {
    showResult('<div class="result">' + heading + '<div class="okbox"><b>✓ ' + L('File integro', 'File intact') + '</b><br>' +
      L('Il file si apre correttamente: non è danneggiato, non serve alcuna riparazione.', 'The file opens correctly: it is not damaged, no repair needed.') +
      '</div></div>');
    addRecent(name, 'ok', L('Integro', 'Intact'), 100);
    return;
  }

  const issues = Array.isArray(r.issues) ? r.issues : [];
  let html = '<div class="result">' + heading;
  if (issues.length > 0) {
    for (const issue of issues) {
      const severity = issue ? issue.severity : '';
      html += '<div class="issue"><span class="sev ' + esc(severity) + '">[' + esc(sevLabel(severity)) + ']</span><span>' +
        esc(issue ? issue.message : '') + '</span></div>';
    }
  } else {
    html += '<p class="fmt">' + L('Nessun problema strutturale rilevato.', 'No structural problems detected.') + '</p>';
  }
  const confidence = esc(r.confidence);
  const partial = present(r.partial);
  const state = r.validated === true ? L('verificato: si riapre correttamente', 'verified: it reopens correctly')
    : partial ? L('recupero parziale', 'partial recovery')
    : L('riparazione incerta', 'uncertain repair');
  html += '<div class="confbar"><div style="width:' + confidence + '%"></div></div>';
  html += '<p class="fmt">' + L('Confidenza', 'Confidence') + ' ' + confidence + '% · ' + state + '</p>';
  if (partial) {
    html += '<div class="warnbox"><b>! ' + L('RECUPERO PARZIALE', 'PARTIAL RECOVERY') + '</b><br>' + esc(r.partial) + '</div>';
  }
  const saved = present(r.saved_to);
  if (saved) {
    html += '<div class="savedline"><span>' + L('Salvato in', 'Saved to') + ': ' + esc(shownPath(r.saved_to)) + '</span>' +
      '<button type="button" class="btn btn-ghost" id="open-saved">' + L('Apri cartella', 'Open folder') + '</button></div>';
  }
  html += '</div>';
  const area = showResult(html);
  if (saved) bindReveal(area, 'open-saved', r.saved_to);

  if (r.validated === true) addRecent(name, 'ok', L('Riparato', 'Repaired'), r.confidence);
  else if (partial) addRecent(name, 'warn', L('Parziale', 'Partial'), r.confidence);
  else addRecent(name, 'bad', L('Incerto', 'Uncertain'), r.confidence);
}

async function repairFolder(path) {
  showResult('<div class="result"><h3>' + L('Elaborazione cartella in corso…', 'Processing folder…') + '</h3></div>');
  const dest = await resolveDest();
  let r;
  try {
    r = await invoke('repair_folder', { path: path, dest: dest || null });
  } catch (e) {
    errorPanel(e);
    return;
  }
  r = r || {};
  const items = Array.isArray(r.items) ? r.items : [];
  let html = '<div class="result"><h3>' + L('Cartella elaborata', 'Folder processed') + ' <span class="fmt">— ' + esc(r.total) + ' file</span></h3>';
  html += '<p class="fmt"><span class="badge ok">' + L('Recuperati', 'Recovered') + ': ' + esc(r.recovered) + '</span> &nbsp;' +
    '<span class="badge warn">' + L('Parziali', 'Partial') + ': ' + esc(r.partial) + '</span> &nbsp;' +
    '<span class="conf">' + L('Vuoti', 'Empty') + ': ' + esc(r.empty) + ' · ' +
    L('Non supportati', 'Unsupported') + ': ' + esc(r.unsupported) + ' · ' +
    L('Irrecuperabili', 'Unrecoverable') + ': ' + esc(r.failed) + '</span></p>';
  html += '<div class="savedline"><span>' + L('Copie in', 'Copies in') + ': ' + esc(shownPath(r.out_dir)) + '</span>' +
    '<button type="button" class="btn btn-ghost" id="open-out">' + L('Apri cartella', 'Open folder') + '</button></div></div>';
  html += '<div class="recent"><div class="recent-head"><span>' + L('Dettaglio', 'Details') + ' (' + esc(r.total) + ')</span></div><div class="recent-list">';
  for (const item of items) {
    const status = item ? item.status : '';
    html += '<div class="row"><span class="badge ' + statusClass(status) + '"><span class="dot"></span></span>' +
      '<span class="fname" title="' + esc(item ? item.name : '') + '">' + esc(item ? item.name : '') + '</span>' +
      '<span class="conf">' + esc(statusLabel(status)) + '</span>' +
      '<span class="conf">' + esc(item ? item.detail : '') + '</span></div>';
  }
  html += '</div></div>';
  const area = showResult(html);
  bindReveal(area, 'open-out', r.out_dir);
}

function addRecent(name, cls, label, conf) {
  const list = $('recent-list');
  if (!list) return;
  const empty = list.querySelector('.recent-empty');
  if (empty) empty.remove();
  const time = new Date().toLocaleTimeString(curLang() === 'en' ? 'en-GB' : 'it-IT', { hour: '2-digit', minute: '2-digit' });
  const percent = conf === null || conf === undefined ? '' : esc(conf) + '%';
  const row = document.createElement('div');
  row.className = 'row';
  row.innerHTML = '<span class="badge ' + cls + '"><span class="dot"></span></span>' +
    '<span class="fname" title="' + esc(name) + '">' + esc(name) + '</span>' +
    '<span class="badge ' + cls + '">' + esc(label) + '</span>' +
    '<span class="conf">' + percent + ' · ' + time + '</span>';
  list.insertBefore(row, list.firstChild);
}

// ---------------------------------------------------------------------------------------------
// Settings, version, updates, problem report

function setSegment(seg, value) {
  if (!seg) return;
  seg.querySelectorAll('button').forEach((b) => b.classList.toggle('on', b.getAttribute('data-val') === value));
}

function applyTheme(v) {
  document.documentElement.setAttribute('data-theme', v === 'light' ? 'light' : 'dark');
}

function updateDestRow() {
  let mode = 'beside';
  let folder = '';
  try {
    mode = window.localStorage.getItem('seg-dest') || 'beside';
    folder = window.localStorage.getItem('orvane-dest-path') || '';
  } catch (e) {
    mode = 'beside';
    folder = '';
  }
  const field = $('dest-path');
  if (field) field.value = shownPath(folder);
  const row = $('dest-path-row');
  if (row) row.style.display = mode === 'folder' ? 'flex' : 'none';
}

function bindSettings() {
  document.querySelectorAll('.seg').forEach((seg) => {
    seg.querySelectorAll('button').forEach((button) => {
      button.addEventListener('click', () => {
        const value = button.getAttribute('data-val');
        setSegment(seg, value);
        writeStore(seg.id, value);
        if (seg.id === 'seg-theme') applyTheme(value);
        else if (seg.id === 'seg-lang') applyLang(value);
      });
    });
  });

  try {
    for (const key of ['seg-theme', 'seg-lang', 'seg-dest']) {
      const value = window.localStorage.getItem(key);
      if (value === null) continue;
      setSegment($(key), value);
      if (key === 'seg-theme') applyTheme(value);
    }
  } catch (e) {
    // nothing stored can be read: the document's defaults stay
  }

  const dest = $('seg-dest');
  if (dest) {
    dest.querySelectorAll('button').forEach((button) => {
      button.addEventListener('click', async () => {
        if (button.getAttribute('data-val') === 'folder') {
          let folder = readStore('orvane-dest-path');
          if (!present(folder)) folder = await pickDestFolder();
          if (!present(folder)) {
            writeStore('seg-dest', 'beside');
            setSegment(dest, 'beside');
          }
        }
        updateDestRow();
      });
    });
  }
  bindClick('dest-change', async () => {
    const folder = await pickDestFolder();
    if (!present(folder)) return;
    writeStore('seg-dest', 'folder');
    setSegment(dest, 'folder');
    updateDestRow();
    toast(L('Cartella di destinazione impostata.', 'Destination folder set.'));
  });
  updateDestRow();

  bindClick('check-updates', checkUpdatesManual);
  document.querySelectorAll('[data-doc]').forEach((link) => {
    link.addEventListener('click', () => toast(L('Documento non ancora disponibile.', 'Document not available yet.')));
  });
  bindClick('rep-attach-btn', pickReportFiles);
  bindClick('rep-send', sendReport);
}

async function loadVersion() {
  try {
    APP_VERSION = String(await invoke('app_version'));
  } catch (e) {
    // keeps the version the page was built with
  }
  updateVersionLabels();
}

function updateVersionLabels() {
  const badge = $('app-ver');
  if (badge) badge.textContent = 'v' + APP_VERSION;
  const line = $('cl-ver');
  if (line) line.textContent = (curLang() === 'en' ? 'Version ' : 'Versione ') + APP_VERSION;
}

async function autoCheckUpdates() {
  if (!SHELL) return;
  let info;
  try {
    info = await invoke('check_for_update');
  } catch (e) {
    return;
  }
  if (info && info.available === true) await promptAndInstall(info);
}

async function checkUpdatesManual() {
  if (!SHELL) {
    toast(L("Disponibile nell'app Orvane.", 'Available in the Orvane app.'));
    return;
  }
  toast(L('Controllo aggiornamenti…', 'Checking for updates…'));
  let info;
  try {
    info = await invoke('check_for_update');
  } catch (e) {
    toast(L('Impossibile controllare gli aggiornamenti ora.', "Can't check for updates right now."));
    return;
  }
  if (info && info.available === true) {
    await promptAndInstall(info);
    return;
  }
  toast(L('Sei alla versione più recente', "You're on the latest version") + ' (v' + APP_VERSION + ').');
}

async function promptAndInstall(info) {
  const version = info && present(info.version) ? String(info.version) : '';
  const question = L(
    'È disponibile la versione ' + version + '. Vuoi aggiornare ora? Orvane si chiuderà e si riaprirà già aggiornato.',
    'Version ' + version + ' is available. Update now? Orvane will close and reopen already updated.');
  let yes = false;
  if (SHELL && SHELL.dialog && typeof SHELL.dialog.ask === 'function') {
    try {
      yes = (await SHELL.dialog.ask(question, {
        title: L('Aggiornamento disponibile', 'Update available'),
        kind: 'info',
        okLabel: L('Sì', 'Yes'),
        cancelLabel: 'No',
      })) === true;
    } catch (e) {
      yes = false;
    }
  }
  if (!yes) return;
  toast(L("Scarico e installo l'aggiornamento…", 'Downloading and installing the update…'));
  try {
    await invoke('install_update');
  } catch (e) {
    toast(L('Aggiornamento non riuscito: ', 'Update failed: ') + e);
  }
}

async function pickReportFiles() {
  if (!dialogApi()) return onlyInApp();
  const chosen = await openDialog({ multiple: true, directory: false, title: L('Allega foto o file', 'Attach photos or files') });
  if (chosen === null) return;
  for (const path of Array.isArray(chosen) ? chosen : [chosen]) {
    if (typeof path === 'string' && !reportFiles.includes(path)) reportFiles.push(path);
  }
  renderReportFiles();
}

function renderReportFiles() {
  const box = $('rep-files');
  if (!box) return;
  box.innerHTML = reportFiles.map((path, i) =>
    '<span class="chip">' + esc(shownPath(baseName(path))) + '<button type="button" aria-label="X" data-rm="' + i + '">✕</button></span>').join('');
  box.querySelectorAll('[data-rm]').forEach((button) => {
    button.addEventListener('click', () => {
      reportFiles.splice(Number(button.getAttribute('data-rm')), 1);
      renderReportFiles();
    });
  });
}

async function sendReport() {
  const typeField = $('rep-type');
  const emailField = $('rep-email');
  const textField = $('rep-text');
  const kind = (typeField && typeField.value) || 'Segnalazione';
  const email = emailField ? emailField.value : '';
  const text = textField ? textField.value : '';
  if (text.trim() === '') {
    toast(L('Scrivi una descrizione prima di inviare.', 'Write a description before sending.'));
    return;
  }
  const body = email !== '' ? text + '\n\nEmail: ' + email : text;
  const link = 'mailto:' + SUPPORT_EMAIL + '?subject=' + encodeURIComponent('[Orvane] ' + kind) + '&body=' + encodeURIComponent(body);
  const files = reportFiles.slice();
  if (files.length > 0 && SHELL) {
    try {
      await invoke('send_report', { kind: kind, email: email, text: text, files: files });
      toast(L('Ho preparato una cartella con la segnalazione e gli allegati: allegali all\'email.',
        'Prepared a folder with your report and attachments: attach them to the email.'));
    } catch (e) {
      // the mail application opens all the same
    }
  }
  if (SHELL) invoke('open_external', { url: link }).catch(() => {});
  else window.location.href = link;
  if (files.length === 0) toast(L('Apro il programma di posta…', 'Opening your mail app…'));
  reportFiles = [];
  renderReportFiles();
  if (textField) textField.value = '';
}

// ---------------------------------------------------------------------------------------------
// Frosted panels

// The panels show the page's picture blurred behind their tint. A backdrop filter, or a filter()
// image, blurs it afresh for each panel on every frame: on a machine without a GPU a second, or
// half a second, before the first frame and a tenth of a second for each frame of a scroll. The
// page blurs the picture once for the window's size instead, into the canvases that the style
// sheet paints as -webkit-canvas(orvane-frost-10) and -webkit-canvas(orvane-frost-14). The
// picture itself comes from a canvas too (orvane-picture): a large background picture may be
// decoded after a frame is drawn without it, a canvas never is. A browser without such canvases
// shows the picture itself, unblurred behind the panels' tint.
const FROST_RADII = [10, 14];
const frostSource = new Image();
frostSource.src = 'hero.png';

// Widths of three successive box blurs that together come close to a Gaussian blur of
// deviation `sigma`.
function frostBoxes(sigma) {
  let lower = Math.floor(Math.sqrt(4 * sigma * sigma + 1));
  if (lower % 2 === 0) lower--;
  const narrow = Math.round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
  return [0, 1, 2].map((i) => (i < narrow ? lower : lower + 2));
}

// One box blur of radius `r` along `lines` lines of `length` RGBA pixels, from `src` into `dst`;
// the edge pixels repeat beyond the edges, as a backdrop's blur repeats them.
function frostPass(src, dst, lines, length, lineStep, pixelStep, r) {
  const width = 2 * r + 1;
  const last = length - 1;
  for (let line = 0; line < lines; line++) {
    const base = line * lineStep;
    for (let c = 0; c < 4; c++) {
      const at = base + c;
      let sum = 0;
      for (let i = -r; i <= r; i++) sum += src[at + Math.min(last, Math.max(0, i)) * pixelStep];
      for (let i = 0; i < length; i++) {
        dst[at + i * pixelStep] = sum / width;
        sum += src[at + Math.min(last, i + r + 1) * pixelStep] - src[at + Math.max(0, i - r) * pixelStep];
      }
    }
  }
}

// The picture as the page's background shows it, covering `width` by `height` and anchored right
// top, drawn into the CSS canvas `name` of that size.
function drawCovered(name, width, height) {
  const ctx = document.getCSSCanvasContext('2d', name, width, height);
  const fit = Math.max(width / frostSource.naturalWidth, height / frostSource.naturalHeight);
  const w = frostSource.naturalWidth * fit;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(frostSource, width - w, 0, w, frostSource.naturalHeight * fit);
  return ctx;
}

// The canvases for the window's present size: the picture at the device's resolution, and blurred
// at half of it (a blur this wide loses nothing there).
function drawFrost() {
  const ratio = window.devicePixelRatio || 1;
  drawCovered('orvane-picture', Math.max(1, Math.round(innerWidth * ratio)), Math.max(1, Math.round(innerHeight * ratio)));
  const scale = ratio / 2;
  const width = Math.max(1, Math.round(innerWidth * scale));
  const height = Math.max(1, Math.round(innerHeight * scale));
  let picture = null;
  let spare = null;
  for (const radius of FROST_RADII) {
    const ctx = picture ? document.getCSSCanvasContext('2d', 'orvane-frost-' + radius, width, height)
                        : drawCovered('orvane-frost-' + radius, width, height);
    if (!picture) picture = ctx.getImageData(0, 0, width, height).data;
    const image = new ImageData(new Uint8ClampedArray(picture), width, height);
    spare = spare || new Uint8ClampedArray(picture.length);
    for (const box of frostBoxes(radius * scale)) {
      const r = (box - 1) / 2;
      frostPass(image.data, spare, height, width, width * 4, 4, r);
      frostPass(spare, image.data, width, height, 4, width * 4, r);
    }
    ctx.putImageData(image, 0, 0);
  }
}

// A canvas draws a picture only once it is decoded. The shell holds the page's first showing
// until the canvases are drawn; until a new size's are drawn the last ones stretch to the window.
function bindFrost() {
  if (typeof document.getCSSCanvasContext !== 'function') return;
  const root = document.documentElement.style;
  root.setProperty('--picture', '-webkit-canvas(orvane-picture) 0 0 / 100% 100%');
  FROST_RADII.forEach((radius) => root.setProperty('--frost-' + radius, '-webkit-canvas(orvane-frost-' + radius + ') 0 0 / 100% 100%'));
  const draw = () => frostSource.decode().then(drawFrost, () => {});
  if (SHELL && typeof SHELL.__holdFirstFrame === 'function') SHELL.__holdFirstFrame(draw());
  else draw();
  let timer = null;
  window.addEventListener('resize', () => {
    clearTimeout(timer);
    timer = setTimeout(draw, 150);
  });
}
bindFrost();

// ---------------------------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  bindMenu();
  bindDrop();
  bindTitlebar();
  bindSettings();
  loadVersion();
  applyLang(curLang());
  setTimeout(autoCheckUpdates, 3500);
  if (!SHELL) toast(L("Anteprima senza backend: apri l'app Orvane per riparare.", 'Preview without backend: open the Orvane app to repair.'));
});

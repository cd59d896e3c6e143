// Run by the window tests after the page is parsed (ORVANE_PAGE_PROBE): reports what the page
// shows and what reaches it as console lines "orvane-shell: ...".
(function () {
  'use strict';
  const report = (line) => console.log('orvane-shell: ' + line);
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  window.addEventListener('pagehide', () => report('pagehide'));

  // The shell's own events, as the page's listeners get them.
  const shell = window.__ORVANE__;
  const listening = Promise.all([
    shell.event.listen('drag-enter', (e) => report('drag-enter ' + e.payload.paths.join(' | '))),
    shell.event.listen('drag-leave', () => report('drag-leave')),
    shell.event.listen('drag-drop', (e) => report('drag-drop ' + e.payload.paths.join(' | '))),
  ]);

  // What the page makes of them: the drop zone's state and the repair report.
  const zone = document.getElementById('dropzone');
  let lit = false;
  new MutationObserver(() => {
    if (zone.classList.contains('drag') === lit) return;
    lit = !lit;
    report('dropzone ' + (lit ? 'drag' : 'idle'));
  }).observe(zone, { attributes: true, attributeFilter: ['class'] });
  // Where the heading lies in the window, for the tests that look at the window's pixels.
  new MutationObserver(() => {
    const heading = document.querySelector('#result-area h3');
    if (!heading) return;
    report('result ' + heading.textContent);
    const r = heading.getBoundingClientRect();
    report('heading-at ' + [r.left, r.top, r.width, r.height].map(Math.round).join(' '));
  }).observe(document.getElementById('result-area'), { childList: true });

  async function run() {
    const badge = document.getElementById('app-ver');
    for (let i = 0; i < 300 && badge.textContent === 'v0.1.0'; ++i) await pause(100);
    report('version ' + badge.textContent + ' / ' + document.getElementById('cl-ver').textContent);
    try {
      await invoke('Foo', {});
      report('unknown-command resolved');
    } catch (e) {
      report('unknown-command ' + typeof e + ' ' + e);
    }
    for (const weight of [400, 600, 700, 800]) {
      try {
        const faces = await document.fonts.load(weight + ' 16px Inter');
        report('font ' + weight + ' ' + (faces.length > 0 && faces.every((f) => f.status === 'loaded') ? 'loaded' : 'missing'));
      } catch (e) {
        report('font ' + weight + ' failed');
      }
    }
    const seen = new Set();
    for (const img of document.images) {
      const src = img.getAttribute('src');
      if (seen.has(src)) continue;
      seen.add(src);
      await (img.complete ? Promise.resolve() : new Promise((done) => { img.onload = img.onerror = done; }));
      report('image ' + src + ' ' + img.naturalWidth + 'x' + img.naturalHeight);
    }
    // The theme a previous start chose, then this start chooses the light one.
    report('theme ' + (document.documentElement.getAttribute('data-theme') || 'none') + ' ' +
      (localStorage.getItem('seg-theme') || 'none'));
    document.querySelector('#seg-theme [data-val="light"]').click();
    await listening;
    report('ready');
    // A test's own steps, written before this script in the same file.
    if (typeof window.orvaneScenario === 'function') {
      window.orvaneScenario(report, pause).catch((e) => report('scenario failed ' + e));
    }
    // The automatic update check has run by now; failing, it shows nothing.
    await pause(5000);
    const toast = document.querySelector('.toast');
    report('after-update-check ' + (toast ? 'toast ' + toast.textContent : 'quiet'));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => setTimeout(run, 0));
  else setTimeout(run, 0);
})();

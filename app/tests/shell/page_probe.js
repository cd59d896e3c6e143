// Run by the window tests after the page is parsed (ORVANE_PAGE_PROBE): reports what the page
// shows and what reaches it as console lines "orvane-shell: ...". A test may put a line
// `const PROBE_MODE = '...';` before it: "dark" chooses the dark theme instead of the light one,
// "select-dark" and "select-light" show the report form in that theme, "pick" opens the file
// dialog, "navigate" tries to leave the page, "plain" only shows the page.
(function () {
  'use strict';
  const mode = typeof PROBE_MODE === 'string' ? PROBE_MODE : '';
  const report = (line) => console.log('orvane-shell: ' + line);
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  window.addEventListener('pagehide', () => report('pagehide'));
  // Whether the window was already on screen when the document had been parsed.
  report('parsed ' + document.visibilityState);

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
  let seenTimer = null;
  let seenGeneration = 0;
  new MutationObserver(() => {
    const heading = document.querySelector('#result-area h3');
    if (heading) {
      report('result ' + heading.textContent);
      // Where the heading lies in the window, for the tests that look at the window's pixels.
      const r = heading.getBoundingClientRect();
      report('heading-at ' + [r.left, r.top, r.width, r.height].map(Math.round).join(' '));
    }
    const saved = document.querySelector('#result-area .savedline span');
    if (saved) report('saved ' + saved.textContent);
    // Once the result has stopped changing: is the panel inside the main area's visible part? A
    // smooth scroll takes as long as the machine makes it, so each frame looks again until it is,
    // or a minute has passed.
    clearTimeout(seenTimer);
    const generation = ++seenGeneration;
    seenTimer = setTimeout(() => {
      const since = performance.now();
      const look = () => {
        if (generation !== seenGeneration) return;
        const panel = document.querySelector('#result-area .result');
        if (!panel) return;
        const box = panel.getBoundingClientRect();
        const view = document.querySelector('.main').getBoundingClientRect();
        const inside = box.top >= view.top - 0.5 && Math.min(box.bottom, box.top + 120) <= view.bottom + 0.5;
        if (!inside && performance.now() - since < 60000) { requestAnimationFrame(look); return; }
        report('result-seen ' + innerWidth + 'x' + innerHeight + ' ' + (inside ? 'yes' : 'no ' + Math.round(box.top) + ' ' + Math.round(view.bottom)));
      };
      look();
    }, 1500);
  }).observe(document.getElementById('result-area'), { childList: true });

  // Every element of the shown view, the title bar and the sidebar inside the window and inside
  // its parent's box, no sideways scroll, and the sidebar's foot whole once scrolled to.
  function layoutFaults() {
    const faults = [];
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    const roots = [document.querySelector('.titlebar'), document.querySelector('.sidebar'), document.querySelector('.view.active')];
    for (const root of roots) {
      if (!root) continue;
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const box = el.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) continue;
        if (box.right > innerWidth + 0.5 || box.left < -0.5) faults.push('edge:' + name(el));
        const parent = el.parentElement;
        if (el instanceof SVGElement && !(el instanceof SVGSVGElement)) continue;
        if (parent && parent !== document.body) {
          const outer = parent.getBoundingClientRect();
          if (box.right > outer.right + 0.5 || box.left < outer.left - 0.5) faults.push('out:' + name(el));
        }
      }
    }
    for (const el of [document.documentElement, document.body, document.querySelector('.app'), document.querySelector('.main'), document.querySelector('.sidebar')]) {
      if (el.scrollWidth > el.clientWidth) faults.push('scroll:' + name(el));
    }
    const sidebar = document.querySelector('.sidebar');
    const foot = document.querySelector('.sidebar-foot');
    sidebar.scrollTop = sidebar.scrollHeight;
    const shown = sidebar.getBoundingClientRect();
    const footBox = foot.getBoundingClientRect();
    const img = document.querySelector('.foot-img').getBoundingClientRect();
    if (footBox.bottom > shown.bottom + 0.5 || img.height < 159.5 || footBox.height < foot.scrollHeight - 0.5) faults.push('foot');
    sidebar.scrollTop = 0;
    return [...new Set(faults)];
  }

  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  async function checkLayout() {
    const size = innerWidth + 'x' + innerHeight;
    for (const lang of ['it', 'en']) {
      applyLang(lang);
      const faults = [];
      for (const view of ['home', 'engines', 'history', 'settings', 'about']) {
        showView(view);
        await frames();
        for (const f of layoutFaults()) faults.push(view + ':' + f);
      }
      report('layout ' + size + ' ' + lang + ' ' + (faults.length ? 'bad ' + faults.join(' ') : 'ok'));
    }
    applyLang(curLang());
    showView('home');
  }
  // Once ready: the window's first showing is no resize by the test.
  let layoutTimer = null;
  const watchLayout = () => window.addEventListener('resize', () => {
    clearTimeout(layoutTimer);
    layoutTimer = setTimeout(checkLayout, 700);
  });

  // Whether the attach button's paperclip draws in colour, as an emoji font draws it.
  function emojiDrawn() {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 48;
    const c = canvas.getContext('2d');
    c.font = '32px sans-serif';
    c.textBaseline = 'top';
    c.fillText('\u{1F4CE}', 4, 4);
    const data = c.getImageData(0, 0, 48, 48).data;
    let coloured = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 0 && Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 40) ++coloured;
    }
    return coloured > 20 ? 'colour' : 'plain';
  }

  async function run() {
    const badge = document.getElementById('app-ver');
    for (const until = Date.now() + 60000; Date.now() < until && badge.textContent === 'v0.1.0';) await pause(100);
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
    document.querySelector('#seg-theme [data-val="' + (mode.endsWith('dark') ? 'dark' : 'light') + '"]').click();
    report('emoji ' + emojiDrawn());
    await listening;
    // A scenario's own steps would be upset by the layout check's switching of views and languages.
    if (mode === '' && typeof window.orvaneScenario !== 'function') watchLayout();
    // Frames run only once the window shows and the view draws; the shell then shows the view.
    await frames();
    if (shell.shown) await shell.shown;
    report('ready');
    // A test's own steps, written before this script in the same file.
    if (typeof window.orvaneScenario === 'function') {
      window.orvaneScenario(report, pause).catch((e) => report('scenario failed ' + e));
    }
    if (mode.startsWith('select')) {
      showView('settings');
      const select = document.getElementById('rep-type');
      select.scrollIntoView({ block: 'center' });
      // Once the theme's colours have ended their transitions.
      do await frames(); while (document.getAnimations().some((a) => a.playState === 'running'));
      const style = getComputedStyle(select);
      const box = select.getBoundingClientRect();
      report('select ' + style.color + ' on ' + style.backgroundColor + ' appearance ' + (style.appearance || style.webkitAppearance) +
        ' box ' + [box.left, box.top, box.width, box.height].map(Math.round).join(' '));
      return;
    }
    if (mode === 'pick') {
      pickFile();
      return;
    }
    if (mode === 'navigate') {
      const before = location.href;
      const opened = window.open('orvane://app/index.html');
      report('window.open ' + (opened === null ? 'null' : 'window'));
      const link = document.createElement('a');
      link.href = 'data:text/html,<p>away</p>';
      document.body.appendChild(link);
      link.click();
      await pause(500);
      location.href = 'file:///etc/hostname';
      await pause(1500);
      report('still ' + (location.href === before ? 'here' : location.href));
      return;
    }
    // The automatic update check has run by now; failing, it shows nothing.
    await pause(5000);
    const toast = document.querySelector('.toast');
    report('after-update-check ' + (toast ? 'toast ' + toast.textContent : 'quiet'));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => setTimeout(run, 0));
  else setTimeout(run, 0);
})();

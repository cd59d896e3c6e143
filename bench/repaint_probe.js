// Run by bench/repaint through ORVANE_PAGE_PROBE: once the page is shown, the time between
// animation frames while the overview is scrolled and while the drop zone's highlight is turned
// on and off every frame, each a new drawing of the panels.
(function () {
  'use strict';
  const say = (line) => console.log('orvane-bench: ' + line);
  const frame = () => new Promise((done) => requestAnimationFrame(done));
  async function time(name, step, count) {
    const gaps = [];
    let last = await frame();
    for (let i = 0; i < count; i++) {
      step(i);
      const now = await frame();
      gaps.push(now - last);
      last = now;
    }
    gaps.sort((a, b) => a - b);
    say(name + ' ' + gaps[count >> 1].toFixed(1) + ' ' + gaps[Math.floor(count * 0.9)].toFixed(1));
  }
  window.__ORVANE__.shown.then(async () => {
    for (let i = 0; i < 30; i++) await frame();
    const main = document.querySelector('.main');
    const zone = document.getElementById('dropzone');
    await time('idle', () => {}, 60);
    await time('scroll', (i) => { main.scrollTop = (i % 2) * 40; }, 60);
    main.scrollTop = 0;
    await time('highlight', (i) => zone.classList.toggle('drag', i % 2 === 0), 60);
    say('done');
  });
})();

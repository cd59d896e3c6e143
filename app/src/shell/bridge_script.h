#pragma once

// The page's one global object, injected at document start into every page of the window.
// Calls travel as JSON text through the "orvane" script message handler and come back as
// {"ok": true, "value": ...} or {"ok": false, "error": "text"}; a failed call rejects with the
// plain text.

#include <string_view>

namespace orvane::app::shell {

// post awaits whatever postMessage returns through Promise.resolve, so both a plain text and a
// promised one work, and it turns thrown errors into their message text. invoke sends an
// ArrayBuffer or a typed view as a byte array under "bytes", so a Uint8Array [1, 2] becomes bytes
// [1, 2]; anything else goes under "args", with undefined becoming {}. The function that listen
// returns messages the shell only on its first call for that id. __emit copies the handlers first
// and logs a handler's exception so the others still run. whole() ignores failed waits, since each
// one is settled with catch.
inline constexpr std::string_view bridge_script = R"JS((function () {
  'use strict';
  if (window.__ORVANE__) return;
  // Only the program's own page gets the bridge; the shell refuses every other caller too.
  if (location.protocol !== 'orvane:' || location.host !== 'app') return;
  // The page restores its stored theme once parsed, its script being the body's last element; the
  // view may have drawn the default theme by then, and the switch would fade the page's colours
  // across. Here the document element has just been made, before any style or frame.
  try {
    const theme = window.localStorage.getItem('seg-theme');
    if ((theme === 'light' || theme === 'dark') && document.documentElement) document.documentElement.setAttribute('data-theme', theme);
  } catch (e) {
    // nothing stored can be read: the page's default stays
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvane;

  function post(message) {
    if (!handler) return Promise.reject('bridge unavailable');
    let sent;
    try {
      sent = handler.postMessage(JSON.stringify(message));
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return Promise.resolve(sent).then(
      (text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => { throw String(e && e.message !== undefined ? e.message : e); });
  }

  function shell(area, op, args) {
    return post({ kind: 'shell', area: area, op: op, args: args || {} });
  }

  const listeners = new Map();
  let nextId = 1;

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (!forEvent || !forEvent.delete(id)) return Promise.resolve();
    return shell('event', 'unlisten', { event: event });
  }

  const current = Object.freeze({
    label: 'main',
    minimize: () => shell('window', 'minimize'),
    toggleMaximize: () => shell('window', 'toggle_maximize'),
    close: () => shell('window', 'close'),
    startDragging: () => shell('window', 'start_dragging'),
  });

  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return null;
  }

  let markShown = null;
  const shown = new Promise((done) => { markShown = done; });
  // What the page still draws itself before its first frame is whole (see whole()).
  const holds = [];

  const api = {
    // Settles once the shell has brought the view into sight.
    shown: shown,
    __shown() { markShown(); },
    // The page's first frame is not whole before `promise` settles: something the page draws
    // itself once its pictures are in.
    __holdFirstFrame(promise) { holds.push(Promise.resolve(promise)); },
    // Calls one of the program's own commands; resolves with its answer, rejects with a text.
    invoke(cmd, args) {
      const bytes = bytesOf(args);
      if (bytes) return post({ kind: 'command', name: String(cmd), bytes: bytes });
      return post({ kind: 'command', name: String(cmd), args: args === undefined ? {} : args });
    },
    // Window events: "drag-enter" and "drag-drop" carry {paths, position}; "drag-leave" nothing.
    event: Object.freeze({
      listen(event, handler) {
        const name = String(event);
        return shell('event', 'listen', { event: name }).then(() => {
          const id = nextId++;
          if (!listeners.has(name)) listeners.set(name, new Map());
          listeners.get(name).set(id, handler);
          return () => unlisten(name, id);
        });
      },
    }),
    window: Object.freeze({ getCurrent: () => current }),
    dialog: Object.freeze({
      // {directory, multiple, title, defaultPath}: a path, a list of paths, or null.
      open: (options) => shell('dialog', 'open', options || {}),
      // A question with yes and no, {title, kind, okLabel, cancelLabel}: true or false.
      ask: (message, options) => shell('dialog', 'ask', Object.assign({}, options || {}, { message: String(message) })),
    }),
    __emit(event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const handler of Array.from(forEvent.values())) {
        try {
          handler({ event: event, payload: payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, '__ORVANE__', { value: Object.freeze(api) });

  // A left press on an element that itself carries the attribute, then a move, moves the window;
  // a double press toggles maximise. Children without the attribute and buttons do neither. The
  // move starts only once the pointer moves, since the window manager then keeps the pointer and
  // a second press would never reach the page.
  let pressed = false;
  document.addEventListener('mousedown', (e) => {
    pressed = false;
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-orvane-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) shell('window', 'internal_toggle_maximize');
    else pressed = true;
  });
  document.addEventListener('mousemove', (e) => {
    if (!pressed) return;
    pressed = false;
    if (e.buttons & 1) shell('window', 'start_dragging');
  });
  document.addEventListener('mouseup', () => { pressed = false; });

  // The shell keeps the view out of sight until the page's first frame is whole: every font face
  // loaded, every picture (elements and backgrounds) decoded, what the page draws itself drawn, the
  // opening animations over. A person then never sees the page in a fallback font, without its
  // pictures, or reflowing. A picture decoded here may still be decoded again at the size it is
  // drawn, after a frame without it: the page's own pictures are drawn as they decode
  // (decoding="sync") or from canvases it fills itself.
  function whole() {
    const waits = [];
    // Styles first: the style sheet's font faces join the document's set as its style is resolved.
    const backgrounds = new Set();
    for (const el of document.querySelectorAll('*')) {
      for (const m of getComputedStyle(el).backgroundImage.matchAll(/url\("?([^")]*)"?\)/g)) backgrounds.add(m[1]);
    }
    for (const face of document.fonts) waits.push(face.load());
    waits.push(document.fonts.ready);
    for (const img of document.images) waits.push(img.decode());
    for (const src of backgrounds) {
      const img = new Image();
      img.src = src;
      waits.push(img.decode());
    }
    const settled = (list) => Promise.all(list.map((p) => p.catch(() => {})));
    return settled(waits)
      .then(() => settled(holds))
      .then(() => settled(document.getAnimations()
        .filter((a) => a.effect && isFinite(a.effect.getComputedTiming().endTime))
        .map((a) => a.finished)))
      // A few frames more, so the shell has the whole one when it hears of it.
      .then(() => new Promise((done) => {
        let left = 3;
        const next = () => (--left > 0 ? requestAnimationFrame(next) : done());
        requestAnimationFrame(next);
      }));
  }
  window.addEventListener('load', () => {
    whole().then(() => post({ kind: 'whole' })).catch(() => {});
  }, { once: true });
})();
)JS";

}  // namespace orvane::app::shell

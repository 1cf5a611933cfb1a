// The host page API, run in every page of the application before the page's own scripts. It is
// built on a transport (window.__VLD_TRANSPORT__: label, send, subscribe) so the same text serves the
// desktop and the browser test host. It also replaces the message and question boxes, hands
// new-window links to the system and lets frameless windows be dragged by their title bar.
(() => {
  const t = window.__VLD_TRANSPORT__;
  if (!t || window.__VLD_HOST__) return;

  const op = (name, args) => t.send('host', name, args);
  const host = Object.freeze({
    invoke: (command, args) => t.send('invoke', command, args === undefined ? {} : args),
    listen: (event, handler) => {
      t.subscribe((name, payload) => {
        if (name === event) handler({ event: name, payload });
      });
    },
    window: Object.freeze({
      label: t.label,
      minimize: () => op('window.minimize'),
      toggleMaximize: () => op('window.toggle_maximize'),
      close: () => op('window.close'),
      isMaximized: () => op('window.is_maximized'),
      startDragging: () => op('window.start_dragging'),
    }),
    appVersion: () => op('app.version'),
    message: (text) => op('dialog.message', { text: String(text) }),
    confirm: (text) => op('dialog.confirm', { text: String(text) }),
    openUrl: (url) => op('opener.open', { url: String(url) }),
  });
  Object.defineProperty(window, '__VLD_HOST__', { value: host });

  const quiet = (p) => { p.catch(() => {}); };
  window.alert = (text) => { quiet(host.message(text === undefined ? '' : text)); };
  window.confirm = (text) => host.confirm(text === undefined ? '' : text).then((ok) => ok === true, () => false);

  const webSchemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  // Bubbling phase: a page handler that took the click has set defaultPrevented by now.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const blank = (link.getAttribute('target') || '').toLowerCase() === '_blank';
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!webSchemes.has(url.protocol)) return;
    e.preventDefault();
    quiet(host.openUrl(url.href));
  });

  const clickable = 'a,button,input,select,textarea,label,option,summary,[role="button"],[contenteditable=""],[contenteditable="true"]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const el = e.target;
    if (!(el instanceof Element) || !el.hasAttribute('data-vld-drag-region') || el.matches(clickable)) return;
    e.preventDefault();
    quiet(e.detail === 2 ? host.window.toggleMaximize() : host.window.startDragging());
  });
})();

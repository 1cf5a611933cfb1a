// What reaches the main window besides clicks: the keyboard shortcuts and the captured items.
'use strict';

// ---- keyboard ----

// Fields that take a paste themselves; a tick box or a button that holds the focus does not.
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);
const takesPaste = (el) =>
  !!el && (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || (el.tagName === 'INPUT' && TEXT_INPUTS.has(el.type)));

document.addEventListener('keydown', (ev) => {
  const plainCtrl = ev.ctrlKey && !ev.shiftKey && !ev.altKey;
  const key = ev.key;
  if (plainCtrl && (key === 'n' || key === 'N')) {
    ev.preventDefault();
    api.newDownload({});
  } else if (plainCtrl && (key === 'v' || key === 'V')) {
    if (takesPaste(document.activeElement)) return;
    ev.preventDefault();
    addFromClipboard();
  } else if (plainCtrl && key === ',') {
    ev.preventDefault();
    quiet(api.openSettings());
  } else if (key === 'F5' && !(ev.ctrlKey && !ev.shiftKey && !ev.altKey && !ev.metaKey)) {
    ev.preventDefault();
    location.reload();
  } else if (key === 'Escape') {
    closeCtx();
  }
});

// ---- captured items ----

const openBatch = async (items) => {
  let dir = '';
  try {
    dir = String((await api.defaultDir()) || '');
  } catch (_) {
    dir = '';
  }
  if (await window.confirm('嗅探到 ' + items.length + ' 个资源，全部加入下载队列？')) {
    for (const it of items) {
      await api.add({
        url: it.url, dir, filename: it.filename || null, kind: it.kind || null, headers: it.headers || null,
        connections: 8, maxRate: 0,
      });
    }
  } else {
    const first = items[0];
    openAdd({ url: first.url, filename: first.filename, kind: first.kind });
  }
};

api.onSniff((p) => {
  const items = p && Array.isArray(p.items) ? p.items : [p];
  const list = items.filter((it) => it && typeof it === 'object');
  if (list.length === 1) {
    const it = list[0];
    api.newDownload({ url: it.url, filename: it.filename, kind: it.kind, headers: it.headers, size: it.size });
  } else if (list.length > 1) {
    openBatch(list);
  }
});

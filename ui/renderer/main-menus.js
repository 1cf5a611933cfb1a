// What the main window's bars and menus do: the title bar's buttons, the toolbar, the drop-down
// menus, the context menu of a row and the bulk bar.
'use strict';

// ---- toolbar actions ----

const eachTask = (pred, fn) => { for (const t of [...tasks.values()]) if (pred(t)) fn(t); };
const pauseAll = () => eachTask((t) => t.status === 'downloading' || t.status === 'connecting' || t.status === 'queued',
  (t) => quiet(api.pause(t.id)));
const resumeAll = () => eachTask((t) => t.status === 'paused' || t.status === 'error' || t.status === 'queued',
  (t) => quiet(api.resume(t.id)));

const deleteSelected = async () => {
  const t = selectedTask();
  if (!t) return;
  const del = await window.confirm('同时删除已下载的文件？\n\n确定 = 删除文件\n取消 = 仅从列表移除');
  quiet(api.remove(t.id, del));
};

const clearDone = async () => {
  const done = [...tasks.values()].filter((t) => t.status === 'done');
  if (done.length === 0) {
    window.alert('没有已完成的任务');
    return;
  }
  if (!(await window.confirm('从列表清除 ' + done.length + ' 个已完成任务？（不删除文件）'))) return;
  for (const t of done) quiet(api.remove(t.id, false));
  clearTicks();
};

const clearAllTasks = async () => {
  if (tasks.size === 0) {
    window.alert('列表已经是空的');
    return;
  }
  if (!(await window.confirm('清空全部 ' + tasks.size + ' 个任务？\n\n仅从列表移除，不会删除已下载的文件。'))) return;
  try {
    await api.removeAll(false);
  } catch (_) {
    return;
  }
  clearTasks();
};

const addFromClipboard = async () => {
  let text = '';
  try {
    text = String((await api.clipboardRead()) || '').trim();
  } catch (_) {
    text = '';
  }
  api.newDownload(/^(https?:\/\/|magnet:)/i.test(text) ? { url: text } : {});
};

// ---- drop-down menus ----

const SEP = null;
const MENUS = {
  task: [
    ['添加新下载...', () => api.newDownload({})],
    SEP,
    ['全部开始', resumeAll],
    ['全部暂停', pauseAll],
    SEP,
    ['退出', () => quiet(api.quit())],
  ],
  file: [
    ['打开下载文件夹', () => api.defaultDir().then((d) => api.openFolder(d)).catch(() => {})],
    ['从剪贴板添加URL', addFromClipboard],
  ],
  download: [
    ['恢复选中', () => { if (selectedTask()) quiet(api.resume(selectedId)); }],
    ['暂停选中', () => { if (selectedTask()) quiet(api.pause(selectedId)); }],
    ['删除选中', deleteSelected],
    SEP,
    ['清空所有任务', clearAllTasks],
    SEP,
    ['选项/设置...', () => quiet(api.openSettings())],
  ],
  view: [
    ['刷新', () => location.reload()],
    ['打开进度窗口', () => { if (selectedTask()) api.openProgress(selectedId); }],
  ],
  help: [
    // An address the build leaves empty leads nowhere, so its entry is not offered.
    ['安装浏览器插件 (Chrome)', () => openAddress(EXT_STORE_CHROME), { disabled: !EXT_STORE_CHROME }],
    ['安装浏览器插件 (Edge)', () => openAddress(EXT_STORE_EDGE), { disabled: !EXT_STORE_EDGE }],
    SEP,
    ['更新解析内核 (yt-dlp)', () => api.updateCore()],
    SEP,
    ['访问官网', () => openAddress(WEB_SITE), { disabled: !WEB_SITE }],
    SEP,
    ['关于 Velodra', () => api.showAbout()],
  ],
};

// Entries: [text, action, {disabled, danger}] or SEP. Choosing one closes the menu first.
const fillMenu = (el, entries, close) => {
  el.textContent = '';
  for (const e of entries) {
    const item = document.createElement('div');
    if (e === SEP) {
      item.className = 'menu-sep';
    } else {
      const [text, action, opts = {}] = e;
      item.className = 'menu-item' + (opts.disabled ? ' disabled' : '') + (opts.danger ? ' danger' : '');
      item.textContent = text;
      item.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (opts.disabled) return;
        close();
        action();
      });
    }
    el.appendChild(item);
  }
};

let openMenu = null;
const closeMenu = () => {
  if (openMenu === null) return;
  const title = document.querySelector('.menu-title[data-menu="' + openMenu + '"]');
  if (title) title.classList.remove('open');
  openMenu = null;
  $('dropdown').classList.add('hidden');
};
const showMenu = (name, title) => {
  closeCtx();
  closeMenu();
  const dd = $('dropdown');
  fillMenu(dd, MENUS[name], closeMenu);
  const r = title.getBoundingClientRect();
  const bar = $('menubar').getBoundingClientRect();
  dd.style.left = r.left + 'px';
  dd.style.top = bar.bottom + 'px';
  dd.classList.remove('hidden');
  title.classList.add('open');
  openMenu = name;
};
for (const title of document.querySelectorAll('.menu-title')) {
  title.addEventListener('click', (ev) => {
    ev.stopPropagation();
    const name = title.dataset.menu;
    if (openMenu === name) closeMenu();
    else showMenu(name, title);
  });
}
document.addEventListener('click', (ev) => {
  if (openMenu !== null && !$('dropdown').contains(ev.target)) closeMenu();
});

// ---- context menu ----

const ctxTargets = (id) => {
  if (checkedIds.size > 1 && checkedIds.has(id)) return [...tasks.keys()].filter((k) => checkedIds.has(k));
  select(id);
  return [id];
};

const removeTargets = (ids, del) => {
  for (const id of ids) quiet(api.remove(id, del));
  clearTicks();
};

const buildCtxItems = (ids) => {
  const list = ids.map((id) => tasks.get(id)).filter(Boolean);
  const n = list.length;
  const many = (text) => (n > 1 ? text + ' (' + n + ' 项)' : text);
  const any = (pred) => list.some((t) => pred(t.status));
  const items = [
    [many('开始/继续下载'), () => { for (const t of list) quiet(api.resume(t.id)); },
      { disabled: !any((s) => s === 'paused' || s === 'error' || s === 'queued') }],
    [many('暂停'), () => { for (const t of list) quiet(api.pause(t.id)); },
      { disabled: !any((s) => s === 'downloading' || s === 'connecting' || s === 'queued' || s === 'merging') }],
    SEP,
  ];
  if (n === 1) {
    const t = list[0];
    items.push(
      ['打开文件', () => quiet(api.openFile(fullPath(t))), { disabled: t.status !== 'done' }],
      ['打开所在文件夹', () => quiet(api.openFolder(t.dir || ''))],
      ['查看进度窗口', () => api.openProgress(t.id), { disabled: t.status === 'done' }],
      SEP,
      ['复制下载地址', () => api.clipboardWrite(t.url === null || t.url === undefined ? '' : t.url)],
      SEP
    );
  }
  const doneAny = [...tasks.values()].some((t) => t.status === 'done');
  items.push(
    [many('从列表移除'), () => removeTargets(ids, false)],
    [many('删除文件'), async () => {
      const q = '确定删除' + (n > 1 ? ' ' + n + ' 个任务的' : '') + '已下载文件？此操作不可恢复。';
      if (await window.confirm(q)) removeTargets(ids, true);
    }, { danger: true }],
    SEP,
    ['清空已完成', clearDone, { disabled: !doneAny }]
  );
  return items;
};

const ctx = $('ctxmenu');
const closeCtx = () => { ctx.classList.add('hidden'); };
const showCtx = (x, y, ids) => {
  closeMenu();
  fillMenu(ctx, buildCtxItems(ids), closeCtx);
  ctx.style.visibility = 'hidden';
  ctx.style.left = '-10000px';
  ctx.style.top = '-10000px';
  ctx.classList.remove('hidden');
  const w = ctx.offsetWidth;
  const h = ctx.offsetHeight;
  const px = Number.isFinite(x) ? x : 0;
  const py = Number.isFinite(y) ? y : 0;
  const left = Math.max(0, Math.min(px, window.innerWidth - w - 4));
  const top = Math.max(0, Math.min(py, window.innerHeight - h - 4));
  ctx.style.left = left + 'px';
  ctx.style.top = top + 'px';
  ctx.style.visibility = '';
};
document.addEventListener('mousedown', (ev) => {
  if (ev.button !== 2 && !ctx.contains(ev.target)) closeCtx();
});
document.addEventListener('contextmenu', (ev) => {
  const tr = ev.target instanceof Element ? ev.target.closest('#rows tr') : null;
  if (!tr) {
    closeCtx();
    return;
  }
  ev.preventDefault();
  const id = Number(tr.dataset.id);
  if (!tasks.has(id)) return;
  showCtx(ev.clientX, ev.clientY, ctxTargets(id));
});
window.addEventListener('blur', closeCtx);

// ---- title bar, toolbar and bulk bar ----

$('winMin').addEventListener('click', () => quiet(api.winMinimize()));
$('winMax').addEventListener('click', () => quiet(api.winMaximize()));
$('winClose').addEventListener('click', () => quiet(api.winClose()));
const logo = $('logo');
const hideLogo = () => { logo.classList.add('hidden'); };
logo.addEventListener('error', hideLogo);
if (logo.complete && logo.naturalWidth === 0) hideLogo();

$('btnAdd').addEventListener('click', () => api.newDownload({}));
$('btnResume').addEventListener('click', () => { if (selectedTask()) quiet(api.resume(selectedId)); });
$('btnPause').addEventListener('click', () => { if (selectedTask()) quiet(api.pause(selectedId)); });
$('btnPauseAll').addEventListener('click', pauseAll);
$('btnDelete').addEventListener('click', deleteSelected);
$('btnOpen').addEventListener('click', () => { const t = selectedTask(); if (t) quiet(api.openFile(fullPath(t))); });
$('btnOpenFolder').addEventListener('click', () => { const t = selectedTask(); if (t) quiet(api.openFolder(t.dir || '')); });
$('btnOptions').addEventListener('click', () => show('optModal'));

const ticked = () => [...tasks.keys()].filter((id) => checkedIds.has(id));
$('bulkResume').addEventListener('click', () => { for (const id of ticked()) quiet(api.resume(id)); });
$('bulkPause').addEventListener('click', () => { for (const id of ticked()) quiet(api.pause(id)); });
$('bulkDelete').addEventListener('click', async () => {
  const ids = ticked();
  if (ids.length === 0) return;
  const del = await window.confirm('删除选中的 ' + ids.length + ' 个任务？\n\n确定=同时删除已下载文件\n取消=仅从列表移除');
  removeTargets(ids, del);
});
$('bulkClearDone').addEventListener('click', clearDone);
$('bulkCancel').addEventListener('click', clearTicks);

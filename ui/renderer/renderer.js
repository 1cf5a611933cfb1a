// The main window: the task table with its sidebar filter, toolbar, menus, context menu, bulk bar,
// captured items, the inline add dialog, the tools prompt, the options panel and the extension prompt.
(function () {
  'use strict';

  const api = window.api;
  const WEB_SITE = '@VLD_WEB_SITE@';
  const DOWNLOAD_HOST = '@VLD_DOWNLOAD_HOST@';
  const EXT_STORE_CHROME = '@VLD_EXT_STORE_CHROME@';
  const EXT_STORE_EDGE = '@VLD_EXT_STORE_EDGE@';
  const EXT_PROMPT_KEY = 'vld_ext_prompt_done_v2';
  const FALLBACK_VERSION = '5.0.2';

  const $ = (id) => document.getElementById(id);
  const quiet = (p) => { Promise.resolve(p).catch(() => {}); };
  const openAddress = (url) => { if (url) quiet(api.openExternal(url)); };

  // ---- formatting ----

  const CATEGORIES = [
    ['video', 'mp4 mkv avi mov flv webm ts m4v', '🎬'],
    ['music', 'mp3 flac wav aac m4a ogg', '♪'],
    ['program', 'exe msi dmg apk deb rpm appimage', '▣'],
    ['archive', 'zip rar 7z tar gz xz bz2', '🗜'],
    ['document', 'pdf doc docx xls xlsx ppt pptx txt epub', '📄'],
  ];
  const EXT_CATEGORY = new Map();
  const CATEGORY_ICON = { other: '🌐' };
  for (const [cat, exts, icon] of CATEGORIES) {
    CATEGORY_ICON[cat] = icon;
    for (const e of exts.split(' ')) EXT_CATEGORY.set(e, cat);
  }

  const categoryOf = (name) => {
    if (name === null || name === undefined || name === '') return 'other';
    const s = String(name);
    const ext = s.slice(s.lastIndexOf('.') + 1).toLowerCase();
    return EXT_CATEGORY.get(ext) || 'other';
  };

  const ACTIVE = new Set(['downloading', 'connecting', 'queued', 'paused']);
  const matchCat = (task, cat) => {
    if (cat === 'all') return true;
    if (cat === 'downloading') return ACTIVE.has(task.status);
    if (cat === 'done') return task.status === 'done';
    return categoryOf(task.filename) === cat;
  };

  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  const fmtSize = (v) => {
    if (v === null || v === undefined) return '—';
    let n = Number(v);
    if (!Number.isFinite(n)) return '—';
    let u = 0;
    while (n >= 1024 && u < UNITS.length - 1) {
      n /= 1024;
      u += 1;
    }
    return (n >= 100 || u === 0 ? n.toFixed(0) : n.toFixed(1)) + ' ' + UNITS[u];
  };
  const fmtSpeed = (v) => (Number(v) > 0 ? fmtSize(v) + '/s' : '');
  const two = (n) => (n < 10 ? '0' : '') + n;
  const fmtEta = (sec) => {
    if (typeof sec !== 'number' || !Number.isFinite(sec) || sec <= 0) return '';
    const h = Math.floor(sec / 3600);
    const m = Math.floor((sec - h * 3600) / 60);
    const s = Math.floor(sec - h * 3600 - m * 60);
    return (h > 0 ? h + ':' : '') + two(m) + ':' + two(s);
  };
  const etaOf = (t) => {
    const speed = Number(t.speed);
    const total = Number(t.total);
    if (t.status !== 'downloading' || !(speed > 0) || !total) return '';
    return fmtEta((total - Number(t.downloaded || 0)) / speed);
  };

  const STATUS_TEXT = {
    queued: '排队中', connecting: '连接中', downloading: '接收数据', paused: '已暂停',
    done: '完成', error: '错误', merging: '合并中',
  };
  const STATUS_CLASS = { done: 'st-done', downloading: 'st-downloading', paused: 'st-paused', error: 'st-error', queued: 'st-queued' };
  const statusWord = (status) => {
    const s = status === null || status === undefined ? '' : String(status);
    return Object.prototype.hasOwnProperty.call(STATUS_TEXT, s) ? STATUS_TEXT[s] : s;
  };
  const pctOf = (t) => {
    const p = Number(t.progress);
    return Math.round((Number.isFinite(p) ? Math.min(1, Math.max(0, p)) : 0) * 100);
  };
  const fullPath = (t) => (t.dir || '') + '/' + (t.filename || '');

  // ---- page state ----

  const tasks = new Map(); // id -> latest snapshot, in insertion order
  let selectedId = null;
  let currentCat = 'all';
  const checkedIds = new Set();

  // The table is drawn at most once a frame: events only note what changed. Only the rows in and
  // near the viewport exist, kept per task while they stay there; the body's padding stands for
  // the rows above and below. Only cells whose text changed are written.
  const ROW_HEIGHT = 24;
  const OVERSCAN = 10;
  const rows = new Map(); // id -> {tr, cells, shown: {...}}, for the ids of the window only
  const dirty = new Set();
  let layoutDirty = true;
  let windowDirty = true;
  let framePending = false;
  let visibleIds = [];
  let windowFirst = 0;
  let windowEnd = 0;

  const invalidate = (id) => {
    if (id !== undefined) dirty.add(id);
    if (!framePending) {
      framePending = true;
      requestAnimationFrame(renderFrame);
    }
  };
  const relayout = () => {
    layoutDirty = true;
    invalidate();
  };

  const tbody = $('rows');
  const content = $('content');

  // Each cell's content sits in a box of fixed height with layout and size contained, so a
  // changed text lays out that box alone and not the whole table.
  const makeRow = (id) => {
    const tr = document.createElement('tr');
    tr.dataset.id = String(id);
    const cell = (cls) => {
      const td = tr.appendChild(document.createElement('td'));
      if (cls) td.className = cls;
      const box = td.appendChild(document.createElement('div'));
      box.className = 'cell';
      return box;
    };
    const tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.className = 'row-tick';
    cell('c-tick').appendChild(tick);
    const icon = cell('c-icon');
    const name = cell('c-name');
    const size = cell();
    const status = cell('c-status');
    const bar = document.createElement('div');
    bar.className = 'bar';
    const fill = document.createElement('div');
    fill.className = 'bar-fill';
    const label = document.createElement('div');
    label.className = 'bar-label';
    bar.append(fill, label);
    cell().appendChild(bar);
    const speed = cell();
    const eta = cell();
    return { tr, tick, icon, name, size, status, fill, label, speed, eta, shown: {} };
  };

  // Writes a value only when it differs from what the row shows.
  const put = (row, key, value, write) => {
    if (row.shown[key] === value) return;
    row.shown[key] = value;
    write(value);
  };

  const updateRow = (id, t) => {
    let row = rows.get(id);
    if (!row) {
      row = makeRow(id);
      rows.set(id, row);
    }
    const status = t.status;
    put(row, 'checked', checkedIds.has(id), (v) => { row.tick.checked = v; });
    put(row, 'selected', selectedId === id, (v) => { row.tr.classList.toggle('selected', v); });
    put(row, 'icon', CATEGORY_ICON[categoryOf(t.filename)], (v) => { row.icon.textContent = v; });
    const fname = t.filename === null || t.filename === undefined ? '' : String(t.filename);
    put(row, 'name', fname === '' ? '(获取中...)' : fname, (v) => { row.name.textContent = v; });
    put(row, 'nameTitle', fname, (v) => { row.name.parentNode.setAttribute('title', v); });
    put(row, 'size', fmtSize(t.total), (v) => { row.size.textContent = v; });
    put(row, 'status', statusWord(status) + (status === 'error' ? ' ⚠' : ''), (v) => { row.status.textContent = v; });
    put(row, 'statusClass', STATUS_CLASS[status] || '', (v) => { row.status.className = 'cell' + (v ? ' ' + v : ''); });
    const err = status === 'error' ? (t.error === null || t.error === undefined ? '' : String(t.error)) : null;
    put(row, 'statusTitle', err, (v) => {
      if (v === null) row.status.parentNode.removeAttribute('title');
      else row.status.parentNode.setAttribute('title', v);
    });
    const pct = pctOf(t);
    put(row, 'pct', pct, (v) => { row.fill.style.width = v + '%'; });
    put(row, 'pctLabel', status === 'done' ? '100%' : pct + '%', (v) => { row.label.textContent = v; });
    put(row, 'speed', fmtSpeed(t.speed), (v) => { row.speed.textContent = v; });
    put(row, 'eta', etaOf(t), (v) => { row.eta.textContent = v; });
    return row;
  };

  const filterRows = () => {
    visibleIds = [];
    for (const [id, t] of tasks) if (matchCat(t, currentCat)) visibleIds.push(id);
    $('empty').classList.toggle('hidden', visibleIds.length > 0);
  };

  // The rows that the scrolled area shows, with a margin on each side. The scroll position is
  // taken as the browser will clamp it once the body has its new height.
  const windowRange = () => {
    const bodyOffset = tbody.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
    const height = content.clientHeight;
    const maxScroll = Math.max(0, bodyOffset + visibleIds.length * ROW_HEIGHT - height);
    const top = Math.min(content.scrollTop, maxScroll) - bodyOffset;
    const first = Math.floor(top / ROW_HEIGHT) - OVERSCAN;
    const end = Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN;
    const clamp = (n) => Math.max(0, Math.min(n, visibleIds.length));
    return [clamp(first), clamp(end)];
  };

  // Puts the rows of the window into the body in map order, keeping the rows of tasks that stay
  // in it and moving only rows that are out of place.
  const placeRows = (first, end) => {
    const ids = visibleIds.slice(first, end);
    const wanted = new Set(ids);
    for (const [id, row] of rows) {
      if (wanted.has(id)) continue;
      row.tr.remove();
      rows.delete(id);
    }
    let cursor = tbody.firstChild;
    for (const id of ids) {
      const row = rows.get(id) || updateRow(id, tasks.get(id));
      if (row.tr === cursor) cursor = cursor.nextSibling;
      else tbody.insertBefore(row.tr, cursor);
    }
    while (cursor) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
    tbody.style.paddingTop = first * ROW_HEIGHT + 'px';
    tbody.style.paddingBottom = (visibleIds.length - end) * ROW_HEIGHT + 'px';
    windowFirst = first;
    windowEnd = end;
  };

  const updateStatusBar = () => {
    let sum = 0;
    for (const t of tasks.values()) if (t.status === 'downloading') sum += Number(t.speed) || 0;
    const count = tasks.size + ' 个任务';
    const speed = '总速度: ' + (sum > 0 ? fmtSpeed(sum) : '0 B/s');
    if ($('stCount').textContent !== count) $('stCount').textContent = count;
    if ($('stSpeed').textContent !== speed) $('stSpeed').textContent = speed;
  };

  const updateBulkBar = () => {
    for (const id of [...checkedIds]) if (!tasks.has(id)) checkedIds.delete(id);
    const bar = $('bulkbar');
    const any = checkedIds.size > 0;
    bar.classList.toggle('hidden', !any);
    $('content').classList.toggle('with-bulk', any);
    if (any) $('bulkText').textContent = '已选 ' + checkedIds.size + ' 项';
    let ticked = 0;
    for (const id of visibleIds) if (checkedIds.has(id)) ticked += 1;
    const all = $('checkAll');
    all.checked = visibleIds.length > 0 && ticked === visibleIds.length;
    all.indeterminate = ticked > 0 && ticked < visibleIds.length;
  };

  const render = () => {
    let refill = false;
    if (layoutDirty) {
      layoutDirty = false;
      windowDirty = true;
      refill = true;
      filterRows();
    }
    if (windowDirty) {
      windowDirty = false;
      // The bulk bar moves the body down: it is in place before the window is measured.
      updateBulkBar();
      const [first, end] = windowRange();
      if (refill || first !== windowFirst || end !== windowEnd) placeRows(first, end);
    }
    for (const id of dirty) {
      const t = tasks.get(id);
      if (t && rows.has(id)) updateRow(id, t);
    }
    dirty.clear();
    updateStatusBar();
    updateBulkBar();
  };

  const renderFrame = () => {
    framePending = false;
    render();
    updateToolbar();
  };

  const setTask = (t) => {
    if (!t || t.id === undefined || t.id === null) return;
    const id = Number(t.id);
    const old = tasks.get(id);
    // A new task, or one that joins or leaves the filter, changes the list of visible rows.
    if (!old || matchCat(old, currentCat) !== matchCat(t, currentCat)) layoutDirty = true;
    tasks.set(id, t);
    invalidate(id);
  };

  const dropTask = (id) => {
    if (!tasks.delete(id)) return;
    checkedIds.delete(id);
    if (selectedId === id) selectedId = null;
    relayout();
  };

  const clearTasks = () => {
    tasks.clear();
    checkedIds.clear();
    selectedId = null;
    relayout();
  };

  const select = (id) => {
    if (selectedId === id) return;
    if (selectedId !== null) dirty.add(selectedId);
    selectedId = id;
    invalidate(id);
  };

  // Ticks change on every row that shows one.
  const markAllRows = () => { for (const id of tasks.keys()) dirty.add(id); };
  const clearTicks = () => {
    markAllRows();
    checkedIds.clear();
    invalidate();
  };

  // ---- toolbar ----

  const selectedTask = () => (selectedId === null ? undefined : tasks.get(selectedId));
  const updateToolbar = () => {
    const t = selectedTask();
    const s = t ? t.status : null;
    $('btnResume').disabled = !(s === 'paused' || s === 'error');
    $('btnPause').disabled = !(s === 'downloading' || s === 'connecting' || s === 'queued');
    $('btnDelete').disabled = !t;
    $('btnOpenFolder').disabled = !t;
    $('btnOpen').disabled = s !== 'done';
  };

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

  // ---- table, sidebar and toolbar events ----

  tbody.addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr');
    if (!tr) return;
    const id = Number(tr.dataset.id);
    if (ev.target.classList.contains('row-tick')) {
      if (ev.target.checked) checkedIds.add(id);
      else checkedIds.delete(id);
      invalidate(id);
      return;
    }
    if (ev.target.closest('.c-tick')) return;
    select(id);
  });
  tbody.addEventListener('dblclick', (ev) => {
    const tr = ev.target.closest('tr');
    if (!tr || ev.target.closest('.c-tick')) return;
    const t = tasks.get(Number(tr.dataset.id));
    if (!t) return;
    if (t.status === 'done') quiet(api.openFile(fullPath(t)));
    else api.openProgress(t.id);
  });
  const rewindow = () => {
    windowDirty = true;
    invalidate();
  };
  content.addEventListener('scroll', rewindow, { passive: true });
  window.addEventListener('resize', rewindow);
  $('checkAll').addEventListener('click', () => {
    const allTicked = visibleIds.length > 0 && visibleIds.every((id) => checkedIds.has(id));
    for (const id of visibleIds) {
      if (allTicked) checkedIds.delete(id);
      else checkedIds.add(id);
      dirty.add(id);
    }
    invalidate();
  });

  for (const item of document.querySelectorAll('.side-item')) {
    item.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.side-item')) other.classList.toggle('active', other === item);
      currentCat = item.dataset.cat;
      relayout();
    });
  }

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

  // ---- boxes over the window ----

  const show = (id) => { $(id).classList.remove('hidden'); };
  const hide = (id) => { $(id).classList.add('hidden'); };
  // A click on the backdrop itself, not on the box.
  const onBackdrop = (id, fn) => { $(id).addEventListener('click', (ev) => { if (ev.target === $(id)) fn(); }); };

  // Inline add dialog
  let _pendingKind = null;
  let _pendingHeaders = null;

  const openAdd = async (p) => {
    p = p && typeof p === 'object' ? p : {};
    $('addUrl').value = p.url ? String(p.url) : '';
    $('addName').value = p.filename ? String(p.filename) : '';
    $('addConn').value = '8';
    $('addRate').value = '0';
    const headers = p.headers && typeof p.headers === 'object' ? p.headers : null;
    $('addHeaders').value = headers ? Object.keys(headers).map((k) => k + ': ' + headers[k]).join('\n') : '';
    _pendingKind = p.kind ? p.kind : null;
    _pendingHeaders = headers;
    const badge = $('addBadge');
    const streamKind = _pendingKind === 'hls' || _pendingKind === 'dash';
    badge.textContent = _pendingKind === 'hls' ? 'HLS 视频流' : _pendingKind === 'dash' ? 'DASH 视频流' : '';
    badge.classList.toggle('hidden', !streamKind);
    $('addDir').value = p.dir ? String(p.dir) : '';
    show('addModal');
    $('addUrl').focus();
    if (!p.dir) {
      try {
        $('addDir').value = String((await api.defaultDir()) || '');
      } catch (_) {
        /* the field stays empty */
      }
    }
  };
  window.openAdd = openAdd;

  $('addBrowse').addEventListener('click', async () => {
    try {
      const dir = await api.chooseDir();
      if (dir) $('addDir').value = String(dir);
    } catch (_) {
      /* a cancelled picker leaves the field */
    }
  });
  $('addCancel').addEventListener('click', () => hide('addModal'));
  // One add at a time: a second click while the first is on its way adds nothing.
  let _adding = false;
  $('addStart').addEventListener('click', async () => {
    if (_adding) return;
    const url = $('addUrl').value.trim();
    if (!url) {
      window.alert('请输入 URL');
      return;
    }
    const name = $('addName').value.trim();
    const conns = parseInt($('addConn').value, 10);
    const rate = parseInt($('addRate').value, 10);
    const opts = {
      url,
      dir: $('addDir').value,
      filename: name || null,
      kind: _pendingKind,
      headers: parseHeaders($('addHeaders').value) || _pendingHeaders,
      connections: conns ? conns : 8,
      maxRate: (Number.isNaN(rate) ? 0 : rate) * 1024,
    };
    _adding = true;
    try {
      await gateVideo(url, _pendingKind, async () => {
        const id = await api.add(opts);
        hide('addModal');
        await api.openProgress(id);
      });
    } finally {
      _adding = false;
    }
  });

  // Tools gate and prompt
  let _afterKernel = null;
  let offlineShown = false;

  const gateVideo = async (url, kind, action) => {
    let video = false;
    try {
      video = (await api.ytdlpIsVideo(url)) === true;
    } catch (_) {
      video = false;
    }
    if (video || kind === 'hls' || kind === 'dash') {
      let ready = false;
      try {
        ready = (await api.kernelReady()) === true;
      } catch (_) {
        ready = false;
      }
      if (!ready) {
        _afterKernel = action;
        show('kernelModal');
        return;
      }
    }
    await action();
  };

  // Set once this window's install has ended: a progress event of that install that comes after its
  // answer (events and answers travel apart) must not cover the result.
  let kernelSettled = false;
  api.onKernelProgress((p) => {
    if (!p || kernelSettled) return;
    const pct = Number(p.pct);
    if (Number.isFinite(pct)) $('kernelBar').style.width = Math.min(100, Math.max(0, pct)) + '%';
    if (p.message) $('kernelMsg').textContent = String(p.message);
  });

  const kernelButtons = (enabled) => {
    $('kernelGo').disabled = !enabled;
    $('kernelCancel').disabled = !enabled;
  };

  const offlineVersion = async () => {
    try {
      const v = await api.appVersion();
      if (typeof v === 'string' && /^\d+\.\d+\.\d+$/.test(v)) return v;
    } catch (_) {
      /* the fallback below */
    }
    return FALLBACK_VERSION;
  };

  // Without a download host there is no package to offer.
  const showOfflineOffer = () => {
    if (offlineShown || !DOWNLOAD_HOST) return;
    offlineShown = true;
    show('offlineOffer');
  };
  $('offlineBtn').addEventListener('click', async () => {
    if (!DOWNLOAD_HOST) return;
    const file = 'Velodra_' + (await offlineVersion()) + '_linux-x64-offline.tar.xz';
    openAddress(DOWNLOAD_HOST.replace(/\/+$/, '') + '/' + file);
  });

  $('kernelGo').addEventListener('click', async () => {
    show('kernelProgress');
    kernelButtons(false);
    $('kernelGo').textContent = '升级中…';
    kernelSettled = false;
    try {
      await api.kernelInstall();
    } catch (e) {
      kernelSettled = true;
      $('kernelMsg').textContent = '升级失败：' + errorText(e) + '（请检查网络/代理后重试）';
      kernelButtons(true);
      $('kernelGo').textContent = '重试';
      showOfflineOffer();
      return;
    }
    kernelSettled = true;
    $('kernelBar').style.width = '100%';
    $('kernelMsg').textContent = '内核已就绪，开始下载…';
    setTimeout(() => {
      hide('kernelModal');
      kernelButtons(true);
      $('kernelGo').textContent = '升级';
      hide('kernelProgress');
      const action = _afterKernel;
      _afterKernel = null;
      if (action) action();
    }, 700);
  });
  $('kernelCancel').addEventListener('click', () => {
    _afterKernel = null;
    hide('kernelModal');
  });

  // Options panel
  $('optSniff').addEventListener('click', () => {
    hide('optModal');
    window.alert('请在浏览器安装 VLD 嗅探插件，检测到媒体/文件时会自动弹出下载对话框。');
  });
  $('optSettings').addEventListener('click', () => {
    hide('optModal');
    quiet(api.openSettings());
  });
  // A store address the build leaves empty leads nowhere: neither its card nor, with no store at all,
  // the entry that opens the cards is offered.
  const offer = (id, address) => $(id).classList.toggle('disabled', !address);
  offer('optExt', EXT_STORE_CHROME || EXT_STORE_EDGE);
  offer('extChrome', EXT_STORE_CHROME);
  offer('extEdge', EXT_STORE_EDGE);
  $('optExt').addEventListener('click', () => {
    if (!EXT_STORE_CHROME && !EXT_STORE_EDGE) return;
    hide('optModal');
    show('extModal');
  });
  $('optClose').addEventListener('click', () => hide('optModal'));
  onBackdrop('optModal', () => hide('optModal'));

  // Browser-extension prompt
  const closeExt = () => {
    if ($('extNever').checked) {
      try {
        localStorage.setItem(EXT_PROMPT_KEY, '1');
      } catch (_) {
        /* no storage: the prompt comes back next time */
      }
    }
    hide('extModal');
  };
  $('extChrome').addEventListener('click', () => openAddress(EXT_STORE_CHROME));
  $('extEdge').addEventListener('click', () => openAddress(EXT_STORE_EDGE));
  $('extClose').addEventListener('click', closeExt);
  onBackdrop('extModal', closeExt);

  let extPrompted = false;
  const maybePromptExt = () => {
    let done = false;
    try {
      done = localStorage.getItem(EXT_PROMPT_KEY) === '1';
    } catch (_) {
      done = false;
    }
    if (done || extPrompted || (!EXT_STORE_CHROME && !EXT_STORE_EDGE)) return;
    extPrompted = true;
    setTimeout(() => show('extModal'), 2000);
  };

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

  // ---- start ----

  // Events that arrive while the first list is on its way are newer than the list: it fills in only
  // the tasks that no event has spoken of yet, a removed one included.
  let heardOf = new Set();
  api.onTaskUpdate((t) => {
    if (heardOf && t && t.id !== undefined && t.id !== null) heardOf.add(Number(t.id));
    setTask(t);
  });
  api.onTaskRemove((p) => {
    if (!p || p.id === undefined || p.id === null) return;
    if (heardOf) heardOf.add(Number(p.id));
    dropTask(Number(p.id));
  });

  const start = async () => {
    try {
      await window.initI18n();
    } catch (_) {
      /* the page stays in Chinese */
    }
    try {
      const list = await api.list();
      if (Array.isArray(list)) for (const t of list) if (t && !heardOf.has(Number(t.id))) setTask(t);
    } catch (_) {
      /* the table fills from events */
    }
    heardOf = null;
    relayout();
    if (document.readyState === 'complete') maybePromptExt();
    else window.addEventListener('load', maybePromptExt);
  };

  Object.assign(window, { categoryOf, matchCat, fmtSize, fmtSpeed, fmtEta, parseHeaders, STATUS_TEXT });
  updateToolbar();
  start();
})();

// The main window's task table: the cell texts, the page's copy of the tasks, the rows drawn once a
// frame, the sidebar filter, selection and ticks, the status bar and the toolbar's enabled states.
'use strict';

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

// ---- toolbar states ----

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

// ---- table and sidebar events ----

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

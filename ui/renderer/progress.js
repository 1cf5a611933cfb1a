// The progress window of one task: its figures, the overall bar, the segment bar and table, and what
// happens when it is done.
'use strict';

const api = window.api;
const $ = (id) => document.getElementById(id);

const WEB_DOMAIN = '@VLD_WEB_DOMAIN@';
const TITLE_PREFIX = 'Velodra  ·  ' + (WEB_DOMAIN ? '（' + WEB_DOMAIN + '）' : '') + '  ';

const STATUS_TEXT = {
  queued: '排队中...',
  connecting: '正在连接...',
  downloading: '正在接收数据...',
  merging: '正在合并...',
  paused: '已暂停',
  done: '下载完成',
  error: '错误',
};

let taskId = null;
let snap = null;
let completionRun = false;
let rendered = false;
let detailsShown = true;

function fmtSize(n) {
  if (n === undefined || n === null || !Number.isFinite(Number(n))) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return v.toFixed(i === 0 ? 0 : i <= 2 ? 2 : 3) + ' ' + units[i];
}

function fmtEta(sec) {
  if (sec === undefined || sec === null || !Number.isFinite(sec) || !(sec > 0)) return '—';
  const t = Math.floor(sec);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const parts = [];
  if (h > 0) parts.push(h + ' 时');
  if (h > 0 || m > 0) parts.push(m + ' 分');
  parts.push(s + ' 秒');
  return parts.join(' ');
}

function shortUrl(url) {
  const text = String(url || '');
  try {
    const u = new URL(text);
    const s = u.origin + u.pathname;
    return s.length > 90 ? s.slice(0, 87) + '…' : s;
  } catch (_) {
    const q = text.indexOf('?');
    return (q >= 0 ? text.slice(0, q) : text).slice(0, 90);
  }
}

function percentOf(s) {
  const done = Number(s.downloaded) || 0;
  const total = Number(s.total) || 0;
  if (total) return Math.min(100, (done / total) * 100);
  return (Number(s.progress) || 0) * 100;
}

function resumable(s) {
  if (s.kind !== 'http') return '流式（合并后完成）';
  const segs = Array.isArray(s.segments) ? s.segments : [];
  if (segs.length >= 2 || (segs[0] && typeof segs[0].end === 'number')) return '能够';
  return '未知';
}

function drawBlocks() {
  const c = $('blocks');
  if (!snap) return;
  const dpr = window.devicePixelRatio || 1;
  const W = Math.floor((c.clientWidth || 640) * dpr);
  const H = 26;
  if (c.width !== W) c.width = W;
  if (c.height !== H) c.height = H;
  const g = c.getContext('2d');
  g.clearRect(0, 0, W, H);
  const total = Number(snap.total) || 0;
  const segs = Array.isArray(snap.segments) ? snap.segments : [];
  g.fillStyle = '#eceff1';
  g.fillRect(0, 0, W, H);
  if (!total || segs.length === 0) {
    const p = Math.max(0, Math.min(1, Number(snap.progress) || 0));
    g.fillStyle = '#4a90d9';
    g.fillRect(0, 0, p * W, H);
  } else {
    const running = g.createLinearGradient(0, 0, 0, H);
    running.addColorStop(0, '#5db0ff');
    running.addColorStop(1, '#2f7be0');
    for (const seg of segs) {
      const start = Number(seg.start) || 0;
      const last = seg.end === null || seg.end === undefined ? total - 1 : Number(seg.end);
      const len = last - start + 1;
      const x0 = Math.floor((start / total) * W);
      const x1 = Math.ceil(((last + 1) / total) * W);
      const width = Math.max(1, x1 - x0);
      const cur = seg.cur === undefined || seg.cur === null ? start : Number(seg.cur);
      const bytes = Math.max(0, Math.min(len, cur - start));
      const doneWidth = len > 0 ? Math.round((bytes / len) * width) : 0;
      g.fillStyle = '#dfe4e8';
      g.fillRect(x0, 0, width, H);
      g.fillStyle = seg.done ? '#2e7d32' : running;
      g.fillRect(x0, 0, doneWidth, H);
      g.fillStyle = '#e53935';
      g.fillRect(x0, 0, 2, H);
      g.fillStyle = '#b7bcc0';
      g.fillRect(x0 + width - 1, 0, 1, H);
    }
  }
  g.strokeStyle = '#b7bcc0';
  g.lineWidth = 1;
  g.strokeRect(0.5, 0.5, W - 1, H - 1);
}

function renderThreads() {
  const body = $('threads');
  body.replaceChildren();
  const segs = Array.isArray(snap.segments) ? snap.segments : [];
  segs.forEach((seg, i) => {
    const start = Number(seg.start) || 0;
    const cur = seg.cur === undefined || seg.cur === null ? start : Number(seg.cur);
    let info = '等待';
    if (seg.done) info = '完成';
    else if (snap.status === 'downloading') info = '正在接收数据...';
    else if (snap.status === 'paused') info = '已暂停';
    const tr = document.createElement('tr');
    for (const [cls, text] of [['n', String(i + 1)], ['d', fmtSize(Math.max(0, cur - start))], ['', info]]) {
      const td = document.createElement('td');
      if (cls) td.className = cls;
      td.textContent = text;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  });
}

const RUNNING = ['downloading', 'connecting', 'queued', 'merging'];
const STOPPED = ['paused', 'error'];

function updateButtons() {
  const b = $('action');
  const st = snap.status;
  if (RUNNING.includes(st)) b.textContent = '暂停';
  else if (STOPPED.includes(st)) b.textContent = '继续';
  else if (st === 'done') b.textContent = '打开';
  else return;
  b.disabled = false;
}

function onAction() {
  if (!snap) return;
  const st = snap.status;
  const quiet = (p) => Promise.resolve(p).catch(() => {});
  if (RUNNING.includes(st)) quiet(api.pause(taskId));
  else if (STOPPED.includes(st)) quiet(api.resume(taskId));
  else if (st === 'done' && snap.filepath) quiet(api.openFile(snap.filepath));
}

function runCompletion() {
  if (completionRun || snap.status !== 'done') return;
  completionRun = true;
  const quiet = (p) => Promise.resolve(p).catch(() => {});
  if ($('optFile').checked && snap.filepath) quiet(api.openFile(snap.filepath));
  else if ($('optFolder').checked && snap.dir) quiet(api.openFolder(snap.dir));
  if ($('optClose').checked) setTimeout(() => api.closeSelf(), 800);
}

function render() {
  if (!snap) return;
  // A task that is already done when the window first shows it has nothing left to complete.
  if (!rendered && snap.status === 'done') completionRun = true;
  rendered = true;
  const link = $('link');
  link.textContent = shortUrl(snap.url);
  link.title = String(snap.url || '');

  const st = $('vStatus');
  if (snap.status === 'error' && snap.error) {
    st.textContent = '错误：' + String(snap.error);
    st.className = 'v err';
  } else {
    st.textContent = STATUS_TEXT[snap.status] || String(snap.status);
    st.className = 'v';
  }
  const done = Number(snap.downloaded) || 0;
  const total = Number(snap.total) || 0;
  const pct = percentOf(snap);
  const speed = Number(snap.speed) || 0;
  $('vSize').textContent = snap.total === null || snap.total === undefined ? '—' : fmtSize(snap.total);
  $('vDone').textContent = fmtSize(done) + (total ? '（' + pct.toFixed(2) + ' %）' : '');
  $('vSpeed').textContent = speed > 0 ? fmtSize(speed) + '/秒' : '0 B/秒';
  $('vEta').textContent = fmtEta(speed > 0 && total ? (total - done) / speed : null);
  $('vResume').textContent = resumable(snap);
  $('barFill').style.width = pct + '%';
  $('barText').textContent = Math.round(pct) + '%';
  document.title = TITLE_PREFIX + Math.round(pct) + '% ' + (snap.filename ? String(snap.filename) : '下载进度');
  runCompletion();
  if (detailsShown) drawBlocks();
  renderThreads();
  updateButtons();
}

function showPane(id) {
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.pane === id);
  for (const p of document.querySelectorAll('.pane')) p.hidden = p.id !== id;
  if (id === 'paneStatus' && detailsShown) drawBlocks();
}

function setDetails(shown) {
  detailsShown = shown;
  for (const el of document.querySelectorAll('.detail')) el.hidden = !shown;
  $('toggle').textContent = shown ? '<< 隐藏细节' : '>> 显示细节';
  if (shown) drawBlocks();
}

// The task's own limit: ticked sends the value in bytes per second, unticked lifts it.
function sendRate() {
  if (taskId === null) return;
  const value = Math.max(0, Number($('rateValue').value) || 0);
  const rate = $('rateOn').checked ? Math.round(value * Number($('rateUnit').value)) : 0;
  Promise.resolve(api.setTaskRate(taskId, rate)).catch(() => {});
}

// The speed tab as the task has it: ticked at its own limit in KB/s, or unticked without one.
function showRate(rate) {
  const r = Number(rate);
  if (!Number.isFinite(r) || r <= 0) return;
  $('rateOn').checked = true;
  $('rateUnit').value = '1024';
  $('rateValue').value = String(Math.round((r / 1024) * 100) / 100);
}

function start() {
  // Updates that arrive after the start data was asked for and before it is in hand may be newer
  // than its snapshot: the latest of each task is kept until then.
  let early = null;
  api.onTaskUpdate((s) => {
    if (!s || s.id === undefined || s.id === null) return;
    if (taskId === null) {
      if (early) early.set(Number(s.id), s);
      return;
    }
    if (Number(s.id) !== taskId) return;
    snap = s;
    render();
  });
  early = new Map();
  api.onProgressInit((p) => {
    const kept = early;
    early = null;
    if (!p || p.taskId === undefined || p.taskId === null) return;
    taskId = Number(p.taskId);
    showRate(p.maxRate);
    if (p.snap) snap = p.snap;
    if (kept && kept.has(taskId)) snap = kept.get(taskId);
    if (snap) render();
  });
}

document.title = TITLE_PREFIX + '下载进度';
for (const t of document.querySelectorAll('.tab')) t.addEventListener('click', () => showPane(t.dataset.pane));
$('toggle').addEventListener('click', () => setDetails(!detailsShown));
$('action').addEventListener('click', onAction);
$('cancel').addEventListener('click', () => api.closeSelf());
$('openSettings').addEventListener('click', () => Promise.resolve(api.openSettings()).catch(() => {}));
$('rateOn').addEventListener('change', sendRate);
$('rateValue').addEventListener('change', () => { if ($('rateOn').checked) sendRate(); });
$('rateUnit').addEventListener('change', () => { if ($('rateOn').checked) sendRate(); });
window.addEventListener('resize', () => { if (snap && detailsShown) drawBlocks(); });

const i18nReady = typeof window.initI18n === 'function' ? Promise.resolve().then(() => window.initI18n()) : Promise.resolve();
i18nReady.catch(() => {}).then(start);

// The new-download window: one link, its target path and options, then a task (or the quality window).
'use strict';

const api = window.api;
const $ = (id) => document.getElementById(id);

let _prefill = {};
let _dir = '';
let _afterKernel = null;
let _applied = false;
let _busy = false;
// Set once the link has become a task or gone to the quality window.
let _handedOver = false;

const SEP = '/';

// At most max UTF-16 units, without splitting a surrogate pair.
function cutUnits(s, max) {
  if (s.length <= max) return s;
  let end = max;
  const c = s.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end -= 1;
  return s.slice(0, end);
}

const SITES = 'YouTube Music|YouTube|Bilibili|TikTok|Vimeo|Twitch|Instagram|Facebook|Dailymotion|Reddit|微博|小红书';

function cleanTitle(title) {
  if (title === undefined || title === null || title === '') return title;
  const trimmed = String(title).trim();
  let s = trimmed;
  s = s.replace(/^\(\d+\+?\)\s*/, '');
  s = s.replace(new RegExp('\\s*[-–|]\\s*(?:' + SITES + ')\\s*$', 'i'), '');
  s = s.replace(/_哔哩哔哩_bilibili\s*$/i, '');
  s = s.replace(/[-_]\s*bilibili\s*$/i, '');
  s = s.replace(/\s*-\s*抖音\s*$/, '');
  s = s.replace(/\s+(?:on|\/)\s+X(?::[^\r\n]*)?$/i, '');
  s = s.replace(/\s*\/\s*Twitter$/i, '');
  s = s.replace(/[\\/:*?"<>|\r\n\t]+/g, ' ');
  s = s.replace(/\s{2,}/g, ' ').trim();
  s = cutUnits(s, 150);
  return s === '' ? trimmed : s;
}

function nameFromUrl(url) {
  let u;
  try {
    u = new URL(url);
  } catch (_) {
    return 'download';
  }
  const last = u.pathname.slice(u.pathname.lastIndexOf('/') + 1);
  let name;
  try {
    name = decodeURIComponent(last);
  } catch (_) {
    return 'download';
  }
  const q = name.indexOf('?');
  if (q >= 0) name = name.slice(0, q);
  return safeName(name) || 'download';
}

const CATEGORIES = [
  ['视频', ['mp4', 'mkv', 'avi', 'mov', 'flv', 'webm', 'ts', 'm4v']],
  ['音乐', ['mp3', 'flac', 'wav', 'aac', 'm4a', 'ogg']],
  ['程序', ['exe', 'msi', 'dmg', 'apk', 'deb', 'rpm']],
  ['压缩包', ['zip', 'rar', '7z', 'tar', 'gz', 'xz']],
  ['文档', ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'epub', 'gguf']],
];

function guessCategory(name) {
  const ext = String(name).slice(String(name).lastIndexOf('.') + 1).toLowerCase();
  for (const [cat, exts] of CATEGORIES) if (exts.includes(ext)) return cat;
  return '常规';
}

function fmtSize(n) {
  if (n === undefined || n === null || n === '' || !Number.isFinite(Number(n))) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  const digits = i === 0 ? 0 : i <= 2 ? 1 : 2;
  return v.toFixed(digits) + ' ' + units[i];
}

function joinPath(dir, name) {
  if (!dir) return name;
  return dir.endsWith(SEP) ? dir + name : dir + SEP + name;
}

// A text without a separator is a bare name for the default folder.
function splitPath(text) {
  const i = text.lastIndexOf(SEP);
  if (i < 0) return { dir: '', name: text };
  return { dir: i === 0 ? SEP : text.slice(0, i), name: text.slice(i + 1) };
}

const leadingInt = (v) => {
  const m = /^\s*(\d+)/.exec(String(v));
  return m ? parseInt(m[1], 10) : 0;
};

function selectCategory(name) {
  const cat = guessCategory(name);
  const sel = $('category');
  for (const o of sel.options) if (o.textContent === cat) o.selected = true;
}

function showDir() {
  $('folder').textContent = _dir || '下载' + SEP;
  $('folder').title = _dir;
}

async function applyPrefill(p) {
  _applied = true;
  _prefill = p && typeof p === 'object' && !Array.isArray(p) ? Object.assign({}, p) : {};
  const url = typeof _prefill.url === 'string' ? _prefill.url : '';
  $('url').value = url;
  if (_prefill.filename !== undefined && _prefill.filename !== null && _prefill.filename !== '')
    _prefill.filename = safeName(cleanTitle(String(_prefill.filename)));
  const name = _prefill.filename ? _prefill.filename : url ? nameFromUrl(url) : '';
  if (typeof _prefill.dir === 'string' && _prefill.dir !== '') _dir = _prefill.dir;
  else _dir = String((await api.defaultDir().catch(() => '')) || '');
  $('saveAs').value = joinPath(_dir, name || 'download');
  showDir();
  $('size').textContent = fmtSize(_prefill.size);
  if (name) selectCategory(name);
  const h = _prefill.headers;
  if (h && typeof h === 'object' && !Array.isArray(h)) {
    $('headers').value = Object.keys(h).map((k) => k + ': ' + h[k]).join('\n');
  }
  const c = _prefill.connections;
  $('conns').value = Number.isInteger(c) && c > 0 ? String(c) : '8';
}

// The box takes one link; several, one per line, would be glued into one by the URL parser.
const ONE_LINK = '每次只能添加一个链接，请在地址栏只保留一个地址。';
const severalLinks = (text) => text.split(/[\r\n]+/).filter((l) => l.trim() !== '').length > 1;

function onUrlChanged() {
  const url = $('url').value.trim();
  _prefill.url = url;
  if (!url || severalLinks(url)) return;
  const cur = $('saveAs').value;
  if (cur === '' || cur.includes(SEP) || !_dir) {
    const name = nameFromUrl(url);
    $('saveAs').value = joinPath(_dir, name);
    selectCategory(name);
  }
}

async function pickTarget() {
  const cur = $('saveAs').value;
  const name = cur.slice(cur.lastIndexOf(SEP) + 1);
  let chosen = null;
  try {
    chosen = await api.chooseSaveAs(name);
  } catch (_) {
    chosen = null;
  }
  if (typeof chosen !== 'string' || chosen === '') return;
  $('saveAs').value = chosen;
  _dir = splitPath(chosen).dir;
  showDir();
}

function collectOpts() {
  const { dir, name } = splitPath($('saveAs').value.trim());
  const given = parseHeaders($('headers').value);
  const prefillHeaders = _prefill.headers && typeof _prefill.headers === 'object' ? _prefill.headers : null;
  return {
    url: $('url').value.trim(),
    dir,
    filename: safeName(name),
    kind: _prefill.kind || null,
    headers: given || prefillHeaders || null,
    connections: leadingInt($('conns').value) || 8,
    maxRate: leadingInt($('rate').value) * 1024,
  };
}

const isStream = () => _prefill.kind === 'hls' || _prefill.kind === 'dash';
const isVideoLink = (url) => api.ytdlpIsVideo(url).then((v) => v === true, () => false);

async function gateVideo(opts, action) {
  if (isStream() || (await isVideoLink(opts.url))) {
    const ready = await api.kernelReady().then((v) => v === true, () => false);
    if (!ready) {
      _afterKernel = action;
      showKernel();
      return;
    }
  }
  await action();
}

async function run(later) {
  if (_busy || _handedOver) return;
  const url = $('url').value.trim();
  if (!url) {
    $('url').focus();
    return;
  }
  if (severalLinks(url)) {
    window.alert(ONE_LINK);
    return;
  }
  const opts = collectOpts();
  if (later) opts.startPaused = true;
  _busy = true;
  try {
    await gateVideo(opts, later ? () => addLater(opts) : () => startNow(opts));
  } finally {
    _busy = false;
  }
}

async function startNow(opts) {
  const s = (await api.getSettings().catch(() => ({}))) || {};
  if (!isStream() && s.askVideoQuality !== false && (await isVideoLink(opts.url))) {
    const title = _prefill.filename ? _prefill.filename : null;
    // The bridge resolves a refused window with no value and an opened one with the command's null.
    const opened = await api.openQuality({ url: opts.url, title, headers: opts.headers });
    if (opened === undefined) {
      window.alert('无法打开视频质量窗口，链接仍保留在本窗口，请重试。');
      return;
    }
    handOver();
    return;
  }
  const id = await api.add(opts);
  if (id === null || id === undefined) return;
  _handedOver = true;
  if (s.showProgressOnStart !== false) await api.openProgress(id);
  handOver();
}

async function addLater(opts) {
  const id = await api.add(opts);
  if (id === null || id === undefined) return;
  handOver();
}

// The link is added (or with the quality window): the window is on its way out and adds nothing more.
function handOver() {
  _handedOver = true;
  api.closeSelf();
}

// The tools prompt.
function showKernel() {
  $('kernelModal').hidden = false;
}

function hideKernel() {
  $('kernelModal').hidden = true;
  $('kProgress').hidden = true;
  $('kGo').textContent = '升级';
  $('kGo').disabled = false;
  $('kCancel').disabled = false;
}

function setKernelProgress(pct, message) {
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  $('kBar').style.width = p + '%';
  if (message) $('kMsg').textContent = String(message);
}

// Set once this window's install has ended: a progress event of that install that comes after its
// answer (events and answers travel apart) must not cover the result.
let _kernelSettled = false;

async function installKernel() {
  _kernelSettled = false;
  $('kProgress').hidden = false;
  $('kGo').disabled = true;
  $('kCancel').disabled = true;
  $('kGo').textContent = '升级中…';
  try {
    await api.kernelInstall();
  } catch (e) {
    _kernelSettled = true;
    $('kMsg').textContent = '升级失败：' + errorText(e) + '（请检查网络/代理后重试）';
    $('kGo').disabled = false;
    $('kCancel').disabled = false;
    $('kGo').textContent = '重试';
    return;
  }
  _kernelSettled = true;
  setKernelProgress(100, '内核已就绪，开始下载…');
  setTimeout(async () => {
    hideKernel();
    const action = _afterKernel;
    _afterKernel = null;
    if (action && !_busy && !_handedOver) {
      _busy = true;
      try {
        await action();
      } finally {
        _busy = false;
      }
    }
  }, 700);
}

$('url').addEventListener('input', onUrlChanged);
$('url').addEventListener('paste', () => setTimeout(onUrlChanged, 0));
$('pick').addEventListener('click', pickTarget);
$('addCat').addEventListener('click', () => {
  const answer = window.prompt('新增分类名称：');
  if (answer === null || answer.trim() === '') return;
  const o = document.createElement('option');
  o.textContent = answer.trim();
  $('category').appendChild(o);
  o.selected = true;
});
$('start').addEventListener('click', () => run(false));
$('later').addEventListener('click', () => run(true));
$('cancel').addEventListener('click', () => api.closeSelf());
$('kGo').addEventListener('click', installKernel);
$('kCancel').addEventListener('click', () => {
  _afterKernel = null;
  hideKernel();
});
api.onKernelProgress((p) => {
  if (!_kernelSettled) setKernelProgress(p && p.pct, p && p.message);
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    e.preventDefault();
    api.closeSelf();
    return;
  }
  if (e.key !== 'Enter' || e.isComposing || e.target === $('url')) return;
  if (!$('kernelModal').hidden) return;
  if (e.target instanceof HTMLButtonElement || e.target.tagName === 'SUMMARY') return;
  e.preventDefault();
  run(false);
});

api.onPrefill(applyPrefill);
// Without start data the fields keep their defaults: no link, the default folder, "download".
api.defaultDir().then(
  (d) => {
    if (_applied) return;
    _dir = String(d || '');
    $('saveAs').value = joinPath(_dir, 'download');
    showDir();
  },
  () => {}
);

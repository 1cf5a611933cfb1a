// The video-quality window: yt-dlp's description of a link as a short list of choices, then a task.
'use strict';

const api = window.api;
const $ = (id) => document.getElementById(id);

let _url = '';
let _headers = null;
let _info = null;
let _choice = 'best';
let _dir = '';
let _probeSeq = 0;

function fmtSize(n) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = Number(n) || 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return v.toFixed(i === 0 ? 0 : 1) + ' ' + units[i];
}

function fmtDur(sec) {
  const t = Math.floor(Number(sec) || 0);
  if (t <= 0) return '';
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const two = (x) => String(x).padStart(2, '0');
  return (h > 0 ? h + ':' : '') + two(m) + ':' + two(s);
}

function sizeOf(f, duration) {
  if (f.filesize) return Number(f.filesize);
  if (f.tbr && duration) return Math.round(((Number(f.tbr) * 1000) / 8) * Number(duration));
  return 0;
}

// The list items of a description: best, one per height, then audio only.
function buildItems(info) {
  const formats = Array.isArray(info && info.formats) ? info.formats : [];
  const duration = Number(info && info.duration) || 0;
  const video = formats.filter((f) => f && f.hasVideo && f.height);
  const audio = formats.filter((f) => f && f.hasAudio && !f.hasVideo);
  let bestAudio = null;
  let audioSize = 0;
  for (const a of audio) {
    const s = sizeOf(a, duration);
    if (bestAudio === null || s > audioSize) {
      bestAudio = a;
      audioSize = s;
    }
  }
  const items = [{ choice: 'best', main: '最高画质（自动合并音视频）', detail: '推荐 · bestvideo+bestaudio', size: null, badge: '推荐' }];
  const heights = [...new Set(video.map((f) => Number(f.height)))].sort((a, b) => b - a);
  for (const h of heights) {
    const f = video.find((x) => Number(x.height) === h);
    const total = sizeOf(f, duration) + audioSize;
    items.push({
      choice: h + 'p',
      main: h + 'p',
      detail: (f.ext || '') + ' · ' + (f.vcodec || '') + (f.fps ? ' · ' + f.fps + 'fps' : ''),
      size: total || null,
      badge: null,
    });
  }
  if (bestAudio) {
    items.push({
      choice: 'audio',
      main: '仅音频',
      detail: (bestAudio.ext || '') + ' · ' + (bestAudio.acodec || ''),
      size: audioSize || null,
      badge: '音频',
    });
  }
  return items;
}

// Which help a failed probe gets: "youtube", "reload", "cookie" or "plain".
function helpKind(err, url) {
  const e = String(err).toLowerCase();
  const has = (...words) => words.some((w) => e.includes(w.toLowerCase()));
  if (has('not a bot', 'Sign in to confirm', 'or --cookies for the authentication', 'YouTube 拦截了当前网络')) return 'youtube';
  if (has('page needs to be reloaded', 'playability status: UNPLAYABLE', '解析内核版本太旧')) return 'reload';
  const link = String(url).toLowerCase();
  if ((link.includes('youtube.com') || link.includes('youtu.be')) && has('cookies', 'Sign in', 'login')) return 'youtube';
  if (has('Fresh cookies', '请先登录', 'login required', 'Sign in') || /cookies[^\n]*needed/i.test(String(err))) return 'cookie';
  return 'plain';
}

// Lines of [text, bold] pieces; an empty array is an empty line.
const HELP = {
  youtube: [
    [['YouTube 需要登录状态', true], ['（提示「请登录以确认你不是机器人」）。']],
    [['这是 YouTube 对代理 / VPN 节点 IP 的风控，不是软件故障。']],
    [],
    [['最有效的方法：带上 YouTube 登录状态', true]],
    [['1. 在 Chrome / Edge 里'], ['登录 YouTube 账号', true], ['，打开这个视频页面；']],
    [['2. 点 '], ['VLD 浏览器插件', true], ['下载一次 —— 软件会自动记住登录状态，以后直接粘贴链接也能下；']],
    [['　（也可以在「设置 → 视频 Cookies」里导入 cookies.txt）']],
    [],
    [['其它方法：换一个人少的代理节点（代理开「全局」或「TUN」）；菜单「帮助 → '], ['更新解析内核', true], ['」。']],
  ],
  reload: [
    [['YouTube 拒绝了这次解析', true], ['（The page needs to be reloaded）。']],
    [['通常是解析内核版本太旧，YouTube 改了规则。']],
    [],
    [['请按以下方法处理：']],
    [['1. 菜单「帮助 → '], ['更新解析内核', true], ['」，升级到最新版后再试（软件每天也会自动检查更新）；']],
    [['2. 仍不行请'], ['换一个代理节点', true], ['再试。']],
  ],
  cookie: [
    [['解析失败：该视频需要浏览器 Cookies。']],
    [],
    [['请按以下步骤操作：']],
    [['1. 用 Chrome 或 Edge '], ['登录网页版', true], ['（抖音 www.douyin.com）']],
    [['2. 打开 Velodra「设置 → 视频 Cookies」，选择'], ['你登录用的浏览器', true]],
    [['3. '], ['完全关闭该浏览器', true], ['（Cookies 被占用时读不了），再重新下载']],
    [],
    [['抖音等平台会不定期升级限制，若仍失败可能需要稍后再试。', false, 'grey']],
  ],
};

function showError(err) {
  const box = $('error');
  box.replaceChildren();
  const kind = helpKind(err, _url);
  if (kind === 'plain') {
    box.textContent = '解析失败：' + err + '\n\n' + '请确认视频地址有效，或该视频需要登录后才能下载。';
  } else {
    for (const line of HELP[kind]) {
      const div = document.createElement('div');
      if (line.length === 0) div.appendChild(document.createElement('br'));
      for (const [text, bold, cls] of line) {
        const el = document.createElement(bold ? 'b' : 'span');
        el.textContent = text;
        if (cls) el.className = cls;
        div.appendChild(el);
      }
      box.appendChild(div);
    }
  }
  $('loading').hidden = true;
  $('list').hidden = true;
  box.hidden = false;
}

function isWebAddress(u) {
  try {
    const p = new URL(String(u)).protocol;
    return p === 'http:' || p === 'https:';
  } catch (_) {
    return false;
  }
}

function selectItem(card, choice) {
  for (const c of $('list').children) {
    c.classList.toggle('sel', c === card);
    c.querySelector('input').checked = c === card;
  }
  _choice = choice;
}

function renderInfo(info) {
  $('title').textContent = info.title ? String(info.title) : '视频';
  $('title').title = info.title ? String(info.title) : '';
  $('sub').textContent = [info.uploader ? String(info.uploader) : '', fmtDur(info.duration)].filter((s) => s).join(' · ');
  const thumb = $('thumb');
  thumb.replaceChildren();
  if (info.thumbnail && isWebAddress(info.thumbnail)) {
    const img = document.createElement('img');
    img.alt = '';
    img.referrerPolicy = 'no-referrer';
    img.src = String(info.thumbnail);
    thumb.appendChild(img);
  }
  const list = $('list');
  list.replaceChildren();
  for (const it of buildItems(info)) {
    const card = document.createElement('label');
    card.className = 'item';
    card.dataset.choice = it.choice;
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'q';
    const txt = document.createElement('div');
    txt.className = 'txt';
    const main = document.createElement('div');
    main.className = 'main';
    main.textContent = it.main;
    if (it.badge) {
      const b = document.createElement('span');
      b.className = 'badge';
      b.textContent = it.badge;
      main.appendChild(b);
    }
    const detail = document.createElement('div');
    detail.className = 'detail';
    detail.textContent = it.detail;
    txt.append(main, detail);
    const size = document.createElement('div');
    size.className = 'size';
    size.textContent = it.size ? fmtSize(it.size) : '';
    card.append(radio, txt, size);
    card.addEventListener('click', () => selectItem(card, it.choice));
    list.appendChild(card);
  }
  selectItem(list.firstElementChild, 'best');
  $('loading').hidden = true;
  $('error').hidden = true;
  list.classList.remove('stale');
  list.hidden = false;
  $('download').disabled = _adding;
}

async function load(p) {
  const seq = ++_probeSeq;
  const prefill = p && typeof p === 'object' ? p : {};
  _url = typeof prefill.url === 'string' ? prefill.url : '';
  _headers = prefill.headers && typeof prefill.headers === 'object' ? prefill.headers : null;
  // The list on screen belongs to the previous link: it may not be downloaded for this one.
  _info = null;
  $('download').disabled = true;
  $('list').classList.add('stale');
  $('error').hidden = true;
  $('loading').hidden = false;
  const dir = await api.defaultDir().catch(() => '');
  if (seq !== _probeSeq) return;
  _dir = String(dir || '');
  $('path').textContent = '保存到：' + _dir;
  $('path').title = _dir;
  const answer = await api.ytdlpProbe(_url, _headers);
  if (seq !== _probeSeq) return;
  if (!answer || !answer.ok) {
    showError(answer ? answer.error : '');
    return;
  }
  _info = answer.info || {};
  renderInfo(_info);
}

function fileNameFor(info, choice) {
  let base = String(info.title || 'video').replace(/[\\/:*?"<>|]+/g, ' ').trim();
  base = Array.from(base).slice(0, 100).join('');
  base = safeName(base) || 'video';
  return safeName(base + '.' + (choice === 'audio' ? 'm4a' : 'mp4'));
}

// Busy from the press until the window has closed. A link loaded meanwhile waits for this add to
// end and then stays in the window for its own press.
let _adding = false;
function addDone() {
  _adding = false;
  $('download').disabled = !_info;
}
async function download() {
  if (!_info || _adding) return;
  _adding = true;
  const seq = _probeSeq;
  const info = _info;
  const choice = _choice;
  const url = _url;
  const headers = _headers;
  const dir = _dir;
  try {
    const formatSelector = await api.ytdlpBuildSelector(choice);
    const id = await api.add({
      url,
      kind: 'ytdlp',
      formatSelector,
      dir,
      filename: fileNameFor(info, choice),
      title: info.title ? String(info.title) : null,
      headers,
    });
    if (id !== null && id !== undefined) await api.openProgress(id);
  } catch (e) {
    addDone();
    throw e;
  }
  if (seq === _probeSeq) api.qualityClose();
  else addDone();
}

$('download').addEventListener('click', download);
$('cancel').addEventListener('click', () => api.qualityClose());
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    e.preventDefault();
    api.qualityClose();
  } else if (e.key === 'Enter' && !$('download').disabled) {
    e.preventDefault();
    download();
  }
});

api.onQualityLoad(load);

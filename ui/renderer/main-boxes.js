// The boxes over the main window: the inline add dialog, the tools gate and prompt with its offline
// offer, the options panel and the browser-extension prompt.
'use strict';

const EXT_PROMPT_KEY = 'vld_ext_prompt_done_v2';
const FALLBACK_VERSION = '5.0.2';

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

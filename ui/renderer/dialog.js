// The small dialog windows: the about box (kind "about") and the tool updater (kind "core"). The
// kind comes with the window's start data; any other kind closes the window.
(function () {
  'use strict';

  // Set by the build; an empty address is not shown.
  const WEB_SITE = '@VLD_WEB_SITE@';
  const FFMPEG_BUILDS_URL = '@VLD_FFMPEG_BUILDS_URL@';

  const $ = (id) => document.getElementById(id);
  let updating = false;

  function el(tag, className, textContent) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (textContent !== undefined) node.textContent = textContent;
    return node;
  }

  function keyValue(key, value) {
    const row = el('div', 'kv');
    row.appendChild(el('span', 'k', key));
    const v = el('span', 'v');
    if (value instanceof Node) v.appendChild(value);
    else v.textContent = value;
    row.appendChild(v);
    return row;
  }

  function button(label, kind, onClick) {
    const b = el('button', kind, label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    $('foot').appendChild(b);
    return b;
  }

  function head(title, sub) {
    $('heading').textContent = title;
    $('sub').textContent = sub;
  }

  function close() {
    window.api.closeSelf();
  }

  function renderAbout(data) {
    head('Velodra Download Manager', '高速多线程下载器');
    const card = $('card');
    const version = data.version === undefined || data.version === null ? '' : String(data.version);
    card.appendChild(keyValue('版本', version));
    if (WEB_SITE) {
      const link = el('a', '', WEB_SITE);
      link.href = WEB_SITE;
      link.addEventListener('click', (e) => {
        e.preventDefault();
        window.api.openExternal(WEB_SITE).catch(() => {});
      });
      card.appendChild(keyValue('官网', link));
    }
    card.appendChild(el('p', '', '支持 HTTP 分段加速、HLS/DASH 视频流、浏览器嗅探，最高 64 线程。'));
    const notice = FFMPEG_BUILDS_URL
      ? '视频解析使用 yt-dlp（Unlicense）与 FFmpeg（GPL，未修改，源码见 ' + FFMPEG_BUILDS_URL + '）。'
      : '视频解析使用 yt-dlp（Unlicense）与 FFmpeg（GPL，未修改）。';
    card.appendChild(el('p', 'notice', notice));
    button('关闭', 'primary', close).focus();
  }

  function renderCore() {
    head('更新解析内核', 'YouTube 等网站解析失败时，通常更新 yt-dlp 即可解决');
    const card = $('card');
    const line = el('p', 'line', '将从 GitHub 官方源下载最新版 yt-dlp；连不上 GitHub 时自动切换到 VLD 加速节点，并做 SHA256 校验。');
    const bar = el('div', 'bar');
    const fill = el('div', 'fill');
    bar.id = 'bar';
    fill.id = 'barFill';
    bar.hidden = true;
    bar.appendChild(fill);
    card.appendChild(line);
    card.appendChild(bar);
    const msg = $('msg');

    const setPct = (pct) => {
      const n = Number(pct);
      fill.style.width = (Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0) + '%';
    };

    const closeButton = button('关闭', 'secondary', close);
    const startButton = button('开始更新', 'primary', () => runCore());

    // Tool work started from another window moves this bar too.
    window.api.onKernelProgress((p) => {
      if (!p || typeof p !== 'object') return;
      bar.hidden = false;
      setPct(p.pct);
      if (p.message !== undefined && p.message !== null && String(p.message) !== '') line.textContent = String(p.message);
    });

    async function runCore() {
      if (updating) return;
      updating = true;
      closeButton.disabled = true;
      startButton.disabled = true;
      startButton.textContent = '更新中…';
      bar.hidden = false;
      msg.className = 'msg';
      msg.textContent = '';
      try {
        const answer = await window.api.kernelUpdate();
        const version = answer === undefined || answer === null ? '' : String(answer);
        setPct(100);
        msg.className = 'msg ok';
        msg.textContent = 'yt-dlp 更新完成' + (version ? '：' + version : '') + '\n重新下载视频即可生效。';
        startButton.remove();
      } catch (e) {
        msg.className = 'msg fail';
        msg.textContent =
          '更新失败：' + errorText(e) + '\n若正在下载视频，请先暂停后再试；也可在「设置」里配置代理后重试。';
        startButton.disabled = false;
        startButton.textContent = '重试';
      }
      closeButton.disabled = false;
      updating = false;
    }
  }

  // A missing logo leaves no broken image in the head.
  $('logo').addEventListener('error', () => {
    $('logo').style.visibility = 'hidden';
  });

  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    if (!updating) close();
  });

  window.api.takePrefill().then((start) => {
    const kind = start && typeof start === 'object' ? start.kind : undefined;
    const data = start && start.data && typeof start.data === 'object' ? start.data : {};
    if (kind === 'about') renderAbout(data);
    else if (kind === 'core') renderCore();
    else close();
  });
})();

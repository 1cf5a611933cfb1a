// The settings window: the whole settings record in one form, saved at once, and the YouTube login
// kept in the video cookie file.
(function () {
  'use strict';

  // What "恢复默认" puts back; the other keys return to the values last filled in.
  const DEFAULTS = {
    defaultConnections: 8,
    maxConcurrent: 3,
    maxRateKB: 0,
    hfConnectionCap: 4,
    hfToken: '',
    showProgressOnStart: true,
  };

  const $ = (id) => document.getElementById(id);
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const whole = (v) => parseInt(String(v).trim(), 10); // NaN when the field holds no number
  const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));
  const tr = (key, fallback) => (typeof window.t === 'function' ? window.t(key, fallback) : fallback);

  let current = {};
  let saving = false;
  // Until the form holds the stored record, a save would replace it with blanks.
  let filled = false;

  function showConnections() {
    $('connectionsValue').textContent = $('defaultConnections').value;
  }

  function showTokenWarning() {
    $('tokenWarning').hidden = $('hfToken').value.trim() === '';
  }

  // A port that is no number is not shown: the field would hold it without saying so.
  function portText(v) {
    const p = text(v).trim();
    return /^\d+$/.test(p) ? p : '';
  }

  function fill(s) {
    $('defaultConnections').value = String(s.defaultConnections ? s.defaultConnections : 8);
    $('maxConcurrent').value = String(s.maxConcurrent ? s.maxConcurrent : 3);
    $('hfConnectionCap').value = String(s.hfConnectionCap === undefined || s.hfConnectionCap === null ? 4 : s.hfConnectionCap);
    $('hfToken').value = text(s.hfToken);
    $('defaultDir').value = text(s.defaultDir);
    $('askVideoQuality').checked = s.askVideoQuality !== false;
    $('maxRateKB').value = String(s.maxRateKB === undefined || s.maxRateKB === null ? 0 : s.maxRateKB);
    $('showProgressOnStart').checked = s.showProgressOnStart !== false;
    $('autoLaunch').checked = s.autoLaunch === true;
    $('usageStats').checked = s.usageStats !== false;
    $('proxyEnabled').checked = s.proxyEnabled === true;
    // A value the list does not hold leaves it without a selection; "socks" is SOCKS5 by another name.
    const type = s.proxyType === undefined || s.proxyType === null ? 'http' : text(s.proxyType);
    $('proxyType').value = type === 'socks' ? 'socks5' : type;
    $('proxyHost').value = text(s.proxyHost);
    $('proxyPort').value = portText(s.proxyPort);
    $('proxyUser').value = text(s.proxyUser);
    $('proxyPass').value = text(s.proxyPass);
    $('cookieBrowser').value = text(s.cookieBrowser);
    $('lang').value = s.lang ? text(s.lang) : 'zh-CN';
    showConnections();
    showTokenWarning();
  }

  function collect() {
    const connections = whole($('defaultConnections').value);
    const concurrent = whole($('maxConcurrent').value);
    const rate = whole($('maxRateKB').value);
    const cap = whole($('hfConnectionCap').value);
    return {
      defaultConnections: Number.isNaN(connections) ? 8 : clamp(connections, 1, 64),
      maxConcurrent: Number.isNaN(concurrent) || concurrent === 0 ? 3 : clamp(concurrent, 1, 20),
      maxRateKB: Number.isNaN(rate) ? 0 : Math.max(0, rate),
      hfConnectionCap: Number.isNaN(cap) ? 0 : clamp(cap, 0, 64),
      hfToken: $('hfToken').value.trim(),
      defaultDir: $('defaultDir').value,
      showProgressOnStart: $('showProgressOnStart').checked,
      autoLaunch: $('autoLaunch').checked,
      askVideoQuality: $('askVideoQuality').checked,
      lang: $('lang').value,
      proxyEnabled: $('proxyEnabled').checked,
      proxyType: $('proxyType').value === 'socks5' && current.proxyType === 'socks' ? 'socks' : $('proxyType').value,
      proxyHost: $('proxyHost').value.trim(),
      proxyPort: $('proxyPort').value.trim(),
      proxyUser: $('proxyUser').value.trim(),
      proxyPass: $('proxyPass').value,
      cookieBrowser: $('cookieBrowser').value,
      usageStats: $('usageStats').checked,
    };
  }

  // An IPv6 address as typed, without brackets: what the URL parser takes between them.
  function isIpv6(host) {
    if (/^\[[^[\]]*\]$/.test(host)) host = host.slice(1, -1);
    if (/[[\]%]/.test(host)) return false;
    try {
      new URL('http://[' + host + ']/');
      return true;
    } catch (_) {
      return false;
    }
  }

  // What the proxy fields hold that no proxy address can use; none when they are fine. A proxy that
  // is off is never held against a save.
  function proxyProblem() {
    if (!$('proxyEnabled').checked) return null;
    const host = $('proxyHost').value.trim();
    if (host === '') return '请填写代理服务器地址';
    const port = $('proxyPort');
    const p = port.value.trim();
    if (port.validity.badInput || !(/^\d+$/.test(p) && Number(p) >= 1 && Number(p) <= 65535))
      return '代理端口须为 1–65535 之间的整数';
    if (/[\p{White_Space}/]/u.test(host))
      return '代理服务器地址只填主机名或 IP，不带空格、“/”或“http://”等前缀';
    if (host.includes(':') && !isIpv6(host))
      return '代理服务器地址不带端口（端口另填）';
    return null;
  }

  async function save() {
    if (saving || !filled) return;
    const problem = proxyProblem();
    if (problem) {
      window.alert('保存失败：' + problem);
      return;
    }
    saving = true;
    const s = collect();
    const langChanged = typeof current.lang === 'string' && current.lang !== '' && current.lang !== s.lang;
    try {
      await window.api.saveSettings(s);
    } catch (e) {
      // The form stays as it is, so the user can mend it and save again.
      saving = false;
      window.alert('保存失败：' + errorText(e));
      return;
    }
    if (langChanged) window.alert(tr('set_restart_hint', '语言更改将在重启后生效'));
    saving = false;
    window.api.settingsClose();
  }

  function reset() {
    const r = Object.assign({}, current, DEFAULTS);
    fill(r);
    current = r;
  }

  const two = (n) => String(n).padStart(2, '0');
  function stamp(ms) {
    const d = new Date(Number(ms) || 0);
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }

  async function refreshYt() {
    const st = await window.api.ytCookiesStatus();
    const el = $('ytStatus');
    if (st && st.saved) {
      el.textContent = '✔ 已保存（' + stamp(st.updatedAt) + '）';
      el.className = 'yt-status saved';
    } else {
      el.textContent = '未保存';
      el.className = 'yt-status none';
    }
  }

  async function importCookies() {
    let n;
    try {
      n = await window.api.ytCookiesImport();
    } catch (e) {
      window.alert(errorText(e));
      return;
    }
    if (n === null || n === undefined) return;
    await refreshYt();
    window.alert('导入成功：已保存 ' + n + ' 条 YouTube Cookies，之后下载 YouTube 会自动带上登录状态。');
  }

  async function clearCookies() {
    try {
      await window.api.ytCookiesClear();
    } catch (_) {
      // The status below says what is left.
    }
    await refreshYt();
  }

  async function browseDir() {
    let dir = null;
    try {
      dir = await window.api.settingsChooseDir();
    } catch (_) {
      return;
    }
    if (typeof dir === 'string') $('defaultDir').value = dir;
  }

  async function load() {
    let s = {};
    let loaded = false;
    let failure = '';
    try {
      s = (await window.api.getSettings()) || {};
      loaded = true;
    } catch (e) {
      s = {};
      failure = errorText(e);
    }
    fill(s);
    current = Object.assign({}, s);
    filled = loaded;
    $('save').disabled = !loaded;
    window.__lang = s.lang ? text(s.lang) : 'zh-CN';
    if (typeof window.initI18n === 'function') await window.initI18n();
    // Saving stays off: this form holds no stored record, and saving it would wipe that record.
    if (!loaded) window.alert('读取设置失败：' + failure + '（无法保存，请关闭窗口后重新打开）');
  }

  $('defaultConnections').addEventListener('input', showConnections);
  $('hfToken').addEventListener('input', showTokenWarning);
  $('browseDir').addEventListener('click', browseDir);
  $('ytImport').addEventListener('click', importCookies);
  $('ytClear').addEventListener('click', clearCookies);
  $('reset').addEventListener('click', reset);
  $('save').addEventListener('click', save);
  $('cancel').addEventListener('click', () => window.api.settingsClose());
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      window.api.settingsClose();
    } else if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      save();
    }
  });

  $('save').disabled = true;
  load();
  refreshYt();
})();

// The settings window over the browser test host: the real settings commands, settings.json, the
// cookie file and its chooser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ctx, open, record, callsNamed, fake, invoke, waitUntil, artefact } from './harness.mjs';

const KEYS = [
  'defaultConnections', 'maxConcurrent', 'maxRateKB', 'hfConnectionCap', 'hfToken', 'defaultDir',
  'showProgressOnStart', 'autoLaunch', 'askVideoQuality', 'lang', 'proxyEnabled', 'proxyType', 'proxyHost',
  'proxyPort', 'proxyUser', 'proxyPass', 'cookieBrowser', 'usageStats',
];

const base = () => ({
  defaultConnections: 8, maxConcurrent: 3, maxRateKB: 0, hfConnectionCap: 4, hfToken: '',
  defaultDir: ctx.info.downloads, showProgressOnStart: true, autoLaunch: false, askVideoQuality: true,
  lang: 'zh-CN', proxyEnabled: false, proxyType: 'http', proxyHost: '', proxyPort: '', proxyUser: '',
  proxyPass: '', cookieBrowser: '', usageStats: true,
});

// The back end's record, as the next window would load it.
const setRecord = (over = {}) => invoke('settings_save', { settings: { ...base(), ...over } });
const backEnd = async () => {
  const s = await invoke('settings_get');
  return Object.fromEntries(KEYS.map((k) => [k, s[k]]));
};
const closes = async () => (await record()).windowOps.filter((o) => o.op === 'close' && o.label === 'settings').length;
const messages = async () => (await record()).messages;

// The page once the form is filled, translated and the cookie status is in.
const openSettings = async () => {
  const page = await open('/renderer/settings.html', 'settings', { viewport: { width: 560, height: 660 } });
  await page.waitForFunction(() => {
    const title = document.querySelector('h2[data-i18n="set_language"]');
    return title.textContent !== '界面语言 / Language' && document.getElementById('ytStatus').textContent !== '检测中…';
  });
  return page;
};

// Saves (or cancels) and waits until the window asked to close. The page stays open until the
// test is done with what it sent.
const closing = async (action) => {
  const before = await closes();
  await action();
  await waitUntil(async () => (await closes()) > before, { what: 'the settings window to close' });
};

// Messages a page shows after `since`, up to a marker the page sends last: what the page said by now.
const shownSince = async (page, since) => {
  await page.evaluate(() => new Promise((r) => setTimeout(() => { window.alert('--marker--'); r(); }, 200)));
  await waitUntil(async () => (await messages()).slice(since).includes('--marker--'), { what: 'the marker' });
  const all = (await messages()).slice(since);
  return all.slice(0, all.indexOf('--marker--'));
};

const setSlider = (page, v) =>
  page.$eval('#defaultConnections', (el, n) => {
    el.value = String(n);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, v);

const CONTROLS = ['defaultConnections', 'maxConcurrent', 'maxRateKB', 'hfConnectionCap', 'hfToken', 'defaultDir',
  'proxyType', 'proxyHost', 'proxyPort', 'proxyUser', 'proxyPass', 'cookieBrowser', 'lang'];
const TICKS = ['showProgressOnStart', 'autoLaunch', 'askVideoQuality', 'proxyEnabled', 'usageStats'];
const formOf = (page) =>
  page.evaluate(([controls, ticks]) => {
    const out = {};
    for (const id of controls) out[id] = document.getElementById(id).value;
    for (const id of ticks) out[id] = document.getElementById(id).checked;
    out.connectionsValue = document.getElementById('connectionsValue').textContent;
    out.tokenWarning = !document.getElementById('tokenWarning').hidden;
    return out;
  }, [CONTROLS, TICKS]);

test('a round trip: every control edited, saved in order with the password sealed, and applied', async () => {
  await setRecord();
  const folder = join(ctx.info.root, 'chosen-folder');
  await fake({ folder });
  const page = await openSettings();
  // The column scrolls inside the window: one picture per screenful.
  for (let i = 0; ; ++i) {
    await page.screenshot({ path: artefact(`settings-page-${i + 1}.png`) });
    const more = await page.$eval('.scroll', (el) => {
      const before = el.scrollTop;
      el.scrollTop += el.clientHeight - 40;
      return el.scrollTop > before;
    });
    if (!more) break;
  }
  await page.$eval('.scroll', (el) => { el.scrollTop = 0; });
  assert.deepEqual(page.errors, []);

  await setSlider(page, 11);
  await page.focus('#defaultConnections');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#connectionsValue'), '12');
  await page.fill('#maxConcurrent', '5');
  await page.fill('#hfConnectionCap', '6');
  await page.fill('#hfToken', '  hf_secret_token  ');
  assert.equal(await page.isVisible('#tokenWarning'), true);
  await page.click('#browseDir');
  await page.waitForFunction((f) => document.getElementById('defaultDir').value === f, folder);
  await page.uncheck('#askVideoQuality');
  await page.fill('#maxRateKB', '512');
  await page.uncheck('#showProgressOnStart');
  await page.check('#autoLaunch');
  await page.uncheck('#usageStats');
  await page.check('#proxyEnabled');
  await page.selectOption('#proxyType', 'socks5');
  await page.fill('#proxyHost', ' 127.0.0.1 ');
  await page.fill('#proxyPort', '1080');
  await page.fill('#proxyUser', ' alice ');
  await page.fill('#proxyPass', ' pa ss ');
  await page.selectOption('#cookieBrowser', 'firefox');
  await page.selectOption('#lang', 'zh-TW');
  await closing(() => page.click('#save'));
  await page.close();

  const want = {
    defaultConnections: 12, maxConcurrent: 5, maxRateKB: 512, hfConnectionCap: 6, hfToken: 'hf_secret_token',
    defaultDir: folder, showProgressOnStart: false, autoLaunch: true, askVideoQuality: false, lang: 'zh-TW',
    proxyEnabled: true, proxyType: 'socks5', proxyHost: '127.0.0.1', proxyPort: '1080', proxyUser: 'alice',
    proxyPass: ' pa ss ', cookieBrowser: 'firefox', usageStats: false,
  };
  assert.deepEqual(await backEnd(), want);
  const text = readFileSync(join(ctx.info.dataDir, 'settings.json'), 'utf8');
  const file = JSON.parse(text);
  assert.deepEqual(Object.keys(file), KEYS);
  for (const k of KEYS.filter((k) => k !== 'proxyPass' && k !== 'hfToken')) assert.deepEqual(file[k], want[k], k);
  for (const secret of ['pa ss', 'hf_secret_token']) assert.ok(!text.includes(secret), `${secret} is in the clear`);
  // Applied, not only stored: autostart follows the switch.
  const autostart = join(ctx.info.root, 'config', 'autostart', 'velodra.desktop');
  assert.ok(existsSync(autostart), 'no autostart entry');

  await setRecord();
  assert.ok(!existsSync(autostart), 'the autostart entry stayed');
});

test('what the form shows and saves: defaults and clamps', async () => {
  const rows = [
    { name: 'connections 0', record: { defaultConnections: 0 }, shown: { defaultConnections: '8' }, want: { defaultConnections: 8 } },
    { name: 'connections 100', record: { defaultConnections: 100 }, shown: { defaultConnections: '64' }, want: { defaultConnections: 64 } },
    { name: 'concurrent 0', record: { maxConcurrent: 0 }, shown: { maxConcurrent: '3' }, want: { maxConcurrent: 3 } },
    { name: 'concurrent 25', record: { maxConcurrent: 25 }, shown: { maxConcurrent: '25' }, want: { maxConcurrent: 20 } },
    { name: 'concurrent blank', edit: { maxConcurrent: '' }, want: { maxConcurrent: 3 } },
    { name: 'concurrent 7.9', edit: { maxConcurrent: '7.9' }, want: { maxConcurrent: 7 } },
    { name: 'HF cap 70', record: { hfConnectionCap: 70 }, want: { hfConnectionCap: 64 } },
    { name: 'HF cap blank', edit: { hfConnectionCap: '' }, want: { hfConnectionCap: 0 } },
    { name: 'HF cap negative', edit: { hfConnectionCap: '-3' }, want: { hfConnectionCap: 0 } },
    { name: 'rate blank', record: { maxRateKB: 40 }, edit: { maxRateKB: '' }, want: { maxRateKB: 0 } },
    { name: 'rate negative', edit: { maxRateKB: '-5' }, want: { maxRateKB: 0 } },
    { name: 'port not a number', record: { proxyPort: 'abc' }, shown: { proxyPort: '' }, want: { proxyPort: '' } },
    { name: 'port trimmed', edit: { proxyPort: '7890' }, want: { proxyPort: '7890' } },
    { name: 'unknown proxyType', record: { proxyType: 'ftp' }, shown: { proxyType: '' }, want: { proxyType: '' } },
    { name: 'unknown cookieBrowser', record: { cookieBrowser: 'opera' }, shown: { cookieBrowser: '' }, want: { cookieBrowser: '' } },
    { name: 'blank-only token', record: { hfToken: 'hf_old' }, shown: { tokenWarning: true }, edit: { hfToken: '   ' },
      after: { tokenWarning: false }, want: { hfToken: '' } },
  ];
  for (const row of rows) {
    await setRecord(row.record);
    const page = await openSettings();
    const shown = await formOf(page);
    for (const [k, v] of Object.entries(row.shown || {})) assert.deepEqual(shown[k], v, `${row.name}: shown ${k}`);
    for (const [id, v] of Object.entries(row.edit || {})) await page.fill('#' + id, v);
    const after = await formOf(page);
    for (const [k, v] of Object.entries(row.after || {})) assert.deepEqual(after[k], v, `${row.name}: after ${k}`);
    await closing(() => page.click('#save'));
    await page.close();
    assert.deepEqual(await backEnd(), { ...base(), ...row.record, ...row.want }, row.name);
  }
  await setRecord();
});

test('恢复默认 puts back the six defaults and undoes every other unsaved edit; 取消 saves nothing', async () => {
  const loaded = {
    defaultConnections: 20, maxConcurrent: 6, maxRateKB: 300, hfConnectionCap: 10, hfToken: 'hf_loaded',
    showProgressOnStart: false, askVideoQuality: false, proxyHost: 'proxy.test', proxyPort: '3128', cookieBrowser: 'brave',
  };
  await setRecord(loaded);
  const page = await openSettings();
  await setSlider(page, 40);
  await page.fill('#maxConcurrent', '9');
  await page.fill('#maxRateKB', '5');
  await page.fill('#hfConnectionCap', '1');
  await page.fill('#hfToken', 'hf_edited');
  await page.check('#showProgressOnStart');
  await page.check('#askVideoQuality');
  await page.check('#autoLaunch');
  await page.check('#proxyEnabled');
  await page.selectOption('#proxyType', 'socks4');
  await page.fill('#proxyHost', 'edited.test');
  await page.fill('#proxyPort', '9');
  await page.fill('#proxyUser', 'bob');
  await page.fill('#proxyPass', 'pw');
  await page.selectOption('#cookieBrowser', 'chrome');
  await page.selectOption('#lang', 'en');
  await page.click('#reset');
  assert.deepEqual(await formOf(page), {
    defaultConnections: '8', connectionsValue: '8', maxConcurrent: '3', maxRateKB: '0', hfConnectionCap: '4', hfToken: '',
    tokenWarning: false, showProgressOnStart: true,
    defaultDir: ctx.info.downloads, askVideoQuality: false, autoLaunch: false, proxyEnabled: false, proxyType: 'http',
    proxyHost: 'proxy.test', proxyPort: '3128', proxyUser: '', proxyPass: '', cookieBrowser: 'brave', lang: 'zh-CN',
    usageStats: true,
  });
  await closing(() => page.click('#cancel'));
  await page.close();
  assert.deepEqual(await backEnd(), { ...base(), ...loaded });
  await setRecord();
});

test('Escape closes without saving; Ctrl+Enter saves', async () => {
  await setRecord();
  let page = await openSettings();
  await page.fill('#maxRateKB', '77');
  await closing(() => page.keyboard.press('Escape'));
  await page.close();
  assert.equal((await backEnd()).maxRateKB, 0);
  page = await openSettings();
  await page.fill('#maxRateKB', '88');
  await closing(() => page.keyboard.press('Control+Enter'));
  await page.close();
  assert.equal((await backEnd()).maxRateKB, 88);
  await setRecord();
});

test('a language change saves and shows the restart hint once, in the language in use', async () => {
  await setRecord({ lang: 'zh-CN' });
  let page = await openSettings();
  let since = (await messages()).length;
  await page.selectOption('#lang', 'en');
  await closing(() => page.click('#save'));
  assert.equal((await backEnd()).lang, 'en');
  assert.deepEqual(await shownSince(page, since), ['语言更改将在重启后生效']);
  await page.close();

  // The window now speaks English; saving without a change says nothing.
  page = await openSettings();
  assert.equal(await page.textContent('h2[data-i18n="set_language"]'), 'Language');
  assert.equal(await page.textContent('label[for="lang"]'), 'Language');
  assert.equal(await page.textContent('p[data-i18n="set_restart_hint"]'), 'Language change takes effect after restart');
  since = (await messages()).length;
  await closing(() => page.click('#save'));
  assert.deepEqual(await shownSince(page, since), []);
  await page.close();

  page = await openSettings();
  since = (await messages()).length;
  await page.selectOption('#lang', 'zh-CN');
  await closing(() => page.click('#save'));
  assert.deepEqual(await shownSince(page, since), ['Language change takes effect after restart']);
  await page.close();
  await setRecord();
});

test('a rejected save keeps the window and the form, and says why', async () => {
  await setRecord();
  const page = await openSettings();
  await page.fill('#proxyHost', 'kept.test');
  await fake({ failCommands: { settings_save: 'expected a string for proxyPort' } });
  const before = await closes();
  const since = (await messages()).length;
  await page.click('#save');
  assert.deepEqual(await shownSince(page, since), ['保存失败：expected a string for proxyPort']);
  await fake({ failCommands: {} });
  assert.equal(await closes(), before);
  assert.equal(await page.inputValue('#proxyHost'), 'kept.test');
  assert.equal((await backEnd()).proxyHost, '');
  // The same form saves once the back end takes it.
  await closing(() => page.click('#save'));
  await page.close();
  assert.equal((await backEnd()).proxyHost, 'kept.test');
  await setRecord();
});

test('settings that cannot be read: the reason is shown and 保存 stays off, so the stored record is kept', async () => {
  const stored = { proxyHost: 'kept.test', lang: 'en' };
  await setRecord(stored);
  const since = (await messages()).length;
  await fake({ failCommands: { settings_get: 'settings.json is locked' } });
  let page;
  try {
    page = await open('/renderer/settings.html', 'settings', { viewport: { width: 560, height: 660 } });
    await waitUntil(async () => (await messages()).length > since, { what: 'a message' });
  } finally {
    await fake({ failCommands: {} });
  }
  assert.deepEqual((await messages()).slice(since), ['读取设置失败：settings.json is locked（无法保存，请关闭窗口后重新打开）']);
  assert.equal(await page.evaluate(() => document.getElementById('save').disabled), true);
  const saves = (await callsNamed('settings_save')).length;
  await page.click('#save', { force: true });
  await page.keyboard.press('Control+Enter');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await callsNamed('settings_save')).length, saves);
  assert.deepEqual(await backEnd(), { ...base(), ...stored });
  await closing(() => page.click('#cancel'));
  assert.deepEqual(page.errors, []);
  await page.close();
  await setRecord();
});

test('保存 and Ctrl+Enter do nothing until the form holds the stored record', async () => {
  const stored = { proxyEnabled: true, proxyHost: 'proxy.test', proxyPort: '3128', lang: 'en', defaultDir: ctx.info.root };
  await setRecord(stored);
  const page = await ctx.browser.newPage({ viewport: { width: 560, height: 660 } });
  let release;
  const held = new Promise((r) => { release = r; });
  let asked = false;
  await page.route('**/__vld/call', async (route) => {
    if (!(route.request().postData() || '').includes('"settings_get"')) return route.continue();
    const response = await route.fetch();
    asked = true;
    await held;
    await route.fulfill({ response });
  });
  await page.goto(`${ctx.base}/renderer/settings.html?label=settings`);
  await waitUntil(() => asked, { what: 'the page asking for the settings' });
  const saves = (await callsNamed('settings_save')).length;
  await page.click('#save', { force: true });
  await page.keyboard.press('Control+Enter');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await callsNamed('settings_save')).length, saves);
  release();
  await page.waitForFunction(() => document.getElementById('proxyHost').value === 'proxy.test');
  await closing(() => page.keyboard.press('Control+Enter'));
  assert.deepEqual(await backEnd(), { ...base(), ...stored });
  await page.close();
  await setRecord();
});

test('the proxy fields: a port within 1–65535, a bare host; a refusal says why and keeps the form', async () => {
  await setRecord();
  const page = await openSettings();
  await page.check('#proxyEnabled');
  const port = '保存失败：代理端口须为 1–65535 之间的整数';
  const bare = '保存失败：代理服务器地址只填主机名或 IP，不带空格、“/”或“http://”等前缀';
  const colon = '保存失败：代理服务器地址不带端口（端口另填）';
  const cases = [
    ['#proxyPort', '0', port],
    ['#proxyPort', '65536', port],
    ['#proxyPort', '80.5', port],
    ['#proxyPort', '', port],
    ['#proxyHost', '', '保存失败：请填写代理服务器地址'],
    ['#proxyHost', 'http://proxy.test', bare],
    ['#proxyHost', 'proxy.test/x', bare],
    ['#proxyHost', 'proxy test', bare],
    ['#proxyHost', 'proxy\u3000test', bare],
    ['#proxyHost', 'proxy\u00a0test', bare],
    ['#proxyHost', '127.0.0.1:1080', colon],
    ['#proxyHost', 'socks5:h', colon],
    ['#proxyHost', '[::1', colon],
    ['#proxyHost', '[::1]x', colon],
  ];
  const before = await closes();
  for (const [field, value, message] of cases) {
    await page.fill('#proxyHost', 'proxy.test');
    await page.fill('#proxyPort', '8080');
    await page.fill(field, value);
    const since = (await messages()).length;
    await page.click('#save');
    assert.deepEqual(await shownSince(page, since), [message], value);
    assert.equal(await page.inputValue(field), value, 'the form is kept');
  }
  // What the page lets through, the back end refuses with its own text.
  await page.fill('#proxyHost', 'user@proxy.test');
  await page.fill('#proxyPort', '8080');
  let since = (await messages()).length;
  await page.click('#save');
  assert.deepEqual(await shownSince(page, since), ['保存失败：代理地址无效：user@proxy.test']);
  assert.equal(await closes(), before);
  assert.deepEqual(await backEnd(), base());

  await page.fill('#proxyHost', ' ::1 ');
  await page.fill('#proxyPort', '65535');
  await closing(() => page.click('#save'));
  const saved = await backEnd();
  assert.deepEqual([saved.proxyEnabled, saved.proxyHost, saved.proxyPort], [true, '::1', '65535']);
  await page.close();

  // A proxy that is off holds whatever was typed: nothing of it is held against the save.
  for (const [host, value] of [['a b/c:1', ''], ['', '0'], ['[::1', '70000']]) {
    const off = await openSettings();
    await off.uncheck('#proxyEnabled');
    await off.fill('#proxyHost', host);
    await off.fill('#proxyPort', value);
    since = (await messages()).length;
    await closing(() => off.click('#save'));
    assert.deepEqual(await shownSince(off, since), [], host);
    await off.close();
    const stored = await backEnd();
    assert.deepEqual([stored.proxyEnabled, stored.proxyHost, stored.proxyPort], [false, host, value], host);
  }
  await setRecord();
});

test('a stored "socks" shows as SOCKS5 and is saved as it was', async () => {
  await setRecord({ proxyType: 'socks', proxyHost: '127.0.0.1', proxyPort: '1080' });
  let page = await openSettings();
  assert.equal(await page.inputValue('#proxyType'), 'socks5');
  await closing(() => page.click('#save'));
  await page.close();
  assert.equal((await backEnd()).proxyType, 'socks');
  // Another type chosen is saved as chosen.
  page = await openSettings();
  await page.selectOption('#proxyType', 'socks4');
  await closing(() => page.click('#save'));
  await page.close();
  assert.equal((await backEnd()).proxyType, 'socks4');
  await setRecord();
});

test('YouTube cookies: import through the chooser, failures, a cancelled picker and 清除', async () => {
  const dir = join(ctx.info.root, 'cookie-files');
  mkdirSync(dir, { recursive: true });
  const good = join(dir, 'cookies.txt');
  writeFileSync(good, [
    '# Netscape HTTP Cookie File',
    '#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t1900000000\tSID\tsid-value',
    '.youtube.com\tTRUE\t/\tTRUE\t1900000000\tPREF\tf6=40000000',
    '.example.com\tTRUE\t/\tFALSE\t0\tother\tx',
    '',
  ].join('\n'));
  const anonymous = join(dir, 'anonymous.txt');
  writeFileSync(anonymous, '.youtube.com\tTRUE\t/\tTRUE\t0\tPREF\tx\n');
  const own = join(ctx.info.dataDir, 'yt-cookies.txt');
  await invoke('yt_cookies_clear');

  const page = await openSettings();
  const status = () => page.$eval('#ytStatus', (el) => ({ text: el.textContent, color: getComputedStyle(el).color }));
  assert.deepEqual(await status(), { text: '未保存', color: 'rgb(153, 153, 153)' });

  await fake({ file: good });
  let since = (await messages()).length;
  await page.click('#ytImport');
  await waitUntil(async () => (await messages()).length > since, { what: 'the import message' });
  assert.deepEqual((await messages()).slice(since),
    ['导入成功：已保存 2 条 YouTube Cookies，之后下载 YouTube 会自动带上登录状态。']);
  const d = new Date(statSync(own).mtimeMs);
  const two = (n) => String(n).padStart(2, '0');
  const when = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  assert.deepEqual(await status(), { text: `✔ 已保存（${when}）`, color: 'rgb(26, 138, 58)' });
  const saved = readFileSync(own, 'utf8');
  assert.match(saved, /\.youtube\.com\tTRUE\t\/\tTRUE\t1900000000\tSID\tsid-value/);

  // Failures show the command's own text and leave the saved file alone.
  for (const file of [join(dir, 'missing.txt'), dir, anonymous]) {
    await fake({ file });
    const expected = await invoke('yt_cookies_import').then(() => null, (e) => e.message);
    assert.ok(expected, `${file} imported`);
    since = (await messages()).length;
    await page.click('#ytImport');
    await waitUntil(async () => (await messages()).length > since, { what: `the error of ${file}` });
    assert.deepEqual((await messages()).slice(since), [expected], file);
    if (file !== anonymous) assert.match(expected, /^读取文件失败：./);
    assert.equal(readFileSync(own, 'utf8'), saved);
  }

  // A cancelled picker: nothing changes and nothing is shown.
  await fake({ file: null });
  const calls = (await callsNamed('yt_cookies_import')).length;
  since = (await messages()).length;
  const answered = page.waitForResponse((r) => r.url().endsWith('/__vld/call') && r.request().postData().includes('"yt_cookies_import"'));
  await page.click('#ytImport');
  await answered;
  assert.deepEqual(await shownSince(page, since), []);
  assert.equal((await callsNamed('yt_cookies_import')).length, calls + 1);
  assert.equal((await status()).text, `✔ 已保存（${when}）`);

  await page.click('#ytClear');
  await page.waitForFunction(() => document.getElementById('ytStatus').textContent === '未保存');
  assert.ok(!existsSync(own));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The dialog windows over the browser test host: the about box and the tool updater against a
// loopback release site of real tool archives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ctx, open, record, invoke, tools, emit, waitUntil, artefact } from './harness.mjs';

const ADVICE = '若正在下载视频，请先暂停后再试；也可在「设置」里配置代理后重试。';
const closes = async (label) => (await record()).windowOps.filter((o) => o.op === 'close' && o.label === label).length;
const waitClosed = (label, before) =>
  waitUntil(async () => (await closes(label)) > before, { what: `${label} to close` });

// Opens the dialog as the main window's menu does, then its page in the window it built.
const openDialog = async (kind) => {
  await invoke('win_open_dialog', { kind });
  const label = 'dialog-' + kind;
  const page = await open('/renderer/dialog.html', label, { viewport: { width: 460, height: kind === 'about' ? 400 : 300 } });
  return { page, label };
};
const view = (page) =>
  page.evaluate(() => ({
    heading: document.getElementById('heading').textContent,
    sub: document.getElementById('sub').textContent,
    card: document.getElementById('card').innerText,
    msg: document.getElementById('msg').textContent,
    msgClass: document.getElementById('msg').className,
    buttons: [...document.querySelectorAll('#foot button')].map((b) => ({ text: b.textContent, disabled: b.disabled })),
    bar: document.getElementById('bar') ? { hidden: document.getElementById('bar').hidden, width: document.getElementById('barFill').style.width } : null,
  }));

test('the about box shows the version from its start data and closes by 关闭 and by Escape', async () => {
  let { page, label } = await openDialog('about');
  await page.waitForFunction(() => document.getElementById('heading').textContent !== '');
  await page.screenshot({ path: artefact('dialog-about-page.png') });
  const v = await view(page);
  assert.equal(v.heading, 'Velodra Download Manager');
  assert.equal(v.sub, '高速多线程下载器');
  assert.match(v.card, /^版本\s+5\.0\.2$/m);
  // This build sets no web site and no FFmpeg source address: neither is shown.
  assert.doesNotMatch(v.card, /官网/);
  assert.match(v.card, /支持 HTTP 分段加速、HLS\/DASH 视频流、浏览器嗅探，最高 64 线程。/);
  assert.match(v.card, /视频解析使用 yt-dlp（Unlicense）与 FFmpeg（GPL，未修改）。/);
  assert.deepEqual(v.buttons, [{ text: '关闭', disabled: false }]);
  let before = await closes(label);
  await page.click('#foot button');
  await waitClosed(label, before);
  assert.deepEqual(page.errors, []);
  await page.close();

  ({ page, label } = await openDialog('about'));
  await page.waitForFunction(() => document.getElementById('heading').textContent !== '');
  before = await closes(label);
  await page.keyboard.press('Escape');
  await waitClosed(label, before);
  await page.close();
});

test('a build that sets the web site and the FFmpeg source: both shown, the site opened by the browser', async () => {
  const site = 'https://velodra.example/';
  const source = 'https://ffmpeg-builds.example/source';
  await invoke('win_open_dialog', { kind: 'about' });
  const page = await ctx.browser.newPage({ viewport: { width: 460, height: 400 } });
  // This build embeds empty addresses; the page script is served as a build with both set would embed it.
  await page.route('**/renderer/dialog.js*', async (route) => {
    const res = await route.fetch();
    const body = (await res.text())
      .replace("const WEB_SITE = '';", `const WEB_SITE = '${site}';`)
      .replace("const FFMPEG_BUILDS_URL = '';", `const FFMPEG_BUILDS_URL = '${source}';`);
    assert.ok(body.includes(site) && body.includes(source), 'the build settings are not where the page keeps them');
    await route.fulfill({ response: res, body });
  });
  await page.goto(`${ctx.base}/renderer/dialog.html?label=dialog-about`);
  await page.waitForFunction(() => document.getElementById('heading').textContent !== '');
  const v = await view(page);
  assert.match(v.card, new RegExp(`^官网\\s+${site.replace(/[./]/g, '\\$&')}$`, 'm'));
  assert.match(v.card, new RegExp(`FFmpeg（GPL，未修改，源码见 ${source.replace(/[./]/g, '\\$&')}）。`));
  await page.screenshot({ path: artefact('dialog-about-site-page.png') });
  await page.click('.kv a');
  await waitUntil(async () => (await record()).openedUrls.includes(site), { what: 'the site to be opened' });
  const before = await closes('dialog-about');
  await page.keyboard.press('Escape');
  await waitClosed('dialog-about', before);
  await page.close();
});

test('a dialog of another kind, or one without start data, closes itself at once', async () => {
  for (const kind of ['About', 'other']) {
    const label = 'dialog-' + kind;
    const before = await closes(label);
    const { page } = await openDialog(kind);
    await waitClosed(label, before);
    assert.equal(await page.textContent('#heading'), '');
    await page.close();
  }
  const before = await closes('dialog-bare');
  const page = await open('/renderer/dialog.html', 'dialog-bare');
  await waitClosed('dialog-bare', before);
  await page.close();
});

test('the tool updater: a failing step, 重试, yt-dlp updated and ffmpeg and deno installed', async () => {
  const bin = join(ctx.info.dataDir, 'bin');
  await tools({ release: 'dead', debian: false });
  const { page, label } = await openDialog('core');
  await page.waitForFunction(() => document.getElementById('heading').textContent !== '');
  let v = await view(page);
  assert.equal(v.heading, '更新解析内核');
  assert.equal(v.sub, 'YouTube 等网站解析失败时，通常更新 yt-dlp 即可解决');
  assert.equal(v.card, '将从 GitHub 官方源下载最新版 yt-dlp；连不上 GitHub 时自动切换到 VLD 加速节点，并做 SHA256 校验。');
  assert.deepEqual(v.bar, { hidden: true, width: '' });
  assert.deepEqual(v.buttons, [{ text: '关闭', disabled: false }, { text: '开始更新', disabled: false }]);
  await page.screenshot({ path: artefact('dialog-core-page.png') });

  // Progress of tool work started elsewhere already shows.
  await emit('kernel:progress', { pct: 37, message: '正在下载 ffmpeg… 37%' });
  await page.waitForFunction(() => document.getElementById('barFill').style.width === '37%');
  v = await view(page);
  assert.equal(v.bar.hidden, false);
  assert.match(v.card, /^正在下载 ffmpeg… 37%/);
  // An empty message leaves the line as it was.
  await emit('kernel:progress', { pct: 40, message: '' });
  await page.waitForFunction(() => document.getElementById('barFill').style.width === '40%');
  assert.match((await view(page)).card, /^正在下载 ffmpeg… 37%/);

  // The failing step's own text, between the prefix and the advice.
  const failure = await invoke('kernel_update').then(() => null, (e) => e.message);
  assert.ok(failure, 'the update against a dead release site succeeded');
  await page.click('#foot >> text=开始更新');
  await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
  v = await view(page);
  assert.equal(v.msg, `更新失败：${failure}\n${ADVICE}`);
  assert.equal(v.msgClass, 'msg fail');
  assert.deepEqual(v.buttons, [{ text: '关闭', disabled: false }, { text: '重试', disabled: false }]);
  assert.equal(await page.$eval('#msg', (el) => getComputedStyle(el).color), 'rgb(214, 69, 69)');

  // 重试 against a working release site; Escape is ignored while the update runs.
  await tools({ release: 'fake' });
  await page.evaluate(() => {
    window.__widths = [];
    const fill = document.getElementById('barFill');
    new MutationObserver(() => window.__widths.push(fill.style.width)).observe(fill, { attributes: true });
  });
  const before = await closes(label);
  await page.click('#foot >> text=重试');
  v = await view(page);
  assert.deepEqual(v.buttons, [{ text: '关闭', disabled: true }, { text: '更新中…', disabled: true }]);
  assert.equal(v.msg, '');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('msg').className === 'msg ok', null, { timeout: 120000 });
  assert.equal(await closes(label), before);
  v = await view(page);
  const version = execFileSync(join(bin, 'yt-dlp', 'yt-dlp_linux'), ['--version'], { encoding: 'utf8' }).trim();
  assert.ok(version, 'the installed yt-dlp printed no version');
  assert.equal(v.msg, `yt-dlp 更新完成：${version}\n重新下载视频即可生效。`);
  assert.equal(await page.$eval('#msg', (el) => getComputedStyle(el).color), 'rgb(15, 157, 107)');
  assert.deepEqual(v.buttons, [{ text: '关闭', disabled: false }]);
  assert.equal(v.bar.width, '100%');
  assert.match(v.card, /^解析内核已更新到最新版/);
  for (const tool of ['ffmpeg', 'ffprobe', 'deno']) assert.ok(existsSync(join(bin, tool)), `${tool} is not installed`);
  const widths = await page.evaluate(() => window.__widths);
  assert.ok(new Set(widths).size >= 3, `the bar hardly moved: ${widths.join(' ')}`);
  await page.screenshot({ path: artefact('dialog-core-done-page.png') });

  await page.keyboard.press('Escape');
  await waitClosed(label, before);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an update that answers no version says so without a colon', async () => {
  const { page } = await openDialog('core');
  await page.waitForFunction(() => document.getElementById('heading').textContent !== '');
  // The one answer a real yt-dlp cannot be made to give: an empty version text.
  await page.route('**/__vld/call', (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.name !== 'kernel_update') return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: '' }) });
  });
  await page.click('#foot >> text=开始更新');
  await page.waitForFunction(() => document.getElementById('msg').className === 'msg ok');
  assert.equal(await page.textContent('#msg'), 'yt-dlp 更新完成\n重新下载视频即可生效。');
  await page.close();
});

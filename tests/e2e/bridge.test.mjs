// bridge.js in a real browser, over the browser test host with the real command table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ctx, post, record, callsNamed, open } from './harness.mjs';

test('commands resolve with their results', async () => {
  const page = await open();
  assert.deepEqual(await page.evaluate(() => window.api.list()), []);
  assert.equal(await page.evaluate(() => window.api.appVersion()), '5.0.2');
  assert.equal(await page.evaluate(() => window.api.whoami()), 'main');
  assert.equal(await page.evaluate(() => window.api.ytdlpIsVideo('https://www.youtube.com/watch?v=abc')), true);
  const settings = await page.evaluate(() => window.api.getSettings());
  assert.equal(typeof settings.defaultConnections, 'number');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a rejection reaches the page as the plain text', async () => {
  const page = await open();
  const caught = await page.evaluate(() => window.api.openExternal('ftp://example.test/').then(() => 'resolved', (e) => e));
  assert.equal(caught, '只允许打开网页链接');
  const typed = await page.evaluate(() => window.api.pause('5').then(() => 'resolved', (e) => typeof e));
  assert.equal(typed, 'string');
  const unknown = await page.evaluate(() => window.__VLD_HOST__.invoke('no_such_command').catch((e) => e));
  assert.match(unknown, /no_such_command/);
  await page.close();
});

test('argument objects as the table gives them', async () => {
  const page = await open();
  await post('/__vld/fake', { failCommands: {} });
  await page.evaluate(async () => {
    await window.api.remove(41);
    await window.api.remove(42, 1);
    await window.api.ytdlpBuildSelector('');
    await window.api.ytdlpBuildSelector();
    await window.api.openProgress();
    await window.api.openProgress(null);
    await window.api.openProgress('7');
  });
  const removes = await callsNamed('download_remove');
  assert.deepEqual(removes.slice(-2).map((c) => c.args), [{ id: 41, deleteFile: false }, { id: 42, deleteFile: true }]);
  const selectors = await callsNamed('ytdlp_build_selector');
  assert.deepEqual(selectors.slice(-2).map((c) => c.args), [{ choice: 'best' }, { choice: 'best' }]);
  const progress = await callsNamed('win_open_progress');
  assert.deepEqual(progress.map((c) => c.args), [{ taskId: 7 }]);
  await page.close();
});

test('an event reaches every subscribed page', async () => {
  const page = await open();
  const other = await open('/renderer/progress.html', 'progress-1');
  const waitFor = (p) => p.evaluate(() => new Promise((resolve) => window.api.onTaskUpdate((snap) => resolve(snap))));
  const got = Promise.all([waitFor(page), waitFor(other)]);
  await new Promise((r) => setTimeout(r, 100));
  const id = await page.evaluate(() => window.api.add({ url: 'http://127.0.0.1:9/e2e.bin', startPaused: true }));
  assert.equal(typeof id, 'number');
  const [a, b] = await got;
  assert.equal(a.id, id);
  assert.equal(b.id, id);
  assert.equal(a.url, 'http://127.0.0.1:9/e2e.bin');
  await page.close();
  await other.close();
});

test('start data is taken once, after the registering code has run', async () => {
  const main = await open();
  await main.evaluate(() => window.api.newDownload({ url: 'http://example.test/a.zip' }));
  const win = (await record()).windows.filter((w) => w.label.startsWith('newdownload-')).pop();
  assert.ok(win, 'no new-download window was built');
  assert.equal(win.page, 'renderer/newdownload.html');
  // A page that takes no start data of its own, under the new window's label.
  const page = await open('/renderer/settings.html', win.label);
  const seen = await page.evaluate(
    () =>
      new Promise((resolve) => {
        let after = false;
        window.api.onPrefill((p) => resolve({ p, after }));
        after = true;
      })
  );
  assert.equal(seen.after, true);
  assert.equal(seen.p.url, 'http://example.test/a.zip');
  assert.equal(typeof seen.p.connections, 'number');
  assert.equal(await page.evaluate(() => window.api.takePrefill()), null);
  // An answer of null never calls the handler.
  const called = await page.evaluate(
    () => new Promise((resolve) => { window.api.onProgressInit(() => resolve(true)); setTimeout(() => resolve(false), 300); })
  );
  assert.equal(called, false);
  await main.close();
  await page.close();
});

test('the substitutes when a command fails', async () => {
  const page = await open();
  await post('/__vld/fake', {
    failCommands: {
      yt_cookies_status: 'boom', clipboard_read: 'boom', clipboard_write: 'boom', win_take_prefill: 'boom',
      ytdlp_probe: 'probe failed', tasks_add: 'bad link', download_resume: 'boom', win_open_quality: 'boom',
      win_open_dialog: 'boom', win_new_download: 'boom', win_open_progress: 'boom',
    },
  });
  const got = await page.evaluate(async () => {
    const out = {};
    out.cookies = await window.api.ytCookiesStatus();
    out.clipRead = await window.api.clipboardRead();
    out.clipWrite = await window.api.clipboardWrite('x');
    out.prefill = await window.api.takePrefill();
    out.probe = await window.api.ytdlpProbe('https://v.test/x');
    out.add = await window.api.add({ url: 'x' });
    out.resume = await window.api.resume(1);
    out.quality = await window.api.openQuality();
    out.about = await window.api.showAbout();
    out.core = await window.api.updateCore();
    out.progress = await window.api.openProgress(3);
    out.newDownloadPlain = await window.api.newDownload();
    window.openAdd = (p) => ({ inline: p });
    out.newDownloadInline = await window.api.newDownload({ url: 'u' });
    return out;
  });
  await post('/__vld/fake', { failCommands: {} });
  assert.deepEqual(got.cookies, { saved: false, updatedAt: 0 });
  assert.equal(got.clipRead, '');
  assert.equal(got.clipWrite, false);
  assert.equal(got.prefill, null);
  assert.deepEqual(got.probe, { ok: false, error: 'probe failed' });
  assert.equal(got.add, null);
  for (const k of ['resume', 'quality', 'about', 'core', 'progress', 'newDownloadPlain']) assert.equal(got[k], undefined, k);
  assert.deepEqual(got.newDownloadInline, { inline: { url: 'u' } });
  const rec = await record();
  assert.ok(rec.messages.includes('添加下载失败：bad link'), JSON.stringify(rec.messages));
  await page.close();
});

test('message and question boxes go to the host; web links to its opener', async () => {
  const page = await open();
  await post('/__vld/fake', { confirm: false });
  const answers = await page.evaluate(async () => {
    const r = window.alert('hello');
    return { alert: r === undefined, confirm: await window.confirm('sure?') };
  });
  assert.deepEqual(answers, { alert: true, confirm: false });
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.href = 'https://example.test/docs';
    a.target = '_blank';
    a.textContent = 'docs';
    document.body.appendChild(a);
    a.click();
    const f = document.createElement('a');
    f.href = 'ftp://example.test/';
    f.target = '_blank';
    f.addEventListener('click', (e) => e.preventDefault());
    document.body.appendChild(f);
    f.click();
  });
  await new Promise((r) => setTimeout(r, 300));
  const rec = await record();
  assert.ok(rec.messages.includes('hello'));
  assert.ok(rec.messages.includes('sure?'));
  assert.deepEqual(rec.openedUrls, ['https://example.test/docs']);
  await page.close();
});

test('a window whose label matches no rule gets no host operation', async () => {
  const page = await open('/renderer/index.html', 'stranger');
  const closed = await page.evaluate(() => window.api.winClose().then(() => 'done', (e) => e));
  assert.match(closed, /may not use window.close/);
  // Commands stand outside the rules.
  assert.deepEqual(await page.evaluate(() => window.api.list().then((l) => Array.isArray(l))), true);
  await page.close();
});

test('without the host page API bridge.js defines nothing', async () => {
  const page = await ctx.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/__vld/host.js*', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  await page.goto(`${ctx.base}/renderer/index.html?label=main`);
  assert.equal(await page.evaluate(() => typeof window.api), 'undefined');
  assert.ok(errors.some((e) => e.includes('host page API')), errors.join('\n'));
  await page.close();
});

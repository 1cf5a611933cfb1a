// The main window's prompts and translations: the tools gate with its install and offline offer,
// the options panel, the browser-extension prompt and its remembered answer, the interface language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ctx, tools, fake, record, callsNamed, waitUntil, artefact, invoke, emit } from './harness.mjs';
import { openMain, clearTasks, visible, saveSettings, withAddresses, EXT_KEY } from './main_window_page.mjs';

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('tools gate: the prompt, a failed install with the offline offer, then an install that continues the download', async () => {
  await clearTasks();
  const { media } = await tools({ release: 'dead', debian: false, media: 'hls' });
  const page = await openMain();
  try {
    const url = media + 'master.m3u8';
    // A link the gate does not count as video goes straight on.
    await page.evaluate(() => window.openAdd({ url: 'http://127.0.0.1:9/plain.bin', kind: null }));
    await page.click('#addStart');
    await waitUntil(async () => (await callsNamed('tasks_add')).some((c) => c.args.opts.url === 'http://127.0.0.1:9/plain.bin'), { what: 'plain add' });
    assert.equal(await visible(page, 'kernelModal'), false);
    await waitUntil(async () => !(await visible(page, 'addModal')), { what: 'dialog closed' });

    await page.evaluate((u) => window.openAdd({ url: u, kind: 'hls' }), url);
    await page.click('#addStart');
    await waitUntil(() => visible(page, 'kernelModal'), { what: 'tools prompt' });
    assert.equal(await visible(page, 'kernelProgress'), false);
    assert.equal(await visible(page, 'offlineOffer'), false);
    assert.ok((await callsNamed('tasks_add')).every((c) => c.args.opts.url !== url), 'the add waits for the tools');
    await page.screenshot({ path: artefact('main-window-tools-prompt.png') });

    // An unreachable release site: the failure text, "重试", the offline offer.
    await page.click('#kernelGo');
    await waitUntil(async () => (await text(page, 'kernelGo')) === '重试', { what: 'failure', timeout: 60000 });
    const msg = await text(page, 'kernelMsg');
    assert.match(msg, /^升级失败：.+（请检查网络\/代理后重试）$/);
    // A progress event of that install that comes after its answer leaves the failure shown.
    await emit('kernel:progress', { pct: 40, message: '已切换到 VLD 加速节点（解析组件 yt-dlp）…' });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await text(page, 'kernelMsg'), msg);
    // The build names no download host: there is no package to offer.
    assert.equal(await visible(page, 'offlineOffer'), false);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('kernelGo').disabled, document.getElementById('kernelCancel').disabled]), [false, false]);

    // A loopback release site: progress, ready, and the kept add runs once with a progress window.
    await tools({ release: 'fake' });
    await page.click('#kernelGo');
    await waitUntil(async () => (await callsNamed('tasks_add')).some((c) => c.args.opts.url === url), { what: 'kept add', timeout: 120000 });
    const adds = (await callsNamed('tasks_add')).filter((c) => c.args.opts.url === url);
    assert.equal(adds.length, 1);
    assert.equal(adds[0].args.opts.kind, 'hls');
    assert.equal(await visible(page, 'kernelModal'), false);
    assert.equal(await text(page, 'kernelGo'), '升级');
    assert.equal(await visible(page, 'kernelProgress'), false);
    const events = (await record()).events.filter((e) => e.event === 'kernel:progress');
    assert.ok(events.some((e) => e.payload.pct === 100), JSON.stringify(events.slice(-3)));
    await waitUntil(async () => (await callsNamed('win_open_progress')).length > 0, { what: 'progress window' });
    assert.equal(await invoke('kernel_ready'), true);

    // Tools present: the gate lets the next video add through at once.
    await page.evaluate((u) => window.openAdd({ url: u, kind: 'hls' }), url);
    await page.click('#addStart');
    await waitUntil(async () => (await callsNamed('tasks_add')).filter((c) => c.args.opts.url === url).length === 2, { what: 'second add' });
    assert.equal(await visible(page, 'kernelModal'), false);

    // "取消" drops the kept action.
    await tools({ debian: false });
    await page.evaluate((u) => window.openAdd({ url: u, kind: 'dash' }), url);
    await page.click('#addStart');
    await waitUntil(() => visible(page, 'kernelModal'), { what: 'prompt again' });
    await page.click('#kernelCancel');
    assert.equal(await visible(page, 'kernelModal'), false);
    assert.equal((await callsNamed('tasks_add')).filter((c) => c.args.opts.url === url).length, 2);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await clearTasks();
    await tools({ release: 'dead', debian: false });
  }
});

test('a download host: the offline offer after a failed install, and its package', async () => {
  await tools({ release: 'dead', debian: false, media: 'hls' });
  const page = await openMain({ beforeLoad: withAddresses({ DOWNLOAD_HOST: 'https://dl.example.test/pkg/' }) });
  try {
    await page.evaluate(() => window.openAdd({ url: 'http://127.0.0.1:9/s/master.m3u8', kind: 'hls' }));
    await page.click('#addStart');
    await waitUntil(() => visible(page, 'kernelModal'), { what: 'tools prompt' });
    await page.click('#kernelGo');
    await waitUntil(async () => (await text(page, 'kernelGo')) === '重试', { what: 'failure', timeout: 60000 });
    assert.equal(await visible(page, 'offlineOffer'), true);
    assert.match(await text(page, 'offlineOffer'), /运行里面的 velodra/);
    await page.screenshot({ path: artefact('main-window-tools-failed.png') });
    await page.click('#offlineBtn');
    await waitUntil(async () => (await callsNamed('open_url')).some((c) => c.args.url === 'https://dl.example.test/pkg/Velodra_5.0.2_linux-x64-offline.tar.xz'),
      { what: 'the package address' });
    await page.click('#kernelCancel');
  } finally {
    await page.close();
    await clearTasks();
  }
});

test('without store addresses the extension prompt does not open by itself', async () => {
  const page = await openMain({ extPrompt: true });
  await page.waitForFunction(() => window.fmtSize !== undefined);
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await visible(page, 'extModal'), false);
  await page.close();
});

test('a store address the build leaves empty: its way in is disabled and a click on it opens nothing', async () => {
  const disabled = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('disabled'), id);
  // Neither store: the options panel's entry leads nowhere, so it stays put and the prompt stays shut.
  let page = await openMain();
  await page.click('#btnOptions');
  assert.equal(await disabled(page, 'optExt'), true);
  await page.screenshot({ path: artefact('main-window-options-no-store.png') });
  await page.click('#optExt');
  assert.equal(await visible(page, 'optModal'), true);
  assert.equal(await visible(page, 'extModal'), false);
  await page.click('#optSettings');
  assert.equal(await visible(page, 'optModal'), false);
  await page.close();

  // One store: the entry and its card are offered, the other card is not.
  const chrome = 'https://chrome.example.test/only';
  page = await openMain({ beforeLoad: withAddresses({ EXT_STORE_CHROME: chrome }) });
  await page.click('#btnOptions');
  assert.equal(await disabled(page, 'optExt'), false);
  await page.click('#optExt');
  await waitUntil(() => visible(page, 'extModal'), { what: 'the extension prompt' });
  assert.deepEqual([await disabled(page, 'extChrome'), await disabled(page, 'extEdge')], [false, true]);
  await page.screenshot({ path: artefact('main-window-extension-prompt-one-store.png') });
  const opened = (await callsNamed('open_url')).length;
  await page.click('#extEdge');
  await page.click('#extChrome');
  await waitUntil(async () => (await callsNamed('open_url')).length > opened, { what: 'the store page' });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual((await callsNamed('open_url')).slice(opened).map((c) => c.args.url), [chrome]);
  assert.equal(await visible(page, 'extModal'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the options panel and the browser-extension prompt, and "不再提示" surviving a reload', async () => {
  const stores = { EXT_STORE_CHROME: 'https://chrome.example.test/ext', EXT_STORE_EDGE: 'https://edge.example.test/ext', WEB_SITE: 'https://www.example.test/' };
  const page = await openMain({ extPrompt: true, beforeLoad: withAddresses(stores) });
  // It opens by itself about 2 s after load.
  assert.equal(await visible(page, 'extModal'), false);
  await waitUntil(() => visible(page, 'extModal'), { what: 'extension prompt', timeout: 10000 });
  await page.screenshot({ path: artefact('main-window-extension-prompt.png') });
  // The cards open the store pages.
  await page.click('#extChrome');
  await page.click('#extEdge');
  await waitUntil(async () => (await callsNamed('open_url')).map((c) => c.args.url).join(' ').includes(stores.EXT_STORE_CHROME + ' ' + stores.EXT_STORE_EDGE),
    { what: 'the store pages' });
  const opened = (await callsNamed('open_url')).length;
  // Closing without the tick: it comes back after a reload.
  await page.click('#extClose');
  assert.equal(await visible(page, 'extModal'), false);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), EXT_KEY), null);
  await page.reload();
  await waitUntil(() => visible(page, 'extModal'), { what: 'prompt after reload', timeout: 10000 });
  // Ticked and closed by the backdrop: stored, and not shown again.
  await page.check('#extNever');
  await page.mouse.click(5, 300);
  assert.equal(await visible(page, 'extModal'), false);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), EXT_KEY), '1');
  await page.reload();
  await page.waitForFunction(() => window.fmtSize !== undefined);
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await visible(page, 'extModal'), false);
  assert.equal((await callsNamed('open_url')).length, opened);

  // The options panel: each entry closes it and does its thing.
  const cases = [
    ['#optSniff', async () => (await record()).messages.at(-1) === '请在浏览器安装 VLD 嗅探插件，检测到媒体/文件时会自动弹出下载对话框。'],
    ['#optSettings', async () => (await callsNamed('win_open_settings')).length > 0],
    ['#optExt', () => visible(page, 'extModal')],
  ];
  for (const [entry, done] of cases) {
    await page.click('#btnOptions');
    assert.equal(await visible(page, 'optModal'), true);
    await page.click(entry);
    assert.equal(await visible(page, 'optModal'), false, entry);
    await waitUntil(done, { what: entry });
  }
  await page.click('#extClose');
  await page.click('#btnOptions');
  await page.screenshot({ path: artefact('main-window-options.png') });
  await page.mouse.click(5, 300);
  assert.equal(await visible(page, 'optModal'), false, 'a click on the backdrop closes it');
  assert.deepEqual(page.errors, []);
  // With addresses, the help menu's entries are offered and open them.
  await page.click('.menu-title[data-menu="help"]');
  assert.equal(await page.$$eval('#dropdown .menu-item.disabled', (els) => els.length), 0);
  await page.click('#dropdown .menu-item:text-is("访问官网")');
  await waitUntil(async () => (await callsNamed('open_url')).at(-1)?.args.url === stores.WEB_SITE, { what: 'the web site' });
  await page.close();
});

test('interface language: "en", "zh-TW" and an unknown code', async () => {
  const labels = (page) => page.$$eval('#toolbar .tb-label', (els) => els.map((e) => e.textContent));
  const cases = [
    ['en', ['Add URL', 'Resume', 'Pause', 'Pause All', 'Delete', 'Open', 'Open Folder', '选项'], 'Task(T)', 'All Downloads', 'en'],
    ['zh-TW', ['新增網址', '繼續', '暫停', '全部暫停', '刪除', '開啟', '開啟資料夾', '选项'], '工作(T)', '所有下載', 'zh-TW'],
    ['xx-YY', ['添加URL', '恢复', '暂停', '全部暂停', '删除', '打开', '打开文件夹', '选项'], '任务(T)', '所有下载', 'zh-CN'],
    ['', ['添加URL', '恢复', '暂停', '全部暂停', '删除', '打开', '打开文件夹', '选项'], '任务(T)', '所有下载', 'zh-CN'],
  ];
  try {
    for (const [lang, toolbarLabels, menu, cat, used] of cases) {
      await saveSettings({ lang });
      const page = await openMain();
      await page.waitForFunction((m) => document.querySelector('[data-i18n="menu_task"]').textContent === m, menu);
      assert.deepEqual(await labels(page), toolbarLabels, lang);
      assert.equal(await page.textContent('[data-i18n="cat_all"]'), cat);
      assert.equal(await page.evaluate(() => window.getLang()), used);
      // Table headers, status words and menus stay Chinese in every language.
      assert.equal(await page.textContent('#table th:nth-child(3)'), '名称');
      if (lang === 'en') await page.screenshot({ path: artefact('main-window-en.png') });
      await page.close();
    }
    // A page that cannot read the settings stays Chinese; t() falls back to its fallback or key.
    await fake({ failCommands: { settings_get: 'no settings' } });
    const page = await openMain();
    await page.waitForFunction(() => window.getLang() === 'zh-CN' && document.querySelector('[data-i18n="tb_add"]').textContent === '添加URL');
    assert.deepEqual(await page.evaluate(() => [window.t('cat_all'), window.t('nope', 'fb'), window.t('nope')]), ['所有下载', 'fb', 'nope']);
    await page.close();
  } finally {
    await fake({ failCommands: {} });
    await saveSettings({ lang: 'zh-CN' });
  }
});

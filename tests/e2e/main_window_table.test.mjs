// The main window's task table: cell formatting, real tasks in every state, the sidebar filter,
// the status bar, selection and the toolbar, ticks and the bulk bar, and file names shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ctx, emit, fixture, invoke, waitUntil, artefact } from './harness.mjs';
import { openMain, clearTasks, addTask, waitStatus, rowsOf, rowName, rowTick, waitRows, toolbar, visible, saveSettings } from './main_window_page.mjs';

test('formatting of sizes, times left, categories and statuses', async () => {
  const page = await openMain();
  const got = await page.evaluate(() => {
    const sizes = [null, undefined, 0, 1023, 1024, 1536, 100 * 1024, 150 * 1024 * 1024, 1024 ** 4, 5 * 1024 ** 5]
      .map((v) => window.fmtSize(v));
    const speeds = [null, 0, -5, 2048].map((v) => window.fmtSpeed(v));
    const etas = [0, -1, NaN, Infinity, 59.9, 75, 3725, 36000].map((v) => window.fmtEta(v));
    const cats = ['a.MP4', 'mp4', 'x.tar.gz', 'setup.AppImage', 'song.flac', 'doc.pdf', 'noext', '', null, 'a.', '.zip', 'v.webm.part']
      .map((v) => window.categoryOf(v));
    const t = (status, filename) => ({ status, filename });
    const filters = ['downloading', 'connecting', 'queued', 'paused', 'merging', 'error', 'done', 'weird'].map((s) =>
      ['all', 'downloading', 'done'].filter((c) => window.matchCat(t(s, 'a.mp4'), c)).join(','));
    const types = ['video', 'music', 'program', 'archive', 'document'].map((c) => window.matchCat(t('done', 'a.deb'), c));
    return { sizes, speeds, etas, cats, filters, types };
  });
  assert.deepEqual(got.sizes, ['—', '—', '0 B', '1023 B', '1.0 KB', '1.5 KB', '100 KB', '150 MB', '1.0 TB', '5120 TB']);
  assert.deepEqual(got.speeds, ['', '', '', '2.0 KB/s']);
  assert.deepEqual(got.etas, ['', '', '', '', '00:59', '01:15', '1:02:05', '10:00:00']);
  assert.deepEqual(got.cats, ['video', 'video', 'archive', 'program', 'music', 'document', 'other', 'other', 'other', 'other', 'archive', 'other']);
  assert.deepEqual(got.filters, ['all,downloading', 'all,downloading', 'all,downloading', 'all,downloading', 'all', 'all', 'all,done', 'all']);
  assert.deepEqual(got.types, [false, false, true, false, false]);
  await page.close();
});

test('snapshots that the engine cannot send: null totals, no name, an unknown status word, done below 1', async () => {
  await clearTasks();
  const page = await openMain();
  const base = { kind: 'http', url: 'http://127.0.0.1:9/x', dir: '/tmp', error: null, downloaded: 0, speed: null, segments: [] };
  await emit('task:update', { ...base, id: 900001, filename: '', status: 'connecting', total: null, progress: 0 });
  await emit('task:update', { ...base, id: 900002, filename: 'movie', status: 'stalled', total: 10, progress: 0.25, speed: 5 });
  await emit('task:update', { ...base, id: 900003, filename: 'clip.mp4', status: 'done', total: null, progress: 0.4 });
  const rows = await waitRows(page, (r) => r.length === 3 && r);
  assert.deepEqual(rows.map((r) => [r.name, r.icon, r.size, r.status, r.label, r.fill, r.speed, r.eta]), [
    ['(获取中...)', '🌐', '—', '连接中', '0%', '0%', '', ''],
    ['movie', '🌐', '10 B', 'stalled', '25%', '25%', '5 B/s', ''],
    ['clip.mp4', '🎬', '—', '完成', '100%', '40%', '', ''],
  ]);
  const plain = await page.evaluate(() => getComputedStyle(document.body).color);
  assert.equal(rows[1].statusColor, plain, 'an unknown word keeps the default colour');
  // The nameless task is listed under "all" and the status filters only.
  await page.click('.side-item[data-cat="video"]');
  await waitRows(page, (r) => r.length === 1 && r[0].name === 'clip.mp4', 'video filter');
  await page.click('.side-item[data-cat="downloading"]');
  await waitRows(page, (r) => r.length === 1 && r[0].name === '(获取中...)', 'downloading filter');
  // A hidden tick stays; with no task visible the header box is neither ticked nor mixed.
  await page.click('.side-item[data-cat="all"]');
  await page.click(rowTick(page, 900003));
  await page.click('.side-item[data-cat="program"]');
  await waitRows(page, (r) => r.length === 0, 'program filter');
  assert.deepEqual(await page.evaluate(() => { const b = document.getElementById('checkAll'); return [b.checked, b.indeterminate]; }), [false, false]);
  assert.equal(await page.textContent('#bulkText'), '已选 1 项');
  await page.click('.side-item[data-cat="all"]');
  for (const id of [900001, 900002, 900003]) await emit('task:remove', { id });
  await waitRows(page, (r) => r.length === 0, 'removed');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('real tasks in every state: cells, filters, status bar, selection and toolbar, ticks and bulk bar', async () => {
  await clearTasks();
  await saveSettings({ maxConcurrent: 1 });
  const done = await fixture({ path: 'table/report.pdf', size: 150 * 1024 });
  const missing = await fixture({ path: 'table/gone.zip', status: 404 });
  const slow = await fixture({ path: 'table/film.mkv', size: 3 * 1024 * 1024, rate: 40 * 1024 });
  const waiting = await fixture({ path: 'table/song.mp3', size: 4096 });
  const later = await fixture({ path: 'table/tool.deb', size: 4096 });
  const page = await openMain();
  try {
    const ids = {};
    ids.done = await addTask({ url: done.url });
    await waitStatus(ids.done, 'done');
    ids.error = await addTask({ url: missing.url, filename: 'gone.zip' });
    await waitStatus(ids.error, 'error');
    ids.slow = await addTask({ url: slow.url });
    await waitStatus(ids.slow, 'downloading');
    ids.queued = await addTask({ url: waiting.url, filename: 'song.mp3' });
    ids.paused = await addTask({ url: later.url, filename: 'tool.deb', startPaused: true });

    const rows = await waitRows(page, (r) => r.length === 5 && r.find((x) => x.id === ids.slow).speed !== '' && r);
    const by = Object.fromEntries(Object.entries(ids).map(([k, id]) => [k, rows.find((r) => r.id === id)]));
    assert.deepEqual(rows.map((r) => r.id), [ids.done, ids.error, ids.slow, ids.queued, ids.paused], 'list order');
    assert.deepEqual([by.done.name, by.done.icon, by.done.size, by.done.status, by.done.label, by.done.fill],
      ['report.pdf', '📄', '150 KB', '完成', '100%', '100%']);
    assert.equal(by.done.statusColor, 'rgb(46, 125, 50)');
    assert.equal(by.done.statusWeight, '700');
    assert.equal(by.error.status, '错误 ⚠');
    assert.equal(by.error.statusColor, 'rgb(198, 40, 40)');
    assert.ok(by.error.statusTitle && by.error.statusTitle.length > 0, 'the error text is the tooltip');
    assert.equal(by.slow.name, 'film.mkv');
    assert.equal(by.slow.nameTitle, 'film.mkv');
    assert.equal(by.slow.icon, '🎬');
    assert.equal(by.slow.size, '3.0 MB');
    assert.equal(by.slow.status, '接收数据');
    assert.equal(by.slow.statusColor, 'rgb(21, 101, 192)');
    assert.match(by.slow.speed, /^\d+(\.\d)? (B|KB|MB)\/s$/);
    assert.match(by.slow.eta, /^(\d+:)?\d\d:\d\d$/);
    assert.deepEqual([by.queued.status, by.queued.statusColor, by.queued.speed, by.queued.eta], ['排队中', 'rgb(119, 119, 119)', '', '']);
    assert.deepEqual([by.paused.status, by.paused.statusColor, by.paused.icon], ['已暂停', 'rgb(239, 108, 0)', '▣']);

    // Each filter.
    const filters = {
      all: [ids.done, ids.error, ids.slow, ids.queued, ids.paused],
      downloading: [ids.slow, ids.queued, ids.paused],
      done: [ids.done],
      video: [ids.slow],
      music: [ids.queued],
      program: [ids.paused],
      archive: [ids.error],
      document: [ids.done],
    };
    for (const [cat, want] of Object.entries(filters)) {
      await page.click(`.side-item[data-cat="${cat}"]`);
      await waitRows(page, (r) => r.map((x) => x.id).join() === want.join(), `filter ${cat}`);
      assert.equal(await page.evaluate(() => document.querySelector('.side-item.active').dataset.cat), cat);
    }
    // The status bar counts every task and the speed of the downloading ones, whatever the filter.
    assert.equal(await page.textContent('#stCount'), '5 个任务');
    assert.match(await page.textContent('#stSpeed'), /^总速度: \d+(\.\d)? (B|KB|MB)\/s$/);
    await page.click('.side-item[data-cat="music"]');
    await page.screenshot({ path: artefact('main-window-empty-filter.png') });
    await page.click('.side-item[data-cat="all"]');

    // Selection and the toolbar's states.
    assert.deepEqual(await toolbar(page), { btnAdd: true, btnResume: false, btnPause: false, btnPauseAll: true, btnDelete: false, btnOpen: false, btnOpenFolder: false, btnOptions: true });
    const states = [
      ['done', { btnResume: false, btnPause: false, btnOpen: true }],
      ['error', { btnResume: true, btnPause: false, btnOpen: false }],
      ['slow', { btnResume: false, btnPause: true, btnOpen: false }],
      ['queued', { btnResume: false, btnPause: true, btnOpen: false }],
      ['paused', { btnResume: true, btnPause: false, btnOpen: false }],
    ];
    for (const [which, want] of states) {
      await page.click(rowName(page, ids[which]));
      await waitUntil(async () => (await rowsOf(page)).find((r) => r.id === ids[which]).selected, { what: 'selected ' + which });
      const tb = await toolbar(page);
      assert.deepEqual({ btnResume: tb.btnResume, btnPause: tb.btnPause, btnOpen: tb.btnOpen }, want, which);
      assert.ok(tb.btnDelete && tb.btnOpenFolder, which);
    }
    // A queued task offers both resume and pause in its context menu.
    await page.click(rowName(page, ids.queued), { button: 'right' });
    assert.deepEqual(await page.$$eval('#ctxmenu > div', (els) => els.slice(0, 2).map((e) => e.className)), ['menu-item', 'menu-item']);
    await page.keyboard.press('Escape');
    await page.click(rowName(page, ids.paused));
    // A selected task that the filter hides stays selected and keeps the toolbar.
    await page.click('.side-item[data-cat="done"]');
    await waitRows(page, (r) => r.length === 1, 'done filter');
    assert.equal((await toolbar(page)).btnResume, true);
    await page.click('.side-item[data-cat="all"]');
    await page.screenshot({ path: artefact('main-window-states.png') });

    // Ticks: a row box does not select; the header box goes mixed, ticked, then clears.
    await page.click(rowTick(page, ids.done));
    await waitUntil(() => visible(page, 'bulkbar'), { what: 'bulk bar' });
    assert.equal(await page.textContent('#bulkText'), '已选 1 项');
    assert.equal((await rowsOf(page)).find((r) => r.id === ids.done).selected, false);
    const header = () => page.evaluate(() => { const b = document.getElementById('checkAll'); return [b.checked, b.indeterminate]; });
    assert.deepEqual(await header(), [false, true]);
    await page.click('#checkAll');
    await waitUntil(async () => (await rowsOf(page)).every((r) => r.ticked), { what: 'all ticked' });
    assert.deepEqual(await header(), [true, false]);
    assert.equal(await page.textContent('#bulkText'), '已选 5 项');
    // Hidden ticks stay; with nothing visible the header box is neither ticked nor mixed.
    await page.click('.side-item[data-cat="video"]');
    await waitRows(page, (r) => r.length === 1, 'video');
    assert.deepEqual(await header(), [true, false]);
    await page.click('#checkAll');
    await waitRows(page, (r) => r.length === 1 && !r[0].ticked, 'video unticked');
    assert.deepEqual(await header(), [false, false]);
    assert.equal(await page.textContent('#bulkText'), '已选 4 项');
    await page.click('.side-item[data-cat="all"]');
    await waitUntil(async () => (await header()).join() === 'false,true', { what: 'mixed' });
    // The bulk bar's pause and resume go to every ticked task.
    await page.click('#bulkPause');
    await waitStatus(ids.queued, 'paused');
    await page.click('#bulkCancel');
    await waitUntil(async () => !(await visible(page, 'bulkbar')), { what: 'bulk bar gone' });
    assert.deepEqual(await header(), [false, false]);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.consoleErrors, []);
  } finally {
    await page.close();
    await clearTasks();
    await saveSettings({ maxConcurrent: 3 });
  }
});

test('a file name and an error made of markup show as text and run nothing', async () => {
  await clearTasks();
  const page = await openMain();
  const hostile = '<img src=x onerror="window.__pwned=1;console.error(1)">.bin';
  const id = await addTask({ url: 'http://127.0.0.1:9/never.bin', filename: hostile, startPaused: true });
  const base = { kind: 'http', url: 'http://127.0.0.1:9/x', dir: '/tmp', downloaded: 0, total: 5, speed: 0, progress: 0, segments: [] };
  await emit('task:update', { ...base, id: 910001, filename: '<b>bold</b>.zip', status: 'error', error: '<script>window.__pwned=2</script>' });
  const rows = await waitRows(page, (r) => r.length === 2 && r);
  assert.equal(rows[0].id, id);
  assert.equal(rows[0].name, hostile);
  assert.equal(rows[0].nameTitle, hostile);
  assert.equal(rows[1].name, '<b>bold</b>.zip');
  assert.equal(rows[1].statusTitle, '<script>window.__pwned=2</script>');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => document.querySelectorAll('#rows img, #rows b, #rows script').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, []);
  await emit('task:remove', { id: 910001 });
  await page.close();
  await clearTasks();
});

test('a burst of updates is drawn as the whole list would be, keeping the rows of unchanged tasks', async () => {
  await clearTasks();
  const page = await openMain();
  const snap = (id, over = {}) => ({ id, kind: 'http', url: 'u', dir: '/d', filename: `f${id}.zip`, status: 'paused', error: null, total: 1000, downloaded: 0, speed: 0, progress: 0, segments: [], ...over });
  for (let i = 1; i <= 6; i++) await emit('task:update', snap(920000 + i));
  await waitRows(page, (r) => r.length === 6, 'six rows');
  await page.evaluate(() => { window.__kept = [...document.querySelectorAll('#rows tr')]; });
  // A change to one task, a removal, a task back after removal and a new one, in one burst.
  await emit('task:update', snap(920002, { status: 'downloading', downloaded: 500, progress: 0.5, speed: 100 }));
  await emit('task:remove', { id: 920004 });
  await emit('task:update', snap(920007));
  await emit('task:update', snap(920004, { filename: 'back.mp4' }));
  const rows = await waitRows(page, (r) => r.length === 7 && r.some((x) => x.name === 'back.mp4') && r);
  assert.deepEqual(rows.map((r) => r.id), [920001, 920002, 920003, 920005, 920006, 920007, 920004]);
  assert.deepEqual([rows[1].status, rows[1].label, rows[1].speed, rows[1].eta], ['接收数据', '50%', '100 B/s', '00:05']);
  const kept = await page.evaluate(() => {
    const now = [...document.querySelectorAll('#rows tr')];
    return window.__kept.map((tr) => now.includes(tr));
  });
  // The row of the task that left may come back or be made anew; every other row is the same element.
  assert.deepEqual(kept.filter((_, i) => i !== 3), [true, true, true, true, true], 'rows of kept tasks stay the same elements');
  for (let i = 1; i <= 7; i++) await emit('task:remove', { id: 920000 + i });
  await waitRows(page, (r) => r.length === 0, 'all gone');
  assert.equal(await visible(page, 'empty'), true);
  assert.equal(await page.textContent('#empty'), '还没有下载任务。点击"添加URL"或使用浏览器嗅探。');
  await page.close();
});

test('a long list holds only the rows near the viewport, scrolls to its end and keeps ticks', async () => {
  await clearTasks();
  const page = await openMain();
  const N = 2000;
  const first = 930001;
  const snap = (i) => ({ id: first + i, kind: 'http', url: 'u', dir: '/d', filename: `long-${i}.${i % 2 ? 'zip' : 'mp4'}`, status: 'paused', error: null,
    total: 1000 + i, downloaded: 0, speed: 0, progress: 0, segments: [] });
  for (let i = 0; i < N; i++) await emit('task:update', snap(i));
  await waitUntil(async () => (await page.textContent('#stCount')) === `${N} 个任务`, { what: 'all tasks counted' });
  const inDom = () => page.evaluate(() => document.querySelectorAll('#rows tr').length);
  const scrollTo = (top) => page.evaluate((t) => { document.getElementById('content').scrollTop = t; }, top);
  const rows = await waitRows(page, (r) => r.length > 0 && r);
  assert.ok(rows.length < 80, `${rows.length} rows in the DOM`);
  assert.deepEqual(rows.slice(0, 3).map((r) => r.name), ['long-0.mp4', 'long-1.zip', 'long-2.mp4']);
  // The scrolled area is as tall as the whole list.
  const height = await page.evaluate(() => document.getElementById('content').scrollHeight);
  assert.ok(height >= N * 24, `scroll height ${height}`);

  await page.click(rowTick(page, first + 1));
  await page.click(rowName(page, first + 2));
  await scrollTo(1e9);
  const end = await waitRows(page, (r) => r.some((x) => x.id === first + N - 1) && r, 'the last row');
  assert.ok(end.length < 80 && (await inDom()) < 80);
  assert.deepEqual(end.map((r) => r.id), end.map((_, k) => end[0].id + k), 'consecutive rows in list order');
  const lastBox = await page.locator(rowName(page, first + N - 1)).boundingBox();
  const view = await page.locator('#content').boundingBox();
  assert.ok(lastBox.y >= view.y && lastBox.y + lastBox.height <= view.y + view.height + 1, 'the last row is in sight');
  await waitUntil(() => page.evaluate(() => document.getElementById('checkAll').indeterminate), { what: 'mixed over the whole list' });
  assert.equal(await page.textContent('#bulkText'), '已选 1 项');

  // A row far down, updated while out of sight, shows its news when scrolled to; the ticked and
  // the selected rows keep their state after scrolling away and back.
  await emit('task:update', { ...snap(1000), status: 'downloading', progress: 0.42, speed: 2048 });
  await scrollTo(0);
  const back = await waitRows(page, (r) => r.some((x) => x.id === first + 1) && r, 'the first rows again');
  assert.equal(back.find((r) => r.id === first + 1).ticked, true);
  assert.equal(back.find((r) => r.id === first + 2).selected, true);
  assert.equal(back.find((r) => r.id === first).ticked, false);
  await page.mouse.move(view.x + view.width / 2, view.y + view.height / 2);
  let seen = null;
  for (let k = 0; k < 200 && !seen; k++) {
    await page.mouse.wheel(0, 600);
    seen = (await rowsOf(page)).find((r) => r.id === first + 1000);
  }
  assert.ok(seen, 'the wheel scrolls down to row 1000');
  assert.deepEqual([seen.status, seen.label, seen.speed], ['接收数据', '42%', '2.0 KB/s']);
  assert.ok((await inDom()) < 80);

  // The header box ticks every visible task, in the DOM or not.
  await page.click('#checkAll');
  await waitUntil(() => page.evaluate((n) => document.getElementById('bulkText').textContent === `已选 ${n} 项` &&
    document.getElementById('checkAll').checked && !document.getElementById('checkAll').indeterminate, N), { what: 'every task ticked' });
  assert.ok((await rowsOf(page)).every((r) => r.ticked));
  await page.click('#bulkCancel');
  // From the end of the whole list to a filter half as long: the view lands on the filter's end.
  await scrollTo(1e9);
  await waitRows(page, (r) => r.some((x) => x.id === first + N - 1), 'the end again');
  await page.click('.side-item[data-cat="video"]');
  const videos = await waitRows(page, (r) => r.length > 0 && r.every((x) => x.name.endsWith('.mp4')) &&
    r.some((x) => x.id === first + N - 2) && r, 'videos only, down to the last');
  assert.ok(videos.length < 80);
  await page.click('.side-item[data-cat="music"]');
  await waitUntil(() => visible(page, 'empty'), { what: 'the empty hint' });
  assert.equal(await inDom(), 0);
  await page.click('.side-item[data-cat="all"]');
  const again = await waitRows(page, (r) => r.length > 0 && r);
  assert.equal(again[0].id, first, 'back at the top');
  assert.equal(await page.textContent('#stCount'), `${N} 个任务`);
  assert.deepEqual(page.errors, []);
  await page.close();
  for (let i = 0; i < N; i += 100) await Promise.all(Array.from({ length: 100 }, (_, k) => emit('task:remove', { id: first + i + k })));
});

test('a first list answered after newer events neither undoes them nor brings a removed task back', async () => {
  await clearTasks();
  const a = await fixture({ path: 'race/kept.pdf', size: 4096 });
  const b = await fixture({ path: 'race/gone.pdf', size: 4096 });
  const kept = await addTask({ url: a.url });
  const gone = await addTask({ url: b.url });
  await waitStatus(kept, 'done');
  await waitStatus(gone, 'done');
  // The page's list is built at once but reaches the page only after the events below.
  let asked = false;
  let release;
  const held = new Promise((r) => { release = r; });
  let answered;
  const fulfilled = new Promise((r) => { answered = r; });
  const page = await openMain({
    beforeLoad: (p) => p.route('**/__vld/call', async (route) => {
      if (!(route.request().postData() || '').includes('download_list')) return route.continue();
      const response = await route.fetch();
      asked = true;
      await held;
      await route.fulfill({ response });
      answered();
    }),
  });
  await waitUntil(() => asked, { what: 'the page asking for the list' });
  const snap = (await invoke('download_list')).find((t) => t.id === kept);
  await emit('task:update', { ...snap, status: 'error', error: 'newer than the list' });
  await emit('task:remove', { id: gone });
  await waitRows(page, (r) => r.length === 1 && r[0].status === '错误 ⚠' && r, 'the events drawn');
  release();
  await fulfilled;
  // The answer is handled within a few frames of its arrival.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
  const rows = await rowsOf(page);
  assert.deepEqual(rows.map((r) => [r.id, r.status]), [[kept, '错误 ⚠']]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The progress window over the browser test host: real downloads from the loopback fixtures, the
// segment bar read back from its canvas, pause and resume, streams, stalls, the completion options
// and the task's own speed limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ctx, record, callsNamed, fixture, tools, emit, invoke, waitUntil, artefact, sleep } from './harness.mjs';

// The window as the program opens it (win_open_progress), at the given device pixel ratio.
async function openProgress(id, { dpr = 1 } = {}) {
  await invoke('win_open_progress', { taskId: id });
  const label = 'progress-' + id;
  const page = await ctx.browser.newPage({ viewport: { width: 700, height: 540 }, deviceScaleFactor: dpr });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.goto(`${ctx.base}/renderer/progress.html?label=${encodeURIComponent(label)}`);
  await page.waitForFunction(() => window.api !== undefined);
  await page.evaluate(() => window.__VLD_TRANSPORT__.ready);
  return page;
}

const add = (opts) => invoke('tasks_add', { opts: { dir: ctx.info.downloads, ...opts } });
const taskOf = async (id) => (await invoke('download_list')).find((t) => t.id === id);
// The title element's own text (document.title collapses runs of blanks).
const titleText = (page) => page.textContent('title');
const text = (page, id) => page.textContent('#' + id);
const closed = async (label) => (await record()).hostOps.some((o) => o.label === label && o.name === 'window.close');
async function waitStatus(id, status, timeout = 60000) {
  return waitUntil(async () => {
    const t = await taskOf(id);
    return t && t.status === status ? t : null;
  }, { timeout, what: `task ${id} ${status}` });
}

// The colour of the canvas at (x, 13) in its own pixels.
const pixel = (page, x) =>
  page.evaluate((x) => Array.from(document.getElementById('blocks').getContext('2d').getImageData(x, 13, 1, 1).data.slice(0, 3)), x);
// Where a segment lies on the canvas, by the drawing rule.
const segmentSpan = (page, i) =>
  page.evaluate((i) => {
    const c = document.getElementById('blocks');
    const s = snap.segments[i];
    const total = snap.total;
    const last = s.end === null ? total - 1 : s.end;
    const x0 = Math.floor((s.start / total) * c.width);
    const x1 = Math.ceil(((last + 1) / total) * c.width);
    const done = Math.round((Math.max(0, s.cur - s.start) / (last - s.start + 1)) * (x1 - x0));
    return { x0, x1, done, W: c.width, css: c.clientWidth };
  }, i);
const near = (got, want, tol = 3) => got.every((v, k) => Math.abs(v - want[k]) <= tol);
const UNTOUCHED = [0xdf, 0xe4, 0xe8];
const DONE = [0x2e, 0x7d, 0x32];
const isRunningBlue = ([r, g, b]) => r >= 0x2f && r <= 0x5d && g >= 0x7b && g <= 0xb0 && b >= 0xe0;

test('an 8-connection download: figures, segment bar at the device pixel ratio, table, pause and resume', async () => {
  const src = await fixture({ path: 'pg/eight.bin', size: 4 << 20, rate: 64 * 1024, seed: 3 });
  const id = await add({ url: src.url, connections: 8 });
  const page = await openProgress(id, { dpr: 2 });
  assert.match(await titleText(page), /^Velodra {2}· {2}（corvane\.com） {2}/);
  // Running with bytes flushed in some segment but not all of it, and a first speed sample taken.
  await page.waitForFunction(() => snap && snap.status === 'downloading' && snap.speed > 0 &&
    snap.segments.some((s) => s.cur > s.start && !s.done),
    null, { timeout: 60000 });
  assert.equal(await text(page, 'vStatus'), '正在接收数据...');
  assert.equal(await text(page, 'vSize'), '4.00 MB');
  assert.match(await text(page, 'vDone'), /^\d+\.\d\d (KB|MB)（\d+\.\d\d %）$/);
  assert.match(await text(page, 'vSpeed'), /^\d+\.\d\d (KB|MB)\/秒$/);
  assert.match(await text(page, 'vEta'), /秒$/);
  assert.equal(await text(page, 'vResume'), '能够');
  assert.equal(await text(page, 'link'), src.url);
  assert.equal(await page.textContent('#action'), '暂停');
  assert.match(await titleText(page), /\d+% eight\.bin$/);
  const rows = await page.$$eval('#threads tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(rows.length, 8);
  assert.deepEqual(rows.map((r) => r[0]), ['1', '2', '3', '4', '5', '6', '7', '8']);
  assert.ok(rows.every((r) => r[2] === '正在接收数据...' || r[2] === '完成'));

  const i = await page.evaluate(() => snap.segments.findIndex((s) => s.cur > s.start && !s.done));
  const span = await segmentSpan(page, i);
  assert.equal(span.W, Math.floor(span.css * 2), 'the canvas is drawn at the device pixel ratio');
  assert.ok(span.done > 6 && span.done < span.x1 - span.x0 - 6, JSON.stringify(span));
  assert.ok(isRunningBlue(await pixel(page, span.x0 + 4)), 'running part');
  assert.ok(near(await pixel(page, span.x0 + span.done + 3), UNTOUCHED), 'untouched part');
  assert.ok(near(await pixel(page, span.x0 + 1), [0xe5, 0x39, 0x35]), 'start mark');
  await page.screenshot({ path: artefact('progress-running.png') });

  await page.click('#action');
  await page.waitForFunction(() => document.getElementById('action').textContent === '继续');
  assert.equal(await text(page, 'vStatus'), '已暂停');
  assert.equal(await text(page, 'vSpeed'), '0 B/秒');
  assert.equal(await text(page, 'vEta'), '—');
  const paused = await page.$$eval('#threads tr td:last-child', (tds) => tds.map((td) => td.textContent));
  assert.ok(paused.every((t) => t === '已暂停' || t === '完成'), paused.join());
  assert.equal((await callsNamed('download_pause')).pop().args.id, id);

  await page.click('#action');
  await page.waitForFunction(() => document.getElementById('action').textContent === '暂停');
  assert.equal((await callsNamed('download_resume')).pop().args.id, id);
  await page.waitForFunction(() => snap.status === 'done', null, { timeout: 90000 });
  assert.equal(await text(page, 'vStatus'), '下载完成');
  assert.equal(await page.textContent('#action'), '打开');
  assert.equal(await text(page, 'barText'), '100%');
  for (let k = 0; k < 8; k += 1) {
    const s = await segmentSpan(page, k);
    assert.ok(near(await pixel(page, Math.floor((s.x0 + s.x1) / 2)), DONE), 'done segment ' + k);
  }
  const done = await taskOf(id);
  // "打开" opens the task's own file path.
  await page.click('#action');
  await waitUntil(async () => (await record()).openedPaths.includes(done.filepath), { what: 'the file to open' });

  // The details toggle hides the segment parts and draws them again when shown.
  await page.click('#toggle');
  assert.equal(await page.textContent('#toggle'), '>> 显示细节');
  assert.equal(await page.isHidden('#blocks'), true);
  await page.click('#toggle');
  assert.equal(await page.textContent('#toggle'), '<< 隐藏细节');
  assert.ok(near(await pixel(page, 5), DONE));
  assert.deepEqual(page.errors, []);
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();
});

test('a server without ranges: "未知" and one segment across the whole bar', async () => {
  const src = await fixture({ path: 'pg/noranges.bin', size: 2 << 20, rate: 256 * 1024, ranges: false });
  const id = await add({ url: src.url, connections: 8 });
  const page = await openProgress(id);
  await page.waitForFunction(() => snap && snap.status === 'downloading' && snap.downloaded > 0, null, { timeout: 60000 });
  assert.equal(await text(page, 'vResume'), '未知');
  assert.equal(await page.$$eval('#threads tr', (t) => t.length), 1);
  const span = await segmentSpan(page, 0);
  assert.equal(span.x0, 0);
  assert.equal(span.x1, span.W);
  assert.ok(isRunningBlue(await pixel(page, 4)));
  assert.ok(near(await pixel(page, span.W - 6), UNTOUCHED));
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();
});

test('a stalled download reads "0 B/秒" and "—"', async () => {
  const src = await fixture({ path: 'pg/stall.bin', size: 4 << 20, stallAfter: 300 * 1024 });
  const id = await add({ url: src.url, connections: 1 });
  const page = await openProgress(id);
  // A speed of 0 counts once a sample has shown the bytes before the stall: the figures taken
  // before the first sample read 0 too.
  await page.waitForFunction(() => {
    if (!snap || snap.status !== 'downloading') return false;
    if (snap.speed > 0) window.__sawSpeed = true;
    return window.__sawSpeed === true && snap.speed === 0;
  }, null, { timeout: 60000 });
  assert.equal(await text(page, 'vSpeed'), '0 B/秒');
  assert.equal(await text(page, 'vEta'), '—');
  assert.equal(await text(page, 'vStatus'), '正在接收数据...');
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();
});

test('a yt-dlp task: streamed, no segments, the bar filled by progress', async () => {
  const t = await tools({ debian: true, media: 'hls' });
  const id = await add({ url: t.media + 'master.m3u8', kind: 'hls', filename: 'pg-stream' });
  const page = await openProgress(id);
  await page.waitForFunction(() => snap && snap.status === 'done', null, { timeout: 120000 });
  assert.equal(await text(page, 'vResume'), '流式（合并后完成）');
  assert.equal(await page.$$eval('#threads tr', (r) => r.length), 0);
  assert.ok(near(await pixel(page, 10), [0x4a, 0x90, 0xd9]));
  assert.match(await titleText(page), /100% pg-stream\.mp4$/);
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();
});

test('completion options: the file before the folder, the folder alone, nothing for a task already done', async () => {
  for (const [ticks, want] of [[['optFile', 'optFolder', 'optClose'], 'file'], [['optFolder'], 'folder']]) {
    const src = await fixture({ path: `pg/done-${want}.bin`, size: 64 * 1024 });
    const id = await add({ url: src.url, startPaused: true });
    const page = await openProgress(id);
    await page.waitForFunction(() => snap && snap.status === 'paused');
    await page.click('.tab[data-pane="paneDone"]');
    for (const tick of ticks) await page.check('#' + tick);
    const before = (await record()).openedPaths.length;
    await invoke('download_resume', { id });
    const done = await waitStatus(id, 'done');
    await waitUntil(async () => (await record()).openedPaths.length > before, { what: 'an opened path' });
    if (ticks.includes('optClose')) await waitUntil(() => closed('progress-' + id), { what: 'the window to close' });
    await sleep(300);
    const opened = (await record()).openedPaths.slice(before);
    assert.deepEqual(opened, [want === 'file' ? done.filepath : done.dir]);
    if (!ticks.includes('optClose')) assert.equal(await closed('progress-' + id), false);
    await invoke('download_remove', { id, deleteFile: true });
    await page.close();
  }

  // Opened on a finished task: ticking later and another update change nothing.
  const src = await fixture({ path: 'pg/already.bin', size: 1024 });
  const id = await add({ url: src.url });
  const finished = await waitStatus(id, 'done');
  const page = await openProgress(id);
  await page.waitForFunction(() => snap && snap.status === 'done');
  await page.click('.tab[data-pane="paneDone"]');
  await page.check('#optFile');
  await page.check('#optFolder');
  const before = (await record()).openedPaths.length;
  await emit('task:update', finished);
  await sleep(500);
  assert.equal((await record()).openedPaths.length, before);
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();
});

test('the speed-limit tab sets the running task its own limit and lifts it', async () => {
  const src = await fixture({ path: 'pg/limit.bin', size: 24 << 20, rate: 1 << 20 });
  const id = await add({ url: src.url, connections: 1 });
  const page = await openProgress(id);
  await page.waitForFunction(() => snap && snap.status === 'downloading', null, { timeout: 60000 });
  await page.click('.tab[data-pane="paneSpeed"]');
  await page.fill('#rateValue', '200');
  await page.selectOption('#rateUnit', '1024');
  await page.check('#rateOn');
  await waitUntil(async () => (await callsNamed('download_set_rate')).length > 0, { what: 'the limit to be sent' });
  assert.deepEqual((await callsNamed('download_set_rate')).pop().args, { id, maxRate: 200 * 1024 });
  await page.screenshot({ path: artefact('progress-speed.png') });

  // The byte count moves in whole write batches: measure between the instants it changes.
  const measure = async (ms) => {
    const end = Date.now() + ms;
    let last = (await taskOf(id)).downloaded;
    let first = null;
    let latest = null;
    while (Date.now() < end) {
      const d = (await taskOf(id)).downloaded;
      if (d !== last) {
        const at = Date.now();
        if (!first) first = { at, d };
        latest = { at, d };
        last = d;
      }
      await sleep(20);
    }
    return first && latest && latest.at > first.at ? ((latest.d - first.d) * 1000) / (latest.at - first.at) : 0;
  };
  await sleep(1000);  // what the bucket let through from full speed
  const limited = await measure(12000);
  assert.ok(Math.abs(limited - 204800) <= 204800 * 0.05, `limited rate ${limited}`);

  await page.uncheck('#rateOn');
  await waitUntil(async () => (await callsNamed('download_set_rate')).pop().args.maxRate === 0, { what: 'the lift' });
  const lifted = await measure(3000);
  assert.ok(lifted > 600 * 1024, `rate after the lift ${lifted}`);
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();
});

test('a task that ended before the page listened shows how it ended', async () => {
  const fast = await fixture({ path: 'pg/fast.bin', size: 5 << 20, seed: 5 });
  const gone = await fixture({ path: 'pg/gone.bin', status: 404, body: 'no' });
  const cases = [
    { url: fast.url, end: 'done', status: '下载完成', bar: '100%' },
    { url: gone.url, end: 'error', status: /^错误：.+/, bar: '0%' },
  ];
  for (const c of cases) {
    const id = await add({ url: c.url, connections: 4 });
    // The opener reads the task while it is still on its way; the page comes after the end.
    await invoke('win_open_progress', { taskId: id });
    await waitStatus(id, c.end);
    const page = await ctx.browser.newPage({ viewport: { width: 700, height: 540 } });
    await page.goto(`${ctx.base}/renderer/progress.html?label=progress-${id}`);
    await page.waitForFunction(() => snap !== null, null, { timeout: 10000 });
    if (typeof c.status === 'string') assert.equal(await text(page, 'vStatus'), c.status, c.end);
    else assert.match(await text(page, 'vStatus'), c.status, c.end);
    assert.equal(await text(page, 'barText'), c.bar, c.end);
    await page.close();
    await invoke('download_remove', { id, deleteFile: true });
  }
});

test("the speed tab opens with the task's own limit, and unticking lifts it", async () => {
  const id = await add({ url: 'http://127.0.0.1:9/pg/limited.bin', maxRate: 1000 * 1024, startPaused: true });
  let page = await openProgress(id);
  await page.waitForFunction(() => taskId !== null);
  await page.click('.tab[data-pane="paneSpeed"]');
  assert.deepEqual(await page.evaluate(() => [rateOn.checked, rateValue.value, rateUnit.value]), [true, '1000', '1024']);
  await page.screenshot({ path: artefact('progress-speed-own-limit.png') });
  await page.uncheck('#rateOn');
  await waitUntil(async () => (await callsNamed('download_set_rate')).some((c) => c.args.id === id && c.args.maxRate === 0), { what: 'the lift' });
  await page.click('#cancel');
  await waitUntil(() => closed('progress-' + id), { what: 'the window to close' });
  await page.close();
  // Opened again, the window finds no limit left.
  page = await openProgress(id);
  await page.waitForFunction(() => taskId !== null);
  assert.equal(await page.evaluate(() => rateOn.checked), false);
  await page.close();
  await invoke('download_remove', { id, deleteFile: true });
});

test('translated labels, texts before the first snapshot, and the helpers', async () => {
  await invoke('settings_save', { settings: { lang: 'en' } });
  try {
    const id = await add({ url: 'http://127.0.0.1:9/pg/none.bin', startPaused: true });
    await invoke('download_remove', { id, deleteFile: false });
    // No task has the id any more: the window keeps its static texts.
    const page = await openProgress(id);
    await page.waitForFunction(() => document.querySelector('[data-i18n="pg_tab_status"]').textContent === 'Status');
    assert.equal(await page.textContent('[data-i18n="pg_tab_speed"]'), 'Speed Limit');
    assert.equal(await page.textContent('[data-i18n="pg_size"]'), 'File Size');
    assert.equal(await text(page, 'vStatus'), '正在接收数据...');
    assert.equal(await text(page, 'vSize'), '—');
    assert.equal(await text(page, 'barText'), '0%');
    assert.equal(await titleText(page), 'Velodra  ·  （corvane.com）  下载进度');
    // A snapshot of the id arrives: the button's words stay Chinese.
    await emit('task:update', { id, kind: 'http', url: 'https://h.test/a/' + 'p'.repeat(120) + '?q=1', status: 'error',
      error: '<b>HTTP 404</b>', total: null, downloaded: 10, speed: 0, progress: 0.25, filename: '', filepath: null, dir: '/d', segments: [] });
    await page.waitForFunction(() => snap !== null);
    assert.equal(await text(page, 'vStatus'), '错误：<b>HTTP 404</b>');
    assert.equal(await page.$$eval('#vStatus b', (b) => b.length), 0);
    assert.equal(await page.textContent('#action'), '继续');
    assert.equal(await text(page, 'vDone'), '10 B');
    assert.equal(await text(page, 'barText'), '25%');
    assert.equal(await text(page, 'link'), ('https://h.test/a/' + 'p'.repeat(120)).slice(0, 87) + '…');
    assert.equal(await titleText(page), 'Velodra  ·  （corvane.com）  25% 下载进度');
    // Another task's update is not this window's.
    await emit('task:update', { id: id + 1000, status: 'done', url: 'x' });
    await sleep(200);
    assert.equal(await page.textContent('#action'), '继续');
    const helpers = await page.evaluate(() => [fmtSize(null), fmtSize(1536), fmtSize(1023), fmtSize(3 * 1024 ** 3), fmtEta(3725),
      fmtEta(65), fmtEta(0), fmtEta(Infinity), shortUrl('not a url?x=1'), shortUrl('http://a.test/p?q#f')]);
    assert.deepEqual(helpers, ['—', '1.50 KB', '1023 B', '3.000 GB', '1 时 2 分 5 秒', '1 分 5 秒', '—', '—', 'not a url', 'http://a.test/p']);
    await page.screenshot({ path: artefact('progress-en.png') });
    await page.click('#cancel');
    await waitUntil(() => closed('progress-' + id), { what: '取消 to close the window' });
    await page.close();
  } finally {
    await invoke('settings_save', { settings: { lang: 'zh-CN' } });
  }
});

// The new-download window over the browser test host: start data, names, options, adding now or
// later, keys, failures and the tools prompt for a stream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { ctx, record, callsNamed, open, fixture, fixtureRequests, tools, fake, invoke, waitUntil, artefact, emit } from './harness.mjs';

const sha256File = (p) => createHash('sha256').update(readFileSync(p)).digest('hex');

// Opens a window the way the program does (win_new_download) and loads its page under its label.
async function openWindow(prefill) {
  const before = new Set((await record()).windows.map((w) => w.label));
  await invoke('win_new_download', { prefill });
  const win = (await record()).windows.find((w) => w.label.startsWith('newdownload-') && !before.has(w.label));
  assert.ok(win, 'no new-download window was built');
  const page = await open('/renderer/newdownload.html', win.label, { viewport: { width: 600, height: 540 } });
  await page.waitForFunction(() => document.getElementById('saveAs').value !== '');
  return { page, label: win.label };
}

const closed = async (label) => (await record()).hostOps.some((o) => o.label === label && o.name === 'window.close');
const taskOf = async (id) => (await invoke('download_list')).find((t) => t.id === id);
const lastAdd = async () => (await callsNamed('tasks_add')).pop();

async function waitDone(id) {
  return waitUntil(async () => {
    const t = await taskOf(id);
    if (t && t.status === 'error') throw new Error('task failed: ' + t.error);
    return t && t.status === 'done' ? t : null;
  }, { timeout: 90000, what: 'task ' + id + ' done' });
}

test('start data is taken once and fills the form', async () => {
  const { url } = await fixture({ path: 'nd/report%20final.pdf', size: 1000 });
  const { page, label } = await openWindow({ url, size: 1536, headers: { Referer: 'http://r.test/' } });
  const form = await page.evaluate(() => ({
    url: document.getElementById('url').value,
    saveAs: document.getElementById('saveAs').value,
    folder: document.getElementById('folder').textContent,
    size: document.getElementById('size').textContent,
    category: document.getElementById('category').value,
    conns: document.getElementById('conns').value,
    headers: document.getElementById('headers').value,
  }));
  assert.equal(form.url, url);
  assert.equal(form.saveAs, ctx.info.downloads + '/report final.pdf');
  assert.equal(form.folder, ctx.info.downloads);
  assert.equal(form.size, '1.5 KB');
  assert.equal(form.category, '文档');
  assert.equal(form.conns, '8');
  assert.equal(form.headers, 'Referer: http://r.test/');
  const takes = (await callsNamed('win_take_prefill')).filter((c) => c.label === label);
  assert.equal(takes.length, 1);
  assert.equal(await page.evaluate(() => window.api.takePrefill()), null);
  await page.screenshot({ path: artefact('newdownload.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('names from links and titles are one safe file name', async () => {
  const { page } = await openWindow({});
  const got = await page.evaluate(() => {
    const base = 'http://127.0.0.1:9/d/';
    return {
      encoded: nameFromUrl(base + '%E6%8A%A5%E5%91%8A.zip'),
      slash: nameFromUrl(base),
      traversal: nameFromUrl(base + '..%2F..%2Fx'),
      nul: nameFromUrl(base + '%00'),
      control: nameFromUrl(base + 'a%0Ab%7F.txt'),
      bidi: nameFromUrl(base + '%E2%80%AEtxt.exe'),
      joiner: safeName('\u{1F469}\u200D\u{1F4BB}.png'),
      malformed: nameFromUrl(base + '%E0%A4%A'),
      query: nameFromUrl(base + 'a%3Fb.bin?x=1'),
      relative: nameFromUrl('just/a/path.bin'),
      long: nameFromUrl(base + 'a'.repeat(296) + '.bin'),
      longCjk: nameFromUrl(base + encodeURIComponent('名'.repeat(100)) + '.bin'),
      titles: [
        cleanTitle('(153) 标题 - YouTube'),
        cleanTitle('标题_哔哩哔哩_bilibili'),
        cleanTitle('标题 - 抖音'),
        cleanTitle('Clip on X: "hello"'),
        cleanTitle('a/b\\c:d'),
        cleanTitle(' ///??? '),
      ],
      cut: cleanTitle('a'.repeat(149) + '😀tail').length,
    };
  });
  assert.equal(got.encoded, '报告.zip');
  assert.equal(got.slash, 'download');
  assert.equal(got.traversal, '.._.._x');
  assert.equal(got.nul, '_');
  assert.equal(got.control, 'a_b_.txt');
  assert.equal(got.bidi, '_txt.exe');
  assert.equal(got.joiner, '\u{1F469}\u200D\u{1F4BB}.png');
  assert.equal(got.malformed, 'download');
  assert.equal(got.query, 'a');
  assert.equal(got.relative, 'download');
  assert.equal(Buffer.byteLength(got.long), 240);
  assert.ok(got.long.endsWith('.bin'));
  assert.ok(Buffer.byteLength(got.longCjk) <= 240 && got.longCjk.endsWith('.bin') && !got.longCjk.includes('\ufffd'));
  assert.deepEqual(got.titles, ['标题', '标题', '标题', 'Clip', 'a b c d', '///???']);
  assert.equal(got.cut, 149, 'a title is cut between characters, not inside a surrogate pair');
  await page.close();

  // A hostile captured title and a hostile link, sent as they are shown.
  const w = await openWindow({ url: 'http://127.0.0.1:9/q/..%2F..%2Fx', filename: '..' });
  assert.equal(await w.page.evaluate(() => document.getElementById('saveAs').value), ctx.info.downloads + '/__');
  await w.page.evaluate(() => { document.getElementById('url').value = 'http://127.0.0.1:9/q/..%2F..%2Fx'; document.getElementById('url').dispatchEvent(new Event('input')); });
  assert.equal(await w.page.evaluate(() => document.getElementById('saveAs').value), ctx.info.downloads + '/.._.._x');
  await w.page.click('#later');
  await waitUntil(() => closed(w.label), { what: 'the window to close' });
  const add = await lastAdd();
  assert.equal(add.args.opts.filename, '.._.._x');
  assert.equal(add.args.opts.dir, ctx.info.downloads);
  const id = (await invoke('download_list')).pop().id;
  assert.equal((await taskOf(id)).status, 'paused');
  assert.equal((await taskOf(id)).filename, '.._.._x');
  await invoke('download_remove', { id, deleteFile: true });
  await w.page.close();
});

test('开始下载(S) downloads the file and opens its progress window when the setting asks', async () => {
  for (const showProgress of [true, false]) {
    await invoke('settings_save', { settings: { showProgressOnStart: showProgress } });
    const src = await fixture({ path: `nd/start-${showProgress}.bin`, size: 3 << 20, seed: showProgress ? 7 : 8 });
    const { page, label } = await openWindow({ url: src.url });
    await page.click('summary');
    await page.fill('#conns', '4');
    await page.click('#start');
    await waitUntil(() => closed(label), { what: 'the window to close' });
    const add = await lastAdd();
    assert.equal(add.label, label);
    assert.equal(add.args.opts.connections, 4);
    assert.equal(add.args.opts.maxRate, 0);
    assert.equal(add.args.opts.startPaused, undefined);
    const id = (await invoke('download_list')).find((t) => t.url === src.url).id;
    const done = await waitDone(id);
    assert.equal(sha256File(done.filepath), src.sha256);
    const progress = (await callsNamed('win_open_progress')).filter((c) => c.args.taskId === id);
    assert.equal(progress.length, showProgress ? 1 : 0);
    await invoke('download_remove', { id, deleteFile: true });
    await page.close();
  }
  await invoke('settings_save', { settings: { showProgressOnStart: true } });
});

test('one task per window: a double click, and a click while the window is closing, add nothing more', async () => {
  for (const button of ['#start', '#later']) {
    const src = await fixture({ path: `nd/once-${button.slice(1)}.bin`, size: 4096 });
    const { page, label } = await openWindow({ url: src.url });
    await page.dblclick(button);
    await waitUntil(() => closed(label), { what: 'the window to close' });
    // The host closes windows in its own time; a click may still reach the page.
    await page.click(button);
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 400));
    const adds = (await callsNamed('tasks_add')).filter((c) => c.label === label);
    assert.equal(adds.length, 1, button);
    const tasks = (await invoke('download_list')).filter((t) => t.url === src.url);
    assert.equal(tasks.length, 1, button);
    assert.ok((await callsNamed('win_open_progress')).filter((c) => c.args.taskId === tasks[0].id).length <= 1);
    await invoke('download_remove', { id: tasks[0].id, deleteFile: true });
    await page.close();
  }
});

test('several links in the box: a message that it takes one, and the box as it was', async () => {
  const a = await fixture({ path: 'nd/multi-a.zip', size: 100 });
  const b = await fixture({ path: 'nd/multi-b.zip', size: 100 });
  const { page, label } = await openWindow({});
  const saveAs = await page.inputValue('#saveAs');
  const box = a.url + '\n' + b.url;
  await page.fill('#url', box);
  assert.equal(await page.inputValue('#saveAs'), saveAs, 'no name from a glued link');
  const before = (await callsNamed('tasks_add')).length;
  for (const button of ['#start', '#later']) {
    const shown = (await record()).messages.length;
    await page.click(button);
    const messages = await waitUntil(async () => { const m = (await record()).messages; return m.length > shown && m; }, { what: 'the message' });
    assert.equal(messages.at(-1), '每次只能添加一个链接，请在地址栏只保留一个地址。', button);
  }
  assert.equal((await callsNamed('tasks_add')).length, before);
  assert.equal(await page.inputValue('#url'), box);
  assert.equal(await closed(label), false);
  // One link left: it is added.
  await page.fill('#url', a.url + '\n');
  await page.click('#later');
  await waitUntil(() => closed(label), { what: 'the window to close' });
  assert.equal((await lastAdd()).args.opts.url, a.url);
  const t = (await invoke('download_list')).find((x) => x.url === a.url);
  await invoke('download_remove', { id: t.id, deleteFile: true });
  await page.close();
});

test('稍后下载(L) adds a paused task and opens nothing else', async () => {
  const src = await fixture({ path: 'nd/later.bin', size: 4096 });
  const { page, label } = await openWindow({ url: src.url });
  await page.click('summary');
  await page.fill('#rate', '300abc');
  await page.click('#later');
  await waitUntil(() => closed(label), { what: 'the window to close' });
  const add = await lastAdd();
  assert.equal(add.args.opts.startPaused, true);
  assert.equal(add.args.opts.maxRate, 300 * 1024);
  const t = (await invoke('download_list')).find((x) => x.url === src.url);
  assert.equal(t.status, 'paused');
  assert.equal((await callsNamed('win_open_progress')).filter((c) => c.args.taskId === t.id).length, 0);
  assert.equal((await fixtureRequests('nd/later.bin')).length, 0);
  await invoke('download_remove', { id: t.id, deleteFile: true });
  await page.close();
});

test('the header text area is parsed and reaches the server; Enter starts, Escape closes', async () => {
  const src = await fixture({ path: 'nd/headers.bin', size: 2048 });
  const { page, label } = await openWindow({ url: src.url, headers: { 'X-Captured': 'c' } });
  await page.click('summary');
  await page.fill('#headers', 'X-A: 1\nno colon here\n: nameless\nX-Empty:   \nX-A: 2\n  X-B :  b b  ');
  await page.focus('#saveAs');
  await page.keyboard.press('Enter');
  await waitUntil(() => closed(label), { what: 'the window to close' });
  assert.deepEqual((await lastAdd()).args.opts.headers, { 'X-A': '2', 'X-B': 'b b' });
  const id = (await invoke('download_list')).find((t) => t.url === src.url).id;
  await waitDone(id);
  const reqs = await fixtureRequests('nd/headers.bin');
  assert.ok(reqs.length > 0);
  for (const r of reqs) {
    const h = Object.fromEntries(Object.entries(r.headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(h['x-a'], '2');
    assert.equal(h['x-b'], 'b b');
    assert.equal(h['x-captured'], undefined);
  }
  await invoke('download_remove', { id, deleteFile: true });
  await page.close();

  // A cleared text area sends the captured headers instead; Enter in the URL box starts nothing.
  const again = await openWindow({ url: src.url, headers: { 'X-Captured': 'c' } });
  await again.page.click('summary');
  await again.page.fill('#headers', '');
  const adds = (await callsNamed('tasks_add')).length;
  await again.page.focus('#url');
  await again.page.keyboard.press('Enter');
  await again.page.waitForTimeout(300);
  assert.equal((await callsNamed('tasks_add')).length, adds);
  assert.deepEqual(await again.page.evaluate(() => collectOpts().headers), { 'X-Captured': 'c' });
  await again.page.keyboard.press('Escape');
  await waitUntil(() => closed(again.label), { what: 'Escape to close the window' });
  assert.equal((await callsNamed('tasks_add')).length, adds);
  await again.page.close();
});

test('a failed add shows its message and keeps the window with what was entered', async () => {
  const { page, label } = await openWindow({ url: 'http://127.0.0.1:9/nd/fail.bin' });
  await fake({ failCommands: { tasks_add: '服务器拒绝了' } });
  try {
    await page.fill('#saveAs', ctx.info.downloads + '/mine.bin');
    await page.click('#start');
    await waitUntil(async () => (await record()).messages.includes('添加下载失败：服务器拒绝了'), { what: 'the message' });
    await page.waitForTimeout(300);
    assert.equal(await closed(label), false);
    assert.equal(await page.evaluate(() => document.getElementById('saveAs').value), ctx.info.downloads + '/mine.bin');
  } finally {
    await fake({ failCommands: {} });
  }
  // An empty link puts the focus into the URL box and sends nothing.
  await page.fill('#url', '   ');
  const adds = (await callsNamed('tasks_add')).length;
  await page.click('#start');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'url');
  assert.equal((await callsNamed('tasks_add')).length, adds);
  await page.close();
});

test('a video-site link goes to the quality window; a refused quality window keeps this one', async () => {
  await tools({ debian: true });
  const link = 'https://www.youtube.com/watch?v=abcdefghijk';
  const { page, label } = await openWindow({ url: link, filename: '(3) 一个视频 - YouTube' });
  await fake({ failCommands: { win_open_quality: 'no window' } });
  try {
    await page.click('#start');
    await waitUntil(async () => (await record()).messages.some((m) => m.includes('视频质量窗口')), { what: 'the message' });
    assert.equal(await closed(label), false);
    assert.equal(await page.evaluate(() => document.getElementById('url').value), link);
  } finally {
    await fake({ failCommands: {} });
  }
  await page.click('#start');
  await waitUntil(() => closed(label), { what: 'the hand-over to close the window' });
  const q = (await callsNamed('win_open_quality')).pop();
  assert.deepEqual(q.args.prefill, { url: link, title: '一个视频', headers: null });
  assert.ok((await record()).windows.some((w) => w.label === 'quality'));
  assert.equal((await invoke('download_list')).some((t) => t.url.includes('abcdefghijk')), false);
  await page.close();
});

test('a stream with the tools missing: the tools prompt installs them, then the task runs', async () => {
  const t = await tools({ release: 'dead', debian: false, media: 'hls' });
  assert.equal(await invoke('kernel_ready'), false);
  const url = t.media + 'master.m3u8';
  const { page, label } = await openWindow({ url, kind: 'hls', filename: 'stream clip' });
  await page.click('#start');
  await page.waitForSelector('#kernelModal:not([hidden])');
  await page.screenshot({ path: artefact('newdownload-tools.png') });
  // A failed install: a progress event of it that comes after its answer leaves the failure shown.
  await page.click('#kGo');
  await waitUntil(async () => (await page.textContent('#kGo')) === '重试', { timeout: 60000, what: 'the failure' });
  const failure = await page.textContent('#kMsg');
  assert.match(failure, /^升级失败：/);
  await emit('kernel:progress', { pct: 40, message: '已切换到 VLD 加速节点（解析组件 yt-dlp）…' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.textContent('#kMsg'), failure);

  await tools({ release: 'fake' });
  await page.click('#kGo');
  assert.equal(await page.textContent('#kGo'), '升级中…');
  await waitUntil(() => closed(label), { timeout: 240000, what: 'the install and the add' });
  assert.equal(await invoke('kernel_ready'), true);
  assert.equal((await callsNamed('win_open_quality')).filter((c) => c.label === label).length, 0);
  const add = await lastAdd();
  assert.equal(add.args.opts.kind, 'hls');
  const task = (await invoke('download_list')).find((x) => x.url === url);
  assert.equal(task.kind, 'ytdlp');
  // The release site's deno is a stand-in that Debian's older yt-dlp cannot be handed; without it
  // the run goes on as it would before deno is installed.
  rmSync(join(ctx.info.dataDir, 'bin', 'deno'), { force: true });
  const settled = await waitUntil(async () => {
    const s = await taskOf(task.id);
    return s && (s.status === 'error' || s.status === 'done') ? s : null;
  }, { timeout: 90000, what: 'the first run to end' });
  if (settled.status === 'error') await invoke('download_resume', { id: task.id });
  const done = await waitDone(task.id);
  assert.equal(done.filename, 'stream clip.mp4');
  await invoke('download_remove', { id: task.id, deleteFile: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

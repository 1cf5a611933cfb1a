// What the main window does on the user's behalf: deleting, the context menu and its targets, the
// bulk bar's clearing, the drop-down menus, the clipboard shortcut and a batch of captured items.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ctx, emit, fake, fixture, invoke, record, callsNamed, waitUntil, artefact } from './harness.mjs';
import { openMain, clearTasks, addTask, waitStatus, rowsOf, rowName, rowTick, waitRows, visible, withAddresses } from './main_window_page.mjs';

const messages = async () => (await record()).messages;
const lastMessage = async () => (await messages()).at(-1);
const ctxItems = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#ctxmenu > div')].map((el) =>
    (el.classList.contains('menu-sep') ? '-' : el.textContent + (el.classList.contains('disabled') ? ' [off]' : ''))));
const ctxClick = (page, text) => page.click(`#ctxmenu .menu-item:text-is("${text}")`);

// Done tasks with their files on disk.
const doneTasks = async (names) => {
  const out = [];
  for (const name of names) {
    const f = await fixture({ path: 'act/' + name, size: 2048 });
    const id = await addTask({ url: f.url });
    await waitStatus(id, 'done');
    out.push({ id, file: join(ctx.info.downloads, name) });
  }
  return out;
};

test('"删除" answered OK removes task and file, Cancel removes the task and keeps the file', async () => {
  await clearTasks();
  const page = await openMain();
  const [a, b] = await doneTasks(['del-ok.bin', 'del-cancel.bin']);
  assert.ok(existsSync(a.file) && existsSync(b.file));
  for (const [t, answer] of [[a, true], [b, false]]) {
    await fake({ confirm: answer });
    await waitRows(page, (r) => r.some((x) => x.id === t.id), 'row');
    await page.click(rowName(page, t.id));
    await waitUntil(() => page.evaluate(() => !document.getElementById('btnDelete').disabled), { what: 'delete enabled' });
    await page.click('#btnDelete');
    await waitRows(page, (r) => !r.some((x) => x.id === t.id), 'row gone');
    assert.equal(await lastMessage(), '同时删除已下载的文件？\n\n确定 = 删除文件\n取消 = 仅从列表移除');
    await waitUntil(() => existsSync(t.file) === !answer, { what: (answer ? 'gone: ' : 'kept: ') + t.file });
  }
  await fake({ confirm: true });
  await page.close();
});

test('context menu: its targets, entries, placement, and "清空已完成"', async () => {
  await clearTasks();
  const page = await openMain({ viewport: { width: 900, height: 500 } });
  try {
    const [d1, d2] = await doneTasks(['ctx-1.zip', 'ctx-2.zip']);
    const queued = await addTask({ url: 'http://127.0.0.1:9/ctx-q.bin', filename: 'ctx-q.bin', startPaused: true });
    await waitRows(page, (r) => r.length === 3, 'three rows');

    // One row ticked and right-clicked: that row alone, and it becomes the selected one.
    await page.click(rowTick(page, d1.id));
    await page.click(rowName(page, d1.id), { button: 'right' });
    assert.deepEqual(await ctxItems(page), [
      '开始/继续下载 [off]', '暂停 [off]', '-', '打开文件', '打开所在文件夹', '查看进度窗口 [off]', '-', '复制下载地址', '-',
      '从列表移除', '删除文件', '-', '清空已完成']);
    await waitRows(page, (r) => r.find((x) => x.id === d1.id).selected, 'selected by right-click');
    await ctxClick(page, '复制下载地址');
    assert.equal(await visible(page, 'ctxmenu'), false, 'choosing an entry closes the menu');
    await waitUntil(async () => (await record()).clipboard.endsWith('/fx/act/ctx-1.zip'), { what: 'copied url' });

    // Two ticked, right-click on one of them: both, with counts; on an unticked row: that row alone.
    await page.click(rowTick(page, d2.id));
    await page.click(rowName(page, d2.id), { button: 'right' });
    assert.deepEqual(await ctxItems(page), [
      '开始/继续下载 (2 项) [off]', '暂停 (2 项) [off]', '-', '从列表移除 (2 项)', '删除文件 (2 项)', '-', '清空已完成']);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'ctxmenu'), false, 'Escape closes it');
    await page.click(rowName(page, queued), { button: 'right' });
    const items = await ctxItems(page);
    assert.deepEqual(items.slice(0, 2), ['开始/继续下载', '暂停 [off]']);
    await waitRows(page, (r) => r.find((x) => x.id === queued).selected, 'unticked row selected');
    await page.mouse.click(5, 480);
    assert.equal(await visible(page, 'ctxmenu'), false, 'a press outside closes it');

    // Placement: at the pointer, kept 4 px inside the right and bottom edges.
    await page.click(rowName(page, queued), { button: 'right', position: { x: 3, y: 3 } });
    const box = await page.evaluate(() => {
      const r = document.getElementById('ctxmenu').getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
    const row = await page.locator(rowName(page, queued)).boundingBox();
    assert.equal(box.left, row.x + 3);
    assert.ok(box.bottom <= 500 - 4 && box.right <= 900 - 4, JSON.stringify(box));
    await page.keyboard.press('Escape');
    await page.evaluate(() => {
      const tr = document.querySelector('#rows tr:last-child td:nth-child(3)');
      tr.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 895, clientY: 495 }));
    });
    const corner = await page.evaluate(() => document.getElementById('ctxmenu').getBoundingClientRect().toJSON());
    assert.equal(Math.round(corner.right), 900 - 4);
    assert.equal(Math.round(corner.bottom), 500 - 4);
    await page.screenshot({ path: artefact('main-window-context-menu.png') });
    await page.keyboard.press('Escape');

    // "删除文件" on two targets: the question names the count; Cancel does nothing.
    await fake({ confirm: false });
    await page.click(rowName(page, d1.id), { button: 'right' });
    await ctxClick(page, '删除文件 (2 项)');
    await waitUntil(async () => (await lastMessage()) === '确定删除 2 个任务的已下载文件？此操作不可恢复。', { what: 'question' });
    assert.equal((await rowsOf(page)).length, 3);
    assert.ok(existsSync(d1.file));

    // "清空已完成" from a row that is not done acts on every done task; files stay.
    await fake({ confirm: true });
    await page.click(rowName(page, queued), { button: 'right' });
    await ctxClick(page, '清空已完成');
    await waitRows(page, (r) => r.length === 1 && r[0].id === queued, 'done rows cleared');
    assert.equal(await lastMessage(), '从列表清除 2 个已完成任务？（不删除文件）');
    assert.ok(existsSync(d1.file) && existsSync(d2.file));
    assert.equal(await visible(page, 'bulkbar'), false, 'ticks cleared');
    // Sent at once, without waiting for each other: they may arrive in either order.
    const removes = (await callsNamed('download_remove')).slice(-2).map((c) => c.args).sort((x, y) => x.id - y.id);
    assert.deepEqual(removes, [{ id: d1.id, deleteFile: false }, { id: d2.id, deleteFile: false }]);

    // With nothing done the entry is off, and the bulk bar's button says so.
    await page.click(rowName(page, queued), { button: 'right' });
    assert.equal((await ctxItems(page)).at(-1), '清空已完成 [off]');
    await page.keyboard.press('Escape');
    await page.click(rowTick(page, queued));
    await page.click('#bulkClearDone');
    await waitUntil(async () => (await lastMessage()) === '没有已完成的任务', { what: 'message' });
    assert.deepEqual(page.errors, []);
  } finally {
    await fake({ confirm: true });
    await page.close();
    await clearTasks();
  }
});

test('menus: open and close, "清空所有任务" and the entries that call commands', async () => {
  await clearTasks();
  const page = await openMain();
  await page.click('.menu-title[data-menu="download"]');
  await page.click('#dropdown .menu-item:text-is("清空所有任务")');
  await waitUntil(async () => (await lastMessage()) === '列表已经是空的', { what: 'empty message' });
  const ids = [];
  for (const n of [1, 2]) ids.push(await addTask({ url: `http://127.0.0.1:9/all-${n}.bin`, filename: `all-${n}.bin`, startPaused: true }));
  await waitRows(page, (r) => r.length === 2, 'two rows');
  // A menu opens below its title; its title again closes it; another title switches.
  await page.click('.menu-title[data-menu="help"]');
  const [title, dd] = await page.evaluate(() => [document.querySelector('.menu-title[data-menu="help"]').getBoundingClientRect().toJSON(),
    document.getElementById('dropdown').getBoundingClientRect().toJSON()]);
  assert.equal(dd.left, title.left);
  assert.deepEqual(await page.$$eval('#dropdown > div', (els) => els.map((e) => e.textContent || '-')),
    ['安装浏览器插件 (Chrome)', '安装浏览器插件 (Edge)', '-', '更新解析内核 (yt-dlp)', '-', '访问官网', '-', '关于 Velodra']);
  await page.screenshot({ path: artefact('main-window-help-menu.png') });
  await page.click('.menu-title[data-menu="help"]');
  assert.equal(await visible(page, 'dropdown'), false);
  await page.click('.menu-title[data-menu="task"]');
  await page.click('.menu-title[data-menu="view"]');
  assert.equal(await page.textContent('#dropdown'), '刷新打开进度窗口');
  await page.mouse.click(600, 400);
  assert.equal(await visible(page, 'dropdown'), false);

  // The build leaves the store and web-site addresses empty: those entries are not offered.
  const before = (await callsNamed('open_url')).length;
  await page.click('.menu-title[data-menu="help"]');
  assert.deepEqual(await page.$$eval('#dropdown .menu-item.disabled', (els) => els.map((e) => e.textContent)),
    ['安装浏览器插件 (Chrome)', '安装浏览器插件 (Edge)', '访问官网']);
  for (const entry of ['安装浏览器插件 (Chrome)', '访问官网']) {
    await page.click(`#dropdown .menu-item:text-is("${entry}")`);
    assert.equal(await visible(page, 'dropdown'), true, 'a disabled entry keeps the menu open');
  }
  await page.click('#dropdown .menu-item:text-is("关于 Velodra")');
  await waitUntil(async () => (await callsNamed('win_open_dialog')).some((c) => c.args.kind === 'about'), { what: 'about' });
  assert.equal((await callsNamed('open_url')).length, before);

  await page.click('.menu-title[data-menu="task"]');
  await page.click('#dropdown .menu-item:text-is("全部开始")');
  await waitUntil(async () => (await callsNamed('download_resume')).filter((c) => ids.includes(c.args.id)).length === 2, { what: 'resume all' });

  await page.click('.menu-title[data-menu="download"]');
  await page.click('#dropdown .menu-item:text-is("清空所有任务")');
  await waitRows(page, (r) => r.length === 0, 'list cleared');
  assert.equal(await lastMessage(), '清空全部 2 个任务？\n\n仅从列表移除，不会删除已下载的文件。');
  assert.deepEqual((await callsNamed('tasks_remove_all')).at(-1).args, { deleteFile: false });
  assert.equal(await page.textContent('#stCount'), '0 个任务');
  await page.close();
});

test('Ctrl+V outside a field opens a new-download window, with the link only when it is one', async () => {
  await clearTasks();
  const page = await openMain();
  const id = await addTask({ url: 'http://127.0.0.1:9/paste.bin', startPaused: true });
  await waitRows(page, (r) => r.length === 1, 'a row');
  // The focus on the status bar, then on a ticked row's tick box: neither takes a paste.
  const cases = [
    ['  HTTPS://127.0.0.1:9/file.zip \n', { url: 'HTTPS://127.0.0.1:9/file.zip' }, () => page.locator('#stCount').click()],
    ['magnet:?xt=urn:btih:abc', { url: 'magnet:?xt=urn:btih:abc' }, () => page.locator('#stCount').click()],
    ['ftp://127.0.0.1/file', {}, () => page.locator('#stCount').click()],
    ['just words', {}, () => page.locator('#stCount').click()],
    ['http://127.0.0.1:9/ticked.zip', { url: 'http://127.0.0.1:9/ticked.zip' }, () => page.check(rowTick(page, id))],
  ];
  for (const [clip, want, focus] of cases) {
    await fake({ clipboard: clip });
    const before = (await callsNamed('win_new_download')).length;
    await focus();
    await page.keyboard.press('Control+v');
    const calls = await waitUntil(async () => { const c = await callsNamed('win_new_download'); return c.length > before && c; }, { what: clip });
    assert.deepEqual(calls.at(-1).args, { prefill: want }, clip);
  }
  // In a text field the keys paste as usual.
  await page.evaluate(() => window.openAdd({}));
  const before = (await callsNamed('win_new_download')).length;
  await page.focus('#addUrl');
  await page.keyboard.press('Control+v');
  await page.keyboard.press('Control+n');
  await waitUntil(async () => (await callsNamed('win_new_download')).length === before + 1, { what: 'Ctrl+N only' });
  assert.deepEqual((await callsNamed('win_new_download')).at(-1).args, { prefill: {} });
  await fake({ clipboard: null });
  await page.close();
  await clearTasks();
});

test('several captured items: added in order with ascending ids, or Cancel opens the inline dialog', async () => {
  await clearTasks();
  const page = await openMain();
  const a = await fixture({ path: 'sniff/first.bin', size: 1000 });
  const b = await fixture({ path: 'sniff/second.bin', size: 1000 });
  const items = [
    { url: a.url, filename: 'first.bin', headers: { Referer: 'http://127.0.0.1/page' }, kind: 'http' },
    { url: b.url, filename: null },
  ];
  await fake({ confirm: true });
  const before = (await callsNamed('tasks_add')).length;
  await emit('sniff:incoming', { items });
  const adds = await waitUntil(async () => { const c = await callsNamed('tasks_add'); return c.length === before + 2 && c.slice(before); }, { what: 'two adds' });
  assert.equal(await lastMessage(), '嗅探到 2 个资源，全部加入下载队列？');
  assert.deepEqual(adds.map((c) => c.args.opts), [
    { url: a.url, dir: ctx.info.downloads, filename: 'first.bin', kind: 'http', headers: { Referer: 'http://127.0.0.1/page' }, connections: 8, maxRate: 0 },
    { url: b.url, dir: ctx.info.downloads, filename: null, kind: null, headers: null, connections: 8, maxRate: 0 },
  ]);
  const rows = await waitRows(page, (r) => r.length === 2 && r);
  assert.ok(rows[0].id < rows[1].id);
  assert.deepEqual((await invoke('download_list')).map((t) => t.url), [a.url, b.url]);
  assert.equal((await callsNamed('win_open_progress')).length, 0, 'no progress window');

  await fake({ confirm: false });
  const n = (await callsNamed('tasks_add')).length;
  await emit('sniff:incoming', { items: [{ ...items[0], kind: 'hls' }, items[1]] });
  await waitUntil(() => visible(page, 'addModal'), { what: 'inline dialog' });
  const form = await page.evaluate(() => ({
    url: document.getElementById('addUrl').value, name: document.getElementById('addName').value,
    headers: document.getElementById('addHeaders').value, badge: document.getElementById('addBadge').textContent,
    dir: document.getElementById('addDir').value, conns: document.getElementById('addConn').value,
    focus: document.activeElement.id,
  }));
  assert.deepEqual(form, { url: a.url, name: 'first.bin', headers: '', badge: 'HLS 视频流', dir: ctx.info.downloads, conns: '8', focus: 'addUrl' });
  await page.screenshot({ path: artefact('main-window-add-dialog.png') });
  assert.equal((await callsNamed('tasks_add')).length, n);
  await page.click('#addCancel');
  assert.equal(await visible(page, 'addModal'), false);

  // One item goes to a new-download window with the item.
  await emit('sniff:incoming', { items: [{ url: a.url, filename: 'one.bin', size: 1000 }] });
  const nd = await waitUntil(async () => (await callsNamed('win_new_download')).find((c) => c.args.prefill.filename === 'one.bin'), { what: 'one item' });
  assert.deepEqual(nd.args.prefill, { url: a.url, filename: 'one.bin', size: 1000 });
  await fake({ confirm: true });
  await page.close();
  await clearTasks();
});

test('the inline dialog: headers parsed, options sent, a progress window for the new task', async () => {
  await clearTasks();
  const page = await openMain();
  const parsed = await page.evaluate(() => [
    'A: 1\nB:2\n: no name\nnovalue:\nno colon\nA: again\nX-Y: a:b:c',
    '',
    'only text',
  ].map((t) => window.parseHeaders(t)));
  assert.deepEqual(parsed, [{ A: 'again', B: '2', 'X-Y': 'a:b:c' }, null, null]);

  const f = await fixture({ path: 'inline/file.bin', size: 4096 });
  await page.evaluate((p) => window.openAdd(p), { url: f.url, headers: { Cookie: 'k=v' } });
  // A double click adds one task and opens one progress window.
  const opened = (await callsNamed('win_open_progress')).length;
  await page.dblclick('#addStart');
  await waitUntil(async () => (await callsNamed('tasks_add')).some((c) => c.args.opts.url === f.url), { what: 'add' });
  await waitUntil(async () => !(await visible(page, 'addModal')), { what: 'dialog closed' });
  await waitUntil(async () => (await callsNamed('win_open_progress')).length > opened, { what: 'progress window' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await callsNamed('tasks_add')).filter((c) => c.args.opts.url === f.url).length, 1);
  assert.equal((await callsNamed('win_open_progress')).length, opened + 1);
  assert.equal((await invoke('download_list')).length, 1);
  await page.evaluate(() => window.openAdd({}));
  await page.click('#addStart');
  await waitUntil(async () => (await lastMessage()) === '请输入 URL', { what: 'empty url' });
  await page.fill('#addUrl', '  ' + f.url + '  ');
  await page.fill('#addName', ' named.bin ');
  await page.fill('#addConn', '0');
  await page.fill('#addRate', '64');
  await page.fill('#addHeaders', 'Authorization: Bearer hf_x');
  await fake({ folder: ctx.info.root });
  await page.click('#addBrowse');
  await waitUntil(() => page.evaluate((d) => document.getElementById('addDir').value === d, ctx.info.root), { what: 'picked folder' });
  await page.click('#addStart');
  const add = await waitUntil(async () => (await callsNamed('tasks_add')).find((c) => c.args.opts.filename === 'named.bin'), { what: 'second add' });
  assert.deepEqual(add.args.opts, { url: f.url, dir: ctx.info.root, filename: 'named.bin', kind: null, headers: { Authorization: 'Bearer hf_x' }, connections: 8, maxRate: 65536 });
  const first = (await callsNamed('tasks_add')).find((c) => c.args.opts.url === f.url);
  assert.deepEqual(first.args.opts.headers, { Cookie: 'k=v' }, 'the headers listed in the text area');
  await waitUntil(async () => (await callsNamed('win_open_progress')).length >= opened + 2, { what: 'progress windows' });
  assert.equal(await visible(page, 'addModal'), false);
  await fake({ folder: null });
  await page.close();
  await clearTasks();
});

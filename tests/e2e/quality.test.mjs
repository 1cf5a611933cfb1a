// The video-quality window over the browser test host with Debian's real yt-dlp and ffmpeg: the list
// from a real probe, overlapping loads, probe failures, and a download of the chosen height.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { ctx, record, callsNamed, open, fixture, tools, emit, invoke, waitUntil, artefact } from './harness.mjs';

let media = '';
const setUp = async () => {
  if (!media) media = (await tools({ debian: true, media: 'hls' })).media;
};

// A master playlist of three renditions over the ladder that ffmpeg made (the middle one names the
// large stream with a smaller height).
const master = (bw) =>
  [
    '#EXTM3U',
    '#EXT-X-VERSION:3',
    `#EXT-X-STREAM-INF:BANDWIDTH=${bw + 2000},RESOLUTION=160x120,CODECS="avc1.42c00a,mp4a.40.2"`,
    media + 'v0.m3u8',
    `#EXT-X-STREAM-INF:BANDWIDTH=${bw + 1000},RESOLUTION=128x96,CODECS="avc1.42c00a,mp4a.40.2"`,
    media + 'v0.m3u8',
    `#EXT-X-STREAM-INF:BANDWIDTH=${bw},RESOLUTION=96x72,CODECS="avc1.42c00a,mp4a.40.2"`,
    media + 'v1.m3u8',
    '',
  ].join('\n');

const ladder = async (path, extra = {}) => {
  await setUp();
  return fixture({ path, body: master(30000), contentType: 'application/vnd.apple.mpegurl', ...extra });
};

async function openQuality(prefill) {
  await invoke('win_open_quality', { prefill });
  const page = await open('/renderer/quality.html', 'quality', { viewport: { width: 560, height: 560 } });
  return page;
}

const items = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#list .item')].map((c) => ({
      choice: c.dataset.choice,
      main: c.querySelector('.main').textContent,
      detail: c.querySelector('.detail').textContent,
      size: c.querySelector('.size').textContent,
    }))
  );
const titleOf = (page) => page.textContent('#title');
const closedQuality = async () => (await record()).hostOps.some((o) => o.label === 'quality' && o.name === 'window.close');

test('a real probe of three renditions becomes the list; the lowest height downloads as that height', async () => {
  const { url } = await ladder('q/ladder.m3u8');
  const page = await openQuality({ url, headers: null, title: null });
  await page.waitForFunction(() => !document.getElementById('download').disabled, null, { timeout: 60000 });
  assert.equal(await titleOf(page), 'ladder');
  assert.equal(await page.textContent('#path'), '保存到：' + ctx.info.downloads);
  assert.deepEqual(await items(page), [
    { choice: 'best', main: '最高画质（自动合并音视频）推荐', detail: '推荐 · bestvideo+bestaudio', size: '' },
    { choice: '120p', main: '120p', detail: 'mp4 · avc1.42c00a', size: '' },
    { choice: '96p', main: '96p', detail: 'mp4 · avc1.42c00a', size: '' },
    { choice: '72p', main: '72p', detail: 'mp4 · avc1.42c00a', size: '' },
  ]);
  assert.equal(await page.evaluate(() => document.querySelector('#list .item.sel').dataset.choice), 'best');
  await page.screenshot({ path: artefact('quality.png') });

  await page.click('#list .item[data-choice="72p"]');
  assert.equal(await page.evaluate(() => document.querySelector('#list .item.sel').dataset.choice), '72p');
  const adds = (await callsNamed('tasks_add')).length;
  await page.dblclick('#download');
  await waitUntil(closedQuality, { what: 'the window to close' });
  // A click or Enter that reaches the page while the host closes it adds nothing more.
  await page.click('#download');
  await page.keyboard.press('Enter');
  await new Promise((r) => setTimeout(r, 400));
  assert.equal((await callsNamed('tasks_add')).length, adds + 1, 'one task');
  const add = (await callsNamed('tasks_add')).pop().args.opts;
  const selector = (await callsNamed('ytdlp_build_selector')).pop();
  assert.equal(selector.args.choice, '72p');
  assert.equal(add.formatSelector, await invoke('ytdlp_build_selector', { choice: '72p' }));
  assert.equal(add.kind, 'ytdlp');
  assert.equal(add.url, url);
  assert.equal(add.filename, 'ladder.mp4');
  assert.equal(add.title, 'ladder');
  assert.equal(add.dir, ctx.info.downloads);
  const task = (await invoke('download_list')).find((t) => t.url === url);
  assert.deepEqual((await callsNamed('win_open_progress')).pop().args, { taskId: task.id });
  const done = await waitUntil(async () => {
    const t = (await invoke('download_list')).find((x) => x.id === task.id);
    if (t.status === 'error') throw new Error(t.error);
    return t.status === 'done' ? t : null;
  }, { timeout: 120000, what: 'the video task' });
  const height = execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=height',
    '-of', 'default=noprint_wrappers=1:nokey=1', done.filepath]).toString().trim();
  assert.equal(height, '72');
  await invoke('download_remove', { id: task.id, deleteFile: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('only the latest load shows; while it runs the older list cannot be downloaded', async () => {
  const b = await ladder('q/ladderb.m3u8');
  const slow = await ladder('q/laddera.m3u8', { rate: 100 });  // several seconds for the playlist
  const c = await ladder('q/ladderc.m3u8');
  const page = await openQuality({ url: b.url, headers: null, title: null });
  await page.waitForFunction(() => !document.getElementById('download').disabled, null, { timeout: 60000 });
  assert.equal(await titleOf(page), 'ladderb');

  await emit('quality:load', { url: slow.url, headers: { 'X-From': 'load' } });
  await page.waitForFunction(() => document.getElementById('download').disabled);
  assert.equal(await page.evaluate(() => document.getElementById('list').classList.contains('stale')), true);
  const adds = (await callsNamed('tasks_add')).length;
  await page.keyboard.press('Enter');
  await page.evaluate(() => download());
  assert.equal((await callsNamed('tasks_add')).length, adds);

  await emit('quality:load', { url: c.url });
  await page.waitForFunction(() => document.getElementById('title').textContent === 'ladderc', null, { timeout: 60000 });
  const probes = (await callsNamed('ytdlp_probe')).slice(-2).map((p) => p.args);
  assert.deepEqual(probes, [{ url: slow.url, headers: { 'X-From': 'load' } }, { url: c.url, headers: null }]);
  // The slow probe answers later; its description must not replace the newer one.
  await page.waitForTimeout(8000);
  assert.equal(await titleOf(page), 'ladderc');
  assert.equal((await items(page)).length, 4);
  assert.equal(await page.evaluate(() => document.getElementById('download').disabled), false);
  await page.keyboard.press('Escape');
  await waitUntil(closedQuality, { what: 'Escape to close the window' });
  await page.close();
});

test('a link loaded while an add runs: that add keeps its link and its press, the window stays with the new link', async () => {
  const a = await ladder('q/addera.m3u8');
  const b = await ladder('q/adderb.m3u8');
  const closings = async () => (await record()).hostOps.filter((o) => o.label === 'quality' && o.name === 'window.close').length;
  const page = await openQuality({ url: a.url, headers: null, title: null });
  await page.waitForFunction(() => !document.getElementById('download').disabled, null, { timeout: 60000 });
  // The add is held at its first call until the next link is on screen.
  let release;
  const held = new Promise((r) => { release = r; });
  let asked = false;
  await page.route('**/__vld/call', async (route) => {
    if (!(route.request().postData() || '').includes('"ytdlp_build_selector"')) return route.continue();
    asked = true;
    await held;
    await route.continue();
  });
  const closed = await closings();
  const adds = (await callsNamed('tasks_add')).length;
  await page.click('#download');
  await waitUntil(() => asked, { what: 'the add under way' });
  await emit('quality:load', { url: b.url });
  await page.waitForFunction(() => document.getElementById('title').textContent === 'adderb', null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.getElementById('download').disabled), true, 'still busy with the first add');
  await page.keyboard.press('Enter');
  await page.evaluate(() => download());

  release();
  await waitUntil(async () => (await callsNamed('win_open_progress')).length > 0 && (await callsNamed('tasks_add')).length > adds,
    { what: 'the first add and its progress window' });
  await page.waitForFunction(() => !document.getElementById('download').disabled);
  await new Promise((r) => setTimeout(r, 400));
  const first = (await callsNamed('tasks_add')).slice(adds);
  assert.equal(first.length, 1, 'one add for one press');
  assert.deepEqual([first[0].args.opts.url, first[0].args.opts.title, first[0].args.opts.filename], [a.url, 'addera', 'addera.mp4']);
  const taskA = (await invoke('download_list')).find((t) => t.url === a.url);
  assert.deepEqual((await callsNamed('win_open_progress')).pop().args, { taskId: taskA.id });
  assert.equal(await closings(), closed, 'the window now holds the new link');
  assert.equal(await titleOf(page), 'adderb');

  // The new link is added by its own press, which then closes the window.
  await page.click('#download');
  await waitUntil(async () => (await closings()) > closed, { what: 'the window to close' });
  const second = (await callsNamed('tasks_add')).slice(adds);
  assert.deepEqual(second.map((c) => c.args.opts.url), [a.url, b.url]);
  for (const t of (await invoke('download_list')).filter((x) => x.url === a.url || x.url === b.url))
    await invoke('download_remove', { id: t.id, deleteFile: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failing probe shows its help text; the rules pick the help by the error', async () => {
  const { url } = await fixture({ path: 'q/missing.m3u8', status: 404, body: 'gone' });
  const page = await openQuality({ url });
  await page.waitForSelector('#error:not([hidden])', { timeout: 60000 });
  const text = await page.textContent('#error');
  assert.match(text, /^解析失败：/);
  assert.match(text, /404/);
  assert.ok(text.endsWith('请确认视频地址有效，或该视频需要登录后才能下载。'));
  assert.equal(await page.isHidden('#loading'), true);
  assert.equal(await page.evaluate(() => document.getElementById('download').disabled), true);

  const kinds = await page.evaluate(() => {
    const yt = 'https://www.youtube.com/watch?v=x';
    const other = 'https://v.test/x';
    return [
      helpKind('ERROR: Sign in to confirm you are not a bot', other),
      helpKind('YouTube 拦截了当前网络', other),
      helpKind('The page needs to be reloaded', yt),
      helpKind('playability status: unplayable', other),
      helpKind('please login to continue', yt),
      helpKind('please login to continue', 'https://youtu.be/x'),
      helpKind('please login to continue', other),
      helpKind('Fresh cookies are needed', other),
      helpKind('cookies are needed', other),
      helpKind('cookies\nare needed', other),
      helpKind('login required', other),
      helpKind('HTTP Error 404', yt),
    ];
  });
  assert.deepEqual(kinds, ['youtube', 'youtube', 'reload', 'reload', 'youtube', 'youtube', 'plain', 'cookie', 'cookie',
    'plain', 'cookie', 'plain']);
  // A help text with bold parts is built from text nodes.
  await page.evaluate(() => showError('Sign in to confirm you’re not a bot <img src=x onerror=alert(1)>'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('#error b').length), 5);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#error img').length), 0);
  await page.screenshot({ path: artefact('quality-help.png') });
  await page.keyboard.press('Escape');
  await waitUntil(closedQuality, { what: 'Escape to close the window' });
  await page.close();
});

test('items and sizes from a description', async () => {
  const page = await openQuality({ url: 'http://127.0.0.1:9/none.m3u8' });
  const got = await page.evaluate(() => {
    const v = (height, o = {}) => ({ height, ext: 'mp4', vcodec: 'avc1', hasVideo: true, hasAudio: false, ...o });
    const a = (o = {}) => ({ ext: 'm4a', acodec: 'mp4a', hasVideo: false, hasAudio: true, ...o });
    const sizes = (info) => buildItems(info).map((i) => [i.choice, i.size === null ? null : fmtSize(i.size), i.detail]);
    return {
      bitrate: sizes({ duration: 60, formats: [v(360, { tbr: 1000 })] }),
      withAudio: sizes({ duration: 60, formats: [v(360, { tbr: 1000, fps: 30 }), a({ filesize: 500 }), a({ filesize: 900, acodec: 'opus' }), a({ filesize: 900, acodec: 'late' })] }),
      firstOfHeight: sizes({ duration: 0, formats: [v(720, { filesize: 2048, vcodec: 'first' }), v(720, { filesize: 9999, vcodec: 'second' }), v(1080, { filesize: 3 << 20 })] }),
      zero: sizes({ duration: 0, formats: [v(480), a()] }),
      noHeight: sizes({ duration: 10, formats: [v(0, { tbr: 5 }), v(null), { hasVideo: false, hasAudio: false, height: 240 }] }),
      fmt: [fmtSize(0), fmtSize(1023), fmtSize(1536), fmtSize(5 * 1024 ** 4), fmtDur(0), fmtDur(65), fmtDur(3725)],
    };
  });
  assert.deepEqual(got.bitrate, [['best', null, '推荐 · bestvideo+bestaudio'], ['360p', '7.2 MB', 'mp4 · avc1']]);
  assert.deepEqual(got.withAudio, [
    ['best', null, '推荐 · bestvideo+bestaudio'],
    ['360p', '7.2 MB', 'mp4 · avc1 · 30fps'],
    ['audio', '900 B', 'm4a · opus'],
  ]);
  assert.deepEqual(got.firstOfHeight, [
    ['best', null, '推荐 · bestvideo+bestaudio'],
    ['1080p', '3.0 MB', 'mp4 · avc1'],
    ['720p', '2.0 KB', 'mp4 · first'],
  ]);
  assert.deepEqual(got.zero, [['best', null, '推荐 · bestvideo+bestaudio'], ['480p', null, 'mp4 · avc1'], ['audio', null, 'm4a · mp4a']]);
  assert.deepEqual(got.noHeight, [['best', null, '推荐 · bestvideo+bestaudio']]);
  assert.deepEqual(got.fmt, ['0 B', '1023 B', '1.5 KB', '5120.0 GB', '', '01:05', '1:02:05']);

  // Texts of a description are text; a thumbnail comes only from a web address.
  const shown = await page.evaluate(() => {
    renderInfo({ title: '<b>x</b>', uploader: 'u<i>', duration: 61, thumbnail: 'javascript:alert(1)', formats: [] });
    const first = { title: document.getElementById('title').textContent, bold: document.querySelectorAll('#title b').length,
      sub: document.getElementById('sub').textContent, img: document.querySelectorAll('#thumb img').length };
    renderInfo({ title: '', thumbnail: 'http://127.0.0.1:9/t.jpg', formats: [] });
    return { first, title: document.getElementById('title').textContent, img: document.querySelector('#thumb img').getAttribute('src') };
  });
  assert.deepEqual(shown.first, { title: '<b>x</b>', bold: 0, sub: 'u<i> · 01:01', img: 0 });
  assert.equal(shown.title, '视频');
  assert.equal(shown.img, 'http://127.0.0.1:9/t.jpg');
  // File names from titles: cut between characters, never a path.
  const names = await page.evaluate(() => [fileNameFor({ title: 'a/b:c' }, 'best'), fileNameFor({}, 'audio'),
    fileNameFor({ title: '😀'.repeat(120) }, 'best'), fileNameFor({ title: '..' }, 'best'), fileNameFor({ title: '???' }, 'best')]);
  assert.deepEqual(names, ['a b c.mp4', 'video.m4a', '😀'.repeat(59) + '.mp4', '__.mp4', 'video.mp4']);
  await page.close();
});

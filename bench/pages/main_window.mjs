#!/usr/bin/env node
// The main window under load, run by hand (see bench/README.md):
//  1. Chromium over the browser test host: 2,000 tasks in the list, 32 of them sending an update
//     every 700 ms through the host's event injection for 20 s; the main thread's time in script,
//     style and layout (CDP Performance.getMetrics) and the delay from an event to the frame that
//     shows it in its row.
//  2. The real program under a private Xvfb with the same 2,000 tasks restored from tasks.json: the
//     PSS and USS of the program and its web processes from /proc, with an empty list beside it.
//     A build with test hooks reports from its page when the list is shown; a release build has
//     none, so its memory is read once it has settled.
//
//   node bench/pages/main_window.mjs [--build build/debug] [--seconds 20] [--tasks 2000] [--running 32]
//                                    [--skip-chromium] [--skip-memory] [--memory-cases 0,2000]
//                                    [--filter done]   (the program's table filtered before its memory is read)
//                                    [--chromium-build DIR] (the browser test host's build, default --build)
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { execFileSync } from 'node:child_process';
import { descendants, memKiB as procMemKiB } from './proc_memory.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const flag = (name) => args.includes('--' + name);
const build = resolve(root, opt('build', 'build/debug'));
const chromiumBuild = resolve(root, opt('chromium-build', opt('build', 'build/debug')));
const hooks = (() => {
  try { return /^VLD_TEST_HOOKS:BOOL=ON$/m.test(readFileSync(join(build, 'CMakeCache.txt'), 'utf8')); } catch (_) { return false; }
})();
const SECONDS = Number(opt('seconds', 20));
const TASKS = Number(opt('tasks', 2000));
const RUNNING = Number(opt('running', 32));
const PERIOD = 700;

const { chromium } = await import(pathToFileURL(join(root, 'tests/e2e/node_modules/playwright-core/index.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const which = (cmd) => execFileSync('sh', ['-c', 'command -v ' + cmd]).toString().trim();
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };
const started = [];  // process groups started here, ended by their ids at the end
const endAll = () => { for (const p of started) { try { process.kill(-p.pid, 'SIGKILL'); } catch (_) { /* gone */ } } };
process.on('exit', endAll);

// ---- the browser test host with the task list ----

const startHost = () => new Promise((res, rej) => {
  const host = spawn(join(chromiumBuild, 'tests/e2e/browser_host'), [], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  started.push(host);
  host.on('error', rej);
  createInterface({ input: host.stdout }).once('line', (l) => {
    const m = /^port (\d+)$/.exec(l);
    m ? res({ host, base: `http://127.0.0.1:${m[1]}` }) : rej(new Error(l));
  });
});
const exts = ['zip', 'mp4', 'pdf', 'mp3', 'exe', 'bin'];
const nameOf = (j) => `file-${j}.${exts[j % exts.length]}`;
const urlOf = (j) => `http://127.0.0.1:9/bench/${nameOf(j)}`;
// ---- 1. Chromium ----

let chromiumResult = null;
if (!flag('skip-chromium')) {
  const { base } = await startHost();
  const post = (path, body) => fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
  const call = async (name, a) => { const r = await post('/__vld/call', { label: 'bench', kind: 'invoke', name, args: a }); if (!r.ok) throw new Error(r.error); return r.value; };
  const info = await fetch(base + '/__vld/info').then((r) => r.json());
  console.error(`adding ${TASKS} paused tasks...`);
  const ids = [];
  for (let i = 0; i < TASKS; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(TASKS, i + 50); j++)
      batch.push(call('tasks_add', { opts: { url: urlOf(j), dir: info.downloads, filename: nameOf(j), startPaused: true } }));
    ids.push(...(await Promise.all(batch)));
  }
  ids.sort((a, b) => a - b);
  const snapOf = new Map((await call('download_list')).map((t) => [t.id, t]));
  const browser = await chromium.launch({ executablePath: which('chromium'), args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(() => localStorage.setItem('vld_ext_prompt_done_v2', '1'));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const t0 = Date.now();
  await page.goto(base + '/renderer/index.html?label=main');
  await page.waitForFunction((n) => document.getElementById('stCount').textContent === n + ' 个任务' &&
    document.querySelectorAll('#rows tr').length > 0, TASKS, { timeout: 60000, polling: 100 });
  const loadMs = Date.now() - t0;
  const domRows = await page.evaluate(() => document.querySelectorAll('#rows tr').length);
  await page.evaluate(() => window.__VLD_TRANSPORT__.ready);
  // After the page's own handler: the first frame whose row shows the update ends its delay. The
  // updating tasks are the first of the list, so their rows are in sight.
  await page.evaluate(() => {
    window.__delays = [];
    window.api.onTaskUpdate((s) => {
      if (s.__sent === undefined) return;
      const want = Math.round(s.progress * 100) + '%';
      const check = () => {
        const tr = document.querySelector(`#rows tr[data-id="${s.id}"]`);
        if (tr && tr.querySelector('.bar-label').textContent === want) window.__delays.push(Date.now() - s.__sent);
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  const running = ids.slice(0, RUNNING);
  const step = new Map(running.map((id) => [id, 0]));
  // The same page with no updates, for comparison.
  const idle0 = await metrics();
  await sleep(3000);
  const idle1 = await metrics();
  const idleShare = (k) => (idle1[k] - idle0[k]) / ((idle1.Timestamp - idle0.Timestamp) || 3);
  const before = await metrics();
  const tStart = Date.now();
  let sent = 0;
  const timers = running.map((id, k) => new Promise((done) => {
    const tick = async () => {
      if (Date.now() - tStart >= SECONDS * 1000) return done();
      const n = step.get(id) + 1;
      step.set(id, n);
      const total = 100 * 1024 * 1024;
      const downloaded = Math.min(total, n * 1.5 * 1024 * 1024);
      // Progress moves by a whole percent every update, so each one changes the row's label.
      const progress = (n % 100) / 100;
      await post('/__vld/emit', { event: 'task:update', payload: { ...snapOf.get(id), status: 'downloading', total, downloaded,
        speed: 2 * 1024 * 1024 + k * 1000, progress, __sent: Date.now() } });
      sent += 1;
      setTimeout(tick, PERIOD);
    };
    setTimeout(tick, (k * PERIOD) / RUNNING);
  }));
  await Promise.all(timers);
  const wall = (Date.now() - tStart) / 1000;
  await sleep(300);
  const after = await metrics();
  const delays = await page.evaluate(() => window.__delays);
  const d = (k) => after[k] - before[k];
  chromiumResult = {
    tasks: TASKS, running: RUNNING, seconds: wall, loadMs, domRows, sent, painted: delays.length,
    script: d('ScriptDuration') / wall, layout: d('LayoutDuration') / wall, style: d('RecalcStyleDuration') / wall,
    task: d('TaskDuration') / wall, idleTask: idleShare('TaskDuration'),
    idleBusy: idleShare('ScriptDuration') + idleShare('LayoutDuration') + idleShare('RecalcStyleDuration'),
    delayP50: pct(delays, 0.5), delayP95: pct(delays, 0.95), delayMax: Math.max(...delays), over100: delays.filter((x) => x > 100).length,
    errors,
  };
  await browser.close();
}

// The list as the program restores it: paused tasks, as tasks_add leaves them in tasks.json.
const work = mkdtempSync(join(tmpdir(), 'vld-bench-pages-'));
const tasksJson = (count) => JSON.stringify(Array.from({ length: count }, (_, j) => ({
  connections: 8, dir: join(work, 'Downloads'), downloaded: 0, error: null, filename: nameOf(j),
  filepath: join(work, 'Downloads', nameOf(j)), headers: {}, id: j + 1, kind: 'http', maxRate: 0, progress: 0,
  segments: [], speed: 0, status: 'paused', total: null, url: urlOf(j),
})), null, 2);

// ---- 2. the real program's memory ----

// PSS shares library pages with every other process that maps them, so it moves with what else
// runs on the machine; USS (the private pages) does not.
const memKiB = (pid) => {
  try {
    const { pss, uss } = procMemKiB(pid);
    return { pss, uss };
  } catch (_) { return { pss: 0, uss: 0 }; }
};

const startXvfb = () => new Promise((res, rej) => {
  const x = spawn(which('Xvfb'), ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true });
  started.push(x);
  x.stdio[3].once('data', (b) => res({ x, display: ':' + b.toString().trim() }));
  x.on('error', rej);
});

// Total PSS of the program's processes, sampled until it has moved by less than 1 MiB for 5 s.
const settle = async (pid, minMs) => {
  const t0 = Date.now();
  const samples = [];
  for (;;) {
    const total = descendants(pid).filter((p) => p.comm === 'velodra' || p.comm.startsWith('WebKit')).reduce((a, p) => a + memKiB(p.pid).pss, 0);
    samples.push({ t: Date.now(), total });
    const recent = samples.filter((x) => x.t >= Date.now() - 5000);
    const spread = Math.max(...recent.map((x) => x.total)) - Math.min(...recent.map((x) => x.total));
    if (Date.now() - t0 >= minMs && samples[0].t <= Date.now() - 5000 && spread < 1024) return;
    if (Date.now() - t0 > 90000) return;
    await sleep(500);
  }
};

const memoryRun = async (count) => {
  const dir = mkdtempSync(join(work, 'run-'));
  for (const f of ['home', 'config/vld', 'data', 'cache', 'runtime']) mkdirSync(join(dir, f), { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'config/vld/tasks.json'), tasksJson(count));
  writeFileSync(join(dir, 'config/vld/settings.json'), JSON.stringify({ lang: 'zh-CN' }));
  // The page reports when it shows the whole list.
  let shown = null;
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => { try { const r = JSON.parse(body); if (r.rows !== undefined) shown = r; } catch (_) { /* not ours */ } res.end(); });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const script = join(dir, 'scenario.js');
  writeFileSync(script, `(() => {
    if (!window.__VLD_HOST__ || window.__VLD_HOST__.window.label !== 'main') return;
    localStorage.setItem('vld_ext_prompt_done_v2', '1');
    const poll = setInterval(() => {
      const rows = document.querySelectorAll('#rows tr').length;
      if (document.getElementById('stCount').textContent === '${count} 个任务' && (rows > 0 || ${count} === 0)) {
        clearInterval(poll);
        ${opt('filter', '') ? `document.querySelector('.side-item[data-cat="${opt('filter', '')}"]').click();` : ''}
        fetch('http://127.0.0.1:${server.address().port}/', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ rows }) }).catch(() => {});
      }
    }, 250);
  })();`);
  const { display } = await startXvfb();
  const env = {
    PATH: process.env.PATH, DISPLAY: display, HOME: join(dir, 'home'), XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'), XDG_CACHE_HOME: join(dir, 'cache'), XDG_RUNTIME_DIR: join(dir, 'runtime'),
    VELODRA_TEST_PAGE_SCRIPT: script, VELODRA_ENDPOINT_PORT: String(40000 + Math.floor(Math.random() * 20000)),
    VELODRA_NO_SECRET_SERVICE: '1', NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11', LANG: 'C.UTF-8',
  };
  const app = spawn(which('dbus-run-session'), ['--', join(build, 'velodra')], { env, stdio: 'ignore', detached: true });
  started.push(app);
  if (hooks) {
    const end = Date.now() + 90000;
    while (!shown && Date.now() < end) await sleep(250);
  }
  // Let it settle after the first paint; without hooks, after the list has been restored and drawn.
  await settle(app.pid, hooks ? 5000 : 20000);
  const parts = descendants(app.pid).filter((p) => p.comm === 'velodra' || p.comm.startsWith('WebKit'));
  const rows = parts.map((p) => ({ comm: p.comm, ...memKiB(p.pid) }));
  try { process.kill(-app.pid, 'SIGKILL'); } catch (_) { /* gone */ }
  server.close();
  return { count, shown: shown ? shown.rows : hooks ? 0 : 'unreported', rows, total: rows.reduce((a, r) => a + r.pss, 0), uss: rows.reduce((a, r) => a + r.uss, 0) };
};

let memory = [];
if (!flag('skip-memory')) {
  // An empty list beside the full one, in the same run: the difference is what the rows cost.
  for (const count of opt('memory-cases', `0,${TASKS}`).split(',')) memory.push(await memoryRun(Number(count)));
}

endAll();
rmSync(work, { recursive: true, force: true });

// ---- report ----

const f1 = (x) => (x * 100).toFixed(1) + ' %';
if (chromiumResult) {
  const r = chromiumResult;
  console.log(`Chromium: ${r.tasks} tasks (first table ${r.loadMs} ms, ${r.domRows} rows in the DOM), ${r.running} updating every ${PERIOD} ms for ${r.seconds.toFixed(1)} s: ${r.sent} events, ${r.painted} seen painted`);
  console.log(`| main thread | share of wall time |\n|---|---:|`);
  console.log(`| script | ${f1(r.script)} |\n| style | ${f1(r.style)} |\n| layout | ${f1(r.layout)} |\n| script + style + layout | ${f1(r.script + r.style + r.layout)} |\n| all tasks (TaskDuration) | ${f1(r.task)} |`);
  console.log(`idle page, 3 s without updates: script + style + layout ${f1(r.idleBusy)}, all tasks ${f1(r.idleTask)}`);
  console.log(`event -> row painted: median ${r.delayP50} ms, p95 ${r.delayP95} ms, max ${r.delayMax} ms, over 100 ms: ${r.over100}`);
  if (r.errors.length) console.log('page errors:', r.errors);
}
for (const m of memory) {
  const mib = (k) => (k / 1024).toFixed(1);
  console.log(`Program (${hooks ? 'test hooks' : 'no test hooks'}), ${m.count} tasks, rows in the DOM: ${m.shown}: PSS ${mib(m.total)} MiB = ` +
    m.rows.map((r) => `${r.comm} ${mib(r.pss)}`).join(' + ') + `; USS ${mib(m.uss)} MiB = ` + m.rows.map((r) => `${r.comm} ${mib(r.uss)}`).join(' + '));
}

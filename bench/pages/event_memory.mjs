#!/usr/bin/env node
// What the main window's web process keeps of the events it is sent, run by hand (see
// bench/README.md). The real program under a private Xvfb and session bus, with paused tasks
// restored from tasks.json that point at a throttled loopback server. Once the page shows them,
// the web process's RSS, PSS and USS are read; the page then resumes every task and counts the
// "task:update" events that reach window.api.onTaskUpdate until --events have arrived, pauses them
// all, and the memory is read again once it has settled. --calls N instead makes N host calls
// (window.api.appVersion) from the page with the tasks left paused: the same figures for the
// other direction of the channel.
//
//   node bench/pages/event_memory.mjs [--build build/debug] [--events 10000] [--tasks 32] [--calls 0]
//
// Needs a build with test hooks (the debug preset): the page script that drives it is one.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { descendants, memKiB } from './proc_memory.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const build = resolve(root, opt('build', 'build/debug'));
const EVENTS = Number(opt('events', 10000));
const TASKS = Number(opt('tasks', 32));
const CALLS = Number(opt('calls', 0));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const which = (cmd) => execFileSync('sh', ['-c', 'command -v ' + cmd]).toString().trim();
if (!/^VLD_TEST_HOOKS:BOOL=ON$/m.test(readFileSync(join(build, 'CMakeCache.txt'), 'utf8'))) {
  console.error('event_memory: the build in ' + build + ' has no test hooks');
  process.exit(2);
}

const started = [];
const endAll = () => { for (const p of started) { try { process.kill(-p.pid, 'SIGKILL'); } catch (_) { /* gone */ } } };
process.on('exit', endAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

// Every body is bounded: a slow trickle of at most 64 MiB, so the tasks stay running for the run.
const BODY = 64 << 20;
const files = createServer((req, res) => {
  res.writeHead(200, { 'Content-Length': String(BODY), 'Accept-Ranges': 'none', 'Content-Type': 'application/octet-stream' });
  if (req.method === 'HEAD') { res.end(); return; }
  let sent = 0;
  const chunk = Buffer.alloc(2048, 'x');
  const timer = setInterval(() => {
    if (sent >= BODY) { clearInterval(timer); res.end(); return; }
    res.write(chunk);
    sent += chunk.length;
  }, 50);
  res.on('close', () => clearInterval(timer));
});
await new Promise((r) => files.listen(0, '127.0.0.1', r));
const filesBase = `http://127.0.0.1:${files.address().port}`;

// The page reports here, and asks here when to start.
let go = false;
const seen = [];
const control = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (req.method === 'GET') { res.end(go ? 'go' : 'wait'); return; }
    try { seen.push(JSON.parse(body)); } catch (_) { /* not ours */ }
    res.end();
  });
});
await new Promise((r) => control.listen(0, '127.0.0.1', r));
const controlBase = `http://127.0.0.1:${control.address().port}`;
const last = (key) => [...seen].reverse().find((r) => r[key] !== undefined);

const work = mkdtempSync(join(tmpdir(), 'vld-bench-events-'));
for (const f of ['home', 'config/vld', 'data', 'cache', 'runtime', 'Downloads']) mkdirSync(join(work, f), { recursive: true, mode: 0o700 });
writeFileSync(join(work, 'config/vld/tasks.json'), JSON.stringify(Array.from({ length: TASKS }, (_, j) => ({
  connections: 1, dir: join(work, 'Downloads'), downloaded: 0, error: null, filename: `trickle-${j}.bin`,
  filepath: join(work, 'Downloads', `trickle-${j}.bin`), headers: {}, id: j + 1, kind: 'http', maxRate: 0, progress: 0,
  segments: [], speed: 0, status: 'paused', total: null, url: `${filesBase}/trickle-${j}.bin`,
}))));
writeFileSync(join(work, 'config/vld/settings.json'), JSON.stringify({ lang: 'zh-CN', maxConcurrent: TASKS, showProgressOnStart: false }));
const script = join(work, 'scenario.js');
writeFileSync(script, `(() => {
  if (!window.__VLD_HOST__ || window.__VLD_HOST__.window.label !== 'main') return;
  localStorage.setItem('vld_ext_prompt_done_v2', '1');
  const report = (what) => fetch('${controlBase}/', { method: 'POST', mode: 'no-cors', body: JSON.stringify(what) }).catch(() => {});
  let events = 0, counting = false, done = false;
  window.addEventListener('load', () => {
    window.api.onTaskUpdate(() => {
      if (!counting || done) return;
      events += 1;
      if (events % 1000 === 0) report({ events });
      if (events >= ${EVENTS}) {
        done = true;
        for (let id = 1; id <= ${TASKS}; id++) window.api.pause(id);
        setTimeout(() => report({ finished: events }), 3000);
      }
    });
    const calls = async () => {
      for (let i = 1; i <= ${CALLS}; i++) {
        await window.api.appVersion();
        if (i % 1000 === 0) report({ calls: i });
      }
      report({ finished: ${CALLS} });
    };
    const start = () => fetch('${controlBase}/').then((r) => r.text()).then((t) => {
      if (t !== 'go') { setTimeout(start, 250); return; }
      if (${CALLS} > 0) { calls(); return; }
      counting = true;
      for (let id = 1; id <= ${TASKS}; id++) window.api.resume(id);
    }, () => setTimeout(start, 250));
    const shown = setInterval(() => {
      if (document.getElementById('stCount').textContent !== '${TASKS} 个任务') return;
      clearInterval(shown);
      report({ shown: document.querySelectorAll('#rows tr').length });
      start();
    }, 250);
  });
})();`);

// The web process, read once its PSS has moved by less than 512 KiB for 5 s (at most 90 s).
const settled = async (pid) => {
  const t0 = Date.now();
  const samples = [];
  for (;;) {
    const m = memKiB(pid);
    samples.push({ t: Date.now(), ...m });
    const recent = samples.filter((x) => x.t >= Date.now() - 5000);
    const spread = Math.max(...recent.map((x) => x.pss)) - Math.min(...recent.map((x) => x.pss));
    if ((samples[0].t <= Date.now() - 5000 && spread < 512) || Date.now() - t0 > 90000) return m;
    await sleep(500);
  }
};

const { display } = await new Promise((res, rej) => {
  const x = spawn(which('Xvfb'), ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true });
  started.push(x);
  x.stdio[3].once('data', (b) => res({ display: ':' + b.toString().trim() }));
  x.on('error', rej);
});
const port = await new Promise((r) => { const s = createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const env = {
  PATH: process.env.PATH, DISPLAY: display, HOME: join(work, 'home'), XDG_CONFIG_HOME: join(work, 'config'),
  XDG_DATA_HOME: join(work, 'data'), XDG_CACHE_HOME: join(work, 'cache'), XDG_RUNTIME_DIR: join(work, 'runtime'),
  VELODRA_TEST_PAGE_SCRIPT: script, VELODRA_ENDPOINT_PORT: String(port),
  VELODRA_NO_SECRET_SERVICE: '1', NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11', LANG: 'C.UTF-8',
};
const appLog = join(tmpdir(), `vld-bench-events-${process.pid}.log`);
const logFd = openSync(appLog, 'w');
const app = spawn(which('dbus-run-session'), ['--', join(build, 'velodra')], { env, stdio: ['ignore', logFd, logFd], detached: true });
started.push(app);
app.on('exit', (code, sig) => {
  console.error(`event_memory: the program ended (${code ?? sig}) before the run did; its output is in ${appLog}`);
  rmSync(work, { recursive: true, force: true });
  process.exit(1);
});

const waitFor = async (key, ms) => {
  const end = Date.now() + ms;
  while (!last(key) && Date.now() < end) await sleep(250);
  return last(key);
};
if (!(await waitFor('shown', 60000))) { console.error('event_memory: the main window never showed the tasks'); process.exit(1); }
const web = descendants(app.pid).filter((p) => p.comm.startsWith('WebKitWebProc'));
if (web.length !== 1) { console.error(`event_memory: ${web.length} web processes, expected one`); process.exit(1); }
const before = await settled(web[0].pid);
const t0 = Date.now();
go = true;
const finished = await waitFor('finished', 1800000);
const seconds = (Date.now() - t0) / 1000;
const after = await settled(web[0].pid);
app.removeAllListeners('exit');
endAll();
files.close();
control.close();
rmSync(work, { recursive: true, force: true });
rmSync(appLog, { force: true });
if (!finished) { console.error('event_memory: the page did not finish; last report', seen.at(-1)); process.exit(1); }

const mib = (k) => (k / 1024).toFixed(1);
const what = CALLS > 0 ? `${CALLS} host calls` : `${finished.finished} task events from ${TASKS} running tasks`;
console.log(`${what} in ${seconds.toFixed(0)} s; WebKitWebProcess (MiB) before / after / difference:`);
for (const k of ['rss', 'pss', 'uss']) console.log(`  ${k.toUpperCase()} ${mib(before[k])} / ${mib(after[k])} / ${(after[k] - before[k] >= 0 ? '+' : '')}${mib(after[k] - before[k])}`);

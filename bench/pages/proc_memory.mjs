// Processes and their memory as /proc shows them, for the page benches.
import { readFileSync, readdirSync } from 'node:fs';

const procs = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map((n) => {
  try {
    const stat = readFileSync(`/proc/${n}/stat`, 'utf8');
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    return { pid: Number(n), ppid, comm };
  } catch (_) { return null; }
}).filter(Boolean);

// Every process below pid, as {pid, ppid, comm}.
export const descendants = (pid) => {
  const all = procs();
  const out = [];
  const walk = (p) => { for (const c of all.filter((x) => x.ppid === p)) { out.push(c); walk(c.pid); } };
  walk(pid);
  return out;
};

// RSS, PSS and USS (the private pages) in KiB; throws when the process is gone.
export const memKiB = (pid) => {
  const t = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (k) => Number(new RegExp('^' + k + ':\\s+(\\d+) kB', 'm').exec(t)[1]);
  return { rss: kb('Rss'), pss: kb('Pss'), uss: kb('Private_Clean') + kb('Private_Dirty') };
};

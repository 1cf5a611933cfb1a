// The developer panel of the root page: talks to the host page API directly, without bridge.js.
(function () {
  'use strict';
  const host = window.__VLD_HOST__;
  const log = document.getElementById('log');
  const say = (line) => { log.textContent += line + '\n'; };
  if (!host) { say('没有宿主接口'); return; }

  const tasks = new Map();
  const body = document.getElementById('tasks');
  const render = () => {
    body.textContent = '';
    for (const t of [...tasks.values()].sort((a, b) => a.id - b.id)) {
      const tr = document.createElement('tr');
      const cell = (text) => { const td = document.createElement('td'); td.textContent = text; tr.appendChild(td); return td; };
      cell(String(t.id));
      cell(t.fileName || t.filename || t.url || '');
      cell(t.status || '');
      cell(((t.progress || 0) * 100).toFixed(1) + '%');
      const actions = cell('');
      for (const [label, run] of [
        ['暂停', () => host.invoke('download_pause', { id: t.id })],
        ['继续', () => host.invoke('download_resume', { id: t.id })],
        ['删除', () => host.invoke('download_remove', { id: t.id, deleteFile: true })],
      ]) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = label;
        b.onclick = () => run().catch((e) => say(String(e)));
        actions.appendChild(b);
      }
      body.appendChild(tr);
    }
  };

  document.getElementById('add').onclick = () => {
    const url = document.getElementById('url').value;
    const dir = document.getElementById('dir').value;
    const connections = Number(document.getElementById('conn').value) || 8;
    host.invoke('download_add', { url, dir, connections }).then((id) => say('已添加 ' + id), (e) => say(String(e)));
  };
  host.listen('task:update', (e) => { tasks.set(e.payload.id, e.payload); render(); });
  host.listen('task:remove', (e) => { tasks.delete(e.payload.id); render(); });
  host.listen('sniff:incoming', (e) => say(JSON.stringify(e.payload)));
  host.invoke('download_list').then((list) => { for (const t of list || []) tasks.set(t.id, t); render(); }, (e) => say(String(e)));
})();

// What the main-window tests share: the page opened with the extension prompt already answered
// (unless a test wants it), real tasks added through the command table, and a few row readers.
import { ctx, invoke, waitUntil } from './harness.mjs';

export const EXT_KEY = 'vld_ext_prompt_done_v2';

export const openMain = async ({ extPrompt = false, viewport = { width: 1100, height: 640 }, beforeLoad } = {}) => {
  const page = await ctx.browser.newPage({ viewport });
  if (beforeLoad) await beforeLoad(page);
  const errors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  if (!extPrompt) await page.addInitScript((key) => localStorage.setItem(key, '1'), EXT_KEY);
  await page.goto(`${ctx.base}/renderer/index.html?label=main`);
  await page.waitForFunction(() => window.api !== undefined && window.__VLD_TRANSPORT__ !== undefined);
  await page.evaluate(() => window.__VLD_TRANSPORT__.ready);
  page.errors = errors;
  page.consoleErrors = consoleErrors;
  return page;
};

// The page as a build with these addresses would serve it (the test build leaves them empty):
// {WEB_SITE, DOWNLOAD_HOST, EXT_STORE_CHROME, EXT_STORE_EDGE}. For openMain's beforeLoad.
export const withAddresses = (addresses) => (page) =>
  page.route('**/renderer/main-base.js*', async (route) => {
    let body = await (await route.fetch()).text();
    for (const [name, value] of Object.entries(addresses)) body = body.replace(`const ${name} = '';`, `const ${name} = '${value}';`);
    await route.fulfill({ status: 200, contentType: 'text/javascript', body });
  });

// Every task gone, with its files: tests in one file share one Manager.
export const clearTasks = () => invoke('tasks_remove_all', { deleteFile: true });

export const addTask = (opts) => invoke('tasks_add', { opts: { dir: ctx.info.downloads, connections: 1, ...opts } });

export const taskById = async (id) => (await invoke('download_list')).find((t) => t.id === id);
export const waitStatus = (id, status, timeout = 30000) =>
  waitUntil(async () => (await taskById(id))?.status === status, { timeout, what: `task ${id} ${status}` });

// The rows on screen, cell by cell.
export const rowsOf = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#rows tr')].map((tr) => {
      const td = tr.children;
      const status = td[4];
      return {
        id: Number(tr.dataset.id),
        ticked: td[0].querySelector('input').checked,
        icon: td[1].textContent,
        name: td[2].textContent,
        nameTitle: td[2].getAttribute('title'),
        size: td[3].textContent,
        status: status.textContent,
        statusTitle: status.getAttribute('title'),
        statusColor: getComputedStyle(status.firstElementChild).color,
        statusWeight: getComputedStyle(status.firstElementChild).fontWeight,
        fill: tr.querySelector('.bar-fill').style.width,
        label: tr.querySelector('.bar-label').textContent,
        speed: td[6].textContent,
        eta: td[7].textContent,
        selected: tr.classList.contains('selected'),
      };
    })
  );

export const rowName = (page, id) => `#rows tr[data-id="${id}"] td:nth-child(3)`;
export const rowTick = (page, id) => `#rows tr[data-id="${id}"] input.row-tick`;

export const waitRows = (page, pred, what = 'rows') => waitUntil(async () => pred(await rowsOf(page)), { what });

// The enabled state of each toolbar button.
export const toolbar = (page) =>
  page.evaluate(() => Object.fromEntries(
    ['btnAdd', 'btnResume', 'btnPause', 'btnPauseAll', 'btnDelete', 'btnOpen', 'btnOpenFolder', 'btnOptions']
      .map((id) => [id, !document.getElementById(id).disabled])));

export const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);

export const saveSettings = async (patch) => {
  const s = await invoke('settings_get');
  await invoke('settings_save', { settings: { ...s, ...patch } });
};

// window.api: the one way the pages reach the application. Each operation calls a command, listens
// to an event or acts on the page's own window, through the host page API that the host puts in
// front of every page. Nothing runs at load besides defining the object.
(function () {
  'use strict';

  const host = window.__VLD_HOST__;
  if (!host) throw new Error('bridge.js: the host page API is missing');
  const win = host.window;

  const invoke = (command, args) => host.invoke(command, args === undefined ? {} : args);
  const listen = (event, cb) => {
    host.listen(event, (e) => cb(e.payload));
  };
  const swallow = (p) => p.catch(() => undefined);
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const errorText = (e) => (typeof e === 'string' ? e : e && e.message !== undefined ? String(e.message) : String(e));
  // Takes the window's start data once and hands it over on a later turn of the event loop.
  const startData = (cb) => {
    invoke('win_take_prefill').then(
      (v) => {
        if (v !== null && v !== undefined) setTimeout(() => cb(v), 0);
      },
      () => {}
    );
  };
  const orDefault = (v, d) => (v === undefined || v === null || v === '' ? d : v);

  window.api = {
    winMinimize: () => win.minimize(),
    winMaximize: () => win.toggleMaximize(),
    winClose: () => win.close(),
    winIsMaximized: () => win.isMaximized(),

    list: () => invoke('download_list'),
    add: (opts) =>
      invoke('tasks_add', { opts }).catch((e) => {
        window.alert('添加下载失败：' + errorText(e));
        return null;
      }),
    pause: (id) => invoke('download_pause', { id }),
    resume: (id) => swallow(invoke('download_resume', { id })),
    // The task's own rate limit in bytes per second; 0 lifts it.
    setTaskRate: (id, rate) => invoke('download_set_rate', { id, maxRate: rate }),
    remove: (id, del) => invoke('download_remove', { id, deleteFile: !!del }),
    removeAll: (del) => invoke('tasks_remove_all', { deleteFile: !!del }),
    chooseDir: () => invoke('choose_dir'),
    chooseSaveAs: (name) => invoke('choose_save_as', { name }),
    defaultDir: () => invoke('default_download_dir'),
    openFolder: (dir) => invoke('open_path', { path: dir }),
    openFile: (fp) => invoke('open_path', { path: fp }),

    ytdlpIsVideo: (url) => invoke('is_ytdlp', { url }),
    ytdlpProbe: (url, headers) =>
      invoke('ytdlp_probe', { url, headers: headers || null }).then(
        (info) => ({ ok: true, info }),
        (e) => ({ ok: false, error: errorText(e) })
      ),
    ytdlpBuildSelector: (choice) => invoke('ytdlp_build_selector', { choice: orDefault(choice, 'best') }),
    openQuality: (prefill) => swallow(invoke('win_open_quality', { prefill: orDefault(prefill, {}) })),

    kernelReady: () => invoke('kernel_ready'),
    kernelInstall: () => invoke('kernel_install'),
    kernelUpdate: () => invoke('kernel_update'),
    onKernelProgress: (cb) => listen('kernel:progress', cb),
    appVersion: () => host.appVersion(),

    qualityClose: () => win.close(),
    onQualityLoad: (cb) => {
      startData(cb);
      listen('quality:load', cb);
    },

    getSettings: () => invoke('settings_get'),
    saveSettings: (s) => invoke('settings_save', { settings: s }),
    settingsChooseDir: () => invoke('choose_dir'),
    ytCookiesStatus: () => invoke('yt_cookies_status').catch(() => ({ saved: false, updatedAt: 0 })),
    ytCookiesClear: () => invoke('yt_cookies_clear'),
    ytCookiesImport: () => invoke('yt_cookies_import'),
    ytCookiesImportText: (t) => invoke('yt_cookies_import_text', { text: text(t) }),
    openSettings: () => invoke('win_open_settings'),
    settingsClose: () => win.close(),
    onSettingsChanged: (cb) => listen('settings:changed', cb),

    clipboardRead: () => invoke('clipboard_read').catch(() => ''),
    clipboardWrite: (t) => invoke('clipboard_write', { text: text(t) }).catch(() => false),
    quit: () => invoke('app_quit'),

    newDownload: (prefill) => {
      const p = orDefault(prefill, {});
      return invoke('win_new_download', { prefill: p }).catch(() => {
        if (typeof window.openAdd === 'function') return window.openAdd(p);
        return undefined;
      });
    },
    openProgress: (taskId) => {
      if (taskId === undefined || taskId === null) return Promise.resolve();
      return swallow(invoke('win_open_progress', { taskId: Number(taskId) }));
    },
    closeSelf: () => win.close(),
    whoami: () => Promise.resolve(win.label),
    openExternal: (url) => invoke('open_url', { url }),
    updateCore: () => swallow(invoke('win_open_dialog', { kind: 'core' })),
    showAbout: () => swallow(invoke('win_open_dialog', { kind: 'about' })),
    takePrefill: () => invoke('win_take_prefill').catch(() => null),

    onTaskUpdate: (cb) => listen('task:update', cb),
    onTaskRemove: (cb) => listen('task:remove', cb),
    onSniff: (cb) => listen('sniff:incoming', cb),
    onPrefill: (cb) => startData(cb),
    onProgressInit: (cb) => startData(cb),
  };
})();

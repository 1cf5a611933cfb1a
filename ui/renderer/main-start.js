// The main window's start, once the other scripts have defined everything: the task events, the first
// list and, when the page has loaded, the extension prompt.
'use strict';

// Events that arrive while the first list is on its way are newer than the list: it fills in only
// the tasks that no event has spoken of yet, a removed one included.
let heardOf = new Set();
api.onTaskUpdate((t) => {
  if (heardOf && t && t.id !== undefined && t.id !== null) heardOf.add(Number(t.id));
  setTask(t);
});
api.onTaskRemove((p) => {
  if (!p || p.id === undefined || p.id === null) return;
  if (heardOf) heardOf.add(Number(p.id));
  dropTask(Number(p.id));
});

const start = async () => {
  try {
    await window.initI18n();
  } catch (_) {
    /* the page stays in Chinese */
  }
  try {
    const list = await api.list();
    if (Array.isArray(list)) for (const t of list) if (t && !heardOf.has(Number(t.id))) setTask(t);
  } catch (_) {
    /* the table fills from events */
  }
  heardOf = null;
  relayout();
  if (document.readyState === 'complete') maybePromptExt();
  else window.addEventListener('load', maybePromptExt);
};

Object.assign(window, { categoryOf, matchCat, fmtSize, fmtSpeed, fmtEta, parseHeaders, STATUS_TEXT });
updateToolbar();
start();

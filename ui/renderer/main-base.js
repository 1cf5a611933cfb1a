// What the main window's scripts share, so it comes first of them: the bridge, the addresses the
// build sets and a few small helpers. Each script of the page uses only what those before it define.
'use strict';

const api = window.api;
const WEB_SITE = '@VLD_WEB_SITE@';
const DOWNLOAD_HOST = '@VLD_DOWNLOAD_HOST@';
const EXT_STORE_CHROME = '@VLD_EXT_STORE_CHROME@';
const EXT_STORE_EDGE = '@VLD_EXT_STORE_EDGE@';

const $ = (id) => document.getElementById(id);
const quiet = (p) => { Promise.resolve(p).catch(() => {}); };
const openAddress = (url) => { if (url) quiet(api.openExternal(url)); };

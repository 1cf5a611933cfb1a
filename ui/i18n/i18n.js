// The translation runtime of the pages that translate their fixed labels: the language comes from
// the settings, the texts from the dictionaries in I18N, "zh-CN" when either is missing.
(function () {
  'use strict';

  let currentLang = 'zh-CN';
  let dict = {};

  const setLang = (code) => {
    const all = window.I18N || {};
    if (typeof code === 'string' && Object.prototype.hasOwnProperty.call(all, code)) {
      currentLang = code;
      dict = all[code] || {};
    } else {
      currentLang = 'zh-CN';
      dict = all['zh-CN'] || {};
    }
  };

  const t = (key, fallback) => {
    if (Object.prototype.hasOwnProperty.call(dict, key)) return dict[key];
    return fallback !== undefined ? fallback : key;
  };

  const applyI18n = (root) => {
    const scope = root || document;
    for (const el of scope.querySelectorAll('[data-i18n]')) {
      const text = t(el.getAttribute('data-i18n'));
      const attr = el.getAttribute('data-i18n-attr');
      if (attr) el.setAttribute(attr, text);
      else el.textContent = text;
    }
  };

  const initI18n = async () => {
    let code = typeof window.__lang === 'string' && window.__lang ? window.__lang : 'zh-CN';
    let failed = false;
    if (window.api && typeof window.api.getSettings === 'function') {
      try {
        const s = await window.api.getSettings();
        if (s && typeof s.lang === 'string' && s.lang !== '') code = s.lang;
      } catch (_) {
        failed = true;
      }
    }
    setLang(failed ? 'zh-CN' : code);
    applyI18n(document);
    return currentLang;
  };

  if (typeof window.__lang === 'string' && window.__lang) setLang(window.__lang);

  window.t = t;
  window.getLang = () => currentLang;
  window.applyI18n = applyI18n;
  window.initI18n = initI18n;
})();

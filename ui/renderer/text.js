// Texts that several pages read or show by one rule: the text of a failure, and the request headers
// typed one per line.
'use strict';

// A rejection of a command carries its error as text; anything else shows its message, or itself.
function errorText(e) {
  return typeof e === 'string' ? e : e && e.message !== undefined ? String(e.message) : String(e);
}

// "Name: value" lines, each cut at its first ":"; a later line with the same name wins. No header at
// all gives null.
function parseHeaders(text) {
  const out = {};
  let any = false;
  for (const line of String(text || '').split(/\r?\n/)) {
    const at = line.indexOf(':');
    if (at <= 0) continue;
    const name = line.slice(0, at).trim();
    const value = line.slice(at + 1).trim();
    if (name && value) {
      out[name] = value;
      any = true;
    }
  }
  return any ? out : null;
}

// File names as the back end makes them, for the pages that propose one (new-download, quality):
// one path component, no separators, control or invisible format characters, not "." or "..", at
// most 240 UTF-8 bytes with a short extension kept.
const MAX_NAME_BYTES = 240;

const utf8Len = (s) => new TextEncoder().encode(s).length;

// The longest prefix of s within max UTF-8 bytes, never cutting a character.
function cutBytes(s, max) {
  let out = '';
  let n = 0;
  for (const ch of s) {
    const k = utf8Len(ch);
    if (n + k > max) break;
    out += ch;
    n += k;
  }
  return out;
}

// Format characters draw nothing yet change what a name shows ("\u202Etxt.exe" reads "exe.txt");
// the zero-width joiner and non-joiner stay, as they do in the back end.
const INVISIBLE = [
  [0x00ad, 0x00ad], [0x0600, 0x0605], [0x061c, 0x061c], [0x06dd, 0x06dd], [0x070f, 0x070f],
  [0x0890, 0x0891], [0x08e2, 0x08e2], [0x180e, 0x180e], [0x200b, 0x200b], [0x200e, 0x200f],
  [0x2028, 0x202e], [0x2060, 0x2064], [0x2066, 0x206f], [0xfeff, 0xfeff], [0xfff9, 0xfffb],
  [0x110bd, 0x110bd], [0x110cd, 0x110cd], [0x13430, 0x1343f], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a],
  [0xe0001, 0xe0001], [0xe0020, 0xe007f],
];
const isInvisible = (c) => INVISIBLE.some(([lo, hi]) => c >= lo && c <= hi);

// One path component by the back end's own rule. "" stays "".
function safeName(name) {
  if (name === undefined || name === null || name === '') return '';
  let out = '';
  for (const ch of String(name)) {
    const c = ch.codePointAt(0);
    if (c < 0x20 || c === 0x7f || (c >= 0x80 && c <= 0x9f) || ch === '/' || ch === '\\' || isInvisible(c)) out += '_';
    else if (c >= 0xd800 && c <= 0xdfff) out += '\ufffd';
    else out += ch;
  }
  if (out === '.' || out === '..') out = '_'.repeat(out.length);
  if (utf8Len(out) > MAX_NAME_BYTES) {
    const dot = out.lastIndexOf('.');
    const ext = dot > 0 && utf8Len(out.slice(dot)) <= 16 ? out.slice(dot) : '';
    out = cutBytes(out.slice(0, out.length - ext.length), MAX_NAME_BYTES - utf8Len(ext)) + ext;
  }
  return out;
}

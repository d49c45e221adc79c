// Translation mechanism of the administration page, and the choice of
// language (stored in this browser).
//
// English texts are the keys; every other language has one dictionary
// module (see i18n.vi.js), listed in DICTIONARIES, with three members:
//   ui:       English text of the page -> translation
//   server:   exact message of the server -> translation
//   patterns: ordered [RegExp, template] pairs for server messages that carry
//             values; {1}, {2}, ... in a template are the expression's groups.
// Everything here runs on the page's one thread.

import vi from './i18n.vi.js';

// The dictionaries, keyed by language code.
const DICTIONARIES = { vi };

// The languages offered, in order. `locale` is the formatting locale; none
// means the browser's own formats.
const LANGUAGES = [
  { code: 'en', name: 'English', locale: undefined },
  { code: 'vi', name: 'Tiếng Việt', locale: 'vi-VN' },
];

const LANG_KEY = 'tb-lang';

export const tbLang = (function () {
  function storage() {
    try {
      return typeof localStorage !== 'undefined' ? localStorage : null;
    } catch (e) {
      return null; // storage blocked by the browser
    }
  }
  function listed(code) {
    return LANGUAGES.some((l) => l.code === code);
  }
  function usable(code) {
    return code === 'en' || (listed(code) && !!DICTIONARIES[code]);
  }
  function readChoice() {
    const s = storage();
    if (!s) return 'auto';
    try {
      const v = s.getItem(LANG_KEY);
      return v && listed(v) ? v : 'auto';
    } catch (e) {
      return 'auto';
    }
  }
  function browserLanguage() {
    if (typeof navigator === 'undefined' || !navigator.language) return '';
    return String(navigator.language).toLowerCase();
  }

  const lang = {
    choice: readChoice(),
    get active() {
      if (lang.choice !== 'auto' && usable(lang.choice)) return lang.choice;
      const b = browserLanguage();
      for (const l of LANGUAGES) {
        if ((b === l.code || b.startsWith(l.code + '-')) && usable(l.code)) return l.code;
      }
      return 'en';
    },
    get languages() {
      return LANGUAGES.filter((l) => usable(l.code)).map((l) => ({ code: l.code, name: l.name }));
    },
    get locale() {
      const code = lang.active;
      const l = LANGUAGES.find((x) => x.code === code);
      return l ? l.locale : undefined;
    },
    set(code) {
      const choice = listed(code) ? code : 'auto';
      lang.choice = choice;
      const s = storage();
      if (s) {
        try {
          if (choice === 'auto') s.removeItem(LANG_KEY);
          else s.setItem(LANG_KEY, choice);
        } catch (e) {
          // The choice lasts for this visit only.
        }
      }
      lang.apply();
    },
    // Puts the active language on the document element.
    apply() {
      if (typeof document !== 'undefined' && document.documentElement) {
        document.documentElement.lang = lang.active;
      }
    },
  };
  return lang;
})();

function dictionary() {
  const code = tbLang.active;
  return code === 'en' ? null : DICTIONARIES[code] || null;
}

function fill(text, values) {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : m);
}

// t: the English text in the active language, with {name} placeholders
// filled from `values`.
export function t(text, values) {
  const d = dictionary();
  let out = text;
  if (d && d.ui && Object.prototype.hasOwnProperty.call(d.ui, text)) out = d.ui[text];
  return fill(out, values);
}

// N_: marks a text that is translated later, where it is shown.
export function N_(text) {
  return text;
}

function translateLine(d, line) {
  if (d.server && Object.prototype.hasOwnProperty.call(d.server, line)) return d.server[line];
  for (const [re, template] of d.patterns || []) {
    const m = re.exec(line);
    if (m) return template.replace(/\{(\d+)\}/g, (x, i) => (m[Number(i)] === undefined ? '' : m[Number(i)]));
  }
  return line;
}

// tServer: a message of the server in the active language; each line (a list
// of configuration problems has one per line) is translated on its own.
export function tServer(message) {
  const d = dictionary();
  if (!d || typeof message !== 'string') return message;
  return message.split('\n').map((line) => translateLine(d, line)).join('\n');
}

tbLang.apply();

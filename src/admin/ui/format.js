// Display rules: numbers, sizes, times, protocol names and counted phrases,
// in the active language. Pure functions of their arguments and the language.

import { t, tbLang } from './i18n.js';

export function toNumber(v) {
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function fmtNum(n) {
  const v = toNumber(n);
  if (tbLang.active === 'en') return String(v);
  return new Intl.NumberFormat(tbLang.locale).format(v);
}

export function fmtBytes(n) {
  let v = toNumber(n);
  if (Math.abs(v) < 1024) return fmtNum(v) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let u = -1;
  while ((Math.abs(v) >= 1024 || u < 0) && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = Math.abs(v) < 10 ? 1 : 0;
  let text;
  if (tbLang.active === 'en') text = v.toFixed(digits);
  else {
    text = new Intl.NumberFormat(tbLang.locale, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    }).format(v);
  }
  return text + ' ' + units[u];
}

function parseTime(s) {
  if (typeof s !== 'string' || !s) return null;
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function fmtTime(s) {
  const d = parseTime(s);
  if (!d) return typeof s === 'string' ? s : '';
  return new Intl.DateTimeFormat(tbLang.locale, {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(d);
}

export function fmtDateTime(s) {
  const d = parseTime(s);
  if (!d) return typeof s === 'string' ? s : '';
  return new Intl.DateTimeFormat(tbLang.locale, {
    year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(d);
}

// A moment for a short line: the time of day when it is today, else the
// date and time.
export function fmtSince(s) {
  const d = parseTime(s);
  if (!d) return fmtDateTime(s);
  return d.toDateString() === new Date().toDateString() ? fmtTime(s) : fmtDateTime(s);
}

export function protoLabel(p) {
  return p ? String(p).toUpperCase() : '';
}

export function sessionsPhrase(n) {
  return n === 1 ? t('1 session') : t('{n} sessions', { n: fmtNum(n) });
}

export function transfersPhrase(n) {
  return n === 1 ? t('1 transfer in progress') : t('{n} transfers in progress', { n: fmtNum(n) });
}

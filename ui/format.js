// Numbers, money and times as the console shows them: money with two decimals, times in the
// seller's local time as MM-DD HH:mm with the full date on hover, durations in words.
import { h } from './parts.js';
import { lang, t } from './i18n.js';

export function money(v) {
  return v === null || v === undefined || !Number.isFinite(Number(v)) ? '—' : Number(v).toFixed(2);
}

// Cents as the callback carries them (2680), with the amount they stand for.
export function cents(v) {
  return v === null || v === undefined ? '—' : `${v} (${(v / 100).toFixed(2)})`;
}

// The service writes record times as ISO UTC ("2024-06-01T12:00:00.250Z") and book rows as SQLite
// writes them ("2024-06-01 12:00:01", also UTC).
export function parseTime(text) {
  if (!text) return null;
  const iso = /Z$|[+-]\d\d:?\d\d$/.test(text) ? text : `${text.replace(' ', 'T')}Z`;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad = (n) => String(n).padStart(2, '0');

export function shortTime(d, withSeconds = false) {
  const base = `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return withSeconds ? `${base}:${pad(d.getSeconds())}` : base;
}

export function fullTime(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(
    d.getMinutes(),
  )}:${pad(d.getSeconds())}`;
}

// A <time> element: the short form, the full local date and time on hover.
export function timeEl(text, withSeconds = false) {
  const d = parseTime(text);
  if (!d) return '—';
  return h('time', { datetime: d.toISOString(), title: fullTime(d) }, shortTime(d, withSeconds));
}

function unitOf(seconds) {
  const s = Math.abs(seconds);
  if (s < 90) return ['s', Math.round(s)];
  if (s < 90 * 60) return ['min', Math.round(s / 60)];
  if (s < 48 * 3600) return ['h', Math.round(s / 3600)];
  return ['d', Math.round(s / 86400)];
}

// "3 小时后" / "in 3 h"; "5 分钟前" / "5 min ago".
export function relative(seconds) {
  if (Math.abs(seconds) < 1) return t('time.now');
  const [unit, n] = unitOf(seconds);
  return t(`time.${seconds > 0 ? 'in' : 'ago'}.${unit}`, { n });
}

// "2 小时" / "2 h".
export function duration(seconds) {
  const [unit, n] = unitOf(seconds);
  return t(`time.dur.${unit}`, { n });
}

export function millis(ms) {
  return ms >= 10000 ? duration(ms / 1000) : t('time.ms', { n: ms });
}

export function integer(n) {
  return n === null || n === undefined ? '—' : Number(n).toLocaleString(lang() === 'zh' ? 'zh-CN' : 'en');
}

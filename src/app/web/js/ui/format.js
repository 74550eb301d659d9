// Money, days and times as UK readers expect them: £ and pence, days in
// the UK order with English month names, times in local time with the day.
import { html } from '../html.js';

const MONEY = new Intl.NumberFormat('en-GB', { style: 'currency', currency: 'GBP' });
const COUNT = new Intl.NumberFormat('en-GB');
const DAY_SHORT = new Intl.DateTimeFormat('en-GB', {
  day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC',
});
const DAY_LONG = new Intl.DateTimeFormat('en-GB', {
  day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC',
});
const TIME = new Intl.DateTimeFormat('en-GB', {
  day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit',
});

// Whole pence as "£1,234.56"; empty text for null.
export function pounds(pence) {
  if (pence === null || pence === undefined) return '';
  return MONEY.format(pence / 100);
}

export function count(n) {
  return n === null || n === undefined ? '' : COUNT.format(n);
}

// "2026-03-03" as "3 Mar 2026" (tables) or "3 March 2026" (sentences).
function parseDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  return m ? new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]))) : null;
}

export function day(text) {
  const d = parseDay(text);
  return d ? DAY_SHORT.format(d) : '';
}

export function dayInWords(text) {
  const d = parseDay(text);
  return d ? DAY_LONG.format(d) : '';
}

// An interface time (UTC with +00:00) in the person's local time, with its day.
export function time(text) {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : TIME.format(d);
}

// "1 file" / "3 files".
export function plural(n, one, many) {
  return `${count(n)} ${n === 1 ? one : many || `${one}s`}`;
}

// Text with each sort code in it kept whole: a narrow column may break the
// line between words, never inside 20-00-00.
export function sortCodesWhole(text) {
  return String(text).split(/(\b\d{2}-\d{2}-\d{2}\b)/)
    .map((part, i) => (i % 2 ? html`<span class="nowrap">${part}</span>` : part));
}

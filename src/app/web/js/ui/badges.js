// Verdicts and statuses in words and colour together, never colour alone.
import { html } from '../html.js';

export const VERDICTS = {
  stop: { word: 'Stop', tone: 'stop', mark: '!' },
  check: { word: 'Check', tone: 'check', mark: '?' },
  clear: { word: 'Clear', tone: 'clear', mark: '✓' },
  none: { word: 'Not checked', tone: 'none', mark: '–' },
};

// What each stored status means to the person.
export const STATUSES = {
  extracted: { word: 'Ready', tone: 'clear' },
  approved: { word: 'Approved', tone: 'clear' },
  needs_review: { word: 'Waiting for review', tone: 'check' },
  dismissed: { word: 'Dismissed', tone: 'none' },
  no_template: { word: 'No template fits', tone: 'check' },
  fetched: { word: 'Waiting to be read', tone: 'none' },
  parsed: { word: 'Read', tone: 'clear' },
  needs_ocr: { word: 'Read from its pictures', tone: 'clear' },
  encrypted: { word: 'Protected by a password', tone: 'stop' },
  too_large: { word: 'Too large to read', tone: 'stop' },
  not_pdf: { word: 'Not a PDF', tone: 'stop' },
  too_many_parts: { word: 'Could not be read', tone: 'stop' },
  too_many_pages: { word: 'Too many pages', tone: 'stop' },
  unreadable: { word: 'Could not be read', tone: 'stop' },
  corrupt: { word: 'Could not be read', tone: 'stop' },
  timed_out: { word: 'Could not be read in time', tone: 'stop' },
  parse_failed: { word: 'Could not be read', tone: 'stop' },
};

export function verdictWord(verdict) {
  return (VERDICTS[verdict] || VERDICTS.none).word;
}

export function statusWord(status) {
  return (STATUSES[status] || { word: status }).word;
}

export function VerdictBadge({ verdict }) {
  const v = VERDICTS[verdict] || VERDICTS.none;
  return html`<span class=${`badge tone-${v.tone}`}><span class="badge-mark" aria-hidden="true">${v.mark}</span>${v.word}</span>`;
}

export function StatusBadge({ status }) {
  const s = STATUSES[status] || { word: status, tone: 'none' };
  return html`<span class=${`badge tone-${s.tone}`}>${s.word}</span>`;
}

// A balance check: passed, failed or nothing to check.
export function BalanceBadge({ passed }) {
  if (passed === true) return html`<span class="badge tone-clear"><span class="badge-mark" aria-hidden="true">✓</span>Balances agree</span>`;
  if (passed === false) return html`<span class="badge tone-stop"><span class="badge-mark" aria-hidden="true">!</span>Balances do not agree</span>`;
  return html`<span class="badge tone-none">No balances to check</span>`;
}

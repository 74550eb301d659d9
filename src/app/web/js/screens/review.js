// Review: the documents waiting for a person, oldest first, opened one
// after another. The whole review works from the keyboard; the keys act
// only while the list or the document has focus and never while typing in
// a field, and are listed in the help opened with "?".
import { html, useState, useEffect, useRef } from '../html.js';
import * as api from '../api.js';
import { useJobsFinished } from '../ui/jobs.js';
import { ErrorSummary } from '../ui/errors.js';
import { BalanceBadge } from '../ui/badges.js';
import { DocumentView } from './document.js';
import { go } from '../router.js';

export const KEYS = [
  { key: 'j', what: 'Open the next document' },
  { key: 'k', what: 'Open the previous document' },
  { key: 'a', what: 'Approve this document and open the next' },
  { key: 'e', what: 'Go to the first value needing review' },
  { key: '?', what: 'Show or hide these keys' },
];

function typing(target) {
  if (!target || !target.closest) return false;
  return Boolean(target.closest('input, textarea, select, [contenteditable="true"]'));
}

export default function Review({ params }) {
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const [help, setHelp] = useState(false);
  const [done, setDone] = useState('');
  const actions = useRef(null);
  const area = useRef(null);
  const finished = useJobsFinished();
  const wanted = params.length ? Number(params[0]) : null;

  const load = () => api.get('/api/review').then((l) => { setList(l); setError(null); return l; }, (e) => { setError(e); return null; });
  useEffect(() => { load(); }, [finished]);

  const index = list && list.length ? Math.max(0, list.findIndex((d) => d.id === wanted)) : -1;
  const current = index >= 0 ? list[index] : null;

  const open = (i) => {
    if (!list || i < 0 || i >= list.length) return;
    go(`review/${list[i].id}`);
  };

  // After an approval or dismissal the next waiting document opens at once.
  const decided = async (doc, action) => {
    setDone(`${doc.file} ${action === 'approve' ? 'approved' : 'dismissed'}.`);
    const before = index;
    const next = await load();
    if (next && next.length) {
      const i = Math.min(before, next.length - 1);
      go(`review/${next[i].id}`);
    } else {
      go('review');
    }
    if (area.current) area.current.focus();
  };

  const onKey = (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || typing(event.target)) return;
    if (event.target.closest && event.target.closest('dialog')) return;
    let handled = true;
    if (event.key === 'j') open(index + 1);
    else if (event.key === 'k') open(index - 1);
    else if (event.key === 'a') { if (actions.current) actions.current.approve(); }
    else if (event.key === 'e') { if (actions.current) actions.current.focusFirst(); }
    else if (event.key === '?') setHelp(!help);
    else handled = false;
    if (handled) event.preventDefault();
  };

  useEffect(() => {
    if (area.current && document.activeElement === document.body) area.current.focus();
  }, [current && current.id]);

  return html`<section aria-labelledby="review-title">
    <div class="review-bar">
      <h1 id="review-title">Review</h1>
      <button type="button" class="button secondary small" aria-expanded=${help ? 'true' : 'false'}
        aria-controls="review-keys" onClick=${() => setHelp(!help)}>Keys (?)</button>
      <span role="status" class="hint">${done}</span>
    </div>
    <${ErrorSummary} error=${error} />
    <div id="review-keys" class=${help ? 'note' : 'hidden'}>
      <p>These keys work while the list or the document has focus, not while you type in a value. Tab moves to the next value.</p>
      <table class="keys"><caption class="visually-hidden">Review keys</caption>
        <thead><tr><th scope="col">Key</th><th scope="col">What it does</th></tr></thead>
        <tbody>${KEYS.map((k) => html`<tr key=${k.key}><td><kbd>${k.key}</kbd></td><td>${k.what}</td></tr>`)}</tbody>
      </table>
    </div>
    ${list === null ? (error ? null : html`<p class="opening">Reading the review list…</p>`)
      : list.length === 0 ? html`<p id="review-empty">Nothing waits for review.</p>` : html`
      <div class="review-layout" ref=${area} tabindex="-1" onKeyDown=${onKey} id="review-area">
        <nav aria-label="Documents waiting for review">
          <p class="hint">${list.length} waiting, oldest first</p>
          <ul class="review-list">${list.map((d, i) => html`<li key=${d.id}>
            <button type="button" aria-current=${i === index ? 'true' : undefined} onClick=${() => open(i)}>
              ${d.file}<br /><span class="hint">${d.kind === 'statement' ? html`<${BalanceBadge} passed=${d.passed} />` : d.reason}</span>
            </button></li>`)}</ul>
        </nav>
        <div>${current ? html`<${DocumentView} key=${current.id} id=${current.id} actions=${actions} onDecided=${decided}
          onMoved=${(next) => { load(); go(`review/${next}`); }} />` : null}</div>
      </div>`}
  </section>`;
}

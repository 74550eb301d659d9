// One document: its page pictures beside its fields, corrections typed in
// place, Approve and Dismiss, the reason it waits, the AI note and the
// check summary; for a statement its account, period, balances, problems
// and transactions with their balance marks. DocumentView is shared with
// the Review screen.
import { html, useState, useEffect, useRef, useCallback } from '../html.js';
import * as api from '../api.js';
import * as jobs from '../ui/jobs.js';
import { ErrorSummary, FieldError } from '../ui/errors.js';
import { ConfirmDialog } from '../ui/dialog.js';
import { StatusBadge, VerdictBadge, BalanceBadge } from '../ui/badges.js';
import { pounds, day, dayInWords, time } from '../ui/format.js';
import { screenFor } from '../screens.js';
import { go } from '../router.js';

const METHODS = { template: 'the template', ai: 'the AI', manual: 'a person', statement: 'the statement reader' };
const HINTS = {
  date: 'A day, such as 31/12/2026',
  money: 'A sum of money, such as 1234.56',
  number: 'A number',
  integer: 'A whole number',
};

// "vat_number" as "Vat number", as the server's reasons name fields.
export function fieldLabel(name) {
  const spaced = name.replace(/_/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1).toLowerCase();
}

function PagePictures({ doc }) {
  const pages = doc.pages || 0;
  const [page, setPage] = useState(1);
  const [zoom, setZoom] = useState('fit');
  const [problem, setProblem] = useState(null);
  const [natural, setNatural] = useState(0);
  useEffect(() => { setPage(1); setProblem(null); }, [doc.id]);
  useEffect(() => setProblem(null), [page]);
  const url = api.pictureUrl(doc.id, page);
  const failed = async () => {
    try {
      await api.request('GET', url, undefined, { raw: true });
      setProblem({ sentence: 'The page could not be shown. Try again.' });
    } catch (e) {
      setProblem(e);
    }
  };
  if (pages === 0) return html`<div class="pages"><p>This file has no pages to show.</p></div>`;
  const style = zoom === 'fit' || !natural ? undefined : { width: `${Math.round(natural * zoom)}px` };
  return html`<div class="pages" aria-label="Page pictures" role="region">
    <div class="page-tools">
      <button type="button" class="button secondary small" disabled=${page <= 1}
        onClick=${() => setPage(page - 1)}>Previous page</button>
      <span aria-live="polite">Page ${page} of ${pages}</span>
      <button type="button" class="button secondary small" disabled=${page >= pages}
        onClick=${() => setPage(page + 1)}>Next page</button>
      <span class="page-size"><label for="zoom" class="inline-field">Size</label>
      <select id="zoom" value=${String(zoom)} onChange=${(e) => setZoom(e.currentTarget.value === 'fit' ? 'fit' : Number(e.currentTarget.value))}>
        <option value="fit">Fit the width</option>
        <option value="0.75">75%</option>
        <option value="1">100%</option>
        <option value="1.5">150%</option>
        <option value="2">200%</option>
      </select></span>
    </div>
    <div class="picture" tabindex="0" role="region" aria-label=${`Page ${page} of ${doc.file}`}>
      ${problem ? html`<p class="field-error" role="alert">${problem.sentence}</p>` : html`
        <img src=${url} alt=${`Page ${page} of ${doc.file}`} class=${zoom === 'fit' ? 'fit' : undefined}
          style=${style} onLoad=${(e) => setNatural(e.currentTarget.naturalWidth)} onError=${failed} />`}
    </div>
  </div>`;
}

function CheckSummary({ check }) {
  if (!check) return html`<p><${VerdictBadge} verdict="none" /> This document has not been checked against the register.</p>`;
  const link = screenFor('checks') ? html` <a href=${`#/checks/${check.id}`}>Open the check</a>` : null;
  const titles = check.titles.length ? html`<ul class="plain-list">${check.titles.map((t) => html`<li>${t}</li>`)}</ul>` : null;
  if (check.verdict === 'stop') {
    return html`<div class="warning-block" role="alert">
      <p><span class="icon" aria-hidden="true">!</span><strong>Stop</strong>${check.decided ? ' (a decision is recorded)' : ''}.${link}</p>
      ${titles}
    </div>`;
  }
  return html`<div><p><${VerdictBadge} verdict=${check.verdict} />${check.decided ? ' A decision is recorded.' : ''}${link}</p>${titles}</div>`;
}

function Statement({ statement }) {
  return html`<div>
    <dl class="summary-list">
      <dt>Bank</dt><dd>${statement.bank}</dd>
      <dt>Account</dt><dd>${statement.account}</dd>
      <dt>Period</dt><dd>${statement.period_start || statement.period_end
        ? `${dayInWords(statement.period_start) || 'not found'} to ${dayInWords(statement.period_end) || 'not found'}` : 'Not found'}</dd>
      <dt>Opening balance</dt><dd class="money-inline">${statement.opening === null ? 'Not found' : pounds(statement.opening)}</dd>
      <dt>Closing balance</dt><dd class="money-inline">${statement.closing === null ? 'Not found' : pounds(statement.closing)}</dd>
      <dt>Balances</dt><dd><${BalanceBadge} passed=${statement.passed} /></dd>
    </dl>
    ${statement.problems.length ? html`<h3>Problems</h3><ul class="plain-list">${statement.problems.map((p) => html`<li>${p}</li>`)}</ul>` : null}
    <h3>Transactions</h3>
    <div class="table-scroll" tabindex="0" role="region" aria-label="The statement's transactions"><table class="data-table" id="statement-transactions">
      <caption class="visually-hidden">The statement's transactions</caption>
      <thead><tr><th scope="col">Date</th><th scope="col">Description</th><th scope="col" class="num">Money in</th>
        <th scope="col" class="num">Money out</th><th scope="col" class="num">Balance</th><th scope="col">Balance follows</th></tr></thead>
      <tbody>${statement.transactions.map((t, i) => html`<tr key=${i}>
        <td class="day">${day(t.date)}</td><td>${t.description}</td>
        <td class="num">${t.in ? pounds(t.in) : ''}</td><td class="num">${t.out ? pounds(t.out) : ''}</td>
        <td class="num">${t.balance === null ? '' : pounds(t.balance)}</td>
        <td>${t.ok === true ? html`<span class="sure">✓ Follows</span>` : t.ok === false ? html`<span class="unsure">! Does not follow</span>` : html`<span class="hint">No balance printed</span>`}</td>
      </tr>`)}</tbody>
      <tfoot><tr><td colspan="2">Totals</td><td class="num">${pounds(statement.total_in)}</td><td class="num">${pounds(statement.total_out)}</td><td colspan="2"></td></tr></tfoot>
    </table></div>
  </div>`;
}

function FieldRow({ field, draft, error, onDraft, onSave }) {
  const id = `field-${field.name}`;
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const value = draft !== undefined ? draft : (field.value || '');
  const described = [HINTS[field.type] ? hintId : null, error ? errorId : null, `${id}-how`].filter(Boolean).join(' ');
  // An optional value the document does not hold is no sure reading of one.
  const absent = field.value === null || field.value === undefined || field.value === '';
  return html`<div class="field-row" data-field=${field.name}>
    <label for=${id}>${fieldLabel(field.name)}${field.required ? '' : html` <span class="hint">(optional)</span>`}</label>
    ${HINTS[field.type] ? html`<p class="hint" id=${hintId}>${HINTS[field.type]}</p>` : null}
    <${FieldError} id=${errorId} error=${error} />
    <input type="text" id=${id} class=${error ? 'invalid' : undefined} value=${value} maxlength="500"
      autocomplete="off" spellcheck="false" aria-describedby=${described}
      data-needs-review=${field.needs_review ? 'true' : 'false'}
      onInput=${(e) => onDraft(field.name, e.currentTarget.value)}
      onChange=${(e) => onSave(field.name, e.currentTarget.value)} />
    <p class="meta" id=${`${id}-how`}>
      ${field.needs_review
        ? html`<span class="unsure"><span aria-hidden="true">⚠ </span>Needs review</span>`
        : absent
          ? html`<span>Not found</span>`
          : html`<span class="sure"><span aria-hidden="true">✓ </span>Sure</span>`}
      ${absent && !field.needs_review ? ` · looked for by ${METHODS[field.method] || field.method}` : ` · ${Math.round(field.confidence * 100)}% sure · found by ${METHODS[field.method] || field.method}`}${field.rule ? `: ${field.rule}` : ''}
    </p>
    ${field.found_text ? html`<p class="found-text">Read from: “${field.found_text}”</p>` : null}
  </div>`;
}

// The document `id` with everything a person does to it. `actions`, when
// given, is a ref filled with { approve, focusFirst } for the Review
// screen's keys; onDecided(doc, action) follows an approval or dismissal.
// Reading a document again makes a new extraction of its file, with a new
// number: `onMoved(number)` is told it once the job has finished.
export function DocumentView({ id, actions, onDecided, onChanged, onMoved }) {
  const [doc, setDoc] = useState(null);
  const [error, setError] = useState(null);
  const [fieldErrors, setFieldErrors] = useState({});
  const [drafts, setDrafts] = useState({});
  const [dismissing, setDismissing] = useState(false);
  const [saved, setSaved] = useState('');
  const errorField = useRef(null);
  const renewing = useRef(null);
  const { busy } = jobs.useJob();
  const finished = jobs.useJobsFinished();

  useEffect(() => {
    let stale = false;
    setError(null);
    api.get(`/api/documents/${id}`).then((d) => {
      if (stale) return;
      setDoc(d);
      setDrafts({});
      setFieldErrors({});
    }, async (e) => {
      if (stale) return;
      const file = renewing.current;
      if (e.status === 404 && file !== null && onMoved) {
        renewing.current = null;
        const rows = await api.get('/api/documents').catch(() => []);
        const row = rows.find((r) => r.file_id === file && r.id !== null);
        if (row) {
          onMoved(row.id);
          return;
        }
      }
      setError(e);
    });
    return () => { stale = true; };
  }, [id, finished]);

  const keepCheck = (next) => setDoc((old) => ({ ...next, check: old ? old.check : null }));

  const save = async (name, value) => {
    const field = doc.fields.find((f) => f.name === name);
    if (field && (field.value || '') === value) return;
    try {
      const next = await api.put(`/api/documents/${id}/values/${name}`, { value });
      keepCheck(next);
      setDrafts((d) => { const c = { ...d }; delete c[name]; return c; });
      setFieldErrors((f) => { const c = { ...f }; delete c[name]; return c; });
      setError(null);
      setSaved(`${fieldLabel(name)} saved.`);
      if (onChanged) onChanged(next);
    } catch (e) {
      errorField.current = `field-${name}`;
      setFieldErrors((f) => ({ ...f, [name]: e }));
      setError(e);
    }
  };

  const decide = async (action) => {
    try {
      const next = await api.post(`/api/documents/${id}/${action}`);
      keepCheck(next);
      errorField.current = null;
      setError(null);
      setSaved(action === 'approve' ? 'Approved.' : 'Dismissed.');
      if (onDecided) onDecided(next, action);
    } catch (e) {
      errorField.current = null;
      setError(e);
    }
  };

  const readAgain = async () => {
    try {
      const rows = await api.get('/api/documents');
      const row = rows.find((r) => r.id === id);
      renewing.current = row ? row.file_id : null;
      await jobs.startJob(() => api.post(`/api/documents/${id}/again`));
    } catch (e) {
      errorField.current = null;
      setError(e);
    }
  };

  const focusFirst = useCallback(() => {
    const first = document.querySelector('.fields-form input[data-needs-review="true"]')
      || document.querySelector('.fields-form input');
    if (first) first.focus();
  }, []);

  if (actions) actions.current = { approve: () => decide('approve'), focusFirst };

  if (!doc) {
    return html`<div><${ErrorSummary} error=${error} />${error ? null : html`<p class="opening">Opening the document…</p>`}</div>`;
  }
  const waiting = doc.status === 'needs_review';
  const final = doc.status === 'dismissed';
  return html`<article class="document" aria-labelledby="document-title">
    <h1 id="document-title">${doc.file}</h1>
    <p><${StatusBadge} status=${doc.status} /> <span class="hint">
      ${doc.kind === 'statement' ? 'Bank statement' : 'Document'}, read by ${doc.read_by}${' · '}collected ${time(doc.imported)}${doc.from ? ` · from ${doc.from}` : ''}${doc.subject ? ` · “${doc.subject}”` : ''}
      ${doc.received ? ` · received ${time(doc.received)}` : ''}</span></p>
    <${ErrorSummary} error=${error} field=${errorField.current} />
    ${waiting && doc.reason ? html`<p class="reason" id="document-reason"><strong>Why it waits:</strong> ${doc.reason}</p>` : null}
    ${doc.ai ? html`<p class="note" id="document-ai">${doc.ai}</p>` : null}
    <h2>Check against the register</h2>
    <${CheckSummary} check=${doc.check} />
    <p class="visually-hidden" role="status">${saved}</p>
    <div class=${doc.statement ? 'document-layout statement-layout' : 'document-layout'}>
      <${PagePictures} doc=${doc} />
      <div>
        ${doc.statement ? html`<h2>Statement</h2><${Statement} statement=${doc.statement} />` : html`
          <h2>Values</h2>
          <form class="fields-form" onSubmit=${(e) => e.preventDefault()} novalidate>
            ${doc.fields.length === 0 ? html`<p>No values were read from this document.</p>` : null}
            ${doc.fields.map((f) => html`<${FieldRow} key=${f.name} field=${f} draft=${drafts[f.name]}
              error=${fieldErrors[f.name]} onDraft=${(n, v) => setDrafts((d) => ({ ...d, [n]: v }))}
              onSave=${save} />`)}
          </form>`}
        <div class="button-row">
          <button type="button" class="button primary" id="approve" disabled=${final}
            onClick=${() => decide('approve')}>Approve</button>
          <button type="button" class="button danger" id="dismiss" disabled=${final}
            onClick=${() => setDismissing(true)}>Dismiss</button>
          <button type="button" class="button secondary" disabled=${busy}
            title=${busy ? jobs.BUSY_HINT : undefined} onClick=${readAgain}>Read again</button>
        </div>
      </div>
    </div>
    <${ConfirmDialog} open=${dismissing} title="Dismiss this document?" confirm="Dismiss it" danger=${true}
      onConfirm=${() => { setDismissing(false); decide('dismiss'); }} onCancel=${() => setDismissing(false)}>
      <p>${doc.file} will be left out of every export and no longer waits for review. It stays in the Documents list.</p>
    </${ConfirmDialog}>
  </article>`;
}

export default function DocumentScreen({ params }) {
  const id = Number(params[0]);
  if (!Number.isInteger(id) || id <= 0) return html`<h1>There is no such document</h1><p><a href="#/documents">Go to Documents</a></p>`;
  return html`<div>
    <p><a href="#/documents">Back to Documents</a></p>
    <${DocumentView} id=${id} onMoved=${(next) => go(`documents/${next}`)} />
  </div>`;
}

// Exports: what is ready and what waits; values or transactions to a CSV
// file, a file for bookkeeping software or a new Google spreadsheet; the
// outcome with the file or spreadsheet; the exports folder; and Google
// Sheets: connecting, disconnecting, adding new transactions after runs.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { ErrorSummary } from '../ui/errors.js';
import { ConfirmDialog } from '../ui/dialog.js';
import { useJob, useJobsFinished, startJob, BUSY_HINT } from '../ui/jobs.js';
import { plural, count } from '../ui/format.js';
import { period } from './statements.js';

function statementLabel(s) {
  const account = s.last_four ? ` ending ${s.last_four}` : '';
  return `${s.bank}${account}, ${period(s)}`;
}

function Outcome({ outcome, onOpen }) {
  const rows = outcome.layout ? plural(outcome.rows, 'transaction')
    : plural(outcome.rows, 'row');
  const place = outcome.url ? 'a new Google spreadsheet' : outcome.file;
  return html`
    <div class="outcome" role="status" id="export-outcome">
      <p><strong>Wrote ${rows}${outcome.layout ? ` for ${outcome.layout}` : ''} to ${place}.</strong></p>
      <ul class="plain-list">
        ${outcome.left_out ? html`<li>${plural(outcome.left_out, 'document or statement', 'documents or statements')} waiting for review ${outcome.left_out === 1 ? 'was' : 'were'} left out.</li>` : null}
        ${outcome.repeated ? html`<li>${plural(outcome.repeated, 'transaction')} printed on more than one statement ${outcome.repeated === 1 ? 'was' : 'were'} written once.</li>` : null}
        ${outcome.undated ? html`<li>${plural(outcome.undated, 'transaction')} without a date on the statement ${outcome.undated === 1 ? 'was' : 'were'} left out.</li>` : null}
        ${outcome.layout ? html`<li>Check the first import in ${outcome.layout} before relying on it.</li>` : null}
      </ul>
      <div class="button-row">
        ${outcome.url ? html`<a class="button secondary" href=${outcome.url} target="_blank" rel="noopener noreferrer">Open the spreadsheet</a>` : null}
        ${outcome.file ? html`<button type="button" class="button secondary" onClick=${() => onOpen(outcome.file)}>Open the file</button>` : null}
      </div>
    </div>`;
}

function ExportForm({ page, onDone, setError }) {
  const [what, setWhat] = useState('transactions');
  const [to, setTo] = useState('csv');
  const [layout, setLayout] = useState(page.layouts[0] ? page.layouts[0].key : '');
  const [statement, setStatement] = useState('');
  const [unreviewed, setUnreviewed] = useState(false);
  const [working, setWorking] = useState(false);
  const google = page.google;
  const where = what === 'values' && to === 'bookkeeping' ? 'csv' : to;

  const send = async (event) => {
    event.preventDefault();
    setWorking(true);
    setError(null);
    const body = { what, to: where, include_unreviewed: unreviewed };
    if (what === 'transactions' && statement !== '') body.statement = Number(statement);
    if (where === 'bookkeeping') body.layout = layout;
    try {
      onDone(await api.post('/api/exports', body));
    } catch (e) {
      setError(e);
    }
    setWorking(false);
  };

  const radio = (name, value, current, set, label, disabled = false, hint = null) => html`
    <div class="radio">
      <input type="radio" id=${`${name}-${value}`} name=${name} value=${value} checked=${current === value}
        disabled=${disabled} onChange=${() => set(value)} aria-describedby=${hint ? `${name}-${value}-hint` : undefined} />
      <label for=${`${name}-${value}`}>${label}</label>
      ${hint ? html`<p class="hint" id=${`${name}-${value}-hint`}>${hint}</p>` : null}
    </div>`;

  return html`
    <form class="export-form" onSubmit=${send}>
      <fieldset>
        <legend>What to export</legend>
        ${radio('what', 'transactions', what, setWhat, 'Bank transactions, one row for each')}
        ${radio('what', 'values', what, setWhat, 'Values read from documents, one row for each document')}
      </fieldset>
      <fieldset>
        <legend>Where to</legend>
        ${radio('to', 'csv', where, setTo, 'A CSV file in the exports folder')}
        ${radio('to', 'bookkeeping', where, setTo, 'A file for bookkeeping software', what === 'values',
          what === 'values' ? 'Only bank transactions go to bookkeeping software.' : 'One bank account at a time.')}
        ${google.available ? radio('to', 'sheets', where, setTo, 'A new Google spreadsheet', !google.connected,
          google.connected ? null : 'Connect Google below first.') : null}
      </fieldset>
      ${where === 'bookkeeping' ? html`
        <div class="field">
          <label for="export-layout">Bookkeeping software</label>
          <select id="export-layout" value=${layout} onChange=${(e) => setLayout(e.currentTarget.value)}>
            ${page.layouts.map((l) => html`<option value=${l.key}>${l.name}</option>`)}
          </select>
        </div>` : null}
      ${what === 'transactions' ? html`
        <div class="field">
          <label for="export-statement">Statement</label>
          <select id="export-statement" value=${statement} onChange=${(e) => setStatement(e.currentTarget.value)}>
            <option value="">Every statement</option>
            ${page.statements.map((s) => html`<option value=${String(s.id)}>${statementLabel(s)}</option>`)}
          </select>
        </div>` : null}
      <div class="checkbox">
        <input type="checkbox" id="export-unreviewed" checked=${unreviewed}
          onChange=${(e) => setUnreviewed(e.currentTarget.checked)} aria-describedby="export-unreviewed-hint" />
        <label for="export-unreviewed">Include what waits for review</label>
        <p class="hint" id="export-unreviewed-hint">Left out unless ticked, so only checked work leaves.</p>
      </div>
      <div class="button-row">
        <button type="submit" class="button primary" disabled=${working}>Export</button>
      </div>
    </form>`;
}

function GoogleSection({ google, reload, setError }) {
  const { busy } = useJob();
  const [asking, setAsking] = useState(false);
  const [said, setSaid] = useState(null);

  const connect = async () => {
    setError(null);
    try {
      await startJob(() => api.post('/api/google/connect'));
      setSaid('Sign in to Google in your browser. The job panel follows the sign-in.');
    } catch (e) {
      setError(e);
    }
  };
  const disconnect = async () => {
    setAsking(false);
    setError(null);
    try {
      const answer = await api.post('/api/google/disconnect');
      setSaid(answer.disconnected ? 'Disconnected from Google. Spreadsheets already made stay in your Google Drive.'
        : 'Google was not connected.');
    } catch (e) {
      setError(e);
    }
    reload();
  };
  const append = async (on) => {
    setError(null);
    try {
      await api.put('/api/google/append', { on });
    } catch (e) {
      setError(e);
    }
    reload();
  };

  if (!google.available) {
    return html`<p>Google Sheets cannot be used with this copy of Veltrane.</p>`;
  }
  return html`
    <p>${google.connected
      ? html`<span class="badge tone-clear"><span class="badge-mark" aria-hidden="true">✓</span>Connected</span> Exports can go to Google Sheets.`
      : html`<span class="badge tone-none">Not connected</span> Veltrane asks Google only to make and change spreadsheets of its own.`}</p>
    ${said ? html`<p role="status">${said}</p>` : null}
    <div class="button-row">
      ${google.connected
        ? html`<button type="button" class="button danger" onClick=${() => setAsking(true)}>Disconnect Google</button>`
        : html`<button type="button" class="button secondary" disabled=${busy} onClick=${connect}
            aria-describedby=${busy ? 'google-busy' : undefined}>Connect Google</button>`}
    </div>
    ${busy && !google.connected ? html`<p class="hint" id="google-busy">${BUSY_HINT}</p>` : null}
    <div class="checkbox">
      <input type="checkbox" id="google-append" checked=${google.append_after_run}
        onChange=${(e) => append(e.currentTarget.checked)} aria-describedby="google-append-hint" />
      <label for="google-append">Add new transactions to Google Sheets after every run</label>
      <p class="hint" id="google-append-hint">Each account's new transactions go to a tab of its own in one spreadsheet.</p>
    </div>
    <${ConfirmDialog} open=${asking} title="Disconnect Google?" confirm="Disconnect" danger=${true}
      onConfirm=${disconnect} onCancel=${() => setAsking(false)}>
      <p>The sign-in is withdrawn at Google and deleted from this computer. Spreadsheets already made stay in
        your Google Drive. Exports to Google Sheets need a new sign-in afterwards.</p>
    </${ConfirmDialog}>`;
}

export default function Exports() {
  const [page, setPage] = useState(null);
  const [error, setError] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const [opened, setOpened] = useState(null);
  const finished = useJobsFinished();

  const load = async () => {
    try {
      setPage(await api.get('/api/exports'));
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => { load(); }, [finished]);

  const open = async (file) => {
    setError(null);
    try {
      const answer = await api.post('/api/exports/open', file ? { file } : undefined);
      setOpened(answer.opened === 'folder' ? 'The exports folder was opened.' : `${answer.opened} was opened.`);
    } catch (e) {
      setError(e);
    }
  };

  const done = (answer) => {
    setOutcome(answer);
    setOpened(null);
    load();
  };

  return html`<section aria-labelledby="exports-title">
    <h1 id="exports-title">Exports</h1>
    <${ErrorSummary} error=${error} />
    ${page === null && !error ? html`<p class="opening">Opening…</p>` : null}
    ${page ? html`
      <div class="tiles">
        <div class="tile"><span class="figure">${count(page.ready.documents)}</span><span class="what">documents ready</span></div>
        <div class="tile"><span class="figure">${count(page.ready.statements)}</span><span class="what">statements ready</span></div>
        <div class="tile"><span class="figure">${count(page.waiting.documents)}</span><span class="what">documents waiting for review</span></div>
        <div class="tile"><span class="figure">${count(page.waiting.statements)}</span><span class="what">statements waiting for review</span></div>
      </div>
      <div class="columns">
        <section aria-labelledby="export-heading">
          <h2 id="export-heading">Export</h2>
          <${ExportForm} page=${page} onDone=${done} setError=${setError} />
          ${outcome ? html`<${Outcome} outcome=${outcome} onOpen=${open} />` : null}
        </section>
        <section aria-labelledby="folder-heading">
          <h2 id="folder-heading">The exports folder</h2>
          <p class="mono folder-path">${page.folder}</p>
          <div class="button-row">
            <button type="button" class="button secondary" onClick=${() => open(null)}>Open the exports folder</button>
          </div>
          ${opened ? html`<p role="status">${opened}</p>` : null}
          <h2 id="google-heading">Google Sheets</h2>
          <${GoogleSection} google=${page.google} reload=${load} setError=${setError} />
        </section>
      </div>` : null}</section>`;
}

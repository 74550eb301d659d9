// Payment runs: a run's file checked against the register before it goes
// to the bank, every run checked before, and one run line by line.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { go } from '../router.js';
import { DataTable } from '../ui/table.js';
import { VerdictBadge } from '../ui/badges.js';
import { ErrorSummary } from '../ui/errors.js';
import { time, pounds, count, sortCodesWhole } from '../ui/format.js';

const SEVERITY = { stop: 0, check: 1, clear: 2 };

const RUN_COLUMNS = [
  { key: 'id', label: 'Run', numeric: true, render: (run) => html`<a href=${`#/payment-runs/${run.id}`}>Run ${run.id}</a>` },
  { key: 'file', label: 'File', wrap: true },
  { key: 'checked', label: 'Checked', render: (run) => time(run.checked) },
  { key: 'by', label: 'By' },
  { key: 'stops', label: 'Stop', numeric: true, render: (run) => count(run.stops) },
  { key: 'checks', label: 'Check', numeric: true, render: (run) => count(run.checks) },
];

const ROW_COLUMNS = [
  { key: 'row', label: 'Line', numeric: true },
  { key: 'payee', label: 'Payee', render: (row) => row.payee || html`<span class="hint">No payee named</span>` },
  { key: 'shown', label: 'Bank details', render: (row) => html`<span class="mono">${sortCodesWhole(row.shown)}</span>` },
  { key: 'amount', label: 'Amount', numeric: true, render: (row) => pounds(row.amount) },
  { key: 'reference', label: 'Reference' },
  {
    key: 'verdict', label: 'Verdict', value: (row) => SEVERITY[row.verdict] ?? 3,
    render: (row) => html`<${VerdictBadge} verdict=${row.verdict} />`,
  },
  { key: 'supplier', label: 'Supplier', value: (row) => row.supplier || '' },
  {
    key: 'alerts', label: 'What was found', sortable: false,
    value: (row) => row.alerts.map((a) => a.title).join('; '),
    render: (row) => html`<ul class="cell-list">${row.alerts.map((a, i) => html`<li key=${i}>
      <strong>${a.title}.</strong>${row.verdict === 'stop' ? html` ${sortCodesWhole(a.explanation)}` : null}</li>`)}</ul>`,
  },
];

function OneRun({ id }) {
  const [run, setRun] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let stale = false;
    setRun(null);
    api.get(`/api/payment-runs/${id}`).then((r) => { if (!stale) setRun(r); }, (e) => { if (!stale) setError(e); });
    return () => { stale = true; };
  }, [id]);
  if (!run) {
    return html`<p><a href="#/payment-runs">Back to every payment run</a></p>
      ${error ? html`<h1>This payment run could not be shown</h1><${ErrorSummary} error=${error} />` : html`<p class="opening">Opening…</p>`}`;
  }
  const clear = run.rows.length - run.stops - run.checks;
  return html`
    <p><a href="#/payment-runs">Back to every payment run</a></p>
    <h1>Payment run ${run.id}: ${run.file}</h1>
    <p class="hint">Checked ${time(run.checked)} by ${run.by}.</p>
    ${run.stops > 0 ? html`<section class="warning-block" aria-labelledby="run-stop">
      <h2 id="run-stop"><span class="icon" aria-hidden="true">!</span>Stop</h2>
      <p><strong>Do not send this run yet.</strong> Call each supplier marked Stop on a phone number you already have, and confirm their bank details first.</p>
    </section>` : run.checks > 0 ? html`<p class="reason">Look into the payments marked Check before sending this run.</p>`
      : html`<p class="note">Nothing unusual was found. Automated checks can be wrong, so follow your normal payment checks.</p>`}
    <p>${count(run.rows.length)} ${run.rows.length === 1 ? 'payment' : 'payments'}: ${count(run.stops)} to stop, ${count(run.checks)} to check, ${count(clear)} with nothing unusual found.</p>
    <${DataTable} label=${`Payments in run ${run.id}`} columns=${ROW_COLUMNS} rows=${run.rows} rowKey=${(row) => row.row} />`;
}

function Runs() {
  const [runs, setRuns] = useState(null);
  const [error, setError] = useState(null);
  const [working, setWorking] = useState(false);
  useEffect(() => {
    api.get('/api/payment-runs').then((a) => setRuns(a.runs), setError);
  }, []);
  const check = async () => {
    setError(null);
    setWorking(true);
    try {
      const answer = await api.post('/api/payment-runs', {});
      if (answer.run !== null) go(`payment-runs/${answer.run}`);
    } catch (e) {
      setError(e);
    } finally {
      setWorking(false);
    }
  };
  return html`
    <h1>Payment runs</h1>
    <p class="hint">Check a payment run's file against the supplier register before you send it to the bank. The file is read and not kept.</p>
    <${ErrorSummary} error=${error} />
    <div class="button-row">
      <button type="button" class="button primary" onClick=${check} disabled=${working}>Check a payment run</button>
    </div>
    ${runs ? html`<${DataTable} label="Payment runs checked" columns=${RUN_COLUMNS} rows=${runs}
      empty="No payment run has been checked yet." />` : error ? null : html`<p class="opening">Opening…</p>`}`;
}

export default function PaymentRuns({ params }) {
  return params.length ? html`<${OneRun} id=${params[0]} />` : html`<${Runs} />`;
}

// Documents: every file collected, with its status, what was found in it,
// who read it and its check's verdict. Sorting, filtering and the search
// are done here in the page; Read again goes to the server.
import { html, useState, useEffect, useMemo } from '../html.js';
import * as api from '../api.js';
import * as jobs from '../ui/jobs.js';
import { DataTable } from '../ui/table.js';
import { ErrorSummary } from '../ui/errors.js';
import { StatusBadge, VerdictBadge, BalanceBadge, statusWord, verdictWord, STATUSES, VERDICTS } from '../ui/badges.js';
import { time, count } from '../ui/format.js';
import { ImportButton } from '../ui/import.js';

// The file statuses from which a file may be read again.
export const RETRYABLE = ['fetched', 'needs_ocr', 'encrypted', 'timed_out', 'parse_failed', 'corrupt'];

const KINDS = { document: 'Document', statement: 'Statement', file: 'File not read' };

function found(row) {
  if (!row.found) return '';
  if ('transactions' in row.found) {
    const n = row.found.transactions;
    return `${count(n)} ${n === 1 ? 'transaction' : 'transactions'}`;
  }
  return `${count(row.found.values)} of ${count(row.found.of)} values`;
}

function verdictOf(row) {
  return row.check ? row.check.verdict : 'none';
}

function ReadAgain({ row, onError }) {
  const { busy } = jobs.useJob();
  const file = row.id === null;
  if (file && !RETRYABLE.includes(row.status)) return null;
  const again = async () => {
    try {
      const url = file ? `/api/files/${row.file_id}/again` : `/api/documents/${row.id}/again`;
      await jobs.startJob(() => api.post(url));
    } catch (e) {
      onError(e);
    }
  };
  return html`<button type="button" class="button secondary small" disabled=${busy}
    title=${busy ? jobs.BUSY_HINT : undefined} onClick=${again}>
    Read again<span class="visually-hidden"> ${row.file}</span></button>`;
}

export default function Documents() {
  const [rows, setRows] = useState(null);
  const [error, setError] = useState(null);
  const [status, setStatus] = useState('');
  const [kind, setKind] = useState('');
  const [verdict, setVerdict] = useState('');
  const finished = jobs.useJobsFinished();

  useEffect(() => {
    api.get('/api/documents').then((r) => { setRows(r); setError(null); }, setError);
  }, [finished]);

  const statuses = useMemo(() => [...new Set((rows || []).map((r) => r.status))]
    .sort((a, b) => statusWord(a).localeCompare(statusWord(b), 'en-GB')), [rows]);

  const shown = useMemo(() => (rows || []).filter((r) => (!status || r.status === status)
    && (!kind || r.kind === kind) && (!verdict || verdictOf(r) === verdict)), [rows, status, kind, verdict]);

  const columns = useMemo(() => [
    {
      key: 'file', label: 'File', value: (r) => r.file, wrap: true,
      render: (r) => (r.id !== null ? html`<a href=${`#/documents/${r.id}`}>${r.file}</a>` : r.file),
    },
    { key: 'from', label: 'From', wrap: true, value: (r) => r.from || r.origin || '' },
    { key: 'imported', label: 'Collected', value: (r) => r.imported, render: (r) => time(r.imported) },
    {
      key: 'read_by', label: 'Read by', wrap: true, value: (r) => r.read_by || KINDS.file,
      render: (r) => (r.kind === 'file' ? html`<span class="hint">${KINDS.file}</span>`
        : html`${r.read_by}${r.kind === 'statement' ? html` <${BalanceBadge} passed=${r.passed} />` : null}`),
    },
    {
      key: 'status', label: 'Status', wrap: true, value: (r) => statusWord(r.status),
      render: (r) => html`<${StatusBadge} status=${r.status} />${r.problem ? html`<br /><span class="hint">${r.problem}</span>` : null}`,
    },
    { key: 'found', label: 'Found', value: (r) => found(r) },
    {
      key: 'check', label: 'Check', value: (r) => verdictWord(verdictOf(r)),
      render: (r) => html`<${VerdictBadge} verdict=${verdictOf(r)} />`,
    },
    {
      key: 'action', label: html`<span class="visually-hidden">Action</span>`, sortable: false, value: () => '',
      render: (r) => html`<${ReadAgain} row=${r} onError=${setError} />`,
    },
  ], []);

  const search = useMemo(() => (r) => [r.file, r.from, r.origin, r.read_by, statusWord(r.status),
    KINDS[r.kind], verdictWord(verdictOf(r)), r.problem, ...(r.values || [])].filter(Boolean).join(' '), []);

  return html`<section aria-labelledby="documents-title">
    <h1 id="documents-title">Documents</h1>
    <${ErrorSummary} error=${error} />
    <div class="button-row"><${ImportButton} primary=${false} /></div>
    <div class="choices">
      <div class="field"><label for="documents-status">Status</label>
        <select id="documents-status" value=${status} onChange=${(e) => setStatus(e.currentTarget.value)}>
          <option value="">Any status</option>
          ${statuses.map((s) => html`<option value=${s}>${(STATUSES[s] || { word: s }).word}</option>`)}
        </select></div>
      <div class="field"><label for="documents-kind">Kind</label>
        <select id="documents-kind" value=${kind} onChange=${(e) => setKind(e.currentTarget.value)}>
          <option value="">Any kind</option>
          ${Object.entries(KINDS).map(([k, w]) => html`<option value=${k}>${w}</option>`)}
        </select></div>
      <div class="field"><label for="documents-verdict">Check</label>
        <select id="documents-verdict" value=${verdict} onChange=${(e) => setVerdict(e.currentTarget.value)}>
          <option value="">Any verdict</option>
          ${Object.entries(VERDICTS).map(([k, v]) => html`<option value=${k}>${v.word}</option>`)}
        </select></div>
    </div>
    ${rows === null ? (error ? null : html`<p class="opening">Reading the list…</p>`) : html`
      <${DataTable} label="Every file collected" columns=${columns} rows=${shown}
        rowKey=${(r) => r.file_id} search=${search} tall=${true}
        empty=${rows.length === 0 ? 'No file has been collected yet.' : 'No file fits these choices.'} />`}
  </section>`;
}

// Checks: every stored bank detail check, undecided first, each verdict in
// words and colour, with what was found and what was decided.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { DataTable } from '../ui/table.js';
import { VerdictBadge } from '../ui/badges.js';
import { ErrorSummary } from '../ui/errors.js';
import { time } from '../ui/format.js';

// Sorting by verdict puts the worst first.
const SEVERITY = { stop: 0, check: 1, clear: 2, none: 3 };

const COLUMNS = [
  {
    key: 'verdict', label: 'Verdict', value: (row) => SEVERITY[row.verdict] ?? 4,
    render: (row) => html`<${VerdictBadge} verdict=${row.verdict} />`,
  },
  {
    key: 'file', label: 'Document', wrap: true,
    render: (row) => html`<a href=${`#/checks/${row.key}`}>${row.kind === 'email' ? `Email: ${row.file}` : row.file}</a>`,
  },
  { key: 'supplier', label: 'Supplier', value: (row) => row.supplier || '' },
  { key: 'from', label: 'From', value: (row) => row.from || '' },
  { key: 'received', label: 'Received', value: (row) => row.received || '', render: (row) => time(row.received) },
  { key: 'titles', label: 'What was found', value: (row) => row.titles.join('; '), sortable: false },
  {
    key: 'decision', label: 'Decision', value: (row) => row.decision_said || '',
    render: (row) => (row.decision_said
      ? html`<span>${row.decision_said}</span><br /><span class="hint">${row.decided_by}, ${time(row.decided_at)}</span>`
      : html`<span class="hint">Not decided</span>`),
  },
];

export default function Checks() {
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    api.get('/api/alerts').then(setAnswer, setError);
  }, []);
  const items = answer ? answer.items : [];
  const waiting = items.filter((row) => !row.decision && (row.verdict === 'stop' || row.verdict === 'check'));
  return html`
    <h1>Checks</h1>
    <p class="hint">Every invoice and email checked against the supplier register. Those still to decide come first.</p>
    <${ErrorSummary} error=${error} />
    ${answer && answer.problem ? html`<p class="note" role="status">${answer.problem}</p>` : null}
    ${answer ? html`
      <p>${waiting.length === 0 ? 'Nothing needs looking at before paying.'
        : `${waiting.length} ${waiting.length === 1 ? 'check needs' : 'checks need'} looking at before paying.`}</p>
      <${DataTable} label="Checks" columns=${COLUMNS} rows=${items} rowKey=${(row) => row.key}
        rowClass=${(row) => (row.stop && !row.decision ? 'row-stop' : undefined)}
        empty="No invoice has been checked yet." tall=${true} />` : error ? null : html`<p class="opening">Opening…</p>`}`;
}

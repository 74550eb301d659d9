// The audit log: every change to the register, newest first, in plain
// sentences, and a warning at the top when the log's check found it changed.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { DataTable } from '../ui/table.js';
import { ErrorSummary } from '../ui/errors.js';
import { time } from '../ui/format.js';

const COLUMNS = [
  { key: 'at', label: 'When', render: (row) => time(row.at) },
  { key: 'about', label: 'About' },
  {
    key: 'said', label: 'What changed', value: (row) => row.said || row.action,
    render: (row) => (row.said ? row.said : html`<span class="hint">${row.action}</span>`),
  },
  { key: 'who', label: 'Who' },
];

export default function Audit() {
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    api.get('/api/audit').then(setAnswer, setError);
  }, []);
  const rows = answer ? answer.entries.map((entry, i) => ({ ...entry, id: answer.entries.length - i })) : [];
  return html`
    <h1>Audit log</h1>
    <p class="hint">Every change to the supplier register, newest first.</p>
    <${ErrorSummary} error=${error} />
    ${answer && answer.problems.length ? html`<section class="warning-block" aria-labelledby="audit-problem">
      <h2 id="audit-problem"><span class="icon" aria-hidden="true">!</span>The audit log has been changed since it was written</h2>
      <p>Do not rely on the register until you know why.</p>
      <ul>${answer.problems.map((p, i) => html`<li key=${i}>${p}</li>`)}</ul>
    </section>` : null}
    ${answer ? html`<${DataTable} label="Changes to the register" columns=${COLUMNS} rows=${rows}
      empty="No change has been made to the register yet." tall=${true} />` : error ? null : html`<p class="opening">Opening…</p>`}`;
}

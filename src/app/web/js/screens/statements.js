// The Statements screen: every bank account statements were read for, with
// its latest balance, and every statement read, newest first.
import { html, useState, useEffect } from '../html.js';
import * as api from '../api.js';
import { DataTable } from '../ui/table.js';
import { StatusBadge, BalanceBadge } from '../ui/badges.js';
import { pounds, day, count } from '../ui/format.js';
import { ErrorSummary } from '../ui/errors.js';
import { useJobsFinished } from '../ui/jobs.js';

// "40-11-22" and "••••6819", as the statement printed them.
export function AccountDetails({ sortCode, lastFour }) {
  return html`<span class="mono">${sortCode || ''}${sortCode && lastFour ? ' ' : ''}${lastFour ? `••••${lastFour}` : ''}</span>`;
}

// "1 Jan 2026 to 31 Jan 2026", or what is missing.
export function period(row) {
  if (row.period_start && row.period_end) return `${day(row.period_start)} to ${day(row.period_end)}`;
  if (row.period_end) return `to ${day(row.period_end)}`;
  if (row.period_start) return `from ${day(row.period_start)}`;
  return 'No period printed';
}

function accountLabel(row) {
  if (!row.last_four && !row.name) return 'No account found';
  return row.name || `Account ending ${row.last_four}`;
}

const ACCOUNT_COLUMNS = [
  { key: 'bank', label: 'Bank' },
  { key: 'name', label: 'Account name', value: accountLabel },
  {
    key: 'details', label: 'Sort code and account', value: (a) => `${a.sort_code || ''} ${a.last_four || ''}`,
    render: (a) => html`<${AccountDetails} sortCode=${a.sort_code} lastFour=${a.last_four} />`,
  },
  { key: 'balance', label: 'Balance', numeric: true, render: (a) => (a.balance === null ? 'Not printed' : pounds(a.balance)) },
  { key: 'balance_on', label: 'Balance on', render: (a) => (a.balance_on ? day(a.balance_on) : 'No period printed') },
  { key: 'statements', label: 'Statements', numeric: true, render: (a) => count(a.statements) },
  {
    key: 'waiting', label: 'Waiting for review', numeric: true,
    render: (a) => (a.waiting ? html`<span class="badge tone-check">${count(a.waiting)} waiting</span>` : 'None'),
  },
];

const STATEMENT_COLUMNS = [
  {
    key: 'period_end', label: 'Period',
    render: (s) => html`<a href=${`#/statements/${s.id}`}>${period(s)}</a>`,
  },
  { key: 'bank', label: 'Bank' },
  { key: 'name', label: 'Account', value: accountLabel },
  {
    key: 'details', label: 'Sort code and account', value: (s) => `${s.sort_code || ''} ${s.last_four || ''}`,
    render: (s) => html`<${AccountDetails} sortCode=${s.sort_code} lastFour=${s.last_four} />`,
  },
  { key: 'transactions', label: 'Transactions', numeric: true, render: (s) => count(s.transactions) },
  {
    key: 'passed', label: 'Balances', wrap: true, value: (s) => (s.passed === null ? 2 : s.passed ? 0 : 1),
    render: (s) => html`<${BalanceBadge} passed=${s.passed} />`,
  },
  { key: 'status', label: 'Status', wrap: true, render: (s) => html`<${StatusBadge} status=${s.status} />` },
  { key: 'file', label: 'File', wrap: true },
];

export default function Statements() {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const finished = useJobsFinished();
  useEffect(() => {
    let stale = false;
    api.get('/api/statements').then((answer) => {
      if (!stale) { setData(answer); setError(null); }
    }, (e) => { if (!stale) setError(e); });
    return () => { stale = true; };
  }, [finished]);

  return html`<section aria-labelledby="statements-title">
    <h1 id="statements-title">Statements</h1>
    <${ErrorSummary} error=${error} />
    <p class="hint">Bank statements read from the PDFs collected. Transactions get their categories from
      the <a href="#/categories">category rules</a>.</p>
    ${data === null && !error ? html`<p class="opening">Opening…</p>` : null}
    ${data ? html`
      <h2 id="accounts-heading">Accounts</h2>
      <${DataTable} label="Bank accounts" columns=${ACCOUNT_COLUMNS} rows=${data.accounts}
        rowKey=${(a) => `${a.bank}|${a.sort_code}|${a.last_four}`} filter=${data.accounts.length > 8}
        empty="No bank statements have been read yet. Import one from Home." />
      <h2 id="statements-heading">Every statement</h2>
      <${DataTable} label="Bank statements, newest first" columns=${STATEMENT_COLUMNS} rows=${data.statements}
        empty="No bank statements have been read yet." />
    ` : null}</section>`;
}

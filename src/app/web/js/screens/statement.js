// One statement: its account, period, balances and status, the money in
// and out by category as a bar chart, the balance over the period as a line
// chart, and every transaction with its category and balance mark. Each
// chart's numbers are in a table beside it.
import { html, useState, useEffect, useRef } from '../html.js';
import * as api from '../api.js';
import uPlot from '/vendor/uPlot.esm.js';
import { DataTable } from '../ui/table.js';
import { StatusBadge, BalanceBadge } from '../ui/badges.js';
import { pounds, day, dayInWords, count } from '../ui/format.js';
import { ErrorSummary } from '../ui/errors.js';
import { AccountDetails, period } from './statements.js';

const UNCATEGORISED = 'No category';
const AXIS_DAY = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', timeZone: 'UTC' });


// A theme colour as the canvas can take it. The custom property itself holds
// light-dark(…), which a canvas refuses (drawing black instead), so an element
// coloured with it gives the one colour in force.
function colour(name) {
  const probe = document.createElement('span');
  probe.className = 'visually-hidden';
  probe.style.color = `var(${name})`;
  document.body.append(probe);
  const resolved = getComputedStyle(probe).color;
  probe.remove();
  return resolved || '#555';
}

function poundsAxis(values) {
  return values.map((v) => pounds(Math.round(v * 100)).replace(/\.00$/, ''));
}

// A count that goes up whenever the theme may have changed: the setting on
// <html> or the system's preference. Charts read their colours afresh then.
function useThemeChanges() {
  const [changes, setChanges] = useState(0);
  useEffect(() => {
    const bump = () => setChanges((n) => n + 1);
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    query.addEventListener('change', bump);
    const watcher = new MutationObserver(bump);
    watcher.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => {
      query.removeEventListener('change', bump);
      watcher.disconnect();
    };
  }, []);
  return changes;
}

// A uPlot chart that follows its box's width and the theme. `make(width)`
// gives the options and data.
function Chart({ label, make, deps }) {
  const box = useRef(null);
  const theme = useThemeChanges();
  useEffect(() => {
    const element = box.current;
    if (!element) return undefined;
    let chart = null;
    const draw = () => {
      // The box's padding is no room for the drawing, which would be cut.
      const style = getComputedStyle(element);
      const padding = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      const width = Math.max(280, element.clientWidth - padding);
      if (chart && chart.width === width) return;
      if (chart) chart.destroy();
      const { options, data } = make(width);
      chart = new uPlot(options, data, element);
    };
    draw();
    const watcher = new ResizeObserver(() => draw());
    watcher.observe(element);
    return () => {
      watcher.disconnect();
      if (chart) chart.destroy();
    };
  }, [...deps, theme]);
  return html`<div class="chart" ref=${box} role="img" aria-label=${label}></div>`;
}

function CategoryChart({ totals }) {
  const labels = totals.map((t) => t.category || UNCATEGORISED);
  const make = (width) => {
    const bars = (align) => uPlot.paths.bars({ size: [0.35, 48], align });
    return {
      options: {
        width,
        height: 240,
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false, range: [-0.6, labels.length - 0.4] } },
        axes: [
          {
            stroke: colour('--text'),
            grid: { show: false },
            splits: () => labels.map((_, i) => i),
            values: (u, splits) => splits.map((i) => labels[i] || ''),
          },
          { stroke: colour('--text'), grid: { stroke: colour('--rule') }, size: 70, values: (u, v) => poundsAxis(v) },
        ],
        series: [
          {},
          { label: 'Money in', fill: colour('--clear-edge'), stroke: colour('--clear-edge'), paths: bars(-1), points: { show: false } },
          { label: 'Money out', fill: colour('--stop-edge'), stroke: colour('--stop-edge'), paths: bars(1), points: { show: false } },
        ],
      },
      data: [labels.map((_, i) => i), totals.map((t) => t.in / 100), totals.map((t) => t.out / 100)],
    };
  };
  return html`<div>
    <${Chart} label=${`Money in and out by category: ${totals.map((t) => `${t.category || UNCATEGORISED}, in ${pounds(t.in)}, out ${pounds(t.out)}`).join('; ')}`}
      make=${make} deps=${[JSON.stringify(totals)]} />
    <p class="chart-key" aria-hidden="true">
      <span class="key key-in"></span> Money in <span class="key key-out"></span> Money out
    </p></div>`;
}

// The balance at the end of each day a balance was printed, from the
// opening balance on the period's first day.
export function balancePoints(statement) {
  const points = [];
  const start = statement.period_start
    || (statement.transactions.find((t) => t.date) || {}).date || null;
  if (statement.opening !== null && start) points.push({ date: start, balance: statement.opening });
  for (const t of statement.transactions) {
    if (t.date === null || t.balance === null) continue;
    const last = points[points.length - 1];
    if (last && last.date === t.date) last.balance = t.balance;
    else if (!last || last.date < t.date) points.push({ date: t.date, balance: t.balance });
  }
  return points;
}

function seconds(dayText) {
  return Date.UTC(Number(dayText.slice(0, 4)), Number(dayText.slice(5, 7)) - 1, Number(dayText.slice(8, 10))) / 1000;
}

function BalanceChart({ points }) {
  const make = (width) => ({
    options: {
      width,
      height: 240,
      legend: { show: false },
      cursor: { show: false },
      scales: { x: { time: true } },
      axes: [
        {
          stroke: colour('--text'),
          grid: { stroke: colour('--rule') },
          values: (u, splits) => splits.map((s) => AXIS_DAY.format(new Date(s * 1000))),
        },
        { stroke: colour('--text'), grid: { stroke: colour('--rule') }, size: 80, values: (u, v) => poundsAxis(v) },
      ],
      series: [
        {},
        { label: 'Balance', stroke: colour('--link'), width: 2, points: { show: true, size: 6, fill: colour('--link') } },
      ],
    },
    data: [points.map((p) => seconds(p.date)), points.map((p) => p.balance / 100)],
  });
  return html`<${Chart} label=${`The balance over the statement's period, from ${pounds(points[0].balance)} on ${dayInWords(points[0].date)} to ${pounds(points[points.length - 1].balance)} on ${dayInWords(points[points.length - 1].date)}`}
    make=${make} deps=${[JSON.stringify(points)]} />`;
}

function Mark({ ok }) {
  if (ok === true) return html`<span class="sure"><span aria-hidden="true">✓ </span>Follows</span>`;
  if (ok === false) return html`<span class="badge tone-stop"><span class="badge-mark" aria-hidden="true">!</span>Does not follow</span>`;
  return html`<span class="label">Not printed</span>`;
}

const TRANSACTION_COLUMNS = [
  { key: 'date', label: 'Date', render: (t) => html`<span class="day">${t.date ? day(t.date) : 'No date'}</span>` },
  { key: 'description', label: 'Description' },
  { key: 'category', label: 'Category', render: (t) => t.category || html`<span class="label">${UNCATEGORISED}</span>` },
  { key: 'in', label: 'Money in', numeric: true, render: (t) => (t.in ? pounds(t.in) : '') },
  { key: 'out', label: 'Money out', numeric: true, render: (t) => (t.out ? pounds(t.out) : '') },
  { key: 'balance', label: 'Balance', numeric: true, render: (t) => (t.balance === null ? '' : pounds(t.balance)) },
  { key: 'ok', label: 'Balance mark', value: (t) => (t.ok === null ? 2 : t.ok ? 0 : 1), render: (t) => html`<${Mark} ok=${t.ok} />` },
];

function TotalsTable({ totals, statement }) {
  return html`
    <div class="table-scroll">
      <table class="data-table" id="category-totals">
        <caption class="visually-hidden">Money in and out by category</caption>
        <thead><tr>
          <th scope="col">Category</th><th scope="col" class="num">Transactions</th>
          <th scope="col" class="num">Money in</th><th scope="col" class="num">Money out</th>
        </tr></thead>
        <tbody>${totals.map((t) => html`
          <tr key=${t.category || ''}>
            <th scope="row">${t.category || UNCATEGORISED}</th>
            <td class="num">${count(t.count)}</td>
            <td class="num">${pounds(t.in)}</td>
            <td class="num">${pounds(t.out)}</td>
          </tr>`)}
        </tbody>
        <tfoot><tr>
          <td>Total</td><td class="num">${count(statement.transactions.length)}</td>
          <td class="num">${pounds(statement.total_in)}</td><td class="num">${pounds(statement.total_out)}</td>
        </tr></tfoot>
      </table>
    </div>`;
}

function BalancesTable({ points }) {
  return html`
    <div class="table-scroll">
      <table class="data-table" id="balance-points">
        <caption class="visually-hidden">The balance at the end of each day</caption>
        <thead><tr><th scope="col">Day</th><th scope="col" class="num">Balance</th></tr></thead>
        <tbody>${points.map((p) => html`
          <tr key=${p.date}><th scope="row">${day(p.date)}</th><td class="num">${pounds(p.balance)}</td></tr>`)}
        </tbody>
      </table>
    </div>`;
}

export default function Statement({ params }) {
  const id = params[0];
  const [statement, setStatement] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let stale = false;
    setStatement(null);
    api.get(`/api/statements/${encodeURIComponent(id)}`).then((answer) => {
      if (!stale) { setStatement(answer); setError(null); }
    }, (e) => { if (!stale) setError(e); });
    return () => { stale = true; };
  }, [id]);

  if (error) {
    return html`<section aria-labelledby="statement-title"><p><a href="#/statements">All statements</a></p>
      <h1 id="statement-title">Statement</h1><${ErrorSummary} error=${error} /></section>`;
  }
  if (!statement) return html`<p class="opening">Opening…</p>`;
  const s = statement;
  const points = balancePoints(s);
  return html`<section aria-labelledby="statement-title">
    <p><a href="#/statements">All statements</a></p>
    <h1 id="statement-title">${s.bank} statement, ${period(s)}</h1>
    <div class="badge-row"><${BalanceBadge} passed=${s.passed} /> <${StatusBadge} status=${s.status} /></div>
    <dl class="summary-list">
      <dt>Account</dt><dd>${s.name || (s.last_four ? `Account ending ${s.last_four}` : 'No account found')}</dd>
      <dt>Sort code and account</dt><dd><${AccountDetails} sortCode=${s.sort_code} lastFour=${s.last_four} /></dd>
      <dt>Period</dt><dd>${s.period_start && s.period_end ? `${dayInWords(s.period_start)} to ${dayInWords(s.period_end)}` : period(s)}</dd>
      <dt>Opening balance</dt><dd class="money-inline">${s.opening === null ? 'Not printed' : pounds(s.opening)}</dd>
      <dt>Closing balance</dt><dd class="money-inline">${s.closing === null ? 'Not printed' : pounds(s.closing)}</dd>
      <dt>Money in</dt><dd class="money-inline">${pounds(s.total_in)}</dd>
      <dt>Money out</dt><dd class="money-inline">${pounds(s.total_out)}</dd>
      <dt>File</dt><dd><a href=${`#/documents/${s.id}`}>${s.file}</a></dd>
    </dl>

    <h2>Money in and out by category</h2>
    ${s.totals.length === 0 ? html`<p>This statement has no transactions.</p>` : html`
      <div class="chart-pair">
        <${CategoryChart} totals=${s.totals} />
        <${TotalsTable} totals=${s.totals} statement=${s} />
      </div>`}

    <h2>Balance over the period</h2>
    ${points.length < 2 ? html`<p>The statement does not print enough balances to draw.</p>` : html`
      <div class="chart-pair">
        <${BalanceChart} points=${points} />
        <${BalancesTable} points=${points} />
      </div>`}

    <h2>Transactions</h2>
    <${DataTable} label="Transactions, in statement order" columns=${TRANSACTION_COLUMNS}
      rows=${s.transactions.map((t, i) => ({ ...t, position: i }))} rowKey=${(t) => t.position}
      empty="This statement has no transactions." /></section>`;
}

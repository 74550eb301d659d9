// The Statements screen with 200 statements, and one statement of 5,000
// transactions, drawn in Chromium through the page tests' server: the time
// from asking for the page until it is usable (its table's rows on the
// screen; for the statement, its charts drawn too), as a fresh load of the
// window's page and as a move from Home within it, beside the same browser
// showing a static HTML table of the same rows from the same server, in one
// run. Prints the medians and the ratios (aim: 1.5 at most).
//
//   CORVANE_PAGES_HARNESS=build/.../corvane_pages_harness node bench/bench_statements_pages.mjs
import { cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Harness } from '../tests/app/harness/specs/harness.mjs';
import { browse, escape, median, timeTo as timedLoads } from './page_timing.mjs';

const RUNS = 7;
const harnessProgram = process.env.CORVANE_PAGES_HARNESS;
if (!harnessProgram) throw new Error('set CORVANE_PAGES_HARNESS to the page tests\' server');
const web = path.join(path.dirname(harnessProgram), 'web');

const MONEY = new Intl.NumberFormat('en-GB', { style: 'currency', currency: 'GBP' });
const pounds = (p) => (p === null ? '' : MONEY.format(p / 100));

function staticPage(title, headings, rows) {
  return `<!DOCTYPE html>
<html lang="en-GB"><head><meta charset="utf-8"><title>${title}</title>
<link rel="stylesheet" href="/css/app.css"></head>
<body><main><h1>${title}</h1><div class="table-scroll"><table class="data-table" id="static">
<thead><tr>${headings.map((h) => `<th scope="col">${h}</th>`).join('')}</tr></thead>
<tbody>${rows.map((r) => `<tr>${r.map((c) => `<td>${escape(c)}</td>`).join('')}</tr>`).join('\n')}</tbody>
</table></div></main></body></html>`;
}

const timeTo = (page, url, ready) => timedLoads(page, url, ready, RUNS);

// First the rows, from a server of its own; the data it writes is the same
// every time, so the second server shows the same rows.
let harness = await Harness.start(['--statement-rows']);
let { browser, page } = await browse(harness);
const fetchJson = (url) => page.evaluate(async (u) => (await fetch(u)).json(), url);
const list = await fetchJson('/api/statements');
const big = list.statements.reduce((a, b) => (a.transactions > b.transactions ? a : b));
const one = await fetchJson(`/api/statements/${big.id}`);
await browser.close();
await harness.stop();

const folder = mkdtempSync(path.join(os.tmpdir(), 'corvane-pages-bench-'));
try {
  cpSync(web, folder, { recursive: true });
  writeFileSync(path.join(folder, 'static-statements.html'), staticPage('Statements',
    ['Period', 'Bank', 'Account', 'Sort code', 'Transactions', 'Balances', 'Status', 'File'],
    list.statements.map((s) => [`${s.period_start} to ${s.period_end}`, s.bank, s.name, s.sort_code,
      s.transactions, s.passed ? 'Balances agree' : 'Balances do not agree', s.status, s.file])));
  writeFileSync(path.join(folder, 'static-statement.html'), staticPage('Statement',
    ['Date', 'Description', 'Category', 'Money in', 'Money out', 'Balance', 'Balance mark'],
    one.transactions.map((t) => [t.date, t.description, t.category || 'No category', pounds(t.in),
      pounds(t.out), pounds(t.balance), t.ok ? 'Follows' : 'Does not follow'])));

  harness = await Harness.start(['--statement-rows', '--web', folder]);
  ({ browser, page } = await browse(harness));
  const origin = harness.origin;
  const statements = await timeTo(page, `${origin}/#/statements`, (p) => p.waitForSelector(
    'table:has(caption:text("Bank statements")) tbody tr:nth-child(200)'));
  const staticStatements = await timeTo(page, `${origin}/static-statements.html`,
    (p) => p.waitForSelector('#static tbody tr:nth-child(200)'));
  const statement = await timeTo(page, `${origin}/#/statements/${big.id}`, async (p) => {
    await p.waitForSelector('table:has(caption:text("Transactions")) tbody tr:not(.spacer)');
    await p.waitForFunction(() => document.querySelectorAll('.chart canvas').length === 2);
  });
  // Moving to the screens within the window, the frame already drawn.
  const within = async (hash, ready) => {
    const times = [];
    for (let i = 0; i < RUNS; i += 1) {
      await page.goto(`${origin}/#/home`);
      await page.waitForSelector('#home-title');
      const start = performance.now();
      await page.evaluate((h) => { location.hash = h; }, hash);
      await ready(page);
      times.push(performance.now() - start);
    }
    return median(times);
  };
  const statementsWithin = await within('#/statements', (p) => p.waitForSelector(
    'table:has(caption:text("Bank statements")) tbody tr:nth-child(200)'));
  const statementWithin = await within(`#/statements/${big.id}`, async (p) => {
    await p.waitForSelector('table:has(caption:text("Transactions")) tbody tr:not(.spacer)');
    await p.waitForFunction(() => document.querySelectorAll('.chart canvas').length === 2);
  });
  const staticStatement = await timeTo(page, `${origin}/static-statement.html`,
    (p) => p.waitForSelector(`#static tbody tr:nth-child(${one.transactions.length})`));
  await browser.close();
  await harness.stop();

  const line = (what, ours, theirs) => console.log(
    `${what}: ${ours.toFixed(0)} ms / static ${theirs.toFixed(0)} ms = ${(ours / theirs).toFixed(2)}`);
  line(`Statements screen, ${list.statements.length} statements`, statements, staticStatements);
  line('  the same, moved to from Home in the window', statementsWithin, staticStatements);
  line(`One statement, ${one.transactions.length} transactions`, statement, staticStatement);
  line('  the same, moved to from Home in the window', statementWithin, staticStatement);
} finally {
  rmSync(folder, { recursive: true, force: true });
}

// The Checks screen with 10,000 stored checks drawn in Chromium through the
// page tests' server: the time from asking for the page until it is usable
// (its table counts every row and the first rows are on the screen), as a
// fresh load of the window's page and as a move from Home within it, beside
// the same browser showing a static HTML table of the same rows from the
// same server, in one run. Prints the medians and the ratios (aim: 1.5 at
// most).
//
//   CORVANE_PAGES_HARNESS=build/.../corvane_pages_harness node bench/bench_checks_page.mjs
import { cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Harness } from '../tests/app/harness/specs/harness.mjs';
import { browse, escape, median, timeTo as timedLoads } from './page_timing.mjs';

const RUNS = 5;
const CHECKS = 10000;
const harnessProgram = process.env.CORVANE_PAGES_HARNESS;
if (!harnessProgram) throw new Error('set CORVANE_PAGES_HARNESS to the page tests\' server');
const web = path.join(path.dirname(harnessProgram), 'web');

const WORDS = { stop: 'Stop', check: 'Check', clear: 'Clear', none: 'Not checked' };

function staticPage(rows) {
  return `<!DOCTYPE html>
<html lang="en-GB"><head><meta charset="utf-8"><title>Checks</title>
<link rel="stylesheet" href="/css/app.css"></head>
<body><main><h1>Checks</h1><div class="table-scroll"><table class="data-table" id="static">
<thead><tr>${['Verdict', 'Document', 'Supplier', 'From', 'Received', 'What was found', 'Decision']
    .map((h) => `<th scope="col">${h}</th>`).join('')}</tr></thead>
<tbody>${rows.map((r) => `<tr>${[WORDS[r.verdict], r.file, r.supplier, r.from, r.received,
    r.titles.join('; '), r.decision_said || 'Not decided'].map((c) => `<td>${escape(c)}</td>`).join('')}</tr>`).join('\n')}</tbody>
</table></div></main></body></html>`;
}

const timeTo = (page, url, ready) => timedLoads(page, url, ready, RUNS);

// The screen is usable once its count says every row is there and rows are drawn.
const checksReady = (p) => p.waitForFunction((n) => {
  const counted = document.querySelector('.table-count');
  return counted && counted.textContent.startsWith(`${n} row`)
    && document.querySelectorAll('table.data-table tbody tr:not(.spacer)').length > 10;
}, CHECKS, { timeout: 120000 });

// The rows, from a server of its own; the data it writes is the same every
// time, so the second server shows the same rows.
let harness = await Harness.start(['--checks', String(CHECKS)]);
let { browser, page } = await browse(harness);
const alerts = await page.evaluate(async () => (await fetch('/api/alerts')).json());
await browser.close();
await harness.stop();
if (alerts.items.length !== CHECKS) throw new Error(`${alerts.items.length} checks, not ${CHECKS}`);

const folder = mkdtempSync(path.join(os.tmpdir(), 'corvane-checks-bench-'));
try {
  cpSync(web, folder, { recursive: true });
  writeFileSync(path.join(folder, 'static-checks.html'), staticPage(alerts.items));
  harness = await Harness.start(['--checks', String(CHECKS), '--web', folder]);
  ({ browser, page } = await browse(harness));
  const { origin } = harness;
  const checks = await timeTo(page, `${origin}/#/checks`, checksReady);
  const staticChecks = await timeTo(page, `${origin}/static-checks.html`,
    (p) => p.waitForSelector(`#static tbody tr:nth-child(${CHECKS})`, { timeout: 120000 }));
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    await page.goto(`${origin}/#/home`);
    await page.waitForSelector('#home-title');
    const start = performance.now();
    await page.evaluate(() => { location.hash = '#/checks'; });
    await checksReady(page);
    times.push(performance.now() - start);
  }
  const within = median(times);
  await browser.close();
  await harness.stop();

  const line = (what, ours, theirs) => console.log(
    `${what}: ${ours.toFixed(0)} ms / static ${theirs.toFixed(0)} ms = ${(ours / theirs).toFixed(2)}`);
  line(`Checks screen, ${CHECKS} checks`, checks, staticChecks);
  line('  the same, moved to from Home in the window', within, staticChecks);
} finally {
  rmSync(folder, { recursive: true, force: true });
}

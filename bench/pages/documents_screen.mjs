// The Documents screen with 10,000 files in Debian's Chromium: the time
// from asking for the page until the list is shown and takes input, beside
// the same browser showing the same rows as one static HTML table from the
// same server, in one run (aim: 1.5 times at most). Also the time for the
// filter box to narrow the list to one row.
//
//   CORVANE_PAGES_HARNESS=build/dev/tests/app/harness/corvane_pages_harness \
//     node bench/pages/documents_screen.mjs [rows] [runs]
import { Harness } from '../../tests/app/harness/specs/harness.mjs';
import { browse, median } from '../page_timing.mjs';

const rows = Number(process.argv[2] || 10000);
const runs = Number(process.argv[3] || 5);
const painted = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

const harness = await Harness.start(['--rows', String(rows), '--table-page']);
const { browser, page: signedIn } = await browse(harness);
const context = signedIn.context();

async function screen() {
  const page = await context.newPage();
  const start = performance.now();
  await page.goto(`${harness.origin}/#/documents`);
  await page.waitForFunction((n) => document.querySelector('.table-count')?.textContent === `${n} rows`, rows, { timeout: 120000 });
  await painted(page);
  const shown = performance.now() - start;
  const typed = performance.now();
  await page.fill('.filter-box', `invoice-${String(rows).padStart(5, '0')}`);
  await page.waitForFunction((n) => document.querySelector('.table-count')?.textContent === `1 of ${n} rows`, rows);
  await painted(page);
  const filtered = performance.now() - typed;
  await page.close();
  return { shown, filtered };
}

async function table() {
  const page = await context.newPage();
  const start = performance.now();
  await page.goto(`${harness.origin}/documents-table.html`, { waitUntil: 'load', timeout: 120000 });
  await page.waitForSelector(`tbody tr:nth-child(${rows})`, { state: 'attached' });
  await painted(page);
  const shown = performance.now() - start;
  await page.close();
  return shown;
}

const screens = [];
const tables = [];
const filters = [];
await screen();
await table();
for (let i = 0; i < runs; i++) {
  const s = await screen();
  screens.push(s.shown);
  filters.push(s.filtered);
  tables.push(await table());
}
await browser.close();
await harness.stop();

const a = median(screens);
const b = median(tables);
console.log(`Documents screen, ${rows} files: shown and usable in ${a.toFixed(0)} ms (median of ${runs})`);
console.log(`static HTML table, same rows:   shown in ${b.toFixed(0)} ms`);
console.log(`ratio: ${(a / b).toFixed(2)} (aim: 1.5 at most)`);
console.log(`filter box to one row: ${median(filters).toFixed(0)} ms`);

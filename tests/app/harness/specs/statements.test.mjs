// The Statements, statement, category rules and Exports screens in
// Chromium, on statements read by the real steps: what they show equals
// what the interface answers, the charts' numbers read back from the
// tables beside them, every main path clicked through, axe-core clean in
// both themes, screenshots at both window sizes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems, onOneLine, until } from './harness.mjs';

const MONEY = new Intl.NumberFormat('en-GB', { style: 'currency', currency: 'GBP' });
const pounds = (pence) => MONEY.format(pence / 100);

// The rows of a table's body as the cells' texts.
async function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) => rows
    .filter((r) => !r.classList.contains('spacer'))
    .map((r) => [...r.querySelectorAll('th, td')].map((c) => c.textContent.trim())));
}

// The balance at the end of each day, from the opening balance on the
// period's first day: what the line chart is drawn from.
function balancePoints(statement) {
  const points = [];
  const start = statement.period_start || (statement.transactions.find((t) => t.date) || {}).date;
  if (statement.opening !== null && start) points.push([start, statement.opening]);
  for (const t of statement.transactions) {
    if (t.date === null || t.balance === null) continue;
    const last = points[points.length - 1];
    if (last && last[0] === t.date) last[1] = t.balance;
    else points.push([t.date, t.balance]);
  }
  return points;
}

const DAY = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' });
const day = (text) => DAY.format(new Date(`${text}T00:00:00Z`));

test('statements: every account and statement, then one with its charts and tables', async (t) => {
  const app = await openApp(t, { args: ['--statements'] });
  if (!app) return;
  const { page } = app;
  await go(app, '#/statements');
  await page.waitForSelector('#statements-title');
  const list = (await call(page, 'GET', '/api/statements')).body;
  await page.waitForSelector('table.data-table tbody tr');

  const accounts = await tableRows(page, 'table:has(caption:text("Bank accounts"))');
  assert.equal(accounts.length, list.accounts.length);
  for (const [i, a] of list.accounts.entries()) {
    assert.equal(accounts[i][0], a.bank);
    assert.equal(accounts[i][1], a.name || `Account ending ${a.last_four}`);
    assert.equal(accounts[i][3], a.balance === null ? 'Not printed' : pounds(a.balance));
    assert.equal(accounts[i][5], String(a.statements));
  }
  const brightwater = list.accounts.find((a) => a.last_four === '6819');
  assert.equal(brightwater.waiting, 1);
  assert.match(accounts[list.accounts.indexOf(brightwater)].join(' '), /1 waiting/);

  const statements = await tableRows(page, 'table:has(caption:text("Bank statements"))');
  assert.equal(statements.length, list.statements.length);
  const undated = list.statements.findIndex((s) => s.file === 'hsbc-undated.pdf');
  assert.equal(statements[undated][0], 'No period printed');
  await inBothThemes(app, 'statements');

  // January: Rent, Fuel and a card sale with no category.
  const january = list.statements.find((s) => s.file === 'hsbc-january.pdf');
  await page.click(`a[href="#/statements/${january.id}"]`);
  await page.waitForSelector('#statement-title');
  await page.waitForSelector('.chart canvas');
  const one = (await call(page, 'GET', `/api/statements/${january.id}`)).body;
  assert.match(await page.textContent('#statement-title'), /HSBC UK statement/);

  const totals = await tableRows(page, '#category-totals');
  assert.deepEqual(totals, one.totals.map((g) => [
    g.category || 'No category', String(g.count), pounds(g.in), pounds(g.out)]));
  assert.deepEqual(totals.map((r) => r[0]), ['Rent', 'Fuel', 'No category']);
  const foot = await page.$$eval('#category-totals tfoot td', (cells) => cells.map((c) => c.textContent.trim()));
  assert.deepEqual(foot, ['Total', '3', pounds(one.total_in), pounds(one.total_out)]);

  const balances = await tableRows(page, '#balance-points');
  assert.deepEqual(balances, balancePoints(one).map(([d, b]) => [day(d), pounds(b)]));

  // Both charts are drawn, each named for assistive technology.
  const charts = await page.$$eval('.chart', (boxes) => boxes.map((b) => ({
    label: b.getAttribute('aria-label'),
    drawn: Boolean(b.querySelector('canvas')) && b.querySelector('canvas').width > 0,
  })));
  assert.equal(charts.length, 2);
  for (const c of charts) assert.ok(c.drawn && c.label, JSON.stringify(c));
  assert.match(charts[0].label, /Rent, in £0\.00, out £1,000\.00/);
  // The bars are drawn in the theme's money-out colour, in either theme (a
  // colour the canvas cannot read comes out black).
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const drawn = await until(() => page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--stop-edge)';
      document.body.append(probe);
      const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
      probe.remove();
      const canvas = document.querySelector('.chart canvas');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let matching = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) < 12) matching += 1;
      }
      return matching > 100;
    }), 10).catch(() => false);
    assert.ok(drawn, `the bars are not in the money-out colour (${scheme})`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  const transactions = await tableRows(page, 'table:has(caption:text("Transactions"))');
  assert.deepEqual(transactions.map((r) => [r[1], r[2]]), one.transactions.map((x) => [x.description, x.category || 'No category']));
  assert.deepEqual(transactions.map((r) => r[6]), ['✓ Follows', '✓ Follows', '✓ Follows']);
  await onOneLine(app, 'table:has(caption:text("Transactions")) tbody td:first-child');
  await inBothThemes(app, 'statement');

  // The statement waiting for review marks the balance that does not follow.
  const february = list.statements.find((s) => s.file === 'hsbc-february.pdf');
  await go(app, `#/statements/${february.id}`);
  await page.waitForSelector('text=Balances do not agree');
  assert.match(await page.textContent('main'), /Does not follow/);

  await go(app, '#/statements/999999');
  await page.waitForSelector('.error-summary');
  assert.match(await page.textContent('.error-summary'), /There is no such statement\./);
  noProblems(app);
});

test('category rules: started from the sample, shown, edited, applied, and a problem shown', async (t) => {
  const app = await openApp(t, { args: ['--statements'] });
  if (!app) return;
  const { page } = app;
  await app.harness.command('no-rules');
  await go(app, '#/categories');
  await page.waitForSelector('#categories-title');
  await page.click('button:text("Start from the sample")');
  await page.waitForSelector('.outcome');
  assert.match(await page.textContent('.outcome'), /^The sample rules were written and applied\. .*changed category\.$/);
  const shown = (await call(page, 'GET', '/api/categories')).body;
  const rules = await tableRows(page, '#rules');
  assert.equal(rules.length, shown.rules.length);
  assert.deepEqual(rules[0].slice(0, 3), ['1', shown.rules[0].category, shown.rules[0].contains.join(', ')]);
  assert.equal(rules[8][3], shown.rules[8].pattern);
  await inBothThemes(app, 'categories');

  await page.click('button:text("Edit the rules")');
  await page.waitForSelector('.outcome:text("opened in your text editor")');
  await page.click('button:text("Apply the rules")');
  await page.waitForSelector('.outcome:text("No transaction changed category.")');

  await app.harness.command('bad-rules');
  await page.reload();
  await page.waitForSelector('.warning-block');
  const problem = (await call(page, 'GET', '/api/categories')).body.problem;
  assert.ok(problem);
  assert.match(await page.textContent('.warning-block'), new RegExp(problem.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await page.click('button:text("Apply the rules")');
  await page.waitForSelector('.error-summary');
  assert.equal(await page.textContent('.error-summary li'), `The category rules could not be used: ${problem}`);
  await inBothThemes(app, 'categories-problem');
  noProblems(app);
});

test('exports: ready and waiting, a statement to CSV, a bookkeeping refusal, values, the folder', async (t) => {
  const app = await openApp(t, { args: ['--statements'] });
  if (!app) return;
  const { page } = app;
  await go(app, '#/exports');
  await page.waitForSelector('#exports-title');
  const exportsPage = (await call(page, 'GET', '/api/exports')).body;
  await page.waitForSelector('.tile');
  const figures = await page.$$eval('.tile .figure', (f) => f.map((x) => x.textContent.trim()));
  assert.deepEqual(figures, [exportsPage.ready.documents, exportsPage.ready.statements,
    exportsPage.waiting.documents, exportsPage.waiting.statements].map(String));
  assert.equal(await page.textContent('.folder-path'), exportsPage.folder);
  await inBothThemes(app, 'exports');

  // January's transactions to a CSV file, then the file opened.
  const january = exportsPage.statements.find((s) => s.file === 'hsbc-january.pdf');
  await page.check('#what-transactions');
  await page.check('#to-csv');
  await page.selectOption('#export-statement', String(january.id));
  await page.click('button:text("Export")');
  await page.waitForSelector('#export-outcome');
  assert.match(await page.textContent('#export-outcome'), /Wrote 3 rows to transactions-\d{8}-\d{6}\.csv\./);
  await page.click('#export-outcome button:text("Open the file")');
  await page.waitForSelector('text=/transactions-\\d{8}-\\d{6}\\.csv was opened\\./');
  await inBothThemes(app, 'exports-outcome');

  // Every statement to Xero: several accounts, refused with the sentence.
  await page.check('#to-bookkeeping');
  await page.selectOption('#export-layout', 'xero');
  await page.selectOption('#export-statement', '');
  await page.click('button:text("Export")');
  await page.waitForSelector('.error-summary');
  const refusal = await call(page, 'POST', '/api/exports', { what: 'transactions', to: 'bookkeeping', layout: 'xero' });
  assert.equal(refusal.status, 409);
  assert.equal(await page.textContent('.error-summary li'), refusal.body.error);

  // Values go only to a CSV file or a spreadsheet.
  await page.check('#what-values');
  assert.equal(await page.isDisabled('#to-bookkeeping'), true);
  await page.click('button:text("Export")');
  await page.waitForSelector('#export-outcome:has-text("extractions-")');

  await page.click('button:text("Open the exports folder")');
  await page.waitForSelector('text=The exports folder was opened.');
  noProblems(app);
});

test('exports: to a new Google spreadsheet, adding after runs, and disconnecting', async (t) => {
  const app = await openApp(t, { args: ['--statements', '--google'] });
  if (!app) return;
  const { page } = app;
  await go(app, '#/exports');
  await page.waitForSelector('#exports-title');
  await page.waitForSelector('text=Connected');
  assert.equal(await page.isDisabled('#to-sheets'), false);

  await page.check('#what-transactions');
  await page.check('#to-sheets');
  await page.click('button:text("Export")');
  await page.waitForSelector('#export-outcome:has-text("a new Google spreadsheet")');
  const link = page.locator('#export-outcome a:text("Open the spreadsheet")');
  assert.match(await link.getAttribute('href'), /^https:\/\/docs\.google\.com\/spreadsheets\/d\//);
  assert.equal(await link.getAttribute('target'), '_blank');
  await inBothThemes(app, 'exports-google');

  await page.check('#google-append');
  await page.waitForFunction(async () => (await (await fetch('/api/exports')).json()).google.append_after_run === true);
  assert.equal(await page.isChecked('#google-append'), true);

  await page.click('button:text("Disconnect Google")');
  await page.waitForSelector('dialog[open]');
  await page.click('dialog[open] button:text("Disconnect")');
  await page.waitForSelector('text=Disconnected from Google. Spreadsheets already made stay in your Google Drive.');
  await page.waitForSelector('text=Not connected');
  assert.equal((await call(page, 'GET', '/api/exports')).body.google.connected, false);
  assert.equal(await page.isDisabled('#to-sheets'), true);
  noProblems(app);
});

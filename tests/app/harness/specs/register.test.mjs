// The register's screens in Chromium: a Stop check opened, its details
// written out for reading back and hidden again, and decided; a set trusted
// from a check while approval is on and approved by a second approver; a
// supplier file imported through the chooser double; a payment run
// checked; the audit log saying those changes. Each screen axe-core clean
// in both themes, with screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, call, inBothThemes, go, noProblems } from './harness.mjs';

// The sets the harness seeds (--register): Acme's trusted one, the one its
// Stop invoice asks for instead, and the one its second invoice offers.
const TRUSTED = 'sort code 60-16-13, account ending 6819';
const ASKED_WRITTEN = 'sort code 08-99-99, account 66374958';
const OFFERED = 'sort code 20-29-59, account ending 8472';

function scratchFile(name, text) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'corvane-register-pages-'));
  const file = path.join(folder, name);
  writeFileSync(file, text);
  return file;
}

test('checks, suppliers, payment runs and the audit log', async (t) => {
  const app = await openApp(t, { args: ['--register'] });
  if (!app) return;
  const { page } = app;

  // Checks: every check, undecided first; the table's count is the interface's.
  await go(app, '#/checks');
  await page.getByRole('heading', { level: 1, name: 'Checks' }).waitFor();
  const alerts = (await call(page, 'GET', '/api/alerts')).body;
  await page.locator('.table-count').filter({ hasText: `${alerts.items.length} row` }).waitFor();
  const stop = alerts.items.find((row) => row.verdict === 'stop' && !row.decision);
  assert.ok(stop, JSON.stringify(alerts));
  assert.match(await page.locator('table.data-table tbody tr').first().locator('.badge').innerText(), /Stop/);
  await inBothThemes(app, 'checks');

  // One Stop check: the warning first, the details masked, written out on
  // asking and gone again when hidden.
  await page.getByRole('link', { name: stop.file }).first().click();
  await page.getByRole('heading', { level: 2, name: 'Stop' }).waitFor();
  assert.ok((await page.locator('.warning-block').innerText()).includes('Do not pay yet.'));
  assert.ok((await page.locator('.compare').first().innerText()).includes(TRUSTED));
  assert.equal(await page.getByText(ASKED_WRITTEN).count(), 0);
  await page.getByRole('button', { name: 'Show the details in full to read back' }).click();
  const written = page.getByRole('region', { name: 'Bank details written out' });
  await written.waitFor();
  assert.ok((await written.innerText()).includes(ASKED_WRITTEN));
  await inBothThemes(app, 'check-written-out');
  await page.getByRole('button', { name: 'Hide the details' }).click();
  await written.waitFor({ state: 'detached' });
  assert.equal(await page.getByText(ASKED_WRITTEN).count(), 0);
  await inBothThemes(app, 'check-stop');

  // Decided, with the person's own words.
  await page.getByLabel('Not being paid, as it looks like fraud').check();
  await page.getByLabel('Note').fill('Rang Acme on the number we hold');
  await page.getByRole('button', { name: 'Record the decision' }).click();
  await page.getByText(/Decided by .*: not being paid, as it looks like fraud\. Rang Acme on the number we hold/).waitFor();
  const decided = (await call(page, 'GET', `/api/alerts/${stop.key}`)).body;
  assert.equal(decided.decision, 'not_paying');

  // A set trusted from the second invoice while approval is on: signed in
  // as Pat, it waits; Sam approves it on the supplier's page.
  const offered = alerts.items.find((row) => row.key !== stop.key && row.verdict !== 'clear');
  await go(app, `#/checks/${offered.key}`);
  await page.getByRole('heading', { level: 1, name: offered.file }).waitFor();
  await page.getByRole('heading', { level: 2, name: 'Trust the details' }).waitFor();
  assert.ok((await page.locator('form[aria-labelledby="trust-title"]').innerText()).includes(OFFERED));
  await page.getByLabel('How they were confirmed').selectOption('phone');
  await page.locator('#trust-by_name').selectOption('Pat');
  await page.locator('#trust-by_password').fill('pat-password');
  await page.getByRole('button', { name: 'Trust these details' }).click();
  await page.getByText('now wait for a second person to approve them').waitFor();

  const suppliers = (await call(page, 'GET', '/api/suppliers')).body;
  const acme = suppliers.suppliers.find((s) => s.name === 'Acme Supplies');
  await go(app, `#/suppliers/${acme.id}`);
  await page.getByRole('heading', { level: 1, name: 'Acme Supplies' }).waitFor();
  const waiting = page.locator('li.set').filter({ hasText: OFFERED });
  assert.ok((await waiting.innerText()).includes('Waiting for approval'));
  await inBothThemes(app, 'supplier');
  await waiting.getByRole('button', { name: 'Approve as a second person' }).click();
  const setId = acme.details.find((d) => d.shown === OFFERED).id;
  await page.locator(`#approve-${setId}-name`).selectOption('Sam');
  await page.locator(`#approve-${setId}-password`).fill('sam-password');
  await page.getByRole('button', { name: 'Approve', exact: true }).click();
  await page.locator('li.set').filter({ hasText: OFFERED }).filter({ hasText: 'Trusted' }).waitFor();

  // A supplier file chosen through the chooser double, previewed, imported.
  const csv = scratchFile('suppliers.csv',
    'Supplier,Email,Sort code,Account number,Notes\nBirch Timber,accounts@birch.example,20-00-00,55779911,ok\n');
  await app.harness.command('choose-csv', csv);
  await go(app, '#/suppliers');
  await page.getByRole('heading', { level: 1, name: 'Suppliers' }).waitFor();
  await page.getByRole('button', { name: 'Choose a supplier file' }).click();
  const preview = page.getByRole('region', { name: 'What importing would add' });
  await preview.waitFor();
  assert.ok((await preview.innerText()).includes('Birch Timber'));
  assert.ok((await preview.innerText()).includes('Notes'));
  await inBothThemes(app, 'suppliers-preview');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByText('Imported 1 new supplier and 1 set of bank details.').waitFor();
  await page.getByRole('link', { name: 'Birch Timber' }).waitFor();
  await inBothThemes(app, 'suppliers');

  // A payment run checked from a file chosen in the dialog.
  const run = scratchFile('run.csv',
    'Payee,Sort code,Account number,Amount,Reference\nAcme Supplies,08-99-99,66374958,1200.50,INV-7\nAcme Supplies,60-16-13,31926819,15.00,INV-8\n');
  await app.harness.command('choose-csv', run);
  await go(app, '#/payment-runs');
  await page.getByRole('heading', { level: 1, name: 'Payment runs' }).waitFor();
  await page.getByRole('button', { name: 'Check a payment run' }).click();
  await page.getByRole('heading', { level: 1, name: /Payment run \d+: run\.csv/ }).waitFor();
  const rows = page.locator('table.data-table tbody tr');
  assert.equal(await rows.count(), 2);
  assert.ok((await rows.nth(0).innerText()).includes('£1,200.50'));
  assert.ok((await rows.nth(0).innerText()).includes('Stop'));
  assert.ok((await rows.nth(1).innerText()).includes('Clear'));
  await inBothThemes(app, 'payment-run');
  await go(app, '#/payment-runs');
  await page.getByRole('link', { name: /Run \d+/ }).first().waitFor();
  await inBothThemes(app, 'payment-runs');

  // The audit log says each of those changes, newest first.
  await go(app, '#/audit');
  await page.getByRole('heading', { level: 1, name: 'Audit log' }).waitFor();
  const log = (await call(page, 'GET', '/api/audit')).body;
  assert.deepEqual(log.problems, []);
  await page.getByText('Checked run.csv: 2 payment(s), 1 to stop, 0 to check.').waitFor();
  await page.getByText(`Approved ${OFFERED} as a second person, after Pat confirmed them. Now trusted.`).waitFor();
  await page.getByText('Decided: not being paid, as it looks like fraud. Rang Acme on the number we hold').waitFor();
  await page.getByText('Added Birch Timber, writing from birch.example.').waitFor();
  const first = await page.locator('table.data-table tbody tr').first().innerText();
  assert.ok(first.includes('Checked run.csv'), first);
  await inBothThemes(app, 'audit');
  noProblems(app);
});

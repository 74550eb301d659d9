// One document: pictures, corrections typed in place, Approve, Dismiss, and
// a statement's transactions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems, onOneLine, until } from './harness.mjs';

test('a document is corrected, approved and another dismissed', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  const waiting = (await call(page, 'GET', '/api/review')).body.filter((d) => d.kind === 'document');
  assert.ok(waiting.length >= 2);
  const [first, second] = waiting;
  const before = (await call(page, 'GET', `/api/documents/${first.id}`)).body;

  await go(app, `#/documents/${first.id}`);
  await page.waitForSelector('#document-title');
  assert.equal(await page.locator('#document-reason').innerText(), `Why it waits: ${before.reason}`);
  // The first page's picture is drawn.
  await page.waitForFunction(() => { const img = document.querySelector('.pages img'); return img && img.complete && img.naturalWidth > 0; });
  await inBothThemes(app, 'document');

  // A day that is not a day: the server's sentence beside the field and in
  // the summary, which links to it; what was typed stays.
  const date = before.fields.find((f) => f.type === 'date');
  await page.fill(`#field-${date.name}`, 'someday');
  await page.press(`#field-${date.name}`, 'Tab');
  await page.waitForSelector('.error-summary');
  const sentence = await page.locator('.error-summary li').innerText();
  const direct = await call(page, 'PUT', `/api/documents/${first.id}/values/${date.name}`, { value: 'someday' });
  assert.equal(direct.status, 400);
  assert.equal(sentence, direct.body.error);
  assert.equal(await page.locator(`#field-${date.name}-error`).textContent(), `Error: ${direct.body.error}`);
  assert.equal(await page.inputValue(`#field-${date.name}`), 'someday');
  await page.locator('.error-summary a').click();
  assert.equal(await page.evaluate(() => document.activeElement.id), `field-${date.name}`);

  // Corrections typed in place are saved and read back.
  await page.fill(`#field-${date.name}`, '03/03/2026');
  await page.press(`#field-${date.name}`, 'Tab');
  const total = before.fields.find((f) => f.name === 'total');
  await page.fill(`#field-${total.name}`, '250.00');
  await page.press(`#field-${total.name}`, 'Tab');
  await page.waitForFunction(() => !document.querySelector('.error-summary'));
  await until(async () => (await call(page, 'GET', `/api/documents/${first.id}`)).body
    .fields.find((f) => f.name === 'total').value === '250.00');
  const corrected = (await call(page, 'GET', `/api/documents/${first.id}`)).body;
  assert.equal(corrected.fields.find((f) => f.name === date.name).value, '2026-03-03');

  await page.click('#approve');
  await page.waitForSelector('.badge:text("Approved")');
  assert.equal((await call(page, 'GET', `/api/documents/${first.id}`)).body.status, 'approved');

  // Dismiss asks once, naming what happens.
  await go(app, `#/documents/${second.id}`);
  await page.waitForFunction((file) => document.querySelector('#document-title')?.textContent === file, second.file);
  await page.click('#dismiss');
  await page.waitForSelector('dialog[open]');
  assert.match(await page.locator('dialog[open]').innerText(), /left out of every export/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[open]', { state: 'detached' }).catch(() => {});
  assert.equal((await call(page, 'GET', `/api/documents/${second.id}`)).body.status, 'needs_review');
  await page.click('#dismiss');
  await page.getByRole('button', { name: 'Dismiss it' }).click();
  await page.waitForSelector('.badge:text("Dismissed")');
  assert.equal((await call(page, 'GET', `/api/documents/${second.id}`)).body.status, 'dismissed');
  noProblems(app);
});

test('a statement shows its account, balances and transactions with their marks', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  const row = (await call(page, 'GET', '/api/documents')).body.find((r) => r.kind === 'statement');
  const doc = (await call(page, 'GET', `/api/documents/${row.id}`)).body;
  await go(app, `#/documents/${row.id}`);
  await page.waitForSelector('#statement-transactions');
  assert.equal(await page.locator('#statement-transactions tbody tr').count(), doc.statement.transactions.length);
  assert.ok((await page.locator('.summary-list').innerText()).includes(doc.statement.account));
  const money = new Intl.NumberFormat('en-GB', { style: 'currency', currency: 'GBP' });
  assert.equal(await page.locator('#statement-transactions tfoot td').nth(1).innerText(), money.format(doc.statement.total_in / 100));
  // Beside the page pictures the column is narrow; a day still reads as one.
  await onOneLine(app, '#statement-transactions tbody td:first-child');
  await inBothThemes(app, 'statement-document');
  noProblems(app);
});

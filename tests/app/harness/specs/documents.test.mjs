// Documents: every file collected, filtered, searched and sorted in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems } from './harness.mjs';

const rowsShown = async (page) => page.locator('.data-table-block tbody tr:not(.spacer)').count();
const countText = async (page) => page.locator('.table-count').innerText();

test('documents: every file with its status, filtered, searched and sorted', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  const list = (await call(page, 'GET', '/api/documents')).body;
  await go(app, '#/documents');
  await page.waitForSelector('#documents-title');
  await page.waitForSelector('.data-table-block tbody tr');
  assert.equal(await rowsShown(page), list.length);
  assert.equal(await countText(page), `${list.length} rows`);

  // A file refused before it was read: its own status and its problem.
  const refused = list.find((r) => r.status === 'not_pdf');
  assert.equal(refused.kind, 'file');
  const refusedRow = page.locator('tbody tr', { hasText: refused.file });
  assert.match(await refusedRow.innerText(), /Not a PDF/);
  const locked = list.find((r) => r.status === 'encrypted');
  assert.ok(locked.problem);
  assert.ok((await page.locator('tbody tr', { hasText: locked.file }).innerText()).includes(locked.problem));
  // A protected file may be read again; a refused one may not.
  assert.equal(await page.locator('tbody tr', { hasText: 'protected-statement.pdf' }).getByRole('button', { name: /Read again/ }).count(), 1);
  assert.equal(await refusedRow.getByRole('button', { name: /Read again/ }).count(), 0);

  // Filters by status, kind and verdict, and the search, all in the page.
  const waiting = list.filter((r) => r.status === 'needs_review');
  await page.selectOption('#documents-status', 'needs_review');
  assert.equal(await rowsShown(page), waiting.length);
  await page.selectOption('#documents-status', '');
  await page.selectOption('#documents-kind', 'file');
  assert.equal(await rowsShown(page), list.filter((r) => r.kind === 'file').length);
  await page.selectOption('#documents-kind', 'statement');
  assert.equal(await rowsShown(page), list.filter((r) => r.kind === 'statement').length);
  await page.selectOption('#documents-kind', '');
  await page.selectOption('#documents-verdict', 'none');
  assert.equal(await rowsShown(page), list.filter((r) => !r.check || r.check.verdict === 'none').length);
  await page.selectOption('#documents-verdict', '');
  await page.fill('.filter-box', 'partial-invoice');
  assert.equal(await rowsShown(page), list.filter((r) => r.file.includes('partial-invoice')).length);
  assert.equal(await countText(page), `${waiting.length} of ${list.length} rows`);
  await page.fill('.filter-box', '');

  // Sorting by file name, both ways, marked on the heading.
  await page.getByRole('button', { name: /^File/ }).click();
  const names = [...list.map((r) => r.file)].sort((a, b) => a.localeCompare(b, 'en-GB', { numeric: true, sensitivity: 'base' }));
  assert.equal(await page.locator('tbody tr:first-child td:first-child').innerText(), names[0]);
  assert.equal(await page.locator('th[aria-sort="ascending"]').count(), 1);
  await page.getByRole('button', { name: /^File/ }).click();
  assert.equal(await page.locator('tbody tr:first-child td:first-child').innerText(), names[names.length - 1]);

  await inBothThemes(app, 'documents');

  // A document's name opens it.
  const statement = list.find((r) => r.kind === 'statement');
  await page.getByRole('link', { name: statement.file }).click();
  await page.waitForSelector('#document-title');
  assert.equal(new URL(page.url()).hash, `#/documents/${statement.id}`);
  noProblems(app);
});

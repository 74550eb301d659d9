// The job panel follows an import to its result, and to its failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems, settledJob } from './harness.mjs';

test('the job panel follows an import to done and to a failure sentence', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page, harness } = app;
  await page.waitForSelector('#home-title');
  const before = (await call(page, 'GET', '/api/home')).body;

  // Two new files chosen in the window's dialog.
  await harness.command('choose-new', '2');
  await page.getByRole('button', { name: 'Import PDFs' }).click();
  const done = await settledJob(page);
  assert.equal(done.state, 'done');
  assert.equal(done.result.imported, 2);
  await page.waitForSelector('.job-result');
  assert.match(await page.locator('.job-result').innerText(), /^Done\. 2 files imported, 2 documents read/);
  for (const line of done.lines) {
    assert.ok((await page.locator('.job-lines').innerText()).includes(line), line);
  }
  assert.equal(await page.locator('.job-indicator').innerText(), 'Importing and reading files: done');
  // Home reads its totals again once the job is done.
  await page.waitForFunction((n) => document.querySelector('#home-documents')?.textContent === String(n), before.documents + 2);
  await inBothThemes(app, 'job-panel');

  // Nothing chosen: no job, and the page says so.
  await page.getByRole('button', { name: 'Hide' }).click();
  await page.getByRole('button', { name: 'Import PDFs' }).click();
  await page.waitForSelector('text=No files were chosen.');

  // The run lock held elsewhere: the job fails with the lock's sentence.
  await harness.command('lock');
  await harness.command('choose-new', '1');
  await page.getByRole('button', { name: 'Import PDFs' }).click();
  const failed = await settledJob(page, done.number);
  assert.equal(failed.state, 'failed');
  assert.match(failed.error, /is working in this home folder\. Wait for it to finish, then try again\.$/);
  await page.waitForSelector('.job-error');
  assert.equal(await page.locator('.job-error').innerText(), `It did not finish. ${failed.error}`);
  assert.equal(await page.locator('.job-indicator').innerText(), 'Importing and reading files: did not finish');
  await harness.command('unlock');

  // Reading a document again gives it a new number; its page follows.
  const row = (await call(page, 'GET', '/api/documents')).body.find((r) => r.kind === 'statement');
  await go(app, `#/documents/${row.id}`);
  await page.waitForSelector('#document-title');
  await page.getByRole('button', { name: 'Read again' }).click();
  await page.waitForFunction((id) => location.hash.startsWith('#/documents/') && location.hash !== `#/documents/${id}`, row.id);
  await page.waitForSelector('#document-title');
  assert.equal(await page.locator('#document-title').innerText(), row.file);
  noProblems(app);
});

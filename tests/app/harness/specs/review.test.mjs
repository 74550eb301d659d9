// Review from the keyboard alone: next, previous, approve, and the first
// value needing review, each on one key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems, until } from './harness.mjs';

test('the review is done by keyboard alone', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  const list = (await call(page, 'GET', '/api/review')).body;
  assert.ok(list.length >= 2);
  await go(app, '#/review');
  await page.waitForSelector('#review-area');
  const title = () => page.locator('#document-title').innerText();
  await page.waitForSelector('#document-title');
  assert.equal(await title(), list[0].file);
  await inBothThemes(app, 'review');

  await page.focus('#review-area');
  await page.keyboard.press('?');
  assert.ok(await page.locator('#review-keys').isVisible());
  await page.keyboard.press('?');
  await page.keyboard.press('j');
  await page.waitForFunction((f) => document.querySelector('#document-title')?.textContent === f, list[1].file);
  await page.keyboard.press('k');
  await page.waitForFunction((f) => document.querySelector('#document-title')?.textContent === f, list[0].file);

  // "e" goes to the first value needing review; typing there is not a key.
  const doc = (await call(page, 'GET', `/api/documents/${list[0].id}`)).body;
  const flagged = doc.fields.find((f) => f.needs_review);
  await page.keyboard.press('e');
  assert.equal(await page.evaluate(() => document.activeElement.id), `field-${flagged.name}`);
  await page.keyboard.type(flagged.type === 'date' ? '02/03/2026' : flagged.type === 'money' ? '99.50' : 'jak');
  await page.keyboard.press('Tab');
  await until(async () => (await call(page, 'GET', `/api/documents/${list[0].id}`)).body
    .fields.find((f) => f.name === flagged.name).value !== null);

  // "a" approves and opens the next at once, until nothing waits.
  await page.focus('#review-area');
  for (let i = 0; i < list.length; i++) {
    const expected = list.length - i - 1;
    await page.keyboard.press('a');
    await until(async () => (await call(page, 'GET', '/api/review')).body.length === expected);
    if (expected > 0) {
      await page.waitForFunction((f) => document.querySelector('#document-title')?.textContent === f, list[i + 1].file);
    }
    await page.focus('#review-area').catch(() => {});
  }
  await page.waitForSelector('#review-empty');
  for (const d of list) {
    assert.equal((await call(page, 'GET', `/api/documents/${d.id}`)).body.status, 'approved');
  }
  assert.equal((await call(page, 'GET', '/api/shell')).body.review, 0);
  noProblems(app);
});

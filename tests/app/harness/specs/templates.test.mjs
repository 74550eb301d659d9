// Templates: every template explained as the interface gives it, a new one
// copied from the sample for one sender, and the refusals shown as the
// server words them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems } from './harness.mjs';

test('templates are explained, and a new one is made for one sender', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  await go(app, '#/templates');
  await page.waitForSelector('#templates-title');
  const answer = await call(page, 'GET', '/api/templates');
  assert.equal(answer.status, 200);
  // One explanation per template, in the interface's order.
  const titles = await page.locator('article h2').allInnerTexts();
  assert.deepEqual(titles, answer.body.templates.map((tmpl) => tmpl.name));
  const invoice = page.locator('article', { hasText: 'Invoice (sample)' }).first();
  assert.match(await invoice.innerText(), /Comes with Veltrane/);
  assert.match(await invoice.innerText(), /Invoice number/);
  await inBothThemes(app, 'templates');

  // A name too long is the server's sentence, and the name stays typed.
  const long = 'A'.repeat(81);
  await page.fill('#new-template-name', long);
  await page.click('text=Make the template');
  await page.waitForSelector('.error-summary >> text=Give the template a name of up to 80 letters, such as the supplier\'s.');
  assert.equal(await page.inputValue('#new-template-name'), long);

  await page.fill('#new-template-name', 'Acme Supplies');
  await page.fill('#new-template-sender', 'not an address');
  await page.click('text=Make the template');
  await page.waitForSelector('.error-summary >> text=Only for mail from');

  await page.fill('#new-template-sender', 'Accounts@Acme.example');
  await page.click('text=Make the template');
  await page.waitForSelector('text=Made acme-supplies.toml in the templates folder.');
  const acme = page.locator('article', { hasText: 'Acme Supplies' });
  await acme.waitFor();
  assert.match(await acme.innerText(), /Yours, in the file acme-supplies\.toml/);
  assert.match(await acme.innerText(), /accounts@acme\.example/);
  await inBothThemes(app, 'templates-own');
  noProblems(app);
});

// In an office: the client in use and its switcher, and a page of the old
// client refused after a switch and reloaded on the person's word.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, inBothThemes, noProblems } from './harness.mjs';

test('a client switch in an office, and the old client\'s page refused and reloaded', async (t) => {
  const app = await openApp(t, { args: ['--office'] });
  if (!app) return;
  const { page, context } = app;
  await page.waitForSelector('#home-title');
  const clients = (await call(page, 'GET', '/api/clients')).body;
  assert.equal(clients.office, true);
  const active = clients.clients.find((c) => c.id === clients.active);
  const other = clients.clients.find((c) => c.id !== clients.active);
  assert.equal(await page.locator('.client-name').innerText(), active.name);

  // The switcher lists every client with its Stop and Check counts.
  await page.getByRole('button', { name: 'Switch client' }).click();
  await page.waitForSelector('dialog[open] table.clients tbody tr');
  const rows = await page.locator('dialog[open] table.clients tbody tr').allInnerTexts();
  assert.equal(rows.length, clients.clients.length);
  for (const [i, row] of clients.clients.entries()) {
    const cells = rows[i].split('\t').map((c) => c.trim());
    assert.equal(cells[0], row.name);
    assert.equal(cells[1], String(row.stop));
    assert.equal(cells[2], String(row.check));
  }
  await inBothThemes(app, 'switcher');
  await page.keyboard.press('Escape');

  // The client is switched from a second page; the first still says it is
  // for the old one, so its next change is refused and it asks to reload.
  const second = await context.newPage();
  await second.goto(page.url());
  await second.waitForSelector('#home-title');
  await second.getByRole('button', { name: 'Switch client' }).click();
  await second.getByRole('button', { name: `Use ${other.name}` }).click();
  await second.waitForFunction((name) => document.querySelector('.client-name')?.textContent === name, other.name);

  // Its next request, even a reading one, names the old client.
  await page.locator('nav.rail a[href="#/documents"]').click();
  await page.waitForSelector('dialog[open]:has-text("This page is out of date")');
  const said = await page.locator('dialog[open]').innerText();
  assert.ok(said.includes(`This page was for ${active.name}. Switch back to it, or reload.`), said);
  // Not now leaves the page as it is; the next refusal asks again.
  await page.getByRole('button', { name: 'Not now' }).click();
  assert.equal(await page.locator('.client-name').innerText(), active.name);
  await page.locator('nav.rail a[href="#/review"]').click();
  await page.waitForSelector('dialog[open]:has-text("This page is out of date")');
  await page.getByRole('button', { name: 'Reload the page' }).click();
  await page.waitForFunction((name) => document.querySelector('.client-name')?.textContent === name, other.name);
  await page.waitForSelector('#review-title');
  // The reloaded page is the new client's: its review list is answered.
  assert.equal((await call(page, 'GET', '/api/shell')).body.client.name, other.name);
  assert.equal(await page.locator('dialog[open]').count(), 0);
  noProblems(app);
});

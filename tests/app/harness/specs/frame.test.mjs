// The frame every screen sits in: the rail, the top bar, the theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, inBothThemes, noProblems } from './harness.mjs';

test('the frame shows the rail in its order, follows the theme and stays accessible', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  await page.waitForSelector('#home-title');

  const rail = await page.locator('nav.rail a').allInnerTexts();
  const order = ['Home', 'Documents', 'Review', 'Statements', 'Exports', 'Checks', 'Suppliers',
    'Payment runs', 'Audit log', 'Inboxes and folders', 'Templates', 'Settings'];
  const shown = rail.map((text) => text.split('\n')[0].trim());
  assert.deepEqual(shown, order.filter((label) => shown.includes(label)));
  assert.ok(shown.includes('Home'));
  assert.equal(await page.title(), 'Home – Veltrane');

  // The rail's count of waiting documents is the shell's.
  const shell = await call(page, 'GET', '/api/shell');
  assert.equal(shell.status, 200);
  if (shell.body.review > 0) {
    const badge = await page.locator('nav.rail a[href="#/review"] .rail-badge [aria-hidden]').innerText();
    assert.equal(badge, String(shell.body.review));
  }

  await inBothThemes(app, 'home');

  // Dark chosen in the top bar: saved, drawn at once, and drawn so from the
  // start after a reload (the server marks the page).
  await page.selectOption('#theme', 'dark');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await background(), 'rgb(20, 24, 28)');
  assert.equal((await call(page, 'GET', '/api/shell')).body.theme, 'dark');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.waitForSelector('#home-title');
  await page.selectOption('#theme', 'system');
  await page.waitForFunction(() => document.documentElement.dataset.theme === undefined);
  // "system" follows the system's preference.
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await background(), 'rgb(20, 24, 28)');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await background(), 'rgb(246, 247, 248)');

  // A refused theme is the server's sentence, word for word.
  const refused = await call(page, 'PUT', '/api/appearance', { theme: 'blue' });
  assert.deepEqual(refused, { status: 400, body: { error: 'Choose light, dark, or to match Windows.' } });

  // The back button and a reload keep the screen.
  await page.goto(`${new URL(page.url()).origin}/#/nowhere`);
  await page.waitForSelector('text=There is nothing here');
  await page.goBack();
  await page.waitForSelector('#home-title');
  noProblems(app);
});

// Settings: automatic runs from the offered choices, the AI disclosure in
// full before its box, a database server tested and used (the test
// PostgreSQL), and back to the built-in database.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, call, go, inBothThemes, noProblems } from './harness.mjs';

const DISCLOSURE_START = 'AI extraction sends document text to Anthropic.';
const DISCLOSURE_END = "What Anthropic keeps, and for how long, is set by that account's terms.";

test('automatic runs, the AI disclosure and its box', async (t) => {
  const app = await openApp(t);
  if (!app) return;
  const { page } = app;
  await go(app, '#/settings');
  await page.waitForSelector('#settings-title');
  await inBothThemes(app, 'settings');

  // The interval comes from the offered choices.
  const choices = await page.locator('#schedule-every option').evaluateAll((o) => o.map((x) => x.value));
  const settings = (await call(page, 'GET', '/api/settings')).body;
  assert.deepEqual(choices, settings.schedule.choices.map(String));
  await page.check('#schedule-on');
  await page.selectOption('#schedule-every', '30');
  await page.click('text=Save automatic runs');
  await page.waitForSelector('text=Runs start by themselves every 30 minutes while Veltrane is open.');
  const saved = (await call(page, 'GET', '/api/settings')).body.schedule;
  assert.equal(saved.while_open, true);
  assert.equal(saved.every_minutes, 30);

  // What is sent is shown in full before the box, and the box must be ticked.
  const disclosure = await page.locator('#ai-disclosure').innerText();
  assert.ok(disclosure.startsWith(DISCLOSURE_START), disclosure);
  assert.ok(disclosure.trim().endsWith(DISCLOSURE_END), disclosure);
  const before = await page.evaluate(() => {
    const d = document.getElementById('ai-disclosure');
    const box = document.getElementById('ai-understood');
    return Boolean(d.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING);
  });
  assert.equal(before, true, 'the disclosure comes before the box');
  await page.fill('#ai-key', 'sk-ant-typed-in-the-page');
  await page.click('text=Turn AI extraction on');
  await page.waitForSelector('.error-summary >> text=Tick the box to say you understand what is sent, then turn it on.');
  assert.equal(await page.inputValue('#ai-key'), 'sk-ant-typed-in-the-page', 'nothing typed is lost');
  await page.check('#ai-understood');
  await page.fill('#ai-model', 'Claude Opus');
  await page.click('text=Turn AI extraction on');
  await page.waitForSelector(".error-summary >> text='Claude Opus' is not a Claude model name such as claude-opus-5.");
  assert.equal((await call(page, 'GET', '/api/settings')).body.ai.enabled, false);
  noProblems(app);
});

test('a database server tested and used, then the built-in database again', async (t) => {
  const server = {
    port: process.env.CORVANE_TEST_POSTGRES_PORT,
    user: process.env.CORVANE_TEST_POSTGRES_USER,
    password: process.env.CORVANE_TEST_POSTGRES_PASSWORD,
  };
  if (!server.port) {
    if (process.env.CI === 'true') assert.fail('the test PostgreSQL was not started (scripts/test starts it)');
    t.skip('no test PostgreSQL: run through scripts/test');
    return;
  }
  const app = await openApp(t);
  if (!app) return;
  const { page, harness } = app;
  const name = `pages_${process.pid}`;
  await harness.command('database', 'postgresql', name);
  await go(app, '#/settings');
  await page.waitForSelector('#database-title');
  await page.check('#db-kind-postgresql');
  await page.fill('#db-host', '127.0.0.1');
  await page.fill('#db-port', String(server.port));
  await page.fill('#db-name', name);
  await page.fill('#db-user', server.user);
  await page.fill('#db-password', 'not-the-password');
  await page.click('text=Test the connection');
  await page.waitForSelector('.error-summary >> text=Could not use the database: ');
  assert.equal((await call(page, 'GET', '/api/settings')).body.data.server, null);

  await page.fill('#db-password', server.password);
  await page.click('text=Test the connection');
  await page.waitForSelector('text=Connected to the server. Nothing was changed.');
  await page.click('text=Use this server');
  await page.waitForSelector('#database-in-use >> text=Using a PostgreSQL server');
  const data = (await call(page, 'GET', '/api/settings')).body.data;
  assert.equal(data.server.database, name);
  assert.equal(data.server.local, true);
  assert.equal((await page.content()).includes(server.password), false, 'the password is never shown back');
  await inBothThemes(app, 'settings-server');

  await page.click('text=Back to the built-in database');
  await page.waitForSelector('dialog[open] >> text=Go back to the built-in database?');
  await page.click('dialog[open] button:has-text("Use the built-in database")');
  await page.waitForSelector('#database-in-use >> text=Using the built-in database in the data folder.');
  assert.equal((await call(page, 'GET', '/api/settings')).body.data.server, null);
  noProblems(app);
});

// Inboxes and folders: an inbox added from its address through the test
// Dovecot (tested, then saved), a watched folder chosen through the
// chooser double and toggled, a PDF password saved and removed, Run now.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp, call, go, inBothThemes, noProblems } from './harness.mjs';

const dovecot = {
  port: process.env.CORVANE_TEST_IMAP_TLS_PORT,
  password: process.env.CORVANE_TEST_IMAP_PASSWORD,
  ca: process.env.CORVANE_TEST_IMAP_CA,
};

test('an inbox from an address, a watched folder and a PDF password', async (t) => {
  if (!dovecot.port) {
    if (process.env.CI === 'true') assert.fail('the test Dovecot was not started (scripts/test starts it)');
    t.skip('no test Dovecot: run through scripts/test');
    return;
  }
  // The harness trusts the test Dovecot's authority as the system's.
  process.env.SSL_CERT_FILE = dovecot.ca;
  const app = await openApp(t);
  if (!app) return;
  const { page, harness } = app;
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'corvane-inboxes-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));

  await go(app, '#/inboxes');
  await page.waitForSelector('#inboxes-screen-title');
  await inBothThemes(app, 'inboxes');

  // The address gives the suggested server: an unknown domain's "imap."
  // name, port 993 and a name no inbox has.
  const user = `pages-${process.pid}@harbour.example`;
  await page.click('#add-inbox');
  await page.fill('#inbox-address', user);
  await page.click('text=Continue');
  await page.waitForSelector('#inbox-host');
  assert.equal(await page.inputValue('#inbox-host'), 'imap.harbour.example');
  assert.equal(await page.inputValue('#inbox-port'), '993');
  // The seeded folder already has an inbox, so the name comes from the address.
  assert.equal(await page.inputValue('#inbox-name'), `pages-${process.pid}`);
  await page.fill('#inbox-name', 'harbour');
  await page.fill('#inbox-host', '127.0.0.1');
  await page.fill('#inbox-port', String(dovecot.port));
  assert.equal(await page.inputValue('#inbox-username'), user);
  await page.fill('#inbox-senders', 'Billing@Harbour.example, bank.example');

  // A wrong password: the server's sentence in the error summary, which
  // takes focus; Save anyway is offered; nothing typed is lost.
  await page.fill('#inbox-password', 'not-the-password');
  await page.click('text=Test the connection');
  await page.waitForSelector('.error-summary');
  const summary = await page.locator('.error-summary').innerText();
  assert.match(summary, /There is a problem\s+Could not connect: /);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('error-summary')), true);
  assert.equal(await page.inputValue('#inbox-senders'), 'Billing@Harbour.example, bank.example');
  await expectNothingSaved(page, 'harbour');

  await page.fill('#inbox-password', dovecot.password);
  await page.click('text=Test the connection');
  await page.waitForSelector('text=Connected, and opened the folder INBOX.');
  await page.click('button[type=submit]:has-text("Save")');
  await page.waitForSelector('text=Saved the inbox harbour.');
  const listed = await call(page, 'GET', '/api/inboxes');
  const harbour = listed.body.inboxes.find((i) => i.name === 'harbour');
  assert.deepEqual(harbour.senders, ['billing@harbour.example', 'bank.example']);
  assert.equal(harbour.sign_in_saved, true);
  const row = page.locator('#inboxes-table tr', { hasText: 'harbour' });
  assert.match(await row.innerText(), /App password, kept/);
  assert.equal((await page.content()).includes(dovecot.password), false, 'the password is never shown back');

  // A watched folder through the chooser double, looked inside, removed.
  const chosen = path.join(scratch, 'Invoices 2026!');
  mkdirSync(chosen);
  await harness.command('choose-folder', chosen);
  await page.click('#add-folder');
  await page.waitForSelector('text=Watching the folder Invoices-2026.');
  const folderRow = page.locator('#folders-table tr', { hasText: 'Invoices-2026' });
  await folderRow.locator('input[type=checkbox]').click();
  await waitFor(async () => (await call(page, 'GET', '/api/inboxes')).body.folders
    .find((f) => f.name === 'Invoices-2026').recursive === true);
  await waitFor(() => folderRow.locator('input[type=checkbox]').isChecked());
  await inBothThemes(app, 'inboxes-filled');

  // A PDF password: listed by scope, the password never shown again.
  await page.selectOption('#pdf-kind', 'domain');
  await page.fill('#pdf-value', ' @Harbour-Bank.Example ');
  await page.fill('#pdf-password', 'open sesame 77');
  await page.click('text=Save the password');
  await page.waitForSelector('#passwords-table >> text=harbour-bank.example');
  assert.equal(await page.inputValue('#pdf-password'), '');
  assert.equal((await page.content()).includes('open sesame 77'), false);
  await page.click('button[aria-label="Remove the password for harbour-bank.example"]');
  await page.click('dialog[open] button:has-text("Remove the password")');
  await page.waitForSelector('text=Removed the password saved for harbour-bank.example.');
  // The list is read again after the sentence is shown.
  await waitFor(async () => (await page.locator('#passwords-table >> text=harbour-bank.example').count()) === 0);

  // Removing an inbox asks once, naming what happens.
  await page.click('button[aria-label="Remove harbour"]');
  await page.waitForSelector('dialog[open] >> text=Remove the inbox harbour?');
  await page.click('dialog[open] button:has-text("Remove the inbox")');
  await page.waitForSelector('text=Removed the inbox harbour.');

  // Run now starts a run followed in the job panel; the button waits.
  await page.click('#run-now');
  await waitFor(async () => {
    const latest = await call(page, 'GET', '/api/jobs/latest');
    return latest.body && latest.body.job && latest.body.job.kind === 'run' && latest.body.job.state !== 'running';
  });
  noProblems(app);
});

async function expectNothingSaved(page, name) {
  const listed = await call(page, 'GET', '/api/inboxes');
  assert.equal(listed.body.inboxes.some((i) => i.name === name), false);
}

async function waitFor(check, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error('waited too long');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// What every page test shares: the test server (corvane_pages_harness) on
// a seeded data folder, Debian's Chromium through playwright-core, the
// axe-core check, and the screenshots for people to look at. Under CI=true
// a missing browser or library fails the test; elsewhere it is skipped.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';

export const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
export const SIZES = [
  { width: 1280, height: 820 },
  { width: 1024, height: 680 },
];
const underCi = process.env.CI === 'true';

// Playwright and axe-core, or null after skipping (failing under CI) the
// test when something is missing.
export async function tools(t) {
  const missing = (what) => {
    if (underCi) assert.fail(`${what} is missing; CI needs it (scripts/setup installs it)`);
    t.skip(`${what} is missing; scripts/setup installs it`);
    return null;
  };
  if (!process.env.CORVANE_PAGES_HARNESS) return missing('the page tests\' server (CORVANE_PAGES_HARNESS)');
  if (!existsSync(CHROMIUM)) return missing(CHROMIUM);
  let playwright;
  let axe;
  try {
    playwright = await import('playwright-core');
    axe = await import('@axe-core/playwright');
  } catch (e) {
    return missing(`an npm package (${e.message})`);
  }
  return { chromium: playwright.chromium, AxeBuilder: axe.default || axe.AxeBuilder };
}

// The test server: started with `args`, stopped by stop().
export class Harness {
  static async start(args = []) {
    const harness = new Harness();
    await harness.begin(args);
    return harness;
  }

  async begin(args) {
    this.child = spawn(process.env.CORVANE_PAGES_HARNESS, args, {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    const lines = readline.createInterface({ input: this.child.stdout });
    const ended = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    this.ended = ended;
    this.startUrl = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the test server did not start in time')), 240000);
      ended.then((code) => reject(new Error(`the test server ended with ${code} before it was ready`)));
      this.child.on('error', (e) => reject(new Error(`the test server could not be started: ${e.message}`)));
      lines.on('line', (line) => {
        if (line.startsWith('ready ')) {
          clearTimeout(timer);
          resolve(line.slice(6));
        } else if (this.waiting.length) {
          this.waiting.shift()(line);
        }
      });
    });
    this.origin = new URL(this.startUrl).origin;
  }

  // Sends one command line and waits for its answer; throws on "error".
  async command(...words) {
    const answer = await new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(`${words.join('\t')}\n`);
    });
    if (answer !== 'ok') throw new Error(`the test server refused ${words[0]}: ${answer}`);
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.stdin.end('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 30000);
      await this.ended;
      clearTimeout(timer);
    }
  }
}

// The browser on the app: Chromium headless, en-GB, at the window's opening
// size, signed in through the start address. Stopped by close().
export async function openApp(t, { args = [], colorScheme = 'light' } = {}) {
  const found = await tools(t);
  if (!found) return null;
  const harness = await Harness.start(args);
  const launchArgs = ['--disable-gpu', '--no-first-run', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
  const browser = await found.chromium.launch({ executablePath: CHROMIUM, headless: true, args: launchArgs });
  const context = await browser.newContext({
    locale: 'en-GB', timezoneId: 'Europe/London', viewport: SIZES[0], colorScheme,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/status of (404|409|400|503)/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  await page.goto(harness.startUrl);
  await page.waitForSelector('nav.rail');
  const app = {
    harness, browser, context, page, problems, AxeBuilder: found.AxeBuilder,
    async close() {
      await browser.close().catch(() => {});
      await harness.stop();
    },
  };
  t.after(() => app.close());
  return app;
}

// A JSON request from inside the page (its session cookie, its origin),
// naming `client` when given. Gives { status, body }.
export async function call(page, method, url, body, client) {
  return page.evaluate(async ({ method, url, body, client }) => {
    const headers = { Accept: 'application/json' };
    if (client) headers['X-Brimtol-Client'] = client;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const answer = await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await answer.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch (e) { parsed = text; }
    return { status: answer.status, body: parsed };
  }, { method, url, body, client });
}

// No serious or critical accessibility fault on the page as it stands.
export async function expectAccessible(app, label) {
  const results = await new app.AxeBuilder({ page: app.page }).analyze();
  const bad = results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${label}: ${v.id} (${v.impact}) ${v.help}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ')}`);
  assert.deepEqual(bad, []);
}

// Screenshots at both window sizes, for people to look at, under build/.
export async function screenshots(app, name) {
  const folder = process.env.CORVANE_SCREENSHOTS || path.resolve('build/screenshots');
  mkdirSync(folder, { recursive: true });
  for (const size of SIZES) {
    await app.page.setViewportSize(size);
    await app.page.waitForTimeout(100);
    const wide = await app.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(wide, false, `${name} scrolls sideways at ${size.width}x${size.height}`);
    // Nor does any table inside it: a column pushed past the box's edge is
    // cut off until someone scrolls the table, which few think to do.
    const cut = await app.page.$$eval('.table-scroll', (boxes) => boxes
      .filter((box) => box.scrollWidth > box.clientWidth + 1)
      .map((box) => `${box.getAttribute('aria-label') || box.querySelector('caption')?.textContent}: ${box.scrollWidth} > ${box.clientWidth}`));
    assert.deepEqual(cut, [], `${name}: a table wider than its box at ${size.width}x${size.height}`);
    await app.page.screenshot({ path: path.join(folder, `${name}-${size.width}x${size.height}.png`) });
  }
  await app.page.setViewportSize(SIZES[0]);
}

// Each element matching `selector` keeps its text on one line at both window
// sizes (a day in a table, say): lines are told apart by where their boxes start.
export async function onOneLine(app, selector) {
  for (const size of SIZES) {
    await app.page.setViewportSize(size);
    await app.page.waitForTimeout(100);
    const broken = await app.page.$$eval(selector, (cells) => cells.filter((cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      return tops.size > 1;
    }).map((cell) => cell.textContent));
    assert.deepEqual(broken, [], `${selector} broken over lines at ${size.width}x${size.height}`);
  }
  await app.page.setViewportSize(SIZES[0]);
}

// Both themes: axe-core clean and screenshots in each, back in light after.
export async function inBothThemes(app, name) {
  for (const scheme of ['light', 'dark']) {
    await app.page.emulateMedia({ colorScheme: scheme });
    await app.page.waitForTimeout(50);
    await expectAccessible(app, `${name} (${scheme})`);
    await screenshots(app, `${name}-${scheme}`);
  }
  await app.page.emulateMedia({ colorScheme: 'light' });
}

export async function go(app, hash) {
  await app.page.evaluate((h) => { location.hash = h; }, hash);
}

export function noProblems(app) {
  assert.deepEqual(app.problems, []);
}

// Asks `check` every 100 ms until it gives something true (which it gives
// back), for at most `seconds`.
export async function until(check, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`still waiting after ${seconds} seconds: ${check}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The latest job once it is no longer running (and numbered above `after`).
export async function settledJob(page, after = 0) {
  return until(async () => {
    const { job } = (await call(page, 'GET', '/api/jobs/latest')).body;
    return job && job.number > after && job.state !== 'running' ? job : null;
  }, 180);
}

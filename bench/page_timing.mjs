// What the page benchmarks share: Debian's Chromium opened on the page
// tests' server at the window's opening size, the median time from asking
// for an address until the page is ready, and HTML escaping for the static
// pages they compare with.
import { CHROMIUM } from '../tests/app/harness/specs/harness.mjs';

const { chromium } = await import('playwright-core');

export function escape(text) {
  return String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// The browser signed in through the harness's start address.
export async function browse(harness) {
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const context = await browser.newContext({ locale: 'en-GB', timezoneId: 'Europe/London', viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  await page.goto(harness.startUrl);
  await page.waitForSelector('nav.rail');
  return { browser, page };
}

export function median(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The median time in milliseconds, over `runs` fresh loads, from asking for
// `url` until `ready`.
export async function timeTo(page, url, ready, runs) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    await page.goto('about:blank');
    const start = performance.now();
    await page.goto(url);
    await ready(page);
    times.push(performance.now() - start);
  }
  return median(times);
}

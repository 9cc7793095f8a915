#!/usr/bin/env node
// A technician console in headless Chromium: opens the console address,
// waits until the session is live, watches it for a few seconds and saves
// what the technician sees as a PNG.
// Usage: node devkit/tools/headless-console.js URL OUT.png [seconds]
import { launchBrowser } from '../e2e/harness.js';

const [url, out, seconds = '8'] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForSelector('#state[data-state=live]', { timeout: 120_000 });
  console.log('headless console: the session is live');
  // Give the picture a chance to arrive; the page is saved either way.
  await page.waitForSelector('#stage:not([data-mode=none])', { timeout: Number(seconds) * 1000 }).catch(() => {});
  await page.waitForTimeout(Number(seconds) * 1000);
  await page.screenshot({ path: out });
  console.log(`headless console: saved ${out} (${await page.getAttribute('#stage', 'data-mode')} picture)`);
} finally {
  await browser.close();
}

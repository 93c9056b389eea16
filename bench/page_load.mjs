// Time from opening the page in headless Debian chromium to the gallery painted with its images:
// every one of the expected cards holds its image element, every image inside the viewport is
// decoded, and two animation frames have passed since. Each round uses a fresh browser context
// (no cache) in one browser.
//
// Usage: node bench/page_load.mjs URL ROUNDS EXPECTED_IMAGES
// Prints "SAMPLE <ms> <images decoded in the viewport>" per round.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [url, rounds_text, expected_text] = process.argv.slice(2);
const rounds = Number(rounds_text);
const expected = Number(expected_text);
if (!url || !(rounds > 0) || !(expected > 0)) {
  console.error('usage: node bench/page_load.mjs URL ROUNDS EXPECTED_IMAGES');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run'],
});
try {
  for (let round = 0; round < rounds; ++round) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const opened = Date.now();
    await page.goto(url, { waitUntil: 'commit' });
    const ready = await page.waitForFunction((count) => {
      const images = document.querySelectorAll('#gallery > .task-card img.card-image');
      if (images.length < count) return false;
      let decoded = 0;
      for (const image of images) {
        const box = image.getBoundingClientRect();
        const in_view = box.bottom > 0 && box.top < window.innerHeight;
        if (!in_view) continue;
        if (!(image.complete && image.naturalWidth > 0)) return false;
        ++decoded;
      }
      return decoded > 0 ? decoded : false;
    }, expected, { polling: 'raf', timeout: 120000 });
    const decoded = await ready.jsonValue();
    const painted = await page.evaluate(() => new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now())));
    }));
    console.log(`SAMPLE ${(painted - opened).toFixed(1)} ${decoded}`);
    await context.close();
  }
} finally {
  await browser.close();
}

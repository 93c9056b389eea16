// The image viewer over stored finished tasks: opening, the arrows and keys within the page's images,
// closing, and the download.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { Service, card, launch_browser, make_images, open_page, test_id } from './support.mjs';

describe('image viewer', () => {
  let service, browser, page, images;
  const now = Math.floor(Date.now() / 1000);

  before(async () => {
    browser = await launch_browser();
    images = await make_images(browser, 3);
    // Newest first on the page: 4 (completed, no image), 3, 2 (failed), 1, 0 — three images: 3, 1, 0.
    service = await Service.start({
      tasks: [
        { id: test_id(0), prompt: '最旧的图', image: images[2], created_at: now - 40 },
        { id: test_id(1), prompt: '中间的图', image: images[1], created_at: now - 30 },
        { id: test_id(2), prompt: '失败的任务', status: 'failed', error: '图片生成失败', created_at: now - 20 },
        { id: test_id(3), prompt: '最新的图', image: images[0], created_at: now - 10 },
        { id: test_id(4), prompt: '完成但没有图', created_at: now },
      ],
    });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
    page = await open_page(context, service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  const viewer_state = () => page.evaluate(() => ({
    open: !document.getElementById('viewer').hidden,
    src: document.getElementById('viewer-image').getAttribute('src'),
    prev: document.getElementById('viewer-prev').getAttribute('aria-disabled') === 'false',
    next: document.getElementById('viewer-next').getAttribute('aria-disabled') === 'false',
  }));

  test('keys do nothing while the viewer is closed', async () => {
    for (const key of ['ArrowRight', 'ArrowLeft', 'Escape']) await page.keyboard.press(key);
    assert.equal((await viewer_state()).open, false);
    // They keep their ordinary meaning: the arrows move the caret in the prompt.
    await page.fill('#prompt', 'abc');
    await page.press('#prompt', 'ArrowLeft');
    await page.press('#prompt', 'ArrowLeft');
    assert.equal(await page.$eval('#prompt', (e) => e.selectionStart), 1);
    assert.equal(await page.evaluate(() => window.app.state.preview_image), null);
    // The completed task without an image shows an empty square.
    assert.equal(await card(page, test_id(4)).locator('.card-media > :not(.card-cancel)').count(), 0);
  });

  test('arrow keys and buttons walk the page\'s images and stop at both ends; Escape closes', async () => {
    await card(page, test_id(3)).locator('.card-image').click();
    // key or button, then the image shown (index into `images`) and which arrows are enabled
    const steps = [
      [null, 0, false, true],
      ['ArrowLeft', 0, false, true],
      ['ArrowRight', 1, true, true],
      ['#viewer-next', 2, true, false],
      ['ArrowRight', 2, true, false],
      ['#viewer-next', 2, true, false],
      ['#viewer-prev', 1, true, true],
      ['ArrowLeft', 0, false, true],
      ['#viewer-prev', 0, false, true],
    ];
    for (const [action, index, prev, next] of steps) {
      if (action?.startsWith('#')) await page.click(action, { force: true }); // also when aria-disabled
      else if (action) await page.keyboard.press(action);
      assert.deepEqual(await viewer_state(), { open: true, src: images[index], prev, next }, `after ${action}`);
    }
    // A click on the image itself keeps it open; Escape closes.
    await page.click('#viewer-image');
    assert.equal((await viewer_state()).open, true);
    await page.keyboard.press('Escape');
    assert.equal((await viewer_state()).open, false);
    await page.keyboard.press('ArrowRight');
    assert.equal((await viewer_state()).open, false);
  });

  test('the latest image opens the viewer; the overlay and × close it', async () => {
    assert.equal(await page.getAttribute('#latest-image', 'src'), images[0]);
    await page.click('#latest');
    assert.deepEqual(await viewer_state(), { open: true, src: images[0], prev: false, next: true });
    await page.mouse.click(40, 80); // the overlay beside the image, away from the buttons
    assert.equal((await viewer_state()).open, false);
    await card(page, test_id(1)).locator('.card-image').click();
    assert.equal((await viewer_state()).src, images[1]);
    await page.click('#viewer-close');
    assert.equal((await viewer_state()).open, false);
  });

  test('download saves the image shown as z_image_<ms>.png', async () => {
    await card(page, test_id(0)).locator('.card-image').click();
    const before_ms = Date.now();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#viewer-download')]);
    const name = download.suggestedFilename();
    assert.match(name, /^z_image_\d+\.png$/);
    const stamp = Number(name.match(/\d+/)[0]);
    assert.ok(stamp >= before_ms - 1000 && stamp <= Date.now() + 1000, `time stamp ${stamp} is now`);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual(bytes, Buffer.from(images[2].split(',')[1], 'base64'));
    assert.equal((await viewer_state()).open, true, 'downloading keeps the viewer open');
    await page.keyboard.press('Escape');
    assert.deepEqual(page.errors, []);
  });

  test('an image deleted while shown leaves both arrows disabled', async () => {
    await card(page, test_id(1)).locator('.card-image').click();
    assert.deepEqual(await viewer_state(), { open: true, src: images[1], prev: true, next: true });
    // Deleted from a second tab while this one shows it.
    const other = await open_page(page.context(), service);
    await card(other, test_id(1)).locator('.card-delete').click();
    await card(page, test_id(1)).waitFor({ state: 'detached' });
    await other.close();
    assert.deepEqual(await viewer_state(), { open: true, src: images[1], prev: false, next: false });
    await page.keyboard.press('ArrowLeft');
    assert.equal((await viewer_state()).src, images[1]);
    await page.keyboard.press('Escape');
  });
});

// Renders docs/screenshot.png (1400x900) from a service holding a few stored tasks. Runs only with
// TAKE_SCREENSHOT=1, so ordinary test runs never rewrite the committed picture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { Service, launch_browser, make_images, open_page, test_id } from './support.mjs';

const output = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs/screenshot.png');

test('screenshot of the page with finished tasks', { skip: !process.env.TAKE_SCREENSHOT && 'set TAKE_SCREENSHOT=1' }, async () => {
  const browser = await launch_browser();
  let service;
  try {
    const images = await make_images(browser, 7, 384);
    const now = Math.floor(Date.now() / 1000);
    const rows = [
      ['一只在霓虹灯下漫步的橘猫，赛博朋克风格，电影感光影', '2k', '1:1'],
      ['A serene mountain lake at dawn, mist over the water, golden light', '4k', '16:9'],
      ['水墨山水画，远山如黛，近处小舟，留白意境', '2k', '3:4'],
      ['Portrait of an astronaut in a sunflower field, soft focus', '1k', '1:1'],
      ['未来城市的空中花园，玻璃穹顶，清晨阳光', '2k', '4:3'],
      ['Isometric cozy bedroom, low poly, warm lamp light', '2k', '1:1'],
      ['古风少女，汉服，樱花飘落，柔和光线', '4k', '9:16'],
    ].map(([prompt, resolution, aspect_ratio], i) => ({
      id: test_id(i), prompt, resolution, aspect_ratio, seed: 1000 + i * 7919, image: images[i],
      status: 'completed', progress: 100, created_at: now - 600 + i * 60,
    }));
    rows.push({ id: test_id(7), prompt: 'Macro shot of a dew drop on a leaf, rainbow reflection', status: 'failed', error: '图片生成失败',
      seed: 31337, created_at: now - 30 });
    rows.push({ id: test_id(8), prompt: '黄昏时分的海边灯塔，海鸥飞过', status: 'processing', progress: 45, seed: 2024,
      aspect_ratio: '16:9', created_at: now - 20 });
    rows.push({ id: test_id(9), prompt: '雪山下的木屋，炊烟袅袅', status: 'queued', seed: 42, created_at: now - 10 });
    service = await Service.start({ tasks: rows, config: 'API_KEY=ms-0123456789abcdef\n' });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await open_page(context, service);
    await page.fill('#prompt', '一座漂浮在云海之上的城堡，晨光，超高细节');
    await page.locator('#prompt').blur();
    await page.waitForFunction(() => [...document.querySelectorAll('#gallery img.card-image')]
      .filter((img) => img.getBoundingClientRect().top < innerHeight)
      .every((img) => img.complete && img.naturalWidth > 0));
    await page.mouse.move(1, 1);
    await page.waitForTimeout(800); // let the fade-ins settle
    fs.mkdirSync(path.dirname(output), { recursive: true });
    await page.screenshot({ path: output });
    const png = fs.readFileSync(output);
    assert.equal(png.readUInt32BE(16), 1400);
    assert.equal(png.readUInt32BE(20), 900);
    console.log(`# wrote ${output} (${png.length} bytes)`);
  } finally {
    await browser.close();
    await service?.stop();
  }
});

// Two open pages stay in step, and a page rides out a restart of the service: disconnected state while it
// is gone, reconnection about 3 s after it is back, form values kept.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Service, card, launch_browser, open_page, submit_prompt, toast_texts, until } from './support.mjs';

describe('two pages and a restart', () => {
  let service, browser, first, second;

  before(async () => {
    service = await Service.start();
    browser = await launch_browser();
    // Two separate browser contexts: two independent visitors.
    first = await open_page(await browser.newContext({ viewport: { width: 1400, height: 900 } }), service);
    second = await open_page(await browser.newContext({ viewport: { width: 1000, height: 800 } }), service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  test('a task added, finished and deleted in one page shows in the other', async () => {
    const task = await submit_prompt(first, '两个页面同步');
    await card(second, task.id).waitFor();
    await card(second, task.id).and(second.locator('[data-status="completed"]')).waitFor({ timeout: 15000 });
    await card(first, task.id).and(first.locator('[data-status="completed"]')).waitFor();
    await until(async () => (await second.textContent('#stat-total')) === '累计 1 张', 'the stats in the second page');

    // Saving a prompt in one page announces it in both.
    await card(second, task.id).locator('.card-save').click();
    await until(async () => (await toast_texts(first)).includes('已收藏'), 'the toast in the first page');

    await card(second, task.id).locator('.card-delete').click();
    await card(first, task.id).waitFor({ state: 'detached' });
    assert.equal(await first.locator('#gallery-empty').isVisible(), true);
    assert.equal(await first.evaluate(() => window.app.state.total), 0);
  });

  test('while the service is gone the page shows it and cannot submit; it reconnects with its form kept', async () => {
    const kept = await submit_prompt(first, '重启前的任务');
    await card(first, kept.id).and(first.locator('[data-status="completed"]')).waitFor({ timeout: 15000 });

    await first.fill('#prompt', '重启后还在的描述');
    await first.click('[data-resolution="4k"]');
    await first.click('[data-ratio="3:2"]');
    await first.fill('#seed', '77');
    assert.equal(await first.locator('#submit').isEnabled(), true);

    await service.kill_lumaforge();
    for (const page of [first, second]) {
      await page.waitForSelector('#conn-dot[data-connected="false"]', { timeout: 5000 });
      assert.equal(await page.textContent('#conn-text'), '连接中...');
      const colour = await page.$eval('#conn-dot', (e) => getComputedStyle(e).backgroundColor);
      const [r, g, b] = colour.match(/\d+/g).map(Number);
      assert.ok(r > 150 && r > 2 * g && r > 2 * b, `the dot is red while disconnected, got ${colour}`);
    }
    assert.equal(await first.locator('#submit').isDisabled(), true, 'submit disabled while disconnected');
    // Enter while disconnected does nothing (and shows no blank-prompt message: the prompt is not blank).
    const before_count = first.sent.filter((m) => m.type === 'add_task').length;
    await first.press('#prompt', 'Enter');
    assert.equal(first.sent.filter((m) => m.type === 'add_task').length, before_count);
    assert.equal(await first.inputValue('#prompt'), '重启后还在的描述');

    // Down for a while: attempts keep coming every 3 s, each refused.
    const down_since = first.sockets.length;
    await until(() => first.sockets.length >= down_since + 2 && first.sockets.at(-1).closed, 'two failed attempts', 10000);
    const interval = first.sockets.at(-1).started - first.sockets.at(-2).started;
    assert.ok(interval >= 2700 && interval <= 4500, `attempts ${interval} ms apart`);

    // Back on the same port and directory right after a failed attempt: the next attempt connects.
    await service.start_lumaforge();
    const back = Date.now();
    await Promise.all([first, second].map((p) => p.waitForSelector('#conn-dot[data-connected="true"]', { timeout: 6000 })));
    const reconnect_ms = Date.now() - back;
    console.log(`# reconnection attempts ${interval} ms apart; connected ${reconnect_ms} ms after the service was back`);
    assert.ok(reconnect_ms <= 6000);

    assert.equal(await first.textContent('#conn-text'), '已连接');
    const colour = await first.$eval('#conn-dot', (e) => getComputedStyle(e).backgroundColor);
    const [r, g] = colour.match(/\d+/g).map(Number);
    assert.ok(g > r, `the dot is green while connected, got ${colour}`);
    assert.equal(await first.inputValue('#prompt'), '重启后还在的描述');
    assert.equal(await first.inputValue('#seed'), '77');
    assert.deepEqual(await first.$$eval('.opt-btn.selected', (els) => els.map((e) => e.textContent)), ['4k', '3:2']);
    // The state the service sends on the new connection: the stored task, the statistics.
    await card(first, kept.id).and(first.locator('[data-status="completed"]')).waitFor();
    assert.equal(await first.textContent('#stat-total'), '累计 1 张');

    // Submitting works again, with the kept values.
    await first.click('#submit');
    const sent = first.sent.filter((m) => m.type === 'add_task').at(-1);
    assert.deepEqual([sent.prompt, sent.resolution, sent.aspect_ratio, sent.seed], ['重启后还在的描述', '4k', '3:2', 77]);
    await card(second, (await until(() => second.received.find((m) => m.type === 'task_added' && m.task.prompt === sent.prompt), 'task_added in the second page')).task.id).waitFor();
    assert.deepEqual(first.errors, []);
    assert.deepEqual(second.errors, []);
  });
});

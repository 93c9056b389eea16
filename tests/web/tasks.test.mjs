// Tasks end to end through the real worker and the fake ModelScope: a generation from queued to its
// revealed image, a failure, cancelling, reusing and deleting from the cards.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Service, card, launch_browser, open_page, submit_prompt, test_id, toast_texts, until } from './support.mjs';

/* Records, in the page, every state a card passes through (status, progress text, bar width, reveal). */
function record_card_states(page) {
  return page.evaluate(() => {
    window.card_log = [];
    const snapshot = () => {
      for (const el of document.querySelectorAll('#gallery > .task-card')) {
        const entry = {
          id: el.dataset.taskId,
          status: el.dataset.status,
          progress: el.querySelector('.card-progress-text')?.textContent ?? null,
          bar: el.querySelector('.card-progress-fill')?.style.width ?? null,
          reveal: Boolean(el.querySelector('.card-image.task_reveal')),
        };
        const last = window.card_log.findLast((e) => e.id === entry.id);
        if (!last || JSON.stringify(last) !== JSON.stringify(entry)) window.card_log.push(entry);
      }
    };
    new MutationObserver(snapshot).observe(document.getElementById('gallery'),
      { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

describe('tasks end to end', () => {
  let service, browser, page;
  let completed; // the task finished by the first test

  before(async () => {
    // Two finished tasks from earlier (without images), so that the three counters differ:
    // one 3 days old (total and week), one 10 days old (total only).
    const now = Math.floor(Date.now() / 1000);
    service = await Service.start({
      tasks: [
        { id: test_id(1), prompt: '十天前的任务', created_at: now - 10 * 86400 },
        { id: test_id(2), prompt: '三天前的任务', created_at: now - 3 * 86400 },
      ],
    });
    browser = await launch_browser();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    page = await open_page(context, service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  test('a task goes from queued through processing to its revealed image, and the counters follow', async () => {
    assert.deepEqual(await page.$$eval('#stats > span', (els) => els.map((e) => e.textContent)),
      ['累计 2 张', '今日 0/50', '本周 1 张']);
    assert.equal(await page.locator('#latest-empty').isVisible(), true, 'stored tasks without images give no latest image');
    await record_card_states(page);

    await page.click('[data-resolution="1k"]');
    await page.click('[data-ratio="16:9"]');
    await page.fill('#seed', '42');
    const started = Date.now();
    const task = await submit_prompt(page, '[polls=3] 海边的灯塔，黄昏');
    assert.equal(task.status, 'queued');

    // While it runs: the processing card with its percentage and a bar filled as far.
    const processing = card(page, task.id).and(page.locator('[data-status="processing"]'));
    await processing.waitFor();
    await until(async () => /^生成中 (2[5-9]|3[0-4])%$/.test(await processing.locator('.card-progress-text').textContent()),
      'the first progress tick (25 to 34 %)', 8000);
    const [text, bar, status] = await processing.evaluate((e) => [e.querySelector('.card-progress-text').textContent,
      e.querySelector('.card-progress-fill').style.width, e.querySelector('.card-status').textContent]);
    assert.equal(bar, text.match(/(\d+%)$/)[1], 'the bar is filled as far as the percentage says');
    assert.equal(status, `⚙️${text}`);

    await card(page, task.id).and(page.locator('[data-status="completed"]')).waitFor({ timeout: 20000 });
    const elapsed = Date.now() - started;
    const image = card(page, task.id).locator('.card-image');
    const src = await image.getAttribute('src');
    assert.match(src, /^data:image\/jpeg;base64,[A-Za-z0-9+/]+=*$/);
    assert.equal(await image.evaluate((e) => e.loading), 'lazy');
    await until(() => image.evaluate((e) => e.complete && e.naturalWidth > 0), 'the card image to load');

    // Latest image and counters.
    assert.equal(await page.getAttribute('#latest-image', 'src'), src);
    assert.equal(await page.locator('#latest-empty').isVisible(), false);
    await until(async () => (await page.textContent('#stat-total')) === '累计 3 张', 'the stats after completion');
    assert.equal(await page.textContent('#stat-today'), '今日 1/50');
    assert.equal(await page.textContent('#stat-week'), '本周 2 张');

    // The whole path as the card showed it: queued, processing at 10 %, a tick, completed with the reveal,
    // and the reveal class gone again about 650 ms later.
    await until(() => image.evaluate((e) => !e.classList.contains('task_reveal')), 'the end of the reveal', 2000);
    const log = (await page.evaluate(() => window.card_log)).filter((e) => e.id === task.id);
    const statuses = [...new Set(log.map((e) => e.status))];
    assert.deepEqual(statuses, ['queued', 'processing', 'completed'], JSON.stringify(log));
    assert.ok(log.some((e) => e.progress === '生成中 10%' && e.bar === '10%'), 'processing started at 10 %');
    const first_done = log.find((e) => e.status === 'completed');
    assert.equal(first_done.reveal, true, 'the image appears with task_reveal');
    assert.equal(log.at(-1).reveal, false);
    completed = task;
    console.log(`# generation with 3 polls: ${elapsed} ms from submit to the completed card`);
  });

  test('a failed task shows "图片生成失败" as a toast and the failed card', async () => {
    const task = await submit_prompt(page, '[fail] 注定失败的任务');
    const failed = card(page, task.id).and(page.locator('[data-status="failed"]'));
    await failed.waitFor({ timeout: 15000 });
    assert.equal(await failed.locator('.card-status.failed').textContent(), '❌失败');
    assert.ok((await toast_texts(page)).includes('图片生成失败'));
    assert.equal(await failed.locator('.card-image').count(), 0);
    // The latest image is still the completed one; failures do not count.
    assert.equal(await page.getAttribute('#latest-image', 'src'), await card(page, completed.id).locator('.card-image').getAttribute('src'));
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#stat-total'), '累计 3 张');
    // The toast leaves by itself after about 3 s.
    await until(async () => !(await toast_texts(page)).includes('图片生成失败'), 'the toast to leave', 5000);
  });

  test('cancel is offered on queued and processing cards only, and cancels either', async () => {
    // Two permits: the first two run (never finishing), the third waits queued.
    const a = await submit_prompt(page, '[never] 第一个');
    const b = await submit_prompt(page, '[never] 第二个');
    const c = await submit_prompt(page, '[never] 第三个');
    await card(page, a.id).and(page.locator('[data-status="processing"]')).waitFor();
    await card(page, b.id).and(page.locator('[data-status="processing"]')).waitFor();
    await page.waitForTimeout(500);
    assert.equal(await card(page, c.id).getAttribute('data-status'), 'queued');
    assert.equal(await card(page, c.id).locator('.card-status').textContent(), '⏳排队中');

    // The button shows on hover (after a 0.15 s fade), and only on queued and processing cards.
    const cancel_shown = {};
    for (const el of await page.locator('#gallery > .task-card').all()) {
      await el.hover();
      await page.waitForTimeout(250);
      cancel_shown[await el.getAttribute('data-status')] ??= [];
      cancel_shown[await el.getAttribute('data-status')].push(await el.locator('.card-cancel').isVisible());
    }
    assert.deepEqual(cancel_shown, { queued: [true], processing: [true, true], failed: [false], completed: [false, false, false] });
    await page.mouse.move(5, 5);
    await page.waitForTimeout(250);
    assert.equal(await card(page, c.id).locator('.card-cancel').isVisible(), false, 'hidden without the pointer');

    for (const task of [c, a]) {
      await card(page, task.id).hover();
      await card(page, task.id).locator('.card-cancel').click();
      const cancelled = card(page, task.id).and(page.locator('[data-status="cancelled"]'));
      await cancelled.waitFor();
      assert.equal(await cancelled.locator('.card-status').textContent(), '🚫已取消');
      await cancelled.hover();
      await page.waitForTimeout(250);
      assert.equal(await cancelled.locator('.card-cancel').isVisible(), false);
    }
    const sent = page.sent.filter((m) => m.type === 'cancel_task').map((m) => m.task_id);
    assert.deepEqual(sent, [c.id, a.id]);
    // The task cancelled while queued never reaches the remote service.
    await page.waitForTimeout(3500);
    const prompts = (await service.submits()).map((s) => s.prompt);
    assert.ok(prompts.includes(a.prompt) && prompts.includes(b.prompt));
    assert.ok(!prompts.includes(c.prompt), 'a task cancelled while queued is never submitted');

    // Deleting the one still processing removes its card.
    await card(page, b.id).locator('.card-delete').click();
    await card(page, b.id).waitFor({ state: 'detached' });
  });

  test('reuse fills the form from a card and shows its toast', async () => {
    await page.fill('#prompt', '别的描述');
    await page.click('[data-resolution="4k"]');
    await page.click('[data-ratio="1:1"]');
    await page.fill('#seed', '7');
    await card(page, completed.id).locator('.card-reuse').click();
    assert.equal(await page.inputValue('#prompt'), completed.prompt);
    assert.equal(await page.inputValue('#seed'), '42');
    assert.deepEqual(await page.$$eval('.opt-btn.selected', (els) => els.map((e) => e.textContent)), ['1k', '16:9']);
    assert.ok((await toast_texts(page)).includes('已复用参数（1k / seed 42）'));
    // The reused parameters are what the next submit sends.
    await page.click('#submit');
    const sent = page.sent.filter((m) => m.type === 'add_task').at(-1);
    assert.deepEqual([sent.prompt, sent.resolution, sent.seed, sent.aspect_ratio], [completed.prompt, '1k', 42, '16:9']);
    await until(() => page.received.filter((m) => m.type === 'task_added' && m.task.prompt === completed.prompt).length === 2,
      'the second task with the reused prompt');
  });

  test('delete removes the card, also after a reload', async () => {
    const failed = page.locator('#gallery > .task-card[data-status="failed"]');
    const id = await failed.getAttribute('data-task-id');
    const total = await page.evaluate(() => window.app.state.total);
    await failed.locator('.card-delete').click();
    await card(page, id).waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.app.state.total), total - 1);
    await page.reload();
    await page.waitForSelector('#conn-dot[data-connected="true"]');
    await page.waitForSelector('#gallery > .task-card');
    assert.equal(await card(page, id).count(), 0);
    assert.equal(await card(page, completed.id).count(), 1);
    assert.deepEqual(page.errors, []);
  });
});

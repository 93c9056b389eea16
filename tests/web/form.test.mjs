// The prompt form against the real service: the blank-prompt message, Enter and Shift+Enter, the option
// buttons and the seed rule, checked both in the frames the page sends and in what reaches ModelScope.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Service, launch_browser, open_page, sent_of, task_added, until } from './support.mjs';

describe('prompt form', () => {
  let service, browser, page;

  before(async () => {
    service = await Service.start();
    browser = await launch_browser();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    page = await open_page(context, service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  test('a blank prompt shows "请输入图片描述" after a submit attempt and sends nothing', async () => {
    assert.equal(await page.locator('#prompt-error').isVisible(), false, 'no message before any attempt');
    assert.equal(await page.locator('#submit').isDisabled(), true, 'submit disabled while the prompt is blank');

    await page.fill('#prompt', '   ');
    await page.press('#prompt', 'Enter');
    await page.locator('#prompt-error').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#prompt-error'), '请输入图片描述');
    assert.equal(await page.inputValue('#prompt'), '   ', 'Enter adds no line break');
    assert.equal(await page.locator('#submit').isDisabled(), true);

    await page.type('#prompt', 'x');
    assert.equal(await page.locator('#prompt-error').isVisible(), false, 'a non-space character hides it');
    assert.equal(await page.locator('#submit').isEnabled(), true);
    assert.equal(sent_of(page, 'add_task').length, 0);
  });

  test('Shift+Enter adds a line, modified Enter does nothing, Enter submits exactly once', async () => {
    await page.fill('#prompt', '  第一行');
    await page.press('#prompt', 'Shift+Enter');
    await page.type('#prompt', '第二行  ');
    await page.press('#prompt', 'Control+Enter');
    await page.press('#prompt', 'Alt+Enter');
    const prompt = '  第一行\n第二行  ';
    assert.equal(await page.inputValue('#prompt'), prompt);
    assert.equal(sent_of(page, 'add_task').length, 0);

    await page.press('#prompt', 'Enter');
    const task = await task_added(page, prompt);
    await page.waitForTimeout(300);
    const sent = sent_of(page, 'add_task');
    assert.equal(sent.length, 1, 'one Enter, one task');
    // Members in order; the prompt goes out untrimmed, seed -1 asks the service to choose.
    assert.deepEqual(Object.entries(sent[0]), [
      ['type', 'add_task'], ['mode', 'txt2img'], ['prompt', prompt], ['resolution', '2k'], ['seed', -1],
      ['aspect_ratio', '1:1'],
    ]);
    assert.equal(await page.inputValue('#prompt'), prompt, 'the form keeps its text after sending');
    const card = page.locator(`#gallery > .task-card[data-task-id="${task.id}"]`);
    await card.waitFor();
    assert.equal(await page.locator('#gallery > .task-card').count(), 1);
    assert.equal(await card.locator('.card-prompt').textContent(), prompt);
  });

  test('seed field, resolution and aspect ratio: what is sent, stored and submitted', async () => {
    // seed field text, seed sent, resolution, ratio, size text the remote service must receive
    const cases = [
      ['0', -1, '2k', '1:1', '1536x1536'],
      ['-5', -1, '1k', '16:9', '1024x576'],
      ['3.5', -1, '4k', '9:16', '1152x2048'],
      ['', -1, '2k', '3:4', '1152x1536'],
      ['42', 42, '1k', '21:9', '1024x432'],
    ];
    const added = [];
    for (const [field, seed, resolution, ratio] of cases) {
      await page.click(`[data-resolution="${resolution}"]`);
      await page.click(`[data-ratio="${ratio}"]`);
      assert.deepEqual(await page.$$eval('.opt-btn.selected', (els) => els.map((e) => e.textContent)),
        [resolution, ratio], 'exactly the chosen options are highlighted');
      await page.fill('#seed', field);
      const prompt = `种子 "${field}"`;
      await page.fill('#prompt', prompt);
      await page.click('#submit');
      const task = await task_added(page, prompt);
      const message = sent_of(page, 'add_task').find((m) => m.prompt === prompt);
      assert.equal(message.seed, seed, `seed field ${JSON.stringify(field)}`);
      assert.equal(message.resolution, resolution);
      assert.equal(message.aspect_ratio, ratio);
      if (seed === -1) {
        assert.ok(Number.isInteger(task.seed) && task.seed >= 0 && task.seed <= 65535,
          `service chose a seed in 0..65535 for ${JSON.stringify(field)}, got ${task.seed}`);
      } else {
        assert.equal(task.seed, seed);
      }
      added.push(task);
    }

    // The "种子" label resets the field to -1.
    await page.click('#seed-reset');
    assert.equal(await page.inputValue('#seed'), '-1');

    // Every task reaches the fake ModelScope with its stored seed and the size of its options.
    const submits = await until(async () => {
      const all = await service.submits();
      return added.every((t) => all.some((s) => s.prompt === t.prompt)) && all;
    }, 'the five submits at the fake ModelScope', 30000);
    for (const [i, [field, , , , size]] of cases.entries()) {
      const body = submits.find((s) => s.prompt === added[i].prompt);
      assert.equal(body.seed, added[i].seed, `submitted seed for field ${JSON.stringify(field)}`);
      assert.equal(body.size, size);
      assert.equal(await page.textContent(`[data-task-id="${added[i].id}"] .card-seed`), `种子 ${added[i].seed}`);
    }
    assert.deepEqual(page.errors, []);
  });
});

// Gallery pages over histories stored in tasks.db before the service starts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Service, bulk_prompt, bulk_rows_sql, launch_browser, open_page, pager_items, sent_of } from './support.mjs';

const card_prompts = (page) => page.$$eval('#gallery > .task-card .card-prompt', (els) => els.map((e) => e.textContent));

/* Clicks a pager control and waits until the page shows `page` as current. */
async function choose(page, selector, expected) {
  await page.click(selector);
  await page.waitForFunction((p) => window.app.state.page === p, expected);
  assert.equal(await page.textContent('#pagination .page-btn.current'), String(expected));
}

describe('gallery pages', () => {
  let browser, context;
  const services = [];

  before(async () => {
    browser = await launch_browser();
    context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  });
  after(async () => {
    await browser?.close();
    for (const s of services) await s.stop();
  });

  test('61 tasks give pages 1 and 2; deleting the last card of page 2 brings page 1 back', async () => {
    const service = await Service.start({ rows_sql: bulk_rows_sql(61) });
    services.push(service);
    const page = await open_page(context, service);

    assert.deepEqual(await pager_items(page), ['1', '2']);
    assert.equal(await page.textContent('#pagination .current'), '1');
    assert.equal(await page.locator('#page-prev').isDisabled(), true);
    assert.equal(await page.locator('#page-next').isEnabled(), true);
    let prompts = await card_prompts(page);
    assert.equal(prompts.length, 60);
    assert.deepEqual([prompts[0], prompts.at(-1)], [bulk_prompt(60), bulk_prompt(1)], 'newest first');

    await choose(page, '#page-next', 2);
    assert.deepEqual(await card_prompts(page), [bulk_prompt(0)]);
    assert.equal(await page.locator('#page-next').isDisabled(), true);
    // Clicking the current page asks for nothing.
    await page.click('#pagination [data-page="2"]');
    await page.waitForTimeout(200);
    assert.deepEqual(sent_of(page, 'get_task_list'), [{ type: 'get_task_list', page: 2 }]);

    await page.click('#gallery > .task-card .card-delete');
    await page.waitForFunction(() => window.app.state.page === 1 && window.app.state.tasks.length === 60);
    assert.deepEqual(sent_of(page, 'get_task_list'), [{ type: 'get_task_list', page: 2 }, { type: 'get_task_list', page: 1 }]);
    prompts = await card_prompts(page);
    assert.deepEqual([prompts.length, prompts[0], prompts.at(-1)], [60, bulk_prompt(60), bulk_prompt(1)]);
    assert.equal(await page.locator('#pagination').isVisible(), false, '60 tasks need no pager');
    assert.equal(await page.locator('#gallery-empty').isVisible(), false);
    assert.deepEqual(page.errors, []);
  });

  test('20 pages: the pager items and the cards on pages 1, 4, 5, 10, 16, 17 and 18', async () => {
    const service = await Service.start({ rows_sql: bulk_rows_sql(1200) });
    services.push(service);
    const page = await open_page(context, service);

    // page, pager items, first and last bulk row number shown (newest first, 60 per page)
    const expected = {
      1: ['1 2 3 4 5 6 ••• 20', 1199, 1140],
      4: ['1 2 3 4 5 6 ••• 20', 1019, 960],
      5: ['1 ••• 3 4 5 6 7 ••• 20', 959, 900],
      10: ['1 ••• 8 9 10 11 12 ••• 20', 659, 600],
      16: ['1 ••• 14 15 16 17 18 ••• 20', 299, 240],
      17: ['1 ••• 15 16 17 18 19 20', 239, 180],
      18: ['1 ••• 15 16 17 18 19 20', 179, 120],
    };
    const check = async (p) => {
      const [items, first, last] = expected[p];
      assert.equal((await pager_items(page)).join(' '), items, `items on page ${p}`);
      const prompts = await card_prompts(page);
      assert.deepEqual([prompts.length, prompts[0], prompts.at(-1)], [60, bulk_prompt(first), bulk_prompt(last)], `cards on page ${p}`);
    };

    await check(1);
    // Forward by page numbers, then from the last page back with the previous button.
    for (const p of [4, 5, 7, 9, 10]) {
      await choose(page, `#pagination [data-page="${p}"]`, p);
      if (expected[p]) await check(p);
    }
    await choose(page, '#pagination [data-page="20"]', 20);
    assert.equal(await page.locator('#page-next').isDisabled(), true);
    for (const p of [19, 18, 17, 16]) {
      await choose(page, '#page-prev', p);
      if (expected[p]) await check(p);
    }
    assert.deepEqual(page.errors, []);
  });
});

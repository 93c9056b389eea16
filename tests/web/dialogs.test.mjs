// The settings dialog (API key: hint, trimmed save, 配置.env, the key the next task uses) and the prompt
// library (empty state, save from a card, reuse, delete).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Service, card, launch_browser, open_page, run_sql, sent_of, submit_prompt, toast_texts, until } from './support.mjs';

describe('settings and prompt library', () => {
  let service, browser, page, task;

  before(async () => {
    service = await Service.start({ config: 'API_KEY=abcdefghij\n' });
    browser = await launch_browser();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    page = await open_page(context, service);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  const config_file = () => fs.readFileSync(path.join(service.dir, '配置.env'), 'utf8');
  const open_settings = async () => {
    await page.click('#open-settings');
    await page.locator('#settings-modal').waitFor({ state: 'visible' });
  };

  test('the key field is emptied on every opening and shows the hint as its placeholder', async () => {
    await open_settings();
    assert.equal(await page.inputValue('#api-key'), '');
    assert.equal(await page.getAttribute('#api-key', 'placeholder'), '******ghij');
    assert.equal(await page.getAttribute('#token-link', 'target'), '_blank');
    assert.match(await page.getAttribute('#token-link', 'href'), /^https:\/\/(www\.)?modelscope\.cn\//);

    // Typed, then closed in each of three ways: the next opening shows an empty field again.
    for (const close of ['#settings-cancel', '#settings-close', 'overlay']) {
      await page.fill('#api-key', 'typed but not saved');
      if (close === 'overlay') await page.mouse.click(30, 30);
      else await page.click(close);
      await page.locator('#settings-modal').waitFor({ state: 'hidden' });
      await open_settings();
      assert.equal(await page.inputValue('#api-key'), '', `after closing with ${close}`);
    }
    // A click inside the card does not close it.
    await page.click('#settings-modal .modal-card h2');
    assert.equal(await page.locator('#settings-modal').isVisible(), true);
    await page.click('#settings-cancel');
    assert.equal(sent_of(page, 'update_config').length, 0);
    assert.equal(config_file(), 'API_KEY=abcdefghij\n');
  });

  test('saving sends the trimmed key; the hint, 配置.env and the next task follow', async () => {
    await open_settings();
    await page.fill('#api-key', '  new-key-1234  ');
    await page.click('#settings-save');
    await page.locator('#settings-modal').waitFor({ state: 'hidden' });
    assert.deepEqual(sent_of(page, 'update_config'), [{ type: 'update_config', api_key: 'new-key-1234' }]);
    await page.waitForFunction(() => window.app.state.api_key_hint === '********1234');
    await open_settings();
    assert.equal(await page.inputValue('#api-key'), '');
    assert.equal(await page.getAttribute('#api-key', 'placeholder'), '********1234');
    assert.match(config_file(), /^API_KEY=new-key-1234\n/);
    assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes('new-key-1234')), false,
      'the page never holds the key');

    // A blank key is not sent; the dialog closes all the same.
    await page.fill('#api-key', '   ');
    await page.click('#settings-save');
    await page.locator('#settings-modal').waitFor({ state: 'hidden' });
    assert.equal(sent_of(page, 'update_config').length, 1);
    assert.match(config_file(), /^API_KEY=new-key-1234\n/);

    task = await submit_prompt(page, '雪山下的木屋，炊烟');
    const submit = await until(async () => (await service.submits()).find((s) => s.prompt === task.prompt), 'the submit');
    assert.equal(submit.authorization, 'Bearer new-key-1234');
  });

  test('the library: empty state, save from a card, reuse closes it, delete', async () => {
    await page.click('#open-library');
    await page.locator('#library-modal').waitFor({ state: 'visible' });
    assert.equal(sent_of(page, 'get_prompts').length, 1);
    assert.deepEqual(sent_of(page, 'get_prompts')[0], { type: 'get_prompts' });
    assert.equal(await page.locator('#library-empty').isVisible(), true);
    assert.deepEqual(await page.$$eval('#library-empty > *', (els) => els.map((e) => e.textContent)),
      ['📝', '还没有收藏的提示词', '在任务卡片上点击"收藏"保存好用的提示词']);
    await page.click('#library-close');
    await page.locator('#library-modal').waitFor({ state: 'hidden' });

    await card(page, task.id).locator('.card-save').click();
    await until(async () => (await toast_texts(page)).includes('已收藏'), 'the toast "已收藏"');
    assert.deepEqual(sent_of(page, 'save_prompt'), [{ type: 'save_prompt', prompt: task.prompt }]);
    assert.equal(run_sql(service.db_file, 'SELECT prompt FROM saved_prompts;'), `${task.prompt}\n`);

    await page.fill('#prompt', '');
    await page.click('#open-library');
    const item = page.locator('#library-list > .library-item');
    await item.waitFor();
    assert.equal(await item.count(), 1);
    assert.equal(await item.locator('.library-text').textContent(), task.prompt);
    assert.equal(await page.locator('#library-empty').isVisible(), false);
    await item.locator('.library-reuse').click();
    await page.locator('#library-modal').waitFor({ state: 'hidden' });
    assert.equal(await page.inputValue('#prompt'), task.prompt);
    assert.ok((await toast_texts(page)).includes('已复用提示词'));

    await page.click('#open-library');
    await item.locator('.library-delete').click();
    await item.waitFor({ state: 'detached' });
    assert.equal(await page.locator('#library-empty').isVisible(), true);
    assert.equal(run_sql(service.db_file, 'SELECT count(*) FROM saved_prompts;'), '0\n');
    // A click on the overlay closes it.
    await page.mouse.click(30, 30);
    await page.locator('#library-modal').waitFor({ state: 'hidden' });
    assert.deepEqual(page.errors, []);
  });
});

// Shared fixture of the browser tests: a temporary directory, the fake ModelScope, the real lumaforge
// binary (optionally over a tasks.db seeded beforehand) and one headless Debian chromium.
// Every child process is stopped by its pid, also when a test fails or the runner exits early.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const LUMAFORGE_BIN = process.env.LUMAFORGE_BIN;
const FAKE_MODELSCOPE = process.env.FAKE_MODELSCOPE;

const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

/* Launches the system chromium; never a downloaded browser. */
export function launch_browser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
}

/* A TCP port that was free on 127.0.0.1 a moment ago. */
function free_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/* Starts `program` and resolves once a line of its standard output matches `pattern`, with the match. */
function start_child(program, args, { cwd, env, pattern, limit_ms = 15000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    let out = '';
    let err = '';
    let settled = false;
    const fail = (why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try { child.kill('SIGKILL'); } catch { /* gone */ }
      reject(new Error(`${path.basename(program)} ${args.join(' ')}: ${why}\nstdout: ${out}\nstderr: ${err}`));
    };
    const timer = setTimeout(() => fail(`no line matching ${pattern} within ${limit_ms} ms`), limit_ms);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(pattern);
      if (match && !settled) {
        settled = true;
        clearTimeout(timer);
        resolve({ child, match, output: () => out, errors: () => err });
      }
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', (e) => fail(e.message));
    child.on('exit', (code, signal) => {
      children.delete(child);
      fail(`ended early (code ${code}, signal ${signal})`);
    });
  });
}

/* Ends a child by its pid and waits until it is gone. */
function stop_child(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) { children.delete(child); resolve(); return; }
    child.once('exit', () => { children.delete(child); resolve(); });
    try { process.kill(child.pid, 'SIGKILL'); } catch { children.delete(child); resolve(); }
  });
}

/* Runs SQL text through the sqlite3 command-line tool on `file`. */
export function run_sql(file, sql) {
  const result = spawnSync('sqlite3', ['-batch', '-bail', file], { input: sql, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`sqlite3 failed (${result.status}): ${result.stderr}`);
  return result.stdout;
}

/* SQL text literal. */
function sql_text(value) {
  return value == null ? 'NULL' : `'${String(value).replaceAll("'", "''")}'`;
}

/* A 26-character ULID-shaped id that sorts with `n`. */
export function test_id(n) {
  return '01JTEST' + String(n).padStart(19, '0');
}

/* The environment of a child: the runner's own, without proxies, so loopback traffic stays direct. */
function child_env(extra) {
  const env = { ...process.env, ...extra };
  for (const name of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(name)) delete env[name];
  }
  return env;
}

export class Service {
  /*
   * options.tasks: rows for the tasks table ({id, prompt, resolution, seed, aspect_ratio, status, progress,
   *   image, error, created_at}); options.rows_sql: extra SQL run on tasks.db before start (bulk rows);
   * options.config: text of 配置.env.
   */
  static async start(options = {}) {
    if (!LUMAFORGE_BIN || !FAKE_MODELSCOPE) throw new Error('LUMAFORGE_BIN and FAKE_MODELSCOPE must be set');
    const service = new Service();
    service.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaforge-web-'));
    try {
      const fake = await start_child(FAKE_MODELSCOPE, ['0'], { cwd: service.dir, env: child_env({}), pattern: /PORT (\d+)/ });
      service.fake = fake.child;
      service.fake_port = Number(fake.match[1]);
      service.fake_url = `http://127.0.0.1:${service.fake_port}/`;
      if (options.config != null) fs.writeFileSync(path.join(service.dir, '配置.env'), options.config);
      if (options.tasks?.length || options.rows_sql) {
        // Let the service create its own schema (-h creates tasks.db and exits), then add the rows.
        const help = spawnSync(LUMAFORGE_BIN, ['-h'], { cwd: service.dir, env: child_env({}), encoding: 'utf8' });
        if (help.status !== 0) throw new Error(`lumaforge -h failed: ${help.stderr}`);
        service.seed_tasks(options.tasks ?? [], options.rows_sql ?? '');
      }
      service.port = await free_port();
      service.url = `http://127.0.0.1:${service.port}/`;
      await service.start_lumaforge();
      return service;
    } catch (e) {
      await service.stop();
      throw e;
    }
  }

  get db_file() { return path.join(this.dir, 'tasks.db'); }

  seed_tasks(tasks, rows_sql) {
    const columns = 'id, mode, prompt, resolution, seed, aspect_ratio, status, progress, image, error, created_at';
    const values = tasks.map((t) => `(${[
      sql_text(t.id), "'txt2img'", sql_text(t.prompt), sql_text(t.resolution ?? '2k'), String(t.seed ?? 1),
      sql_text(t.aspect_ratio ?? null), sql_text(t.status ?? 'completed'), String(t.progress ?? 0),
      sql_text(t.image ?? null), sql_text(t.error ?? null), String(t.created_at ?? Math.floor(Date.now() / 1000)),
    ].join(', ')})`);
    let sql = 'BEGIN;\n';
    for (const row of values) sql += `INSERT INTO tasks (${columns}) VALUES ${row};\n`;
    sql += rows_sql + '\nCOMMIT;\n';
    run_sql(this.db_file, sql);
  }

  /* Starts the service on this.port in this.dir; resolves after its start-up line. */
  async start_lumaforge() {
    const started = await start_child(LUMAFORGE_BIN, ['-port', String(this.port)], {
      cwd: this.dir,
      env: child_env({ MODELSCOPE_BASE_URL: this.fake_url }),
      pattern: /服务启动: \S+/,
    });
    this.lumaforge = started.child;
    this.lumaforge_output = started.output;
  }

  /* Kills the service (not the fake); the directory and port stay for a restart. */
  async kill_lumaforge() {
    if (this.lumaforge) await stop_child(this.lumaforge);
    this.lumaforge = null;
  }

  /* Every request the fake has recorded so far. */
  async fake_requests() {
    const response = await fetch(`${this.fake_url}_control/requests`);
    return response.json();
  }

  /* Bodies of the submits the fake has received, parsed. */
  async submits() {
    return (await this.fake_requests())
      .filter((r) => r.method === 'POST' && r.path.endsWith('/v1/images/generations'))
      .map((r) => ({ ...JSON.parse(r.body), authorization: r.headers.authorization }));
  }

  async stop() {
    await this.kill_lumaforge();
    if (this.fake) await stop_child(this.fake);
    this.fake = null;
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
    this.dir = null;
  }
}

/* Opens the page in a new tab of `context` and waits until it is connected and has its first task list. */
export async function open_page(context, service) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  page.sent = [];
  page.received = [];
  page.sockets = []; // every connection attempt: start and close times (ms)
  page.on('websocket', (ws) => {
    const attempt = { started: Date.now(), closed: null };
    page.sockets.push(attempt);
    ws.on('close', () => { attempt.closed = Date.now(); });
    ws.on('framesent', (f) => { try { page.sent.push(JSON.parse(f.payload)); } catch { /* not JSON */ } });
    ws.on('framereceived', (f) => {
      if (typeof f.payload !== 'string' || f.payload.length > 1e6) return;
      try { page.received.push(JSON.parse(f.payload)); } catch { /* not JSON */ }
    });
  });
  await page.goto(service.url);
  await page.waitForSelector('#conn-dot[data-connected="true"]');
  await page.waitForSelector('#stats:not([hidden])');
  return page;
}

/* Messages of one type the page has sent. */
export function sent_of(page, type) {
  return page.sent.filter((m) => m.type === type);
}

/* The card of a task, by id. */
export function card(page, id) {
  return page.locator(`#gallery > .task-card[data-task-id="${id}"]`);
}

/* Waits for the "task_added" of `prompt` on `page`; returns its task. */
export async function task_added(page, prompt, limit_ms = 10000) {
  const deadline = Date.now() + limit_ms;
  for (;;) {
    const m = page.received.find((x) => x.type === 'task_added' && x.task?.prompt === prompt);
    if (m) return m.task;
    if (Date.now() > deadline) throw new Error(`no task_added for ${JSON.stringify(prompt)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/* Types `prompt` into the form and submits it with the button; returns the added task. */
export async function submit_prompt(page, prompt) {
  await page.fill('#prompt', prompt);
  await page.click('#submit');
  return task_added(page, prompt);
}

/* Texts of the toasts now shown, oldest first (leaving ones excluded). */
export function toast_texts(page) {
  return page.$$eval('#toasts > .toast:not(.toast-leaving) .toast-message', (els) => els.map((e) => e.textContent));
}

/* Pager items as text: numbers and "•••", without the chevrons. */
export function pager_items(page) {
  return page.$$eval('#pagination > [data-page], #pagination > .page-gap', (els) => els.map((e) => e.textContent));
}

/* Draws `n` distinct small JPEG images in the browser and returns their data URLs. */
export async function make_images(browser, n, size = 192) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(([n, size]) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const canvas = document.createElement('canvas');
        canvas.width = size;
        canvas.height = size;
        const g = canvas.getContext('2d');
        const hue = (i * 67 + 200) % 360;
        const grad = g.createLinearGradient(0, 0, size, size);
        grad.addColorStop(0, `hsl(${hue},70%,55%)`);
        grad.addColorStop(1, `hsl(${(hue + 90) % 360},65%,18%)`);
        g.fillStyle = grad;
        g.fillRect(0, 0, size, size);
        for (let k = 0; k < 7; k++) {
          g.beginPath();
          g.fillStyle = `hsla(${(hue + k * 40) % 360},85%,72%,.35)`;
          g.arc((k * 71 + i * 37) % size, (k * 53 + i * 29) % size, size / (2.5 + k), 0, 7);
          g.fill();
        }
        out.push(canvas.toDataURL('image/jpeg', 0.85));
      }
      return out;
    }, [n, size]);
  } finally {
    await page.close();
  }
}

/* Polls `check` (sync or async) until it returns a truthy value; returns that value. */
export async function until(check, what, limit_ms = 10000) {
  const deadline = Date.now() + limit_ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/* SQL that inserts `count` cheap rows (no image): ids test_id(0..count-1), prompts "任务 0000".., seeds equal
   to the number, created one second apart so that the newest is the last number. */
export function bulk_rows_sql(count, status = 'cancelled') {
  return `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
INSERT INTO tasks (id, mode, prompt, resolution, seed, aspect_ratio, status, progress, image, error, created_at)
SELECT '01JTEST' || printf('%019d', i), 'txt2img', printf('任务 %04d', i), '1k', i, NULL, ${sql_text(status)}, 0,
       NULL, NULL, 1700000000 + i FROM n;`;
}

/* The prompt of bulk row `n`. */
export function bulk_prompt(n) {
  return `任务 ${String(n).padStart(4, '0')}`;
}

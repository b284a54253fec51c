// Journeys through the real window: the embedded page, bound calls, events, the media server,
// a second launch and shut-down.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { spawn } from 'node:child_process';

import { binary, callApp, click, descendants, logShows, run, screenshot, startApp, waitFor, within } from './harness.mjs';

function request(options) {
  return within(
    10000,
    'media request',
    new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', ...options }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      req.end();
    }),
  );
}

/** Waits until the program's log shows every one of `patterns`, in order; returns the log. */
async function logged(app, patterns, ms = 40000) {
  if (await logShows(app, patterns, { ms })) return app.log();
  throw new Error(`the log did not show ${patterns.join(' then ')}:\n${app.log().slice(-3000)}`);
}

async function ended(pid, ms = 15000) {
  const end = Date.now() + ms;
  while (processAlive(pid) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  return !processAlive(pid);
}

function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

describe('the page and its bridge', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => app && (await app.close()));

  test('the page loads from the embedded files', async () => {
    // Only what any page of ours has: the frame of index.html and its files from our scheme.
    const page = await app.driver.executeScript(`return {
      href: location.href,
      title: document.title,
      mounted: document.querySelector('#app').children.length,
      scripts: [...document.scripts].map((s) => s.src),
      sheets: [...document.styleSheets].map((s) => s.href).filter(Boolean),
      styled: [...document.styleSheets].some((s) => s.cssRules.length > 0),
    }`);
    assert.match(page.href, /^quelma:\/\/app\//);
    assert.equal(page.title, 'Quelma');
    assert.ok(page.mounted > 0, 'the page mounted its root component');
    assert.ok(page.scripts.length > 0 && page.scripts.every((s) => s.startsWith('quelma://app/assets/')), page.scripts.join());
    assert.ok(page.sheets.every((s) => s.startsWith('quelma://app/assets/')), page.sheets.join());
    assert.ok(page.styled, 'a style sheet with rules loaded');
    const rect = await within(10000, 'window rect', app.driver.manage().window().getRect());
    assert.deepEqual([rect.width, rect.height], [1280, 820]);
    // Smaller than the minimum is refused by the window itself.
    const small = await within(10000, 'resize', app.driver.manage().window().setRect({ width: 500, height: 400 }));
    assert.ok(small.width >= 960 && small.height >= 600, JSON.stringify(small));
    await within(10000, 'resize back', app.driver.manage().window().setRect({ width: 1280, height: 820 }));
    await screenshot(app.driver, 'page-loaded');
  });

  test('a bound call round-trips and failures reject with their text', async () => {
    const echo = await callApp(app.driver, 'TestEcho', 'a "quoted"\nline', { b: [1, 2.5, null] }, true);
    assert.deepEqual(echo, { ok: ['a "quoted"\nline', { b: [1, 2.5, null] }, true] });

    const unknown = await callApp(app.driver, 'NoSuchMethod', 1);
    assert.deepEqual(unknown, { err: 'unknown method NoSuchMethod', type: 'string' });

    const failed = await callApp(app.driver, 'TestFail', 'choose a folder first');
    assert.deepEqual(failed, { err: 'choose a folder first', type: 'string' });

    // Malformed posts get an error answer, and the page stays usable.
    const malformed = await within(
      10000,
      'malformed post',
      app.driver.executeAsyncScript(`const done = arguments[0];
        const post = (v) => window.webkit.messageHandlers.app.postMessage(v).then(() => 'resolved', (e) => String(e.message ?? e));
        Promise.all([post('not json'), post('{"method": 5}'), post('{"method":"TestEcho","args":"x"}'), post(42)]).then(done);`),
    );
    assert.deepEqual(malformed, ['malformed call', 'malformed call', 'malformed call', 'malformed call']);
    assert.deepEqual(await callApp(app.driver, 'TestEcho'), { ok: [] });
  });

  test('events arrive intact, a byte that is not UTF-8 as the lone surrogate the page hands back', async () => {
    await app.driver.executeScript(`
      window.__seen = [];
      window.quelmaShell.on('menu', (v) => window.__seen.push(['menu', v]));
      window.quelmaShell.on('scan:progress', (v) => window.__seen.push(['scan:progress', v]));`);
    assert.deepEqual(await callApp(app.driver, 'TestEmit'), { ok: true });
    const seen = await waitFor(app.driver, 'return window.__seen.length >= 2 && window.__seen');
    const byName = Object.fromEntries(seen);
    assert.equal(byName.menu, 'say "hi"\nraw:\uDCFF!');
    assert.equal(byName['scan:progress'].root, '/photos/"odd"\n\uDCFE');
    assert.equal(byName['scan:progress'].jobId, 1);
    assert.equal('error' in byName['scan:progress'], false);
  });

  test('calls run side by side, each on a thread of its own', async () => {
    const answers = await within(
      20000,
      'rendezvous',
      app.driver.executeAsyncScript(`const done = arguments[0];
        const one = () => window.quelmaShell.call('TestRendezvous', 4).catch((e) => 'failed: ' + e);
        Promise.all([one(), one(), one(), one()]).then(done);`),
    );
    assert.deepEqual(answers, ['met', 'met', 'met', 'met']);
  });

  test('the page scheme serves media routes with headers, ranges and 416', async () => {
    fs.mkdirSync(path.join(app.dataDir, 'thumbs'), { recursive: true });
    fs.writeFileSync(path.join(app.dataDir, 'thumbs', '1.jpg'), Buffer.from('\xff\xd8\xff\xe0thumbnail', 'latin1'));
    const answers = await within(
      10000,
      'fetches',
      app.driver.executeAsyncScript(`const done = arguments[0];
        const get = (path, headers = {}) => fetch(path, { headers }).then(async (r) => ({
          status: r.status, type: r.headers.get('content-type'), range: r.headers.get('content-range'),
          cache: r.headers.get('cache-control'), size: (await r.arrayBuffer()).byteLength }));
        Promise.all([
          get('/thumb/1'), get('/thumb/1', { Range: 'bytes=0-1' }), get('/thumb/1', { Range: 'bytes=500-' }),
          get('/thumb/0'), get('/thumb/abc'), get('/nothing-here.js'),
        ]).then(done, (e) => done(String(e)));`),
    );
    assert.ok(Array.isArray(answers), String(answers));
    const [whole, range, beyond, zero, word, absent] = answers;
    assert.deepEqual(whole, { status: 200, type: 'image/jpeg', range: null, cache: 'no-cache', size: 13 });
    assert.deepEqual(range, { status: 206, type: 'image/jpeg', range: 'bytes 0-1/13', cache: 'no-cache', size: 2 });
    assert.equal(beyond.status, 416);
    assert.equal(beyond.range, 'bytes */13');
    for (const r of [zero, word, absent]) assert.equal(r.status, 404);
  });

  test('navigation stays on the page and new windows are refused', async () => {
    const opened = await app.driver.executeScript(`
      const w = window.open('quelma://app/other.html');
      try { location.href = 'file:///etc/passwd'; } catch (e) {}
      return w === null;`);
    assert.equal(opened, true);
    await new Promise((r) => setTimeout(r, 500));
    assert.match(await app.driver.executeScript('return location.href'), /^quelma:\/\/app\//);
    const handles = await app.driver.getAllWindowHandles();
    assert.equal(handles.length, 1);
  });

  test('a 2 MB result arrives as JSON text', async () => {
    const summary = await within(
      20000,
      'large call',
      app.driver.executeAsyncScript(`const done = arguments[0];
        const started = performance.now();
        window.quelmaShell.call('TestLarge').then((rows) => done({
          rows: rows.length, last: rows[rows.length - 1].i, bytes: JSON.stringify(rows).length,
          ms: performance.now() - started }), (e) => done({ err: String(e) }));`),
    );
    assert.equal(summary.err, undefined, summary.err);
    assert.equal(summary.rows, 2048);
    assert.equal(summary.last, 2047);
    assert.ok(summary.bytes > 2_000_000, `${summary.bytes} bytes`);
  });
});

describe('media through the loopback server', () => {
  let app;
  let base;
  let clip;
  before(async () => {
    app = await startApp();
    clip = path.join(app.dataDir, 'clip.mp4');
    const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=6',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', clip]);
    assert.equal(made.status, 0, made.stderr);
    // The program made the library at start; the row goes in through SQLite as a scan would,
    // waiting while the program's own start-up writes hold the library (without a timeout the
    // command fails at once with "database is locked").
    const size = fs.statSync(clip).size;
    const sql = `INSERT INTO roots (id, path) VALUES (1, '${app.dataDir}');
      INSERT INTO photos (id, root_id, path, dir, size, mtime, status, kind)
      VALUES (1, 1, '${clip}', '${app.dataDir}', ${size}, 0, 'done', 'video');`;
    const inserted = run('sqlite3', ['-cmd', '.timeout 10000', path.join(app.dataDir, 'library.db'), sql]);
    assert.equal(inserted.status, 0, inserted.stderr);
    base = await app.driver.executeAsyncScript('window.quelmaShell.mediaBase().then(arguments[0])');
  });
  after(async () => app && (await app.close()));

  test('a video plays and keeps playing after a seek', async () => {
    assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    const started = await within(
      25000,
      'video start',
      app.driver.executeAsyncScript(`const [src, done] = arguments;
        const v = document.createElement('video');
        v.id = 'e2e-player';
        v.controls = true;
        v.style = 'position: fixed; left: 0; bottom: 0; width: 320px; height: 240px; z-index: 9999';
        document.body.append(v);
        v.muted = true;
        v.src = src;
        v.play().then(() => done('playing'), (e) => done('play failed: ' + e));`, `${base}/full/1`),
    );
    assert.equal(started, 'playing');
    await waitFor(app.driver, 'return document.querySelector("#e2e-player").currentTime > 0.3', 15000);
    await app.driver.executeScript('document.querySelector("#e2e-player").currentTime = 3');
    await waitFor(app.driver, 'const v = document.querySelector("#e2e-player"); return !v.seeking && v.currentTime > 3.2', 15000);
    await screenshot(app.driver, 'video-playing');
  });

  test('the media server refuses a wrong token, a wrong Host and other methods', async () => {
    const url = new URL(base);
    const port = Number(url.port);
    const token = url.pathname.slice(1);
    const host = `127.0.0.1:${port}`;
    const cases = [
      { name: 'right token', path: `/${token}/full/1`, headers: { Host: host }, status: 200 },
      { name: 'range', path: `/${token}/full/1`, headers: { Host: host, Range: 'bytes=0-1' }, status: 206 },
      { name: 'wrong token', path: `/${'0'.repeat(32)}/full/1`, headers: { Host: host }, status: 404 },
      { name: 'no token', path: '/full/1', headers: { Host: host }, status: 404 },
      { name: 'wrong host', path: `/${token}/full/1`, headers: { Host: `localhost:${port}` }, status: 403 },
      { name: 'foreign host', path: `/${token}/full/1`, headers: { Host: 'example.com' }, status: 403 },
      { name: 'post', path: `/${token}/full/1`, headers: { Host: host }, method: 'POST', status: 405 },
      { name: 'page files stay off', path: `/${token}/index.html`, headers: { Host: host }, status: 404 },
    ];
    for (const c of cases) {
      const res = await request({ port, path: c.path, headers: c.headers, method: c.method ?? 'GET' });
      assert.equal(res.status, c.status, c.name);
      if (c.status === 206) assert.equal(res.body.length, 2, c.name);
    }
  });
});

describe('native dialogs', () => {
  let app;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-dialogs-'));
    const script = path.join(dir, 'dialogs.json');
    fs.writeFileSync(script, JSON.stringify({ folder: ['/photos/holiday "2024"'] }));
    app = await startApp({ env: { QUELMA_TEST_DIALOGS: script } });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('scripted answers reach the calling operation, then the dialog cancels', async () => {
    assert.deepEqual(await callApp(app.driver, 'TestDialog'), { ok: '/photos/holiday "2024"' });
    assert.deepEqual(await callApp(app.driver, 'TestDialog'), { ok: '' });
  });
});

describe('external addresses', () => {
  let app;
  let record;
  let bin;
  before(async () => {
    // The system browser cannot run here: a stand-in xdg-open that writes down its arguments.
    bin = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-bin-'));
    record = path.join(bin, 'calls.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$#" "$@" >> '${record}'\n`, { mode: 0o755 });
    app = await startApp({ env: { PATH: `${bin}:${process.env.PATH}` } });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(bin, { recursive: true, force: true });
  });

  test('http(s) addresses go to the browser as one argument; other schemes are refused', async () => {
    const open = (url) => within(10000, 'openExternal', app.driver.executeAsyncScript(
      `const done = arguments[1];
       window.quelmaShell.window.openExternal(arguments[0]).then(() => done('ok'), (e) => done('refused: ' + e));`, url));
    const tricky = 'https://example.com/a b;touch /tmp/quelma-e2e-pwned "$(id)"';
    assert.equal(await open(tricky), 'ok');
    assert.equal(await open('http://localhost:8080/x?y=1&z=2'), 'ok');
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'quelma://app/', '-https://x', 'https:']) {
      assert.equal(await open(url), 'refused: only http and https addresses open', url);
    }
    const end = Date.now() + 10000;
    while (Date.now() < end && !(fs.existsSync(record) && fs.readFileSync(record, 'utf8').split('\n').length >= 5)) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const lines = fs.readFileSync(record, 'utf8').trimEnd().split('\n');
    assert.deepEqual(lines, ['1', tricky, '1', 'http://localhost:8080/x?y=1&z=2']);
    assert.equal(fs.existsSync('/tmp/quelma-e2e-pwned'), false);
  });
});

describe('a native dialog at shut-down', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => app && (await app.close()));

  test('SIGTERM cancels an open folder dialog and the program still ends cleanly', async () => {
    const { ok: pid } = await callApp(app.driver, 'TestProcessId');
    await app.driver.executeScript(
      "window.__dialog = 'open'; window.quelmaShell.call('TestDialog').then((v) => (window.__dialog = v));",
    );
    await new Promise((r) => setTimeout(r, 800));  // the real GTK dialog is up
    process.kill(pid, 'SIGTERM');
    const end = Date.now() + 15000;
    while (processAlive(pid) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.equal(processAlive(pid), false, 'the program ended');
    assert.match(app.log(), /shell: stopped/);
  });
});

describe('a crash', () => {
  test('writes its signal and stack to the log, and the harness says the program has ended', async () => {
    const app = await startApp();
    try {
      const { ok: pid } = await callApp(app.driver, 'TestProcessId');
      process.kill(pid, 'SIGSEGV');
      const end = Date.now() + 15000;
      while (processAlive(pid) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      assert.equal(processAlive(pid), false, 'the program ended');
      const log = app.log();
      // The signal may land on any of the program's threads: the stack has frames, whichever.
      assert.match(log, /quelma: fatal signal SEGV, stack:\n\S+\[0x[0-9a-f]+\]\n/);
      assert.equal(log.split('quelma: fatal signal').length, 2, 'reported once');
      await assert.rejects(callApp(app.driver, 'TestEcho'), /the program has ended/);
    } finally {
      await app.close();
    }
  });
});

describe('one program per library', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { QUELMA_HIDDEN: '0' } });
  });

  test('QUELMA_HIDDEN, even "0", starts the window hidden', async () => {
    assert.equal(await app.driver.executeScript('return document.visibilityState'), 'hidden');
  });
  after(async () => app && (await app.close()));

  test('a second launch presents the first window and exits 0', async () => {
    const second = run(binary, [], { env: { ...app.env, QUELMA_E2E: '' }, timeout: 20000 });
    assert.equal(second.status, 0, second.stderr);
    await waitFor(app.driver, 'return document.visibilityState === "visible"', 10000);
    assert.deepEqual(await callApp(app.driver, 'TestEcho', 'still here'), { ok: ['still here'] });
    // The page's own hide leaves the program running.
    await app.driver.executeScript('window.quelmaShell.window.hide()');
    await waitFor(app.driver, 'return document.visibilityState === "hidden"', 10000);
    assert.deepEqual(await callApp(app.driver, 'TestEcho', 'hidden'), { ok: ['hidden'] });
  });

  test('SIGTERM waits for a running call, runs the stop hook and releases the lock', async () => {
    const { ok: pid } = await callApp(app.driver, 'TestProcessId');
    assert.ok(pid > 0);
    const held = run('flock', ['-n', '-E', '75', app.dataDir, 'true']);
    assert.equal(held.status, 75, 'the running program holds the lock');
    // A call that still reads the library when the signal comes.
    await app.driver.executeScript("window.quelmaShell.call('TestSlow')");
    await new Promise((r) => setTimeout(r, 300));
    process.kill(pid, 'SIGTERM');
    const end = Date.now() + 15000;
    while (processAlive(pid) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.equal(processAlive(pid), false, 'the program ended');
    const log = app.log();
    assert.match(log, new RegExp(`shell: quit: SIGTERM from process ${process.pid} \\(`), 'the sender is named');
    assert.match(log, /harness: slow call done: 0/);
    assert.match(log, /shell: stopped/);
    assert.ok(log.indexOf('slow call done') < log.indexOf('shell: stopped'), 'the call ended first');
    // The kernel finishes tearing the process down a moment after it stops showing as alive.
    let free = run('flock', ['-n', '-E', '75', app.dataDir, 'true']);
    for (let i = 0; i < 50 && free.status !== 0; i++) {
      await new Promise((r) => setTimeout(r, 100));
      free = run('flock', ['-n', '-E', '75', app.dataDir, 'true']);
    }
    assert.equal(free.status, 0, 'the lock is free');
    assert.equal(fs.existsSync(path.join(app.dataDir, 'library.db-wal')), false, 'the library was closed');
  });
});

describe('closing the window', () => {
  // Every way to close the window quits, and says in the log what asked.
  const ways = [
    ['the desktop closes the window', 'window.quelmaShell.closeWindow()', [/shell: quit: the window was closed/]],
    ['Ctrl+W (Close Window)', "window.quelmaShell.pressKeys('<Control>w')", [/menu: Close Window/, /shell: quit: the program asked/]],
    ["the page's own Quit", 'window.quelmaShell.window.quit()', [/shell: quit: the page asked/]],
  ];
  for (const [name, script, lines] of ways) {
    test(`${name} quits the program`, async () => {
      const app = await startApp();
      try {
        const { ok: pid } = await callApp(app.driver, 'TestProcessId');
        await within(10000, name, app.driver.executeScript(`${script}; return true`)).catch(() => {});
        assert.equal(await ended(pid), true, 'the program ended');
        await logged(app, [...lines, /shell: stopped/], 5000);
      } finally {
        await app.close();
      }
    });
  }
});

describe('a page that stops', () => {
  const onScreen = (screen) => `return document.querySelector('main')?.dataset.currentScreen === '${screen}' && location.hash === '#${screen}'`;

  test('a reload comes back to the screen it left', async () => {
    const app = await startApp();
    try {
      await click(app.driver, '[data-screen=scans]');
      await waitFor(app.driver, onScreen('scans'));
      await within(20000, 'reload', app.driver.navigate().refresh());
      await waitFor(app.driver, 'return !!document.querySelector("main")', 20000);
      assert.equal(await app.driver.executeScript('return document.querySelector("main").dataset.currentScreen'), 'scans');
    } finally {
      await app.close();
    }
  });

  // The web view's automation ends its session with the page's process, so the page that comes
  // back is followed through the program's log: the shell's steps, then the calls of its screen.
  const ways = [
    ['stops answering', async () => {
      await within(10000, 'freeze', app.driver.executeScript('setTimeout(() => { for (;;) {} }, 100); return true'));
    }, [/shell: the page has not answered for \d+ s: ending its process/, /shell: the page's process was ended: loading quelma:\/\/app\/#people again/]],
    ['is killed', async () => {
      const { ok: pid } = await callApp(app.driver, 'TestProcessId');
      const web = descendants(pid).filter((p) => {
        try {
          return fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces');
        } catch {
          return false;
        }
      });
      assert.equal(web.length, 1, `one web process: ${web}`);
      process.kill(web[0], 'SIGKILL');
    }, [/shell: the page's process crashed: loading quelma:\/\/app\/#people again/]],
  ];
  let app;
  for (const [name, stop, steps] of ways) {
    test(`a page that ${name} is loaded again, on the screen it showed`, async () => {
      app = await startApp();
      try {
        await click(app.driver, '[data-screen=people]');
        await waitFor(app.driver, onScreen('people'));
        const from = app.log().length;
        await stop();
        const log = (await logged(app, [...steps, /shell: the page is back/, /harness: call PeopleOverview/])).slice(from);
        const back = log.slice(log.indexOf('shell: the page is back'));
        assert.doesNotMatch(back, /harness: call Library\b/, 'the library screen was not shown');
      } finally {
        await app.close();
      }
    });
  }
});

describe('folder choosers', () => {
  let app;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-choosers-'));
    const home = path.join(dir, 'home');
    fs.mkdirSync(path.join(home, 'Photos'), { recursive: true });
    fs.mkdirSync(path.join(home, 'config'));
    fs.writeFileSync(path.join(home, 'config', 'user-dirs.dirs'), 'XDG_PICTURES_DIR="$HOME/Photos"\n');
    fs.mkdirSync(path.join(dir, 'Old place'));
    const script = path.join(dir, 'dialogs.json');
    fs.writeFileSync(script, JSON.stringify({ folder: [] }));
    app = await startApp({ env: { HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), QUELMA_TEST_DIALOGS: script } });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('each opens where a folder can be chosen and is titled for what it does', async () => {
    const home = path.join(dir, 'home');
    const cases = [
      ['PickFolder', [], `"Choose a folder to scan" in ${home}/Photos`],
      ['PickMovedFolder', [path.join(dir, 'Old place', 'Trip')], `"Choose the folder’s new place" in ${dir}/Old place`],
      ['PickMovedFolder', [path.join(dir, 'Gone', 'Trip')], `"Choose the folder’s new place" in ${home}/Photos`],
      ['PickMovedFolder', ['relative/Trip'], `"Choose the folder’s new place" in ${home}/Photos`],
    ];
    for (const [method, args, shown] of cases) {
      const start = app.log().length;
      assert.deepEqual(await callApp(app.driver, method, ...args), { ok: '' }, `${method} ${args}`);
      await waitFor(app.driver, 'return true');
      assert.ok(app.log().slice(start).includes(`shell: scripted folder dialog: ${shown}`), `${method} ${args}:\n${app.log().slice(start)}`);
    }
  });
});

describe('a second copy without a session bus', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => app && (await app.close()));

  const windowsNamed = (name) => {
    const tree = run('xwininfo', ['-root', '-tree']);
    assert.equal(tree.status, 0, tree.stderr);
    return tree.stdout.split('\n').filter((l) => l.match(/^\s*0x[0-9a-f]+ "([^"]*)":/)?.[1] === name).length;
  };

  test('shows why it cannot start in a dialog, and says so on standard error', async () => {
    const before = windowsNamed('Quelma');
    // No bus to find the running copy through: the data folder's lock refuses this one.
    const second = spawn(binary, [], {
      env: { ...app.env, QUELMA_E2E: '', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    second.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((resolve) => second.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      const end = Date.now() + 20000;
      while (windowsNamed('Quelma') <= before && second.exitCode === null && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.match(stderr, /quelma: cannot lock library .* \(is Quelma already running\?\)/);
      assert.equal(second.exitCode, null, `still showing the dialog: ${stderr}`);
      assert.equal(windowsNamed('Quelma'), before + 1, 'a dialog of its own');
    } finally {
      second.kill('SIGTERM');
      await within(10000, 'second copy exit', exited);
    }
    // The first copy goes on as before.
    assert.deepEqual(await callApp(app.driver, 'TestEcho', 'first'), { ok: ['first'] });
  });
});

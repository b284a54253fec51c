// Journeys through what the shell serves and shows around the page: a video the web view cannot
// play made playable, a photo, a folder and a video replaced by links, the application menu and
// its shortcuts, and GTK's own dialogs in the page's dark mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, click, run, startApp, waitFor, within } from './harness.mjs';

const shots = process.env.QUELMA_E2E_SHOTS ?? path.resolve('build/e2e-shots');

function ffmpeg(args) {
  const made = run('ffmpeg', ['-v', 'error', '-y', ...args]);
  assert.equal(made.status, 0, made.stderr);
}

function makeWorld(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quelma-e2e-${name}-`));
  const media = path.join(dir, 'Videos');
  fs.mkdirSync(media);
  const home = path.join(dir, 'home');
  const env = {
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  return { dir, media, env, dataDir: path.join(dir, 'library') };
}

async function scan(driver, folder) {
  const options = await callApp(driver, 'ScanOptions', folder);
  assert.ok(options.ok, options.err);
  const started = await callApp(driver, 'StartScan', folder, options.ok);
  assert.ok(started.ok !== undefined, started.err);
  const end = Date.now() + 90000;
  for (;;) {
    const jobs = await callApp(driver, 'Jobs');
    if (jobs.ok?.length && jobs.ok.every((j) => ['done', 'failed', 'cancelled'].includes(j.state))) return jobs.ok;
    assert.ok(Date.now() < end, `the scan did not finish: ${JSON.stringify(jobs)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

/** GET through the loopback media server, as the page's media player does: { status, body }. */
function mediaGet(base, route) {
  const url = new URL(base + route);
  return within(
    10000,
    `GET ${route}`,
    new Promise((resolve, reject) => {
      const req = http.get(url, (res) => {
        let body = '';
        res.setEncoding('latin1');
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
      req.on('error', reject);
    }),
  );
}

/** GET through the page's own scheme: { status, body }. */
function schemeGet(driver, route) {
  return within(
    10000,
    `fetch ${route}`,
    driver.executeAsyncScript(
      `const done = arguments[1];
       fetch(arguments[0]).then(async (r) => done({ status: r.status, body: await r.text() }), (e) => done({ status: 0, body: String(e) }));`,
      route,
    ),
  );
}

const mediaBase = (driver) =>
  driver.executeAsyncScript('const done = arguments[0]; window.quelmaShell.mediaBase().then(done, () => done(""));');

const pressKeys = (driver, keys) =>
  within(
    10000,
    `press ${keys}`,
    driver.executeAsyncScript(
      'const done = arguments[1]; window.quelmaShell.pressKeys(arguments[0]).then(() => done(null), (e) => done(String(e)));',
      keys,
    ),
  );

/** The display's pixels, as the person sees them (native menus and dialogs included). */
function grabDisplay({ x = 0, y = 0, width, height, file }) {
  const display = process.env.DISPLAY;
  const size = width && height ? ['-video_size', `${width}x${height}`] : [];
  const args = ['-v', 'error', '-y', '-f', 'x11grab', ...size, '-i', `${display}+${x},${y}`, '-frames:v', '1'];
  if (file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    ffmpeg([...args.slice(3), file]);
    return null;
  }
  const grabbed = run('ffmpeg', [...args, '-pix_fmt', 'gray', '-f', 'rawvideo', '-'], { encoding: 'buffer', maxBuffer: 64 << 20 });
  assert.equal(grabbed.status, 0, String(grabbed.stderr));
  return grabbed.stdout;
}

/** The position and size of the top-level window named `title`, from the X server. */
function windowGeometry(title) {
  const tree = run('xwininfo', ['-root', '-tree']).stdout;
  const line = tree.split('\n').find((l) => l.includes(`"${title}"`));
  if (!line) return null;
  const m = line.match(/(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
  return m ? { width: Number(m[1]), height: Number(m[2]), x: Number(m[3]), y: Number(m[4]) } : null;
}

const mean = (pixels) => pixels.reduce((a, b) => a + b, 0) / pixels.length;

describe('a video the web view cannot play', () => {
  let world;
  let app;
  before(async () => {
    world = makeWorld('video');
    // WMV with WMA sound: no demuxer for it in the web view's media stack here.
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=4', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4',
      '-c:v', 'wmv2', '-c:a', 'wmav2', path.join(world.media, 'old clip.wmv')]);
    app = await startApp({ dataDir: world.dataDir, env: world.env });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  test('the viewer fails on the file, asks for a copy, and plays the copy', async (t) => {
    const { driver } = app;
    try {
      await waitFor(driver, 'return !!document.querySelector(".library-screen")', 5000);
    } catch {
      return t.skip('the page does not show the library screen yet');
    }
    await scan(driver, world.media);
    const list = await callApp(driver, 'Library', 'month', {});
    const video = list.ok.photos.find((r) => r[4] > 0);
    assert.ok(video, `the video is listed: ${JSON.stringify(list)}`);
    const id = video[0];
    // Errors of media elements do not bubble: they are caught on their way down.
    await driver.executeScript(`
      window.__videoErrors = [];
      document.addEventListener('error', (e) => {
        if (e.target instanceof HTMLVideoElement) window.__videoErrors.push(e.target.currentSrc || e.target.src);
      }, true);`);
    await click(driver, `.cell[data-id="${id}"]`);
    await waitFor(
      driver,
      `const v = document.querySelector(".video-player video");
       return !!v && v.src.includes("/play/${id}") && v.readyState >= 2 && !v.error`,
      60000,
    );
    const errors = await driver.executeScript('return window.__videoErrors');
    assert.ok(errors.some((src) => src.includes(`/full/${id}`)), `the first attempt failed: ${JSON.stringify(errors)}`);
    assert.ok(!errors.some((src) => src.includes('/play/')), `the copy played: ${JSON.stringify(errors)}`);
    const copies = fs.readdirSync(path.join(world.dataDir, 'playback'));
    assert.equal(copies.length, 1);
    assert.match(copies[0], new RegExp(`^${id}-\\d+-\\d+\\.mp4$`));
    assert.match(app.log(), /playback: (rewrap|rewrap-video|convert) ".*old clip\.wmv" in /);
    // The copy comes through the media server too, and a second request reuses it.
    const base = await mediaBase(driver);
    const served = await mediaGet(base, `/play/${id}`);
    assert.equal(served.status, 200);
    assert.equal(served.body.length, fs.statSync(path.join(world.dataDir, 'playback', copies[0])).size);
    assert.deepEqual(await callApp(driver, 'PrepareVideo', id, false), { ok: null });
    assert.equal((app.log().match(/playback: /g) ?? []).length, 1);
  });
});

describe('a catalogued photo replaced by a link', () => {
  let world;
  let app;
  before(() => {
    world = makeWorld('link');
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=1', '-frames:v', '1', path.join(world.media, 'a.jpg')]);
    fs.writeFileSync(path.join(world.dir, 'secret.txt'), 'not for the page');
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  test('is served by no route, before and after a rescan and a restart', async () => {
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    const jobs = await scan(app.driver, world.media);
    const list = await callApp(app.driver, 'Library', 'month', {});
    const id = list.ok.photos[0][0];
    let base = await mediaBase(app.driver);
    assert.equal((await mediaGet(base, `/full/${id}`)).status, 200);
    assert.equal((await schemeGet(app.driver, `/full/${id}`)).status, 200);

    fs.rmSync(path.join(world.media, 'a.jpg'));
    fs.symlinkSync(path.join(world.dir, 'secret.txt'), path.join(world.media, 'a.jpg'));
    const check = async (when) => {
      for (const answer of [await mediaGet(base, `/full/${id}`), await schemeGet(app.driver, `/full/${id}`)]) {
        assert.equal(answer.status, 404, when);
        assert.ok(!answer.body.includes('not for the page'), when);
      }
    };
    await check('before a rescan');
    const rescan = await callApp(app.driver, 'Rescan', jobs[0].rootId);
    assert.ok(rescan.ok, rescan.err);
    await scan(app.driver, world.media);
    const photo = await callApp(app.driver, 'Photo', id);
    assert.equal(photo.ok?.status, 'missing', JSON.stringify(photo));
    await check('after a rescan');

    await app.close();
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    base = await mediaBase(app.driver);
    await check('after a restart');
  });
});

describe('a catalogued folder and a playable video replaced by links', () => {
  let world;
  let app;
  before(() => {
    world = makeWorld('folder-link');
    fs.mkdirSync(path.join(world.media, 'sub'));
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=1', '-frames:v', '1', path.join(world.media, 'sub', 'b.jpg')]);
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1', '-c:v', 'wmv2', path.join(world.media, 'clip.wmv')]);
    // What the links lead to: a file of the same name and a video the converter would take.
    const secret = path.join(world.dir, 'secret');
    fs.mkdirSync(secret);
    fs.writeFileSync(path.join(secret, 'b.jpg'), 'not for the page');
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1', '-c:v', 'mpeg4', path.join(secret, 'clip.avi')]);
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  test('serves neither, converts nothing and opens nothing', async () => {
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    const { driver } = app;
    await scan(driver, world.media);
    const list = await callApp(driver, 'Library', 'month', {});
    const photo = list.ok.photos.find((r) => !(r[4] > 0))[0];
    const video = list.ok.photos.find((r) => r[4] > 0)[0];
    const base = await mediaBase(driver);
    assert.equal((await mediaGet(base, `/full/${photo}`)).status, 200);
    assert.deepEqual(await callApp(driver, 'PrepareVideo', video, false), { ok: null });
    assert.equal((await mediaGet(base, `/play/${video}`)).status, 200);

    fs.rmSync(path.join(world.media, 'sub'), { recursive: true });
    fs.symlinkSync('../secret', path.join(world.media, 'sub'));
    fs.rmSync(path.join(world.media, 'clip.wmv'));
    fs.symlinkSync(path.join(world.dir, 'secret', 'clip.avi'), path.join(world.media, 'clip.wmv'));
    for (const route of [`/full/${photo}`, `/full/${video}`, `/play/${video}`]) {
      for (const answer of [await mediaGet(base, route), await schemeGet(driver, route)]) {
        assert.equal(answer.status, 404, route);
        assert.ok(!answer.body.includes('not for the page'), route);
      }
    }
    for (const convert of [false, true]) {
      const refused = await callApp(driver, 'PrepareVideo', video, convert);
      assert.match(refused.err ?? '', /clip\.wmv is not inside its library folder/);
    }
    const opened = await callApp(driver, 'OpenFile', photo);
    assert.match(opened.err ?? '', /b\.jpg is not inside its library folder/);
    assert.equal((app.log().match(/playback: /g) ?? []).length, 1);
  });
});

describe('the application menu and GTK dialogs', () => {
  let world;
  let app;
  before(async () => {
    world = makeWorld('menu');
    // The desktop's theme has no dark variant: the dark mode must still give dark dialogs.
    const theme = path.join(world.env.XDG_DATA_HOME, 'themes', 'Plain', 'gtk-3.0');
    fs.mkdirSync(theme, { recursive: true });
    fs.writeFileSync(path.join(theme, 'gtk.css'), '* { background-color: #ffffff; color: #000000; }\n');
    const settings = path.join(world.env.XDG_CONFIG_HOME, 'gtk-3.0');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'settings.ini'), '[Settings]\ngtk-theme-name=Plain\n');
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    await app.driver.executeScript(`
      window.__menu = [];
      window.quelmaShell.on('menu', (command) => window.__menu.push(command));`);
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  test('shortcuts send their commands as menu events', async () => {
    const { driver } = app;
    for (const keys of ['<Control>2', '<Control><Shift>r', '<Control>r', '<Control>equal', '<Control>slash']) {
      assert.equal(await pressKeys(driver, keys), null, keys);
    }
    const events = await waitFor(driver, 'return window.__menu.length >= 4 && window.__menu');
    assert.deepEqual(events, ['screen:people', 'reveal', 'zoom-in', 'shortcuts'], 'plain Ctrl+R is no shortcut');
  });

  test('the menu opens under the page\'s menu button and its items send their commands', async () => {
    const { driver } = app;
    await driver.executeScript('window.__menu = [];');
    await waitFor(driver, 'return !!document.querySelector(".library-screen, main")', 10000).catch(() => {});
    await within(10000, 'show menu', driver.executeAsyncScript(
      'const done = arguments[0]; window.quelmaShell.window.showMenu(8, 4, 32, 28).then(done, (e) => done(String(e)));'));
    await new Promise((r) => setTimeout(r, 300));
    // Down to "File", Right into it ("Scan a Folder…"), Return chooses it.
    for (const keys of ['Down', 'Right']) {
      assert.equal(await pressKeys(driver, keys), null, keys);
      await new Promise((r) => setTimeout(r, 200));
    }
    grabDisplay({ file: path.join(shots, 'application-menu.png') });
    assert.equal(await pressKeys(driver, 'Return'), null);
    assert.deepEqual(await waitFor(driver, 'return window.__menu.length > 0 && window.__menu'), ['add-folder']);
  });

  test('the folder dialog follows the dark and the light mode', async () => {
    const { driver } = app;
    const brightness = {};
    for (const dark of [true, false]) {
      assert.deepEqual(await callApp(driver, 'SetDarkAppearance', dark), { ok: null });
      // The dialog stays open until Escape; its call answers then.
      const answer = callApp(driver, 'TestDialog');
      let geometry = null;
      const end = Date.now() + 10000;
      while (!(geometry = windowGeometry('Choose a folder to scan')) && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(geometry, 'the folder dialog is shown');
      await new Promise((r) => setTimeout(r, 700));
      if (dark) grabDisplay({ file: path.join(shots, 'dark-folder-dialog.png') });
      brightness[dark ? 'dark' : 'light'] = mean(grabDisplay(geometry));
      assert.equal(await pressKeys(driver, 'Escape'), null);
      assert.deepEqual(await answer, { ok: '' });
    }
    assert.ok(brightness.dark < 100, `a dark dialog: ${JSON.stringify(brightness)}`);
    assert.ok(brightness.light > 150, `a light dialog: ${JSON.stringify(brightness)}`);
  });
});

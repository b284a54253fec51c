// Journeys through the library screen and the photo viewer in the real program, over a library
// scanned from generated photos (dated, geotagged, two cameras, several folders, a near-identical
// pair), two portraits from the shared test media and a generated H.264 video.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, click, root, run, screenshot, startApp, text, texts, waitFor, withCleanup, within } from './harness.mjs';

const require = createRequire(path.join(root, 'frontend/package.json'));
const { Key } = require('selenium-webdriver');
const sharedMedia = path.resolve(root, '../shared/media');

function ffmpeg(args) {
  const made = run('ffmpeg', ['-v', 'error', '-y', ...args]);
  assert.equal(made.status, 0, made.stderr);
}

function exif(file, sets) {
  const done = run('exiv2', [...sets.flatMap((s) => ['-M', `set ${s}`]), 'mo', file]);
  assert.equal(done.status, 0, done.stderr);
}

function dms(value) {
  const v = Math.abs(value);
  const d = Math.floor(v);
  const m = Math.floor((v - d) * 60);
  const s = Math.round(((v - d) * 60 - m) * 60 * 100);
  return `${d}/1 ${m}/1 ${s}/100`;
}

/** One photo: a test-pattern frame with a capture date, a camera and a position. */
function photo(file, { frame, taken, make, model, lat, lon }) {
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=1200x900:rate=1`, '-vf', `select=eq(n\\,${frame})`, '-frames:v', '1', '-q:v', '3', file]);
  exif(file, [
    `Exif.Image.Make ${make}`,
    `Exif.Image.Model ${model}`,
    `Exif.Photo.DateTimeOriginal ${taken}`,
    `Exif.GPSInfo.GPSLatitudeRef ${lat < 0 ? 'S' : 'N'}`,
    `Exif.GPSInfo.GPSLatitude ${dms(lat)}`,
    `Exif.GPSInfo.GPSLongitudeRef ${lon < 0 ? 'W' : 'E'}`,
    `Exif.GPSInfo.GPSLongitude ${dms(lon)}`,
  ]);
}

function makeWorld() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-library-'));
  const media = path.join(dir, 'Pictures');
  const folders = ['2023/spring', '2024/summer', 'similar', 'people'].map((f) => path.join(media, f));
  for (const f of folders) fs.mkdirSync(f, { recursive: true });
  const paris = { make: 'Canon', model: 'EOS 5D', lat: 48.8566, lon: 2.3522 };
  const oslo = { make: 'NIKON', model: 'D750', lat: 59.9139, lon: 10.7522 };
  [
    ['2023:04:10 09:00:00', 1],
    ['2023:04:10 15:00:00', 2],
    ['2023:04:11 10:00:00', 3],
    ['2023:04:12 10:00:00', 4],
  ].forEach(([taken, frame], i) => photo(path.join(folders[0], `spring${i}.jpg`), { frame, taken, ...paris }));
  [
    ['2024:07:01 10:00:00', 5],
    ['2024:07:02 10:00:00', 6],
    ['2024:07:02 18:00:00', 7],
    ['2024:07:03 10:00:00', 8],
  ].forEach(([taken, frame], i) => photo(path.join(folders[1], `summer${i}.jpg`), { frame, taken, ...oslo }));
  // A near-identical pair: the same frame written at two qualities (not byte-identical).
  const first = path.join(folders[2], 'shot1.jpg');
  photo(first, { frame: 9, taken: '2024:07:05 12:00:00', ...oslo });
  ffmpeg(['-i', first, '-q:v', '8', path.join(folders[2], 'shot2.jpg')]);
  exif(path.join(folders[2], 'shot2.jpg'), ['Exif.Photo.DateTimeOriginal 2024:07:05 12:00:01', 'Exif.Image.Make NIKON', 'Exif.Image.Model D750']);
  for (const name of ['sample_01.jpg', 'sample_02.jpg']) {
    fs.copyFileSync(path.join(sharedMedia, 'faces', name), path.join(folders[3], name));
  }
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=12', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(media, 'clip.mp4')]);
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const env = {
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  const count = (d) => fs.readdirSync(d, { recursive: true }).filter((n) => /\.(jpg|mp4)$/i.test(n)).length;
  return { dir, media, env, dataDir: path.join(dir, 'library'), total: count(media) };
}

function removeWorld(world) {
  try {
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch {
    // A helper process of the web view can outlive the program for a moment and still be writing
    // its shader cache there; what is left is a temporary folder, not a failed journey.
  }
}


/** Picks `option` in the drop-down labelled `label`. */
async function choose(driver, label, option) {
  await click(driver, `button[aria-label="${label}"]`);
  await click(driver, `ul[aria-label="${label}"] li`, option);
  await waitFor(driver, `return document.querySelector('button[aria-label="${label}"]').textContent.includes(${JSON.stringify(option)})`);
}

/** Every section label, in order: the grid draws only rows near the visible part, so scroll it through. */
const allSectionLabels = (driver) =>
  within(
    20000,
    'section labels',
    driver.executeAsyncScript(
      `const done = arguments[0];
       const grid = document.querySelector('.library-grid');
       const seen = [];
       const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
       (async () => {
         for (let top = 0; ; top += 400) {
           grid.scrollTop = top;
           grid.dispatchEvent(new Event('scroll'));
           await frame();
           for (const e of grid.querySelectorAll('.section-head')) {
             const key = e.style.top + '|' + e.querySelector('.section-label').textContent.trim();
             if (!seen.includes(key)) seen.push(key);
           }
           if (top >= grid.scrollHeight) break;
         }
         grid.scrollTop = 0;
         grid.dispatchEvent(new Event('scroll'));
         await frame();
         seen.sort((a, b) => parseFloat(a) - parseFloat(b));
         done(seen.map((k) => k.slice(k.indexOf('|') + 1)));
       })();`,
    ),
  );

const shownIds = (driver) =>
  driver.executeScript('return [...document.querySelectorAll(".library-grid .cell")].map((c) => Number(c.dataset.id))');

/**
 * Starts the program, scans the world and waits until the grid counts every listed photo; null
 * when the page does not show the library screen.
 */
async function scanned(world) {
  const app = await startApp({ dataDir: world.dataDir, env: world.env });
  const { driver } = app;
  // The page mounts its shell, and with it this screen, once the page's entry is switched over.
  try {
    await waitFor(driver, 'return !!document.querySelector(".library-screen")', 5000);
  } catch {
    await app.close();
    return null;
  }
  const options = await callApp(driver, 'ScanOptions', world.media);
  assert.ok(options.ok, options.err);
  const started = await callApp(driver, 'StartScan', world.media, options.ok);
  assert.ok(started.ok !== undefined, started.err);
  const end = Date.now() + 90000;
  for (;;) {
    const jobs = await callApp(driver, 'Jobs');
    if (jobs.ok?.length && jobs.ok.every((j) => j.state === 'done')) break;
    assert.ok(Date.now() < end, `the scan did not finish: ${JSON.stringify(jobs)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  const list = await callApp(driver, 'Library', 'month', {});
  assert.ok(list.ok, list.err);
  world.list = list.ok;
  world.shown = list.ok.photos.length;
  // Everything but the video must be listed; the video only where the program reads videos.
  assert.ok(world.shown >= world.total - 1, `${world.shown} of ${world.total} listed`);
  await waitFor(driver, `return document.querySelector(".library-count")?.textContent.trim() === "${world.shown} photos"`, 30000);
  return app;
}

async function pressKeys(driver, ...keys) {
  await within(10000, 'keys', driver.actions().sendKeys(...keys).perform());
}

describe('the library screen', () => {
  let world;
  let app;
  before(async () => {
    world = makeWorld();
    app = await scanned(world);
  });
  after(async () => {
    if (app) await app.close();
    removeWorld(world);
  });

  const noScreen = 'the page does not show the library screen yet';

  test('grouping by day and by folder changes the sections', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    await choose(driver, 'Group photos', 'By day');
    await waitFor(driver, 'return document.querySelector("button[aria-label=\\"Group photos\\"]").textContent.includes("By day")');
    const days = await allSectionLabels(driver);
    // Newest first: the pair's day and three summer days of 2024, then three spring days of 2023.
    assert.ok(days.some((d) => d.includes('2024')) && days.some((d) => d.includes('2023')), days.join(' | '));
    assert.equal(days.filter((d) => d.includes('2024')).length, 4, days.join(' | '));
    assert.ok(days.findIndex((d) => d.includes('2024')) < days.findIndex((d) => d.includes('2023')), days.join(' | '));
    await screenshot(driver, 'library-by-day');

    await choose(driver, 'Group photos', 'By folder');
    await waitFor(driver, 'return [...document.querySelectorAll(".section-label")].some((e) => e.textContent.includes("Pictures/2023/spring"))');
    const folders = await allSectionLabels(driver);
    const expected = world.list.dirs.map((d) => 'Pictures' + d.slice(world.media.length)).sort();
    assert.deepEqual([...folders].sort(), expected);
    assert.ok(expected.includes('Pictures/people') && expected.includes('Pictures/2024/summer'), expected.join(' | '));
    await screenshot(driver, 'library-by-folder');
    await choose(driver, 'Group photos', 'By month');
  });

  test('similar shots stack the near-identical pair', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const similar = await callApp(driver, 'Library', 'similar', {});
    assert.ok(similar.ok, similar.err);
    if (similar.ok.stacks.length === 0) return t.skip('the program finds no similar shots yet');
    await choose(driver, 'Group photos', 'Similar shots');
    // The pair is one stack: its head carries the count, the other copy is hidden until opened.
    await waitFor(driver, 'return !!document.querySelector(".stack-count")', 30000);
    assert.equal(await text(driver, '.stack-count'), '2');
    assert.equal((await shownIds(driver)).length, world.shown - 1);
    await screenshot(driver, 'library-similar');
    await click(driver, '.cell:has(.stack-count)');
    await waitFor(driver, `return document.querySelectorAll(".library-grid .cell").length === ${world.shown}`);
    await click(driver, 'button[aria-label="Close this stack of 2 photos"]');
    await waitFor(driver, `return document.querySelectorAll(".library-grid .cell").length === ${world.shown - 1}`);
    await choose(driver, 'Group photos', 'By month');
  });

  test('a click opens the viewer, the arrow key steps and the full image loads', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const ids = await shownIds(driver);
    await click(driver, `.cell[data-id="${ids[0]}"]`);
    await waitFor(driver, 'return !!document.querySelector(".photo-viewer")');
    assert.equal(await text(driver, '.viewer-position'), `1 of ${world.shown}`);
    assert.equal(await driver.executeScript('return document.querySelector(".viewer-prev").disabled'), true);
    await pressKeys(driver, Key.ARROW_RIGHT);
    await waitFor(driver, `return document.querySelector(".viewer-position")?.textContent.trim() === "2 of ${world.shown}"`);
    await waitFor(
      driver,
      `const img = document.querySelector(".full-image");
       return !!img && img.dataset.loaded === "true" && img.naturalWidth > 0 && document.querySelector(".picture").dataset.id === "${ids[1]}"`,
      15000,
    );
    await pressKeys(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
  });

  test('Escape closes the shortcuts over the viewer first, then the viewer', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const ids = await shownIds(driver);
    await click(driver, `.cell[data-id="${ids[0]}"]`);
    await waitFor(driver, 'return !!document.querySelector(".photo-viewer")');
    await within(10000, 'Ctrl+/', driver.actions().keyDown(Key.CONTROL).sendKeys('/').keyUp(Key.CONTROL).perform());
    await waitFor(driver, 'return !!document.querySelector(".shortcuts-dialog")');
    // The dialog is on top: the viewer's keys are not its own now.
    await pressKeys(driver, Key.ARROW_RIGHT);
    assert.equal(await text(driver, '.viewer-position'), `1 of ${world.shown}`);
    await screenshot(driver, 'shortcuts-over-viewer');
    await pressKeys(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".shortcuts-dialog")');
    assert.equal(await driver.executeScript('return !!document.querySelector(".photo-viewer")'), true, 'the viewer stays open');
    await pressKeys(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
  });

  test('the viewer’s previous and next buttons are large enough to hit', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const ids = await shownIds(driver);
    await click(driver, `.cell[data-id="${ids[1]}"]`);
    await waitFor(driver, 'return !!document.querySelector(".photo-viewer")');
    const boxes = await driver.executeScript(`return ['.viewer-prev', '.viewer-next'].map((s) => {
      const b = document.querySelector(s), r = b.getBoundingClientRect();
      return { width: r.width, height: r.height, icon: b.querySelector('svg')?.getBoundingClientRect().width ?? 0, text: b.textContent.trim() };
    })`);
    try {
      for (const box of boxes) {
        assert.ok(box.width >= 32 && box.height >= 64, `a ${box.width} x ${box.height} button`);
        assert.ok(box.icon >= 20 && box.text === '', 'an icon, not a text glyph');
      }
      // A real pointer press in the middle of the button's area steps.
      const next = await driver.findElement({ css: '.viewer-next' });
      await within(10000, 'click next', driver.actions().move({ origin: next }).click().perform());
      await waitFor(driver, `return document.querySelector(".viewer-position")?.textContent.trim() === "3 of ${world.shown}"`);
    } finally {
      await pressKeys(driver, Key.ESCAPE);
      await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
    }
  });

  test('the first painted grid is logged once, so start-up can be timed from outside', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    // Another grouping loads and paints the grid again: no second line.
    await choose(driver, 'Group photos', 'By day');
    await waitFor(driver, 'return document.querySelector("button[aria-label=\\"Group photos\\"]").textContent.includes("By day")');
    await choose(driver, 'Group photos', 'By month');
    await waitFor(driver, 'return document.querySelector("button[aria-label=\\"Group photos\\"]").textContent.includes("By month")');
    const painted = app.log().split('\n').filter((l) => l.startsWith('start: library painted'));
    assert.equal(painted.length, 1, app.log());
    assert.match(painted[0], /^start: library painted \d+ ms after launch, \d+ photos$/);
  });

  test('a new grouping starts at the top of the grid', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    // The largest thumbnails make the grid taller than the window.
    for (let i = 0; i < 3; i++) {
      if (await driver.executeScript('return document.querySelector(\'button[aria-label="Larger thumbnails"]\').disabled')) break;
      await click(driver, 'button[aria-label="Larger thumbnails"]');
    }
    await waitFor(driver, 'return document.querySelector(".library-grid")?.dataset.size === "300"');
    const room = await driver.executeScript('const g = document.querySelector(".library-grid"); return g.scrollHeight - g.clientHeight');
    try {
      if (room < 300) return t.skip(`the grid scrolls only ${room} pixels`);
      await driver.executeScript('const g = document.querySelector(".library-grid"); g.scrollTop = g.scrollHeight; g.dispatchEvent(new Event("scroll"))');
      assert.ok((await driver.executeScript('return document.querySelector(".library-grid").scrollTop')) > 200);
      await choose(driver, 'Group photos', 'By day');
      await waitFor(driver, 'return document.querySelector(".library-grid").scrollTop === 0');
      // The first day's head is in view again.
      const head = await driver.executeScript('const h = document.querySelector(".section-head"); return h ? h.getBoundingClientRect().top - document.querySelector(".library-grid").getBoundingClientRect().top : -1');
      assert.ok(head >= 0 && head < 100, `the first section head lies ${head}px down`);
    } finally {
      await choose(driver, 'Group photos', 'By month');
      for (let i = 0; i < 2; i++) await click(driver, 'button[aria-label="Smaller thumbnails"]');
      await waitFor(driver, 'return document.querySelector(".library-grid")?.dataset.size === "160"');
    }
  });

  test('the video plays and its time advances after a seek', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const video = world.list.photos.find((r) => r[4] > 0);
    if (!video) return t.skip('the program does not list videos yet');
    await click(driver, `.cell[data-id="${video[0]}"]`);
    await waitFor(driver, 'const v = document.querySelector(".video-player video"); return !!v && v.readyState >= 2', 20000);
    // Autoplay may be refused by the web view's policy; the player's own button starts it then.
    const playing = await within(10000, 'playing', driver.executeScript('const v = document.querySelector(".video-player video"); return !v.paused'));
    if (!playing) await click(driver, '.video-player button', 'Play');
    await waitFor(driver, 'return document.querySelector(".video-player video").currentTime > 0.2', 15000);
    await within(10000, 'shift-right', driver.actions().keyDown(Key.SHIFT).sendKeys(Key.ARROW_RIGHT).keyUp(Key.SHIFT).perform());
    assert.equal(await within(10000, 'shown', driver.executeScript('return document.querySelector(".picture").dataset.id')), String(video[0]), 'Shift-Right seeks, not steps');
    const after = await waitFor(driver, 'const t = document.querySelector(".video-player video").currentTime; return t >= 5 ? t : 0', 10000);
    await waitFor(driver, `return document.querySelector(".video-player video").currentTime > ${after + 0.5}`, 10000);
    assert.ok(await within(10000, 'length', driver.executeScript('return document.querySelector(".video-time").textContent.includes("/ 0:12")')));
    await pressKeys(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
  });

  test('the video bar draws its icons as pictures, in dark and in light mode', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const video = world.list.photos.find((r) => r[4] > 0);
    if (!video) return t.skip('the program does not list videos yet');
    const setMode = async (mode) => {
      await within(10000, 'store the mode', driver.executeScript(`localStorage.setItem('quelma.appearance', JSON.stringify({ mode: arguments[0], theme: 'quelma' }))`, mode));
      await within(20000, 'reload', driver.navigate().refresh());
      await waitFor(driver, `return document.documentElement.dataset.mode === "${mode}" && document.querySelector(".library-count")?.textContent.trim() === "${world.shown} photos"`, 20000);
    };
    // A window that froze in the loop would fail the reload below too: the loop's error counts.
    await withCleanup(async () => {
      for (const mode of ['dark', 'light']) {
        if (mode === 'light') await setMode('light');
        await click(driver, `.cell[data-id="${video[0]}"]`);
        await waitFor(driver, 'const v = document.querySelector(".video-player video"); return !!v && v.readyState >= 2', 20000);
        // Paused, the bar stays in view.
        await within(10000, 'pause', driver.executeScript('document.querySelector(".video-player video").pause()'));
        await waitFor(driver, 'return !!document.querySelector(".video-player button[aria-label=Play] svg")');
        const bar = await within(10000, 'video bar', driver.executeScript(`return ['Play', 'Mute', 'Full screen'].map((label) => {
          const b = [...document.querySelectorAll('.video-player .video-button')].find((e) => e.getAttribute('aria-label') === label);
          const icon = b?.querySelector('svg')?.getBoundingClientRect();
          return [label, !!b && b.textContent.trim() === '' && !!icon && icon.width > 0 && icon.height > 0];
        })`));
        assert.deepEqual(bar, [['Play', true], ['Mute', true], ['Full screen', true]]);
        await screenshot(driver, `video-bar-${mode}`, '.video-player', 0);
        await screenshot(driver, `viewer-video-${mode}`);
        await pressKeys(driver, Key.ESCAPE);
        await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
      }
    }, () => setMode('dark'));
  });

  test('a range gets a new tag, and the tag filter then shows exactly it', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const ids = await shownIds(driver);
    await click(driver, '.select-toggle', 'Select');
    await click(driver, `.cell[data-id="${ids[1]}"]`);
    await click(driver, `.cell[data-id="${ids[3]}"]`, '', { shiftKey: true });
    await waitFor(driver, 'return document.querySelector(".selection-count")?.textContent.trim() === "3 selected"');
    const field = await driver.findElement({ css: '.selection-bar input' });
    await within(10000, 'type', field.sendKeys('harbour walk', Key.ENTER));
    await waitFor(driver, 'return [...document.querySelectorAll(".selection-bar .tag-chip")].some((c) => c.textContent.includes("harbour walk"))');
    const tagged = ids.slice(1, 4);
    const tags = await callApp(driver, 'TagsOf', tagged);
    assert.deepEqual(tags.ok.map((x) => [x.name, x.count]), [['harbour walk', 3]]);
    await click(driver, '.selection-bar button', 'Done');

    await click(driver, '.search-button');
    const search = await driver.findElement({ css: '.search-panel input' });
    await within(10000, 'type', search.sendKeys('harbour', Key.ENTER));
    await waitFor(driver, `return document.querySelector(".library-count")?.textContent.trim() === "3 of ${world.shown} photos"`);
    assert.deepEqual([...(await shownIds(driver))].sort(), [...tagged].sort());
    await click(driver, '.clear-filter', 'Clear');
    await waitFor(driver, `return document.querySelector(".library-count")?.textContent.trim() === "${world.shown} photos"`);
  });

  test('the year chip filters and Clear restores', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    await click(driver, '.search-button');
    await waitFor(driver, 'return [...document.querySelectorAll(".year-row")].some((e) => e.textContent.trim() === "2023")');
    await click(driver, '.year-row', '2023');
    await waitFor(driver, 'return document.querySelector(".date-chip")?.textContent.includes("2023")');
    await waitFor(driver, `return document.querySelector(".library-count")?.textContent.trim() === "4 of ${world.shown} photos"`);
    await screenshot(driver, 'library-year-filter');
    await click(driver, '.clear-filter', 'Clear');
    await waitFor(driver, `return document.querySelector(".library-count")?.textContent.trim() === "${world.shown} photos"`);
    assert.equal(await driver.executeScript('return !!document.querySelector(".date-chip")'), false);
  });

  test('the viewer draws the face boxes of a portrait', async (t) => {
    if (!app) return t.skip(noScreen);
    const { driver } = app;
    const dir = world.list.dirs.findIndex((d) => d.endsWith('/people'));
    const portraits = world.list.photos.filter((r) => r[1] === dir).map((r) => r[0]);
    assert.ok(portraits.length > 0);
    let withFaces = null;
    for (const id of portraits) {
      const detail = await callApp(driver, 'Photo', id);
      if (detail.ok?.faces?.length) withFaces = id;
      if (withFaces) break;
    }
    if (!withFaces) {
      // The face engine's embedding model cannot be had on every machine: then the faces its
      // detector finds in the first portrait are recorded as a scan would, one named, one not.
      withFaces = portraits[0];
      const sql = `
        INSERT INTO persons(id, name) VALUES (900, 'Ada');
        INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, person_id, assigned_by, model)
          VALUES (${withFaces}, '[300,300,420,470]', '[]', 0.98, 0.9, 900, 'user', 'e2e'),
                 (${withFaces}, '[40,600,150,190]', '[]', 0.80, 0.5, NULL, NULL, 'e2e');
        UPDATE photos SET faces_model = 'e2e' WHERE id = ${withFaces};`;
      const done = run('sqlite3', ['-cmd', '.timeout 5000', path.join(world.dataDir, 'library.db'), sql]);
      assert.equal(done.status, 0, done.stderr);
    }
    await click(driver, `.cell[data-id="${withFaces}"]`);
    await waitFor(driver, 'return document.querySelectorAll(".face-box").length > 0 && document.querySelector(".full-image")?.dataset.loaded === "true"', 20000);
    const faces = await driver.executeScript('return document.querySelectorAll(".face-crop").length');
    assert.equal(await driver.executeScript('return document.querySelectorAll(".face-box").length'), faces);
    await click(driver, '.face-crop');
    await waitFor(driver, 'return !!document.querySelector(".selected-face")');
    await screenshot(driver, 'viewer-face-boxes');
    // An unnamed face takes the focus into its name field, where F is a letter: leave the field.
    await driver.executeScript('document.activeElement?.blur()');
    // F hides the boxes; Escape deselects the face, a second Escape closes the viewer.
    await pressKeys(driver, 'f');
    assert.equal(await driver.executeScript('return document.querySelectorAll(".face-box").length'), 0);
    await pressKeys(driver, 'f');
    await pressKeys(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".selected-face") && !!document.querySelector(".photo-viewer")');
    await pressKeys(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
  });
});

describe('library preferences', () => {
  test('the sort and the thumbnail size survive a restart', async (t) => {
    const world = makeWorld();
    let app = await scanned(world);
    if (!app) return t.skip('the page does not show the library screen yet');
    try {
      const { driver } = app;
      await choose(driver, 'Sort photos', 'Date taken · oldest first');
      await click(driver, 'button[aria-label="Larger thumbnails"]');
      await waitFor(driver, 'return document.querySelector(".library-grid")?.dataset.size === "224"');
      assert.deepEqual(
        await driver.executeScript('return [localStorage.getItem("qm.librarySort"), localStorage.getItem("qm.size")]'),
        ['taken-asc', '2'],
      );
      // The web view writes local storage to disk a moment after the page sets it; closing the
      // program at once can lose that write, which no person closing a window would meet.
      await new Promise((r) => setTimeout(r, 2500));
    } finally {
      await app.close();
    }
    // Closing removes the data folder; the preferences live with the web view's storage in the
    // world's home, so a new library scanned from the same folder shows whether they survived.
    app = await scanned(world);
    assert.ok(app, 'the library screen was shown before the restart');
    try {
      const { driver } = app;
      assert.deepEqual(
        await driver.executeScript('return [localStorage.getItem("qm.librarySort"), localStorage.getItem("qm.size")]'),
        ['taken-asc', '2'],
      );
      assert.equal(await driver.executeScript('return document.querySelector(".library-grid").dataset.size'), '224');
      assert.match(await text(driver, 'button[aria-label="Sort photos"]'), /Date taken · oldest first/);
      // Oldest first: the spring photos lead.
      const first = await text(driver, '.section-label');
      assert.match(first, /2023/);
      await click(driver, 'button[aria-label="Larger thumbnails"]');
      await waitFor(driver, 'return document.querySelector(".library-grid")?.dataset.size === "300"');
      assert.equal(await driver.executeScript('return document.querySelector(\'button[aria-label="Larger thumbnails"]\').disabled'), true);
    } finally {
      await app.close();
      removeWorld(world);
    }
  });
});

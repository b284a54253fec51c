// The places journey in the real program: photos taken in several countries are scanned; the map
// shows them on a blank background with the download banner; "Download maps" plans, confirms
// with the size, shows progress and ends with the countries drawn under the clustered points,
// fetched from a real vector PMTiles archive on a loopback server; a cluster click zooms, a point
// click opens the library filtered to it; the viewer's small map shows the photo's place; a
// restart keeps the map. The archive, like Natural Earth data, ends at zoom 8: closer views draw
// its deepest tiles enlarged. The desktop's opener fails here, and "Show in Files" says so.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { callApp, click, root, run, screenshot, startApp, waitFor, within } from './harness.mjs';

const require = createRequire(path.join(root, 'frontend/package.json'));
const { Origin } = require('selenium-webdriver/lib/input');

const serverBinary = path.join(path.dirname(process.env.QUELMA_E2E_BINARY ?? path.join(root, 'build/quelma')), 'app/maps/map_test_server');

function dms(value) {
  const v = Math.abs(value);
  const d = Math.floor(v);
  const m = Math.floor((v - d) * 60);
  const s = Math.round(((v - d) * 60 - m) * 60 * 100);
  return `${d}/1 ${m}/1 ${s}/100`;
}

/** A real JPEG with a capture date and a GPS position. */
function photo(file, frame, lat, lon) {
  const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x480:rate=1', '-vf', `select=eq(n\\,${frame})`, '-frames:v', '1', '-q:v', '4', file]);
  assert.equal(made.status, 0, made.stderr);
  const sets = [
    `Exif.Photo.DateTimeOriginal 2024:05:${String(10 + frame).padStart(2, '0')} 10:00:00`,
    `Exif.GPSInfo.GPSLatitudeRef ${lat < 0 ? 'S' : 'N'}`,
    `Exif.GPSInfo.GPSLatitude ${dms(lat)}`,
    `Exif.GPSInfo.GPSLongitudeRef ${lon < 0 ? 'W' : 'E'}`,
    `Exif.GPSInfo.GPSLongitude ${dms(lon)}`,
  ];
  const done = run('exiv2', [...sets.flatMap((s) => ['-M', `set ${s}`]), 'mo', file]);
  assert.equal(done.status, 0, done.stderr);
}

// Three photos in Vienna a street apart (a cluster at any zoom but the closest), and one each in
// Lisbon, Reykjavik, Nairobi and Buenos Aires.
const places = [
  [48.2082, 16.3738],
  [48.2091, 16.3712],
  [48.2065, 16.3761],
  [38.7223, -9.1393],
  [64.1466, -21.9426],
  [-1.2921, 36.8219],
  [-34.6037, -58.3816],
];

// The deepest zoom of the archive: the cluster click (zoom 9 and more) and the viewer's small map
// (zoom 12) look closer than that.
const archiveZoom = 8;

/** Starts the loopback archive server over freshly cut tiles; resolves with { url, stop }. */
async function startMapServer(dir) {
  const tiles = path.join(dir, 'tiles');
  // The world up to zoom 5, and the surroundings of Vienna down to zoom 8, where the archive ends.
  const cut = run('node', [path.join(root, 'tests/e2e/maps/world-tiles.mjs'), tiles, '5', `15,47,18,50,${archiveZoom}`]);
  assert.equal(cut.status, 0, cut.stderr);
  const child = spawn(serverBinary, [tiles], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const url = await within(20000, 'map server', new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`map server ended (${code})`)));
  }));
  return {
    url,
    /** Tile data answers wait `ms` from now on (0: at once). */
    slow: (ms) => child.stdin.write(`slow ${ms}\n`),
    stop: () => {
      child.stdin.end();
      child.kill('SIGTERM');
    },
  };
}

/** The share of the picture's pixels that have exactly the colour `rgb`, from a screenshot. */
function share(file, rgb) {
  const mask = path.join(path.dirname(file), `.mask-${path.basename(file, '.png')}.v`);
  const flat = run('vips', ['extract_band', file, mask.replace('.v', '-rgb.v'), '0', '--n', '3']);
  assert.equal(flat.status, 0, flat.stderr);
  const eq = run('vips', ['relational_const', mask.replace('.v', '-rgb.v'), mask, 'equal', rgb.join(' ')]);
  assert.equal(eq.status, 0, eq.stderr);
  const all = run('vips', ['bandbool', mask, mask.replace('.v', '-all.v'), 'and']);
  assert.equal(all.status, 0, all.stderr);
  const avg = run('vips', ['avg', mask.replace('.v', '-all.v')]);
  for (const f of [mask, mask.replace('.v', '-rgb.v'), mask.replace('.v', '-all.v')]) fs.rmSync(f, { force: true });
  return Number(avg.stdout.trim()) / 255;
}

const shots = process.env.QUELMA_E2E_SHOTS ?? path.join(root, 'build/e2e-shots');

/** Where the map draws a feature of `layer` that a click would meet, in window pixels, once drawn. */
function featureAt(driver, layer) {
  return waitFor(
    driver,
    `const el = document.querySelector('.places-map'); const m = el?.map;
     // Still moving, or drawing points the page has just clustered again: what is drawn now may
     // not be what a click meets.
     if (!m || m.isMoving() || !m.loaded()) return null;
     let features;
     try {
       features = m.queryRenderedFeatures({ layers: [${JSON.stringify(layer)}] });
     } catch {
       return null;
     }
     const r = el.getBoundingClientRect();
     for (const f of features) {
       const p = m.project(f.geometry.coordinates);
       const x = Math.round(r.left + p.x), y = Math.round(r.top + p.y);
       // A point under the banner or the zoom buttons is drawn but cannot be clicked.
       if (document.elementFromPoint(x, y) !== m.getCanvas()) continue;
       return { x, y, zoom: m.getZoom(), count: f.properties.point_count ?? 1 };
     }
     return null;`,
    20000,
  );
}

async function clickAt(driver, x, y) {
  await within(10000, 'click', driver.actions({ async: true }).move({ origin: Origin.VIEWPORT, x, y }).click().perform());
}

async function openPlaces(driver) {
  await click(driver, 'button[data-screen="places"]');
  await waitFor(driver, `return document.querySelector('.located-count')?.textContent.trim() === "${places.length} photos with a location"`, 20000);
  await waitFor(driver, `const m = document.querySelector('.places-map')?.map; return !!m && m.loaded() && !!m.getSource('photos')`, 20000);
}

describe('the places screen', () => {
  let dir;
  let server;
  let app;
  let env;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-places-'));
    const media = path.join(dir, 'Pictures');
    fs.mkdirSync(media);
    places.forEach(([lat, lon], i) => photo(path.join(media, `place-${i + 1}.jpg`), i + 1, lat, lon));
    server = await startMapServer(dir);
    // A desktop whose opener finds nothing to open with, as xdg-open does without a file manager.
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "xdg-open: no method available for opening '$1'" >&2\nexit 3\n`, { mode: 0o755 });
    env = { QUELMA_MAP_SOURCE: server.url, HOME: path.join(dir, 'home'), PATH: `${bin}:${process.env.PATH}` };
    fs.mkdirSync(env.HOME);
    app = await startApp({ dataDir: path.join(dir, 'data'), env });
    const { driver } = app;
    const options = await callApp(driver, 'ScanOptions', media);
    assert.ok(options.ok, options.err);
    const started = await callApp(driver, 'StartScan', media, options.ok);
    assert.ok(started.ok !== undefined, started.err);
    const end = Date.now() + 90000;
    for (;;) {
      const jobs = await callApp(driver, 'Jobs');
      if (jobs.ok?.length && jobs.ok.every((j) => j.state === 'done')) break;
      assert.ok(Date.now() < end, `the scan did not finish: ${JSON.stringify(jobs)}`);
      await new Promise((r) => setTimeout(r, 250));
    }
  });
  after(async () => {
    if (app) await app.close();
    server?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the points first lie on a blank background under the download banner', async () => {
    const { driver } = app;
    await openPlaces(driver);
    assert.equal(await driver.executeScript('return document.querySelector(".map-banner").dataset.banner'), 'empty');
    assert.equal(
      await driver.executeScript('return document.querySelector(".map-banner .banner-text").textContent.trim()'),
      'The map is not downloaded yet; photos show on a blank background.',
    );
    // Every tile is missing: nothing but the background and the points is drawn.
    await new Promise((r) => setTimeout(r, 500));
    await screenshot(driver, 'places-blank-dark', '.places-map', 0);
    assert.ok(share(path.join(shots, 'places-blank-dark.png'), [31, 31, 31]) < 0.001, 'no land before the download');
    const seen = await featureAt(driver, 'clusters');
    assert.ok(seen, 'the Vienna photos are drawn as a cluster');
    assert.equal(seen.count, 3);
  });

  test('"Stop" ends a download under way without an error, and the banner offers the download again', async () => {
    const { driver } = app;
    server.slow(60000);
    try {
      await click(driver, '.download-maps');
      await waitFor(driver, 'return !!document.querySelector(".maps-confirm")', 20000);
      await click(driver, '.confirm-download');
      await waitFor(driver, 'return /^Downloading maps · 0% · /.test(document.querySelector(".map-banner .banner-text")?.textContent.trim() ?? "")', 20000);
      await screenshot(driver, 'places-downloading-dark', '.map-banner', 0);
      await click(driver, '.stop-download');
      await waitFor(driver, 'return document.querySelector(".map-banner")?.dataset.banner === "empty"', 20000);
      assert.equal(await driver.executeScript('return !!document.querySelector(".map-banner .error-notice")'), false);
      const status = await callApp(driver, 'MapStatus');
      assert.equal(status.ok.tiles, 0);
      assert.equal(status.ok.running, false);
    } finally {
      server.slow(0);
    }
  });

  test('"Download maps" plans, confirms with the size, shows progress and draws the countries', async () => {
    const { driver } = app;
    // Every banner the screen shows from here on.
    await driver.executeScript(
      `window.bannersSeen = [];
       const banner = document.querySelector('.map-banner');
       const note = () => window.bannersSeen.push(banner.dataset.banner + ': ' + banner.querySelector('.banner-text').textContent.trim());
       new MutationObserver(note).observe(banner, { subtree: true, childList: true, characterData: true, attributes: true });`,
    );
    await click(driver, '.download-maps');
    await waitFor(driver, 'return !!document.querySelector(".maps-confirm")', 20000);
    const question = await driver.executeScript('return document.querySelector(".maps-confirm .question").textContent.trim()');
    assert.match(question, /^Download maps for \d+ areas \(\d+\.\d MB\)\?$/);
    const button = await driver.executeScript('return document.querySelector(".confirm-download").textContent.trim()');
    assert.match(button, /^Download \d+\.\d MB$/);
    await screenshot(driver, 'places-confirm-dark');
    await click(driver, '.confirm-download');
    await waitFor(driver, 'return document.querySelector(".map-banner")?.dataset.banner === "stored"', 60000);
    const seen = await driver.executeScript('return window.bannersSeen');
    assert.ok(seen.some((b) => b.startsWith('progress: Working out which map tiles to fetch') || b.startsWith('progress: Downloading maps')), seen.join('\n'));
    const text = await driver.executeScript('return document.querySelector(".map-banner .banner-text").textContent.trim()');
    assert.match(text, /^Map for \d+ areas · \d+\.\d MB on this computer$/);
    // The style was rebuilt: the land of the archive is drawn under the points.
    await waitFor(driver, `const m = document.querySelector('.places-map').map; return m.loaded() && m.queryRenderedFeatures({ layers: ['earth'] }).length > 0`, 20000);
    await screenshot(driver, 'places-dark');
    await screenshot(driver, 'places-map-dark', '.places-map', 0);
    assert.ok(share(path.join(shots, 'places-map-dark.png'), [31, 31, 31]) > 0.02, 'land is drawn');
    assert.ok(await featureAt(driver, 'clusters'), 'the points are still drawn, clustered');
    // The style knows where the archive ends.
    assert.equal((await callApp(driver, 'MapStatus')).ok.maxzoom, archiveZoom);
    await waitFor(driver, `return document.querySelector('.places-map').map.getStyle().sources.protomaps.maxzoom === ${archiveZoom}`, 20000);
  });

  test('a click on a cluster zooms in, a click on a point shows the library filtered to it', async () => {
    const { driver } = app;
    const cluster = await featureAt(driver, 'clusters');
    await clickAt(driver, cluster.x, cluster.y);
    await waitFor(driver, `const m = document.querySelector('.places-map').map; return !m.isMoving() && m.getZoom() > ${cluster.zoom + 1}`, 20000);
    // Closer than the archive goes, Vienna's land is its deepest tiles enlarged, not a blank.
    const zoom = await driver.executeScript(`return document.querySelector('.places-map').map.getZoom()`);
    assert.ok(zoom > archiveZoom + 1, `zoomed to ${zoom}`);
    await waitFor(driver, `const m = document.querySelector('.places-map').map; return m.loaded() && m.queryRenderedFeatures({ layers: ['earth'] }).length > 0`, 20000);
    await screenshot(driver, 'places-cluster-zoomed-dark', '.places-map', 0);
    assert.ok(share(path.join(shots, 'places-cluster-zoomed-dark.png'), [31, 31, 31]) > 0.5, 'land is drawn past the archive\'s deepest zoom');
    const point = await featureAt(driver, 'photo');
    await clickAt(driver, point.x, point.y);
    await waitFor(driver, 'return document.querySelector("main")?.dataset.currentScreen === "library"', 10000);
    await waitFor(driver, 'return document.querySelectorAll(".library-grid .cell").length === 1', 20000);
  });

  test('the viewer shows the photo on its small map', async () => {
    const { driver } = app;
    await click(driver, '.library-grid .cell');
    await waitFor(driver, 'return !!document.querySelector(".photo-viewer .photo-map .photo-pin")', 20000);
    assert.equal(await driver.executeScript('return !!document.querySelector(".photo-map-far")'), false, 'the photo lies in a downloaded area');
    await new Promise((r) => setTimeout(r, 1000));
    await screenshot(driver, 'viewer-small-map-dark', '.photo-map', 0);
    await screenshot(driver, 'viewer-with-map-dark');
    // Zoom 12, four levels past the archive: the land around the pin is drawn all the same.
    assert.ok(share(path.join(shots, 'viewer-small-map-dark.png'), [31, 31, 31]) > 0.5, 'land is drawn on the small map');
  });

  test('"Show in Files" in the viewer says why the file manager did not show the photo', async () => {
    const { driver } = app;
    assert.equal(await driver.executeScript('return !!document.querySelector(".photo-viewer .reveal .error-notice")'), false);
    await click(driver, '.photo-viewer .reveal button', 'Show in Files');
    await waitFor(driver, 'return !!document.querySelector(".photo-viewer .reveal .error-notice")', 10000);
    assert.equal(
      await driver.executeScript('return document.querySelector(".photo-viewer .reveal .error-notice .message").textContent.trim()'),
      'Couldn’t show this photo in the file manager.',
    );
    const detail = await driver.executeScript('return document.querySelector(".photo-viewer .reveal .error-notice .detail").textContent.trim()');
    const folder = path.join(dir, 'Pictures');
    assert.match(detail, /^could not show .*\/Pictures\/place-\d\.jpg in the file manager: the opener exited with status 3 /);
    assert.ok(detail.endsWith(`xdg-open: no method available for opening '${folder}'`), detail);
    await driver.executeScript('document.querySelector(".photo-viewer .reveal details").open = true');
    await screenshot(driver, 'viewer-reveal-failed-dark', '.photo-viewer .reveal');
    await driver.executeScript('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  });

  test('"Show in Files" on the Scans screen says which folder could not be shown', async () => {
    const { driver } = app;
    await click(driver, 'button[data-screen="scans"]');
    const folder = path.join(dir, 'Pictures');
    await click(driver, '.scans-screen button[title="Show in Files"]');
    await waitFor(driver, 'return !!document.querySelector(".scans-screen .reveal-notice .error-notice")', 10000);
    assert.equal(
      await driver.executeScript('return document.querySelector(".scans-screen .reveal-notice .message").textContent.trim()'),
      'Couldn’t show this folder in the file manager.',
    );
    assert.equal(
      await driver.executeScript('return document.querySelector(".scans-screen .reveal-notice .detail").textContent.trim()'),
      `could not open ${folder}: the opener exited with status 3 (no application or file manager to open it was found): xdg-open: no method available for opening '${folder}'`,
    );
    await screenshot(driver, 'scans-reveal-failed-dark');
  });

  test('a restart keeps the map, and it shows in light mode too', async () => {
    await app.close({ keepData: true });
    app = await startApp({ dataDir: path.join(dir, 'data'), env });
    const { driver } = app;
    await driver.executeScript(`localStorage.setItem('quelma.appearance', JSON.stringify({ mode: 'light', theme: 'quelma' }))`);
    await driver.navigate().refresh();
    await waitFor(driver, 'return document.documentElement.dataset.mode === "light" && !!document.querySelector(\'button[data-screen="places"]\')', 20000);
    await openPlaces(driver);
    await waitFor(driver, 'return document.querySelector(".map-banner")?.dataset.banner === "stored"', 20000);
    await waitFor(driver, `const m = document.querySelector('.places-map').map; return m.loaded() && m.queryRenderedFeatures({ layers: ['earth'] }).length > 0`, 20000);
    await screenshot(driver, 'places-light');
    const status = await callApp(driver, 'MapStatus');
    assert.ok(status.ok.tiles > 0, JSON.stringify(status));
    assert.equal(status.ok.source, server.url);
    // Nothing is missing: planning again says so and downloads nothing.
    await click(driver, '.update-maps');
    await waitFor(driver, 'return !!document.querySelector(".maps-covered")', 20000);
    assert.equal(
      await driver.executeScript('return document.querySelector(".maps-covered p").textContent.trim()'),
      'The map already covers every place your photos are in.',
    );
    await click(driver, '.maps-covered button', 'Close');
    await waitFor(driver, 'return !document.querySelector(".maps-covered")');
    // The whole set is in view: the button shows the library filtered to the view.
    await waitFor(driver, `return document.querySelector('.show-in-view')?.textContent.trim() === "Show ${places.length} in view"`, 10000);
    await click(driver, '.show-in-view');
    await waitFor(driver, 'return document.querySelector("main")?.dataset.currentScreen === "library"', 10000);
    await waitFor(driver, `return document.querySelectorAll(".library-grid .cell").length === ${places.length}`, 20000);
  });
});

// Journeys through the application service's bound operations in the real program: a folder of
// generated photos scanned with StartScan, followed through its events to the end, and read back
// with Library and Photo; the scan screen's dialog and the errors the page receives.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, run, startApp, waitFor } from './harness.mjs';

function makePhotos(count) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-app-'));
  const folder = path.join(dir, 'Holiday');
  fs.mkdirSync(folder);
  for (let i = 0; i < count; i++) {
    const file = path.join(folder, `img${i}.jpg`);
    const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x480:rate=1',
      '-vf', `select=eq(n\\,${i})`, '-frames:v', '1', '-q:v', '4', file]);
    assert.equal(made.status, 0, made.stderr);
  }
  const done = run('exiv2', ['-M', 'set Exif.Photo.DateTimeOriginal 2024:05:01 10:00:00', 'mo', path.join(folder, 'img0.jpg')]);
  assert.equal(done.status, 0, done.stderr);
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a folder');
  return { dir, folder, count };
}

describe('scanning and reading back through the bound operations', () => {
  let world;
  let app;
  before(async () => {
    world = makePhotos(5);
    const dialogs = path.join(world.dir, 'dialogs.json');
    fs.writeFileSync(dialogs, JSON.stringify({ folder: [world.folder] }));
    app = await startApp({ env: { QUELMA_TEST_DIALOGS: dialogs } });
  });
  after(async () => {
    if (app) await app.close();
    if (world) fs.rmSync(world.dir, { recursive: true, force: true });
  });

  test('the folder dialog answers the chosen folder', async () => {
    assert.deepEqual(await callApp(app.driver, 'PickFolder'), { ok: world.folder });
    assert.deepEqual(await callApp(app.driver, 'PickFolder'), { ok: '' }, 'cancelled');
  });

  test('a scan reports progress to its end, then the library changes', async () => {
    await app.driver.executeScript(`
      window.__events = [];
      for (const name of ['scan:progress', 'library:changed']) {
        window.quelmaShell.on(name, (v) => window.__events.push([name, v ?? null]));
      }`);
    const options = await callApp(app.driver, 'ScanOptions', world.folder);
    assert.equal(options.ok.scope, 'folder');
    const started = await callApp(app.driver, 'StartScan', world.folder, options.ok);
    assert.ok(Number.isInteger(started.ok) && started.ok > 0, JSON.stringify(started));
    const events = await waitFor(
      app.driver,
      `const e = window.__events;
       const end = e.findIndex(([n, v]) => n === 'scan:progress' && v.jobId === ${started.ok} && v.state === 'done');
       return end >= 0 && e.slice(end + 1).some(([n]) => n === 'library:changed') && e;`,
      60000,
    );
    const final = events.find(([n, v]) => n === 'scan:progress' && v.state === 'done')[1];
    assert.equal(final.done, world.count);
    assert.equal(final.failed, 0);
    assert.equal('error' in final, false);

    const jobs = await callApp(app.driver, 'Jobs');
    assert.equal(jobs.ok[0].id, started.ok);
    assert.equal(jobs.ok[0].state, 'done');
    const roots = await callApp(app.driver, 'Roots');
    assert.equal(roots.ok.length, 1);
    assert.equal(roots.ok[0].path, world.folder);
    assert.equal(roots.ok[0].done, world.count);
    assert.equal(roots.ok[0].reachable, true);
  });

  test('the library lists the photos and one photo reads back in full', async () => {
    const list = await callApp(app.driver, 'Library', 'date', {});
    assert.ok(list.ok, list.err);
    assert.deepEqual(list.ok.dirs, [world.folder]);
    assert.equal(list.ok.photos.length, world.count);
    const details = [];
    for (const row of list.ok.photos) {
      const detail = await callApp(app.driver, 'Photo', row[0]);
      assert.ok(detail.ok, detail.err);
      assert.equal(detail.ok.id, row[0]);
      details.push(detail);
    }
    const photo = details.find((d) => d.ok.name === 'img0.jpg');
    assert.ok(photo, 'img0.jpg is listed');
    assert.equal(photo.ok.takenAt, new Date(2024, 4, 1, 10, 0, 0).getTime() / 1000, 'its capture date');
    assert.equal(photo.ok.dir, world.folder);
    assert.equal(photo.ok.width, 640);
    assert.equal(photo.ok.height, 480);
    assert.equal(photo.ok.kind, 'photo');
    assert.equal(photo.ok.lat, null);
    assert.deepEqual(photo.ok.faces, []);
    assert.deepEqual(photo.ok.tags, []);
    const facets = await callApp(app.driver, 'FilterOptions');
    assert.deepEqual(facets.ok.folders, [{ path: world.folder, photos: world.count }]);
  });

  test('errors reach the page as their texts', async () => {
    const cases = [
      [['StartScan', '', { scope: 'folder' }], 'choose a folder first'],
      [['StartScan', world.folder, { scope: 'Folder' }], 'unknown scope "Folder"'],
      [['Photo', 99999], 'no rows in result set'],
      [['Photo', '1'], 'Photo: argument 1 must be an integer'],
      [['Library', 'date'], 'Library: expected 2 arguments, got 1'],
      [['RevealFolder', 'Holiday'], 'not an absolute folder path: "Holiday"'],
      [['RevealFolder', path.join(world.dir, 'notes.txt')], `not a folder: "${path.join(world.dir, 'notes.txt')}"`],
    ];
    for (const [[method, ...args], text] of cases) {
      assert.deepEqual(await callApp(app.driver, method, ...args), { err: text, type: 'string' }, method);
    }
    const about = await callApp(app.driver, 'About');
    assert.equal(about.ok.system, 'Linux');
  });
});

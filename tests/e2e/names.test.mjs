// Folders and files whose names are Latin-1 bytes, not UTF-8, in the real program: one added as a
// root through the folder dialog and one below an ordinary root beside its UTF-8 namesake. They are
// scanned, shown apart, found by the folder filter, rescanned and revealed by the paths the page
// was given, and relinked after a restore. The dialogs answer from the harness's script and the
// file manager is a stand-in `xdg-open` that writes down the bytes it was given.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, freshDataDir, run, screenshot, startApp, text, texts, waitFor, within } from './harness.mjs';

// Names are written here as the page holds them: a byte that is not UTF-8 is the lone surrogate
// U+DC00 + byte. `bytes` turns such a name into the bytes on disk.
function bytes(name) {
  const parts = [];
  for (const ch of name) {
    const code = ch.codePointAt(0);
    parts.push(code >= 0xdc80 && code <= 0xdcff ? Buffer.from([code - 0xdc00]) : Buffer.from(ch, 'utf8'));
  }
  return Buffer.concat(parts);
}

// As the page shows such a name.
const shown = (name) => name.replace(/[\uDC80-\uDCFF]/g, (c) => `\\x${(c.charCodeAt(0) - 0xdc00).toString(16).toUpperCase()}`);

/** A real JPEG at `file` (a name of any bytes): made under a plain name, then renamed. */
function jpeg(file, frame) {
  const plain = path.join(os.tmpdir(), `quelma-e2e-names-${process.pid}-${frame}.jpg`);
  const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x480:rate=1',
    '-vf', `select=eq(n\\,${frame})`, '-frames:v', '1', '-q:v', '4', plain]);
  assert.equal(made.status, 0, made.stderr);
  fs.mkdirSync(bytes(path.dirname(file)), { recursive: true });
  fs.renameSync(plain, bytes(file));
}

/**
 * Calls a bound operation with names as the page holds them. The values cross the driver as JSON
 * text that the page itself writes and reads, so lone surrogates never meet the driver's own
 * encoding. { ok } or { err }.
 */
async function call(driver, method, ...args) {
  const answer = await within(
    20000,
    `call ${method}`,
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.quelmaShell.call(arguments[0], ...JSON.parse(arguments[1])).then(
         (value) => done(JSON.stringify({ ok: value })),
         (err) => done(JSON.stringify({ err: String(err) })));`,
      method,
      JSON.stringify(args),
    ),
  );
  return JSON.parse(answer);
}

async function scansDone(driver, roots) {
  await waitFor(
    driver,
    `return window.quelmaShell.call('Roots').then((r) => r.length === ${roots}).then((ok) => ok &&
       window.quelmaShell.call('Jobs').then((j) => j.length > 0 && j.every((x) => x.state === 'done')))`,
    60000,
  );
}

describe('names that are not UTF-8', () => {
  let world;
  let app;
  before(() => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-names-'));
    const pictures = path.join(dir, 'Pictures');
    world = {
      dir,
      pictures,
      root: path.join(dir, 'R\uDCF6m'), // "Röm" in Latin-1, a root of its own
      moved: path.join(dir, 'R\uDCF6m (\uDCE0 part)'),
      latin: path.join(pictures, 'caf\uDCE9'), // "café" in Latin-1
      utf8: path.join(pictures, 'café'),
      archive: path.join(dir, 'Saved.quelma'),
      opened: path.join(dir, 'opened.txt'),
      dataDir: freshDataDir(),
    };
    jpeg(path.join(world.root, 'r.jpg'), 1);
    jpeg(path.join(world.latin, '\uDCC5lborg.jpg'), 2);
    jpeg(path.join(world.latin, 'sub', 'b.jpg'), 3);
    jpeg(path.join(world.utf8, 'c.jpg'), 4);
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${world.opened}'\n`, { mode: 0o755 });
    const answers = { folder: [world.root, world.moved], save: [world.archive], open: [world.archive] };
    fs.writeFileSync(path.join(dir, 'dialogs.json'), JSON.stringify(answers));
    world.env = { PATH: `${bin}:${process.env.PATH}`, QUELMA_TEST_DIALOGS: path.join(dir, 'dialogs.json') };
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  // Waits until the stand-in file manager has been asked to show `paths`, in order, then checks
  // that it was given exactly their bytes.
  async function revealed(paths) {
    const want = Buffer.concat(paths.map((p) => Buffer.concat([bytes(p), Buffer.from('\n')])));
    const opened = () => (fs.existsSync(world.opened) ? fs.readFileSync(world.opened) : Buffer.alloc(0));
    const end = Date.now() + 10000;
    while (opened().length < want.length && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(opened(), want);
  }

  test('a Latin-1 root and Latin-1 folders below a root are scanned and shown apart', async () => {
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    const { driver } = app;
    await click(driver, '.sidebar [data-screen="scans"]');
    // A new scan's sheet asks for its folder by itself: the dialog answers the Latin-1 root.
    await click(driver, '.choose-folder', 'Choose a folder');
    await waitFor(driver, `return document.querySelector('.chosen-folder')?.textContent.trim() === ${JSON.stringify(shown(world.root))}`);
    await click(driver, '.start-scan', 'Start scan');
    await scansDone(driver, 1);
    const options = await call(driver, 'ScanOptions', world.pictures);
    assert.ok((await call(driver, 'StartScan', world.pictures, options.ok)).ok);
    await scansDone(driver, 2);

    const roots = (await call(driver, 'Roots')).ok;
    assert.deepEqual(roots.map((r) => r.path).sort(), [world.pictures, world.root].sort());
    assert.ok(roots.every((r) => r.reachable && r.done > 0));
    await waitFor(driver, 'return document.querySelectorAll(".root-row").length === 2');
    const rows = await texts(driver, '.root-row .font-medium');
    assert.ok(rows.includes(shown(world.root)), rows.join(' | '));
    await screenshot(driver, 'names-scans', '.root-row');

    // The folder facet lists both "café"s, each once, and picking the Latin-1 one shows it and
    // the folder below it only.
    await click(driver, '.sidebar [data-screen="library"]');
    await waitFor(driver, 'return document.querySelectorAll(".library-grid .cell").length === 4', 20000);
    await click(driver, '.search-button');
    await waitFor(driver, 'return document.querySelectorAll(".panel-row").length > 0');
    const labels = (await texts(driver, '.panel-row .truncate'));
    for (const name of ['Pictures/caf\\xE9', 'Pictures/caf\\xE9/sub', 'Pictures/café', 'R\\xF6m']) {
      assert.equal(labels.filter((l) => l === name).length, 1, `${name} in ${labels.join(' | ')}`);
    }
    await screenshot(driver, 'names-folder-filter');
    assert.ok(await driver.executeScript(
      `const row = [...document.querySelectorAll('.panel-row')].find((r) => r.querySelector('.truncate')?.textContent.trim() === arguments[0]);
       row?.click();
       return !!row;`,
      'Pictures/caf\\xE9',
    ));
    await waitFor(driver, 'return document.querySelectorAll(".library-grid .cell").length === 2', 20000);
    assert.equal(await text(driver, '.folder-chip'), 'Pictures/caf\\xE9');

    // The sections of the folder grouping, and the viewer's name and folder.
    await click(driver, 'button[aria-label="Group photos"]');
    await click(driver, 'ul[aria-label="Group photos"] li', 'By folder');
    await waitFor(driver, 'return document.querySelectorAll(".section-label").length === 2');
    assert.deepEqual((await texts(driver, '.section-label')).sort(), ['Pictures/caf\\xE9', 'Pictures/caf\\xE9/sub']);
    await screenshot(driver, 'names-library-by-folder');
    const list = (await call(driver, 'Library', 'folder', { folder: world.latin })).ok;
    const photos = await Promise.all(list.photos.map(([id]) => call(driver, 'Photo', id)));
    const alborg = photos.map((p) => p.ok).find((p) => p.path === path.join(world.latin, '\uDCC5lborg.jpg'));
    assert.ok(alborg, JSON.stringify(photos));
    await click(driver, `.cell[data-id="${alborg.id}"]`);
    await waitFor(driver, 'return !!document.querySelector(".photo-viewer")');
    await waitFor(driver, `return [...document.querySelectorAll('.photo-viewer p')].some((p) => p.textContent.trim() === '\\\\xC5lborg.jpg')`);
    await click(driver, '.photo-viewer button', 'Show in Files');
    // With no file manager on the bus, the folder of the photo is opened.
    await revealed([world.latin]);
    await screenshot(driver, 'names-viewer');
  });

  test('the paths the page was given rescan, reveal and relink after a restore', async () => {
    const { driver } = app;
    await click(driver, '.sidebar [data-screen="scans"]');
    await waitFor(driver, 'return document.querySelectorAll(".root-row").length === 2');
    const rootIndex = await driver.executeScript(
      `return [...document.querySelectorAll('.root-row .font-medium')].findIndex((e) => e.textContent.trim() === arguments[0])`,
      shown(world.root),
    );
    assert.ok(rootIndex >= 0);
    const row = `.root-row:nth-child(${rootIndex + 1})`;
    await click(driver, `${row} button`, 'Show in Files');
    const jobsBefore = (await call(driver, 'Jobs')).ok.length;
    await click(driver, `${row} button`, 'Scan options');
    await waitFor(driver, `return document.querySelector('.chosen-folder')?.textContent.trim() === ${JSON.stringify(shown(world.root))}`);
    await click(driver, '.start-scan', 'Start scan');
    await waitFor(driver, `return window.quelmaShell.call('Jobs').then((j) => j.length === ${jobsBefore + 1} && j.every((x) => x.state === 'done'))`, 60000);
    const jobs = (await call(driver, 'Jobs')).ok;
    assert.equal(jobs.filter((j) => j.root === world.root).length, 2, JSON.stringify(jobs));

    // After the viewer's request for the photo's folder, the row's for its root.
    await revealed([world.latin, world.root]);

    // Back up, move the Latin-1 root to another Latin-1 name, restore and relink it there.
    await click(driver, '.sidebar [data-screen="settings"]');
    await click(driver, '.settings-screen [data-section="backup"]');
    await click(driver, '.back-up', 'Back up library');
    await waitFor(driver, `return !!document.querySelector('.backup-saved')`, 30000);
    fs.renameSync(bytes(world.root), bytes(world.moved));
    await click(driver, '.restore-from', 'Restore from backup…');
    await waitFor(driver, 'return document.querySelectorAll(".relink-row").length === 2', 20000);
    const relinkRows = await texts(driver, '.relink-row span');
    assert.ok(relinkRows.includes(shown(world.root)), relinkRows.join(' | '));
    const relinkIndex = relinkRows.indexOf(shown(world.root));
    await click(driver, `.relink-row:nth-child(${relinkIndex + 1}) .choose-folder`, 'Choose folder');
    await waitFor(driver, `return document.querySelector('.relink-target')?.textContent.trim() === ${JSON.stringify(`→ ${shown(world.moved)}`)}`);
    await screenshot(driver, 'names-relink', '.settings-screen');
    const pid = (await call(driver, 'TestProcessId')).ok;
    await click(driver, '.confirm-restore', 'Replace library and quit');
    const quitBy = Date.now() + 30000;
    while (fs.existsSync(`/proc/${pid}`) && !/\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'))) {
      if (Date.now() > quitBy) throw new Error('the program did not quit');
      await new Promise((r) => setTimeout(r, 100));
    }
    await app.close({ keepData: true });

    app = await startApp({ dataDir: world.dataDir, env: world.env });
    const roots = (await call(app.driver, 'Roots')).ok;
    assert.deepEqual(roots.map((r) => r.path).sort(), [world.moved, world.pictures].sort());
    assert.ok(roots.every((r) => r.reachable), JSON.stringify(roots));
    const list = (await call(app.driver, 'Library', 'date', { folder: world.moved })).ok;
    assert.equal(list.photos.length, 1);
    assert.deepEqual(list.dirs, [world.moved]);
  });
});

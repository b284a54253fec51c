// Journeys through Settings and About in the real program: a backup saved with its progress, a
// restore that relinks a moved folder and restarts into the restored library, the storage figures
// with freeing storage and a reset, and the about facts. The native dialogs answer from the
// harness's script; every quit is followed by a real restart on the same data folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, click, freshDataDir, run, screenshot, startApp, waitFor, within } from './harness.mjs';

// Real JPEGs made with ffmpeg in a folder of their own.
function photoFolder(count) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-settings-'));
  const folder = path.join(dir, 'Trip');
  fs.mkdirSync(folder);
  for (let i = 0; i < count; i++) {
    const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=800x600:rate=1',
      '-vf', `select=eq(n\\,${i})`, '-frames:v', '1', '-q:v', '4', path.join(folder, `trip${i}.jpg`)]);
    assert.equal(made.status, 0, made.stderr);
  }
  return { dir, folder, count };
}

function dialogs(dir, name, answers) {
  const file = path.join(dir, `${name}.json`);
  fs.writeFileSync(file, JSON.stringify(answers));
  return { QUELMA_TEST_DIALOGS: file };
}

async function scan(app, folder, count) {
  const options = await callApp(app.driver, 'ScanOptions', folder);
  const started = await callApp(app.driver, 'StartScan', folder, options.ok);
  assert.ok(started.ok, started.err);
  await waitFor(
    app.driver,
    `return window.quelmaShell.call('Roots').then((r) => r.length === 1 && r[0].done === ${count})`,
    60000,
  );
  await waitFor(app.driver, `return window.quelmaShell.call('Jobs').then((j) => j.every((x) => x.state === 'done'))`, 60000);
}

async function openSettings(app, section) {
  await click(app.driver, '.sidebar [data-screen="settings"]');
  await click(app.driver, `.settings-screen [data-section="${section}"]`);
}

const text = (app, selector) =>
  app.driver.executeScript(`return document.querySelector(arguments[0])?.textContent.trim() ?? null`, selector);

// The program's process id, asked before an action that quits it.
async function processId(app) {
  return (await callApp(app.driver, 'TestProcessId')).ok;
}

function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Waits until the program has quit by itself, through its stop hook, then ends the session.
async function quitted(app, pid) {
  const end = Date.now() + 30000;
  while (running(pid)) {
    if (Date.now() > end) throw new Error('the program did not quit');
    await new Promise((r) => setTimeout(r, 100));
  }
  await app.close({ keepData: true });
  // A quit from inside a click must not leave the toolkit an event for a widget already gone.
  assert.doesNotMatch(app.log(), /Gtk-CRITICAL|Gtk-WARNING/);
}

describe('backing up and restoring the library', () => {
  let world;
  let dataDir;
  let app;
  before(() => {
    world = photoFolder(3);
    dataDir = freshDataDir();
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true });
  });

  test('Back up library saves an archive and reports its progress', async () => {
    const archive = path.join(world.dir, 'Saved.quelma');
    app = await startApp({ dataDir, env: dialogs(world.dir, 'backup', { save: [archive] }) });
    await scan(app, world.folder, world.count);
    await openSettings(app, 'backup');
    await waitFor(app.driver, `return /^A backup is about/.test(document.querySelector('.backup-estimate')?.textContent.trim())`);
    await app.driver.executeScript(`
      window.__backup = [];
      window.quelmaShell.on('backup:progress', (p) => window.__backup.push(p));`);
    await click(app.driver, '.back-up', 'Back up library');
    const saved = await waitFor(app.driver, `return document.querySelector('.backup-saved')?.textContent.trim()`, 30000);
    assert.equal(saved.replace(/\s+/g, ' '), `Backup saved to ${archive}`);
    const events = await app.driver.executeScript('return window.__backup');
    assert.deepEqual(events[0], { state: 'running', done: 0, total: 0 });
    assert.equal(events.at(-1).state, 'done');
    assert.equal(events.at(-1).done, events.at(-1).total);
    assert.ok(fs.statSync(archive).size > 0);
    const listing = run('unzip', ['-Z1', archive]);
    assert.equal(listing.status, 0, listing.stderr);
    assert.equal(listing.stdout.split('\n')[0], 'library.db');
    assert.equal(listing.stdout.split('\n').filter((l) => l.startsWith('thumbs/')).length, world.count);
    await screenshot(app.driver, 'settings-backup-saved', '.settings-screen');
    await app.close({ keepData: true });
    app = null;
  });

  test('Restore previews the archive, relinks the moved folder and restarts into it', async () => {
    const archive = path.join(world.dir, 'Saved.quelma');
    const moved = path.join(world.dir, 'Trip (moved)');
    // The library changes after the backup: a reset empties it.
    app = await startApp({ dataDir, env: dialogs(world.dir, 'reset', { message: ['Reset and quit'] }) });
    await openSettings(app, 'storage');
    let pid = await processId(app);
    await click(app.driver, '.reset-library', 'Reset library');
    await quitted(app, pid);

    fs.renameSync(world.folder, moved);
    app = await startApp({ dataDir, env: dialogs(world.dir, 'restore', { open: [archive], folder: [moved] }) });
    assert.deepEqual((await callApp(app.driver, 'Roots')).ok, []);
    await openSettings(app, 'backup');
    await click(app.driver, '.restore-from', 'Restore from backup…');
    const counts = await waitFor(app.driver, `return document.querySelector('.restore-counts')?.textContent.trim()`, 20000);
    assert.equal(counts, `${world.count} photos · 0 people`);
    assert.equal(await text(app, '.relink-row span'), world.folder);
    await click(app.driver, '.choose-folder', 'Choose folder');
    await waitFor(app.driver, `return document.querySelector('.relink-target')?.textContent.trim() === ${JSON.stringify(`→ ${moved}`)}`);
    await screenshot(app.driver, 'settings-restore-preview', '.settings-screen');
    pid = await processId(app);
    // A press of the pointer as a person makes it: the program quits from inside that click.
    const confirm = await within(10000, 'the confirm button', app.driver.findElement({ css: '.confirm-restore' }));
    await within(10000, 'click', app.driver.actions().move({ origin: confirm }).click().perform()).catch(() => {});
    await quitted(app, pid);
    assert.ok(fs.existsSync(path.join(dataDir, '.restore-pending')), 'staged for the next start');

    app = await startApp({ dataDir });
    const roots = await callApp(app.driver, 'Roots');
    assert.equal(roots.ok.length, 1);
    assert.equal(roots.ok[0].path, moved);
    assert.equal(roots.ok[0].reachable, true);
    const list = await callApp(app.driver, 'Library', 'date', {});
    assert.deepEqual(list.ok.dirs, [moved]);
    assert.equal(list.ok.photos.length, world.count);
    const photo = await callApp(app.driver, 'Photo', list.ok.photos[0][0]);
    assert.ok(fs.existsSync(photo.ok.path), 'the relinked photo is found without a rescan');
    assert.equal(fs.existsSync(path.join(dataDir, '.restore-pending')), false);
  });
});

describe('storage', () => {
  let dataDir;
  let app;
  let scratch;
  before(() => {
    dataDir = freshDataDir();
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-storage-'));
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('Storage measures, frees storage and resets', async () => {
    const world = photoFolder(2);
    app = await startApp({ dataDir, env: dialogs(scratch, 'free', { message: ['Free storage and quit'] }) });
    await scan(app, world.folder, world.count);
    fs.mkdirSync(path.join(dataDir, 'playback'), { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'playback', 'copy.mp4'), Buffer.alloc(3 * 1024 * 1024));
    await openSettings(app, 'storage');
    const previews = await waitFor(app.driver, `return document.querySelector('.storage-previews')?.textContent.trim()`, 20000);
    assert.match(previews, /^[\d.]+ KB · kept$/);
    assert.match(await text(app, '.storage-removable'), /^3\.\d MB$/);
    await screenshot(app.driver, 'settings-storage', '.settings-screen');
    let pid = await processId(app);
    await click(app.driver, '.free-storage', 'Free up storage');
    await quitted(app, pid);
    assert.equal(fs.existsSync(path.join(dataDir, 'playback')), false, 'freed by the stop hook');
    assert.equal(fs.existsSync(path.join(dataDir, '.free-storage')), false);

    app = await startApp({ dataDir, env: dialogs(scratch, 'reset', { message: ['Reset and quit'] }) });
    assert.equal((await callApp(app.driver, 'Roots')).ok.length, 1, 'the library stays');
    await openSettings(app, 'storage');
    await waitFor(app.driver, `return document.querySelector('.storage-removable')?.textContent.trim()`, 20000);
    pid = await processId(app);
    await click(app.driver, '.reset-library', 'Reset library');
    await quitted(app, pid);
    assert.equal(fs.existsSync(path.join(dataDir, 'thumbs')), false, 'emptied by the stop hook');

    app = await startApp({ dataDir });
    assert.deepEqual((await callApp(app.driver, 'Roots')).ok, []);
    assert.deepEqual((await callApp(app.driver, 'Library', 'date', {})).ok.photos, []);
    fs.rmSync(world.dir, { recursive: true, force: true });
  });
});

describe('about', () => {
  let app;
  after(async () => {
    if (app) await app.close();
  });

  test('About shows the version and the system', async () => {
    app = await startApp();
    await click(app.driver, '.sidebar [data-screen="about"]');
    const about = (await callApp(app.driver, 'About')).ok;
    await waitFor(app.driver, `return document.querySelector('.about-version')?.textContent.trim() === ${JSON.stringify(`Version ${about.version}`)}`);
    const rows = await app.driver.executeScript(
      `return Object.fromEntries([...document.querySelectorAll('.about-rows dd')].map((d) => [d.dataset.row, d.textContent.trim()]))`,
    );
    assert.equal(rows.Version, about.version);
    if (about.arch) assert.equal(rows['Running on'], `${about.system} · ${about.arch}`);
    assert.equal(rows.Privacy, 'Your photos never leave this computer.');
    // The credits name the embedding model the engine loaded, not one it might have had.
    await waitFor(app.driver, `return !document.querySelector('.about-credits')?.textContent.includes('still loading')`);
    const engine = (await callApp(app.driver, 'FaceEngine')).ok;
    const credits = await app.driver.executeScript(`return document.querySelector('.about-credits').textContent`);
    if (engine.ready) {
      const sface = engine.model.includes('+sface');
      assert.match(credits, sface ? /YuNet and SFace models/ : /YuNet and MobileFaceNet models/);
    } else {
      assert.match(credits, /Face detection is unavailable/);
    }
    await screenshot(app.driver, 'about', '.about-screen');
  });

  test('Appearance applies a mode and a theme at once', async () => {
    await openSettings(app, 'appearance');
    await click(app.driver, '.appearance-section input[name="mode"][value="light"]');
    await click(app.driver, '.appearance-section input[name="theme"][value="gruvbox"]');
    await waitFor(app.driver, `return document.documentElement.dataset.mode === 'light' && document.documentElement.dataset.theme === 'gruvbox'`);
    const current = await app.driver.executeScript(
      `return document.querySelector('.settings-screen [aria-current="page"]')?.dataset.section`,
    );
    assert.equal(current, 'appearance');
    await screenshot(app.driver, 'settings-appearance', '.settings-screen');
  });
});

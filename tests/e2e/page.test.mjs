// Journeys through the page in the real program: the first scan from an empty library, the
// preferences across a restart, the shortcut keys, and a failed operation's notice.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, click, run, screenshot, startApp, text, waitFor, within } from './harness.mjs';

// A folder of generated photos and one video, and a private home for the web view's storage so
// that no journey sees another one's preferences.
function makeWorld(photos = 24) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-page-'));
  const media = path.join(dir, 'Pictures');
  fs.mkdirSync(path.join(media, 'trip'), { recursive: true });
  let made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1600x1200:rate=1',
    '-frames:v', String(photos), '-q:v', '4', path.join(media, 'trip', 'photo%03d.jpg')]);
  assert.equal(made.status, 0, made.stderr);
  made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(media, 'clip.mp4')]);
  assert.equal(made.status, 0, made.stderr);
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const env = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config') };
  return { dir, media, env, dataDir: path.join(dir, 'library') };
}

function dialogs(world, answers) {
  const file = path.join(world.dir, `dialogs-${Math.random().toString(36).slice(2)}.json`);
  fs.writeFileSync(file, JSON.stringify(answers));
  return { QUELMA_TEST_DIALOGS: file };
}

const screen = (driver) => driver.executeScript('return document.querySelector("main").dataset.currentScreen');

async function setMode(driver, mode) {
  // The settings screen is where a person changes this; the page reads the same stored key.
  await driver.executeScript(
    `localStorage.setItem('quelma.appearance', JSON.stringify({ mode: arguments[0], theme: 'quelma' }));`,
    mode,
  );
}

// Starts the program; null when it does not offer the scan operations yet.
async function startWithScans(options) {
  const app = await startApp(options);
  const probe = await callApp(app.driver, 'Roots');
  if (probe.err && /unknown method/.test(probe.err)) {
    await app.close();
    return null;
  }
  return app;
}

describe('a first scan from an empty library', () => {
  // Enough photos that each scan runs for a few seconds: long enough to see it at work.
  const photos = 400;
  let app;
  let world;
  let more;
  before(async () => {
    world = makeWorld(photos);
    more = path.join(world.dir, 'More');
    fs.mkdirSync(more);
    const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=1600x1200:rate=1',
      '-frames:v', String(photos), '-q:v', '4', path.join(more, 'more%03d.jpg')]);
    assert.equal(made.status, 0, made.stderr);
    app = await startWithScans({
      dataDir: world.dataDir,
      env: { ...world.env, ...dialogs(world, { folder: [world.media, more] }) },
    });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true });
  });

  // Starts the dialog's scan and pictures the Scans screen while it runs and when it has ended.
  async function scanAndPicture(t, mode) {
    const { driver } = app;
    const before = (await callApp(driver, 'Jobs')).ok.length;
    await click(driver, '.start-scan', 'Start scan');
    // The running job and the strip are read in one look: on a fast machine the scan may end
    // between two looks.
    const seen = await waitFor(
      driver,
      `const job = document.querySelector(".current-job .job-state");
       if (job && document.querySelector(".activity-edge")) return job.textContent.replace(/\\s+/g, " ").trim();
       return document.querySelectorAll(".history-row[data-state=done]").length > ${before} ? "done" : null;`,
      30000,
    );
    assert.equal(await screen(driver), 'scans');
    if (seen !== 'done') {
      assert.match(seen, /^(Queued|Finding photos|Reading photos)$/);
      await screenshot(driver, `scans-during-${mode}`);
    } else {
      t.diagnostic(`the ${mode} scan ended before its picture`);
    }
    await waitFor(
      driver,
      `return document.querySelectorAll(".history-row[data-state=done]").length > ${before} && !document.querySelector(".current-job")`,
      120000,
    );
    await waitFor(driver, 'return document.querySelector(".activity-edge")?.dataset.primary !== "scan"', 20000);
    await screenshot(driver, `scans-after-${mode}`);
  }

  test('choose a folder, pick file types, scan, and see the job end done', async (t) => {
    if (!app) return t.skip('the program does not offer the scan operations yet');
    const { driver } = app;
    await waitFor(driver, 'return /No photos yet/.test(document.querySelector(".empty-state")?.textContent ?? "")');
    await screenshot(driver, 'library-empty');

    await click(driver, '.empty-state button', 'Choose a folder');
    await waitFor(driver, `return document.querySelector(".chosen-folder")?.title === ${JSON.stringify(world.media)}`);

    // The file-type switches: the video group off and on again, one photo type off and on.
    const videosOn = 'return [...document.querySelectorAll("[data-group=Videos] .file-type")].map((b) => b.getAttribute("aria-pressed"))';
    assert.ok((await driver.executeScript(videosOn)).every((v) => v === 'true'));
    await click(driver, '[data-group=Videos] .group-toggle', 'None');
    assert.ok((await driver.executeScript(videosOn)).every((v) => v === 'false'));
    await click(driver, '[data-group=Photos] .group-toggle', 'None');
    assert.equal(await driver.executeScript('return document.querySelector(".start-scan").disabled'), true, 'no type: no scan');
    await click(driver, '[data-group=Photos] .group-toggle', 'All');
    await click(driver, '[data-group=Videos] .group-toggle', 'All');
    await click(driver, '.file-type[data-type=png]');
    assert.equal(await driver.executeScript('return document.querySelector(".file-type[data-type=png]").getAttribute("aria-pressed")'), 'false');
    await click(driver, '.file-type[data-type=png]');
    assert.equal(await driver.executeScript('return document.querySelectorAll("[data-key]").length'), 2, 'two skip switches off the Mac');

    await scanAndPicture(t, 'dark');
    // The history says what the back end counted: every generated photo read.
    const { ok: jobs } = await callApp(driver, 'Jobs');
    assert.equal(jobs[0].state, 'done');
    assert.equal(jobs[0].found, photos + 1, 'the photos and the video were found');
    assert.ok(jobs[0].progress >= photos, `${jobs[0].progress} read`);
    // The screen catches up with the last counts when their events arrive.
    const summary = `${jobs[0].progress} photos read`;
    await waitFor(driver, `return document.querySelector(".history-row[data-state=done] .job-summary")?.textContent.replace(/\\s+/g, " ").trim() === ${JSON.stringify(summary)}`);
    const { ok: roots } = await callApp(driver, 'Roots');
    await waitFor(driver, `return document.querySelector(".root-row .root-line")?.textContent.replace(/\\s+/g, " ").trim().startsWith("${roots[0].done} photos")`);
  });

  test('a second folder, scanned in light mode', async (t) => {
    if (!app) return t.skip('the program does not offer the scan operations yet');
    const { driver } = app;
    await setMode(driver, 'light');
    await driver.navigate().refresh();
    await waitFor(driver, 'return document.documentElement.dataset.mode === "light" && !!document.querySelector("main")');
    await click(driver, '[data-screen=scans]');
    await click(driver, '.new-scan', 'New scan');
    await waitFor(driver, `return document.querySelector(".chosen-folder")?.title === ${JSON.stringify(more)}`);
    await waitFor(driver, 'return !document.querySelector(".start-scan").disabled');
    await scanAndPicture(t, 'light');
    assert.equal(await driver.executeScript('return document.querySelectorAll(".root-row").length'), 2);
  });
});

describe('preferences survive a restart', () => {
  let world;
  before(() => {
    world = makeWorld(1);
  });
  after(() => fs.rmSync(world.dir, { recursive: true, force: true }));

  test('appearance and the pinned activity strip', async () => {
    let app = await startApp({ dataDir: world.dataDir, env: world.env });
    try {
      const { driver } = app;
      assert.equal(await driver.executeScript('return document.documentElement.dataset.mode'), 'dark', 'dark at first');
      await driver.executeScript(`localStorage.setItem('quelma.appearance', JSON.stringify({ mode: 'light', theme: 'gruvbox' }))`);
      // A running job (reported by the harness) brings the activity strip; pin its details.
      assert.deepEqual(await callApp(driver, 'TestEmit'), { ok: true });
      await waitFor(driver, 'return !!document.querySelector(".activity-edge")');
      await click(driver, '.activity-edge');
      await waitFor(driver, 'return !!document.querySelector(".activity-details .pin")');
      await click(driver, '.pin');
      assert.equal(await driver.executeScript('return localStorage.getItem("quelma.activityPinned")'), 'true');
    } finally {
      await app.close();
    }

    app = await startApp({ dataDir: world.dataDir, env: world.env });
    try {
      const { driver } = app;
      const look = await driver.executeScript(`return {
        mode: document.documentElement.dataset.mode,
        theme: document.documentElement.dataset.theme,
        bg: getComputedStyle(document.querySelector('.app-frame')).backgroundColor,
        scheme: document.documentElement.style.colorScheme }`);
      assert.deepEqual(look, { mode: 'light', theme: 'gruvbox', bg: 'rgb(251, 241, 199)', scheme: 'light' });
      // Pinned: the details are open as soon as work runs, without pointer or focus on them.
      assert.deepEqual(await callApp(driver, 'TestEmit'), { ok: true });
      await waitFor(driver, 'return !!document.querySelector(".activity-details")');
      assert.equal(
        await driver.executeScript('return document.querySelector(".pin").getAttribute("aria-label")'),
        'Unpin background activity',
      );
      await screenshot(driver, 'pinned-activity-light');
    } finally {
      await app.close();
    }
  });
});

describe('keys and failures', () => {
  let app;
  let world;
  before(async () => {
    world = makeWorld(1);
    app = await startApp({ dataDir: world.dataDir, env: { ...world.env, ...dialogs(world, { folder: ['/nonexistent/quelma-e2e'] }) } });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(world.dir, { recursive: true, force: true });
  });

  test('Ctrl+1 to Ctrl+7 switch screens and Ctrl+/ toggles the shortcuts', async () => {
    const { driver } = app;
    const require = (await import('node:module')).createRequire(path.join(process.cwd(), 'frontend/package.json'));
    const { Key } = require('selenium-webdriver');
    const press = (key) => within(10000, `press ${key}`, driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform());
    const order = ['library', 'people', 'tags', 'relations', 'places', 'timeline', 'scans'];
    for (const [i, name] of [...order.entries()].reverse()) {
      await press(String(i + 1));
      await waitFor(driver, `return document.querySelector("main").dataset.currentScreen === "${name}"`, 5000);
    }
    assert.equal(await screen(driver), 'library');
    await press('/');
    await waitFor(driver, 'return !!document.querySelector(".shortcuts-dialog")', 5000);
    assert.match(await text(driver, '.shortcuts-dialog'), /Ctrl\+1 – Ctrl\+7/);
    await screenshot(driver, 'shortcuts');
    await press('/');
    await waitFor(driver, 'return !document.querySelector(".shortcuts-dialog")', 5000);
  });

  test('the page keeps its own record of what the back end reports', async () => {
    const { driver } = app;
    assert.deepEqual(await callApp(driver, 'TestEmit'), { ok: true });
    // The running job of the event shows in the sidebar and the activity strip.
    await waitFor(driver, 'return !!document.querySelector(".sidebar-job") && !!document.querySelector(".activity-edge")');
    assert.match(await text(driver, '.sidebar-job'), /^Scanning/);
    assert.equal(
      await driver.executeScript('return document.querySelector(".activity-edge").getAttribute("aria-label")'),
      'Scanning photos. Background activity details.',
    );
  });

  test('a failed operation shows its sentence and the error under Technical details', async (t) => {
    const { driver } = app;
    const missing = '/nonexistent/quelma-e2e';
    const options = await callApp(driver, 'ScanOptions', missing);
    if (options.err && /unknown method/.test(options.err)) return t.skip('the program does not offer the scan operations yet');
    const probe = await callApp(driver, 'StartScan', missing, options.ok);
    if (probe.err && /unknown method/.test(probe.err)) return t.skip('the program does not offer the scan operations yet');
    assert.ok(probe.err, 'starting a scan of a missing folder fails');
    await click(driver, '[data-screen=scans]');
    await click(driver, '.new-scan', 'New scan');
    await waitFor(driver, 'return document.querySelector(".chosen-folder")?.title === "/nonexistent/quelma-e2e"');
    await waitFor(driver, 'return !document.querySelector(".start-scan").disabled');
    await click(driver, '.start-scan');
    await waitFor(driver, 'return !!document.querySelector(".add-folder-sheet [role=alert]")');
    const notice = await driver.executeScript(`const n = document.querySelector(".add-folder-sheet [role=alert]");
      return { message: n.querySelector(".message").textContent, summary: n.querySelector("summary")?.textContent,
               detail: n.querySelector(".detail")?.textContent }`);
    assert.deepEqual(notice, {
      message: 'Couldn’t prepare or start this scan. Please try again.',
      summary: 'Technical details',
      detail: probe.err,
    });
    await screenshot(driver, 'failed-start');
  });
});

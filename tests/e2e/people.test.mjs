// Journeys through the people screens in the real program, over photos made at test time from
// the shared portraits: each portrait placed, scaled, mirrored and brightened in four photos,
// some with other people beside it. The journeys name groups, review automatic matches, merge
// and part people again, hide, rename, name a face from the photo viewer and restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, click, root, run, screenshot, startApp, text, texts, waitFor, within } from './harness.mjs';

const require = createRequire(path.join(root, 'frontend/package.json'));
const { Key } = require('selenium-webdriver');
const portraits = path.resolve(root, '../shared/media/faces');

function makeWorld() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-people-'));
  const media = path.join(dir, 'Pictures');
  // sample_05 is left out: she and sample_02 look so much alike that grouping them together is
  // no fault, and this journey needs people that any grouping tells apart.
  const chosen = path.join(dir, 'portraits');
  fs.mkdirSync(chosen);
  for (const name of ['sample_01.jpg', 'sample_02.jpg', 'sample_03.jpg', 'sample_04.jpg', 'sample_06.jpg']) {
    fs.copyFileSync(path.join(portraits, name), path.join(chosen, name));
  }
  const made = run(path.join(root, 'tests/faces/make-portrait-photos.sh'), [chosen, media], { timeout: 180000 });
  assert.equal(made.status, 0, made.stderr);
  // truth.tsv: photo, person, and the rectangle where that person's portrait was placed.
  const truth = fs
    .readFileSync(path.join(media, 'truth.tsv'), 'utf8')
    .trim()
    .split('\n')
    .map((line) => {
      const [photo, person, x, y, w, h] = line.split('\t');
      return { name: path.basename(photo), person, x: +x, y: +y, w: +w, h: +h };
    });
  fs.rmSync(path.join(media, 'truth.tsv'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const env = {
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  const people = [...new Set(truth.map((t) => t.person))].sort();
  return { dir, media, env, truth, people, dataDir: path.join(dir, 'library') };
}

function removeWorld(world) {
  try {
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch {
    // A helper process of the web view may still write its cache there for a moment.
  }
}


async function ok(driver, method, ...args) {
  const answer = await callApp(driver, method, ...args);
  assert.ok(!('err' in answer), `${method}: ${answer.err}`);
  return answer.ok;
}

/** Polls `probe` (async) until it returns something truthy. */
async function until(what, probe, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

/** Waits until no people run is queued or running and none is pending. */
const settled = (driver) =>
  until('the people index to settle', async () => {
    const s = await ok(driver, 'PeopleIndexStatus');
    return s.state !== 'queued' && s.state !== 'running' ? s : null;
  });

async function press(driver, ...keys) {
  await within(10000, 'keys', driver.actions().sendKeys(...keys).perform());
}

async function pressCommand(driver, key) {
  await within(10000, 'command key', driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform());
}

async function type(driver, selector, value) {
  const field = await driver.findElement({ css: selector });
  await within(10000, 'type', field.sendKeys(value, Key.ENTER));
}

async function setMode(driver, mode) {
  await driver.executeScript(`localStorage.setItem('quelma.appearance', JSON.stringify({ mode: arguments[0], theme: 'quelma' }));`, mode);
  await driver.navigate().refresh();
  await waitFor(driver, `return document.documentElement.dataset.mode === "${mode}" && !!document.querySelector("main")`, 20000);
}

async function openPeople(driver) {
  await click(driver, '[data-screen=people]');
  await waitFor(driver, 'return !!document.querySelector(".people-screen") || !!document.querySelector(".person-view")');
  if (await driver.executeScript('return !!document.querySelector(".person-view")')) {
    await click(driver, '[data-screen=people]');
  }
  await waitFor(driver, 'return !!document.querySelector(".people-screen")');
}

/** Opens the fold of unnamed groups (it starts closed once somebody is named). */
async function openGroups(driver) {
  await waitFor(driver, 'return !!document.querySelector(".groups-toggle")', 20000);
  if ((await driver.executeScript('return document.querySelector(".groups-toggle").getAttribute("aria-expanded")')) !== 'true') {
    await click(driver, '.groups-toggle');
  }
  await waitFor(driver, 'return !!document.querySelector(".group-row")');
}

/** Which portrait a face shows: the placed rectangle its box's centre lies in. */
async function portraitOf(driver, world, face, cache) {
  if (!cache.has(face.photo)) cache.set(face.photo, await ok(driver, 'Photo', face.photo));
  const detail = cache.get(face.photo);
  const box = detail.faces.find((f) => f.id === face.id)?.box;
  if (!box) return null;
  const [x, y, w, h] = box;
  const cx = x + w / 2;
  const cy = y + h / 2;
  const placed = world.truth.find((t) => t.name === detail.name && cx >= t.x && cx <= t.x + t.w && cy >= t.y && cy <= t.y + t.h);
  return placed?.person ?? null;
}

/** The unnamed group holding a portrait's faces now (runs may renumber groups), with its faces. */
async function groupOfPortrait(driver, world, person) {
  const cache = new Map();
  for (const g of (await ok(driver, 'PeopleOverview')).groups) {
    const faces = await ok(driver, 'PeopleFaces', 'group', g.id);
    if (faces.length && (await portraitOf(driver, world, faces[0], cache)) === person) return { id: g.id, faces };
  }
  return null;
}

const personNamed = async (driver, name) => (await ok(driver, 'PeopleNames')).find((p) => p.name === name) ?? null;
const overviewPerson = async (driver, name) => (await ok(driver, 'PeopleOverview')).people.find((p) => p.name === name) ?? null;

describe('the people screens', () => {
  let world;
  let app;
  let skip = '';
  // Group ids of the portraits after the first run, and the people named along the way.
  const groupOf = new Map();

  before(async () => {
    world = makeWorld();
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    const { driver } = app;
    const probe = await callApp(driver, 'PeopleOverview');
    if (probe.err && /unknown method/.test(probe.err)) {
      skip = 'the program does not offer the people operations yet';
      return;
    }
    const engine = await until('the face engine', async () => {
      const e = await ok(driver, 'FaceEngine');
      return e.ready || e.error ? e : null;
    });
    if (!engine.ready) {
      skip = `the face engine is not available here: ${engine.error}`;
      return;
    }
    const options = await ok(driver, 'ScanOptions', world.media);
    await ok(driver, 'StartScan', world.media, options);
    await until(
      'the scan',
      async () => {
        const jobs = await ok(driver, 'Jobs');
        return jobs.length && jobs.every((j) => j.state === 'done');
      },
      180000,
    );
    await until('the first people run', async () => {
      const s = await ok(driver, 'PeopleIndexStatus');
      const o = await ok(driver, 'PeopleOverview');
      return s.state === 'idle' && o.groups.length > 0 ? o : null;
    });
  });

  after(async () => {
    if (app) await app.close();
    removeWorld(world);
  });

  test('after the scan People shows one group per portrait', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = app;
    await openPeople(driver);
    const overview = await ok(driver, 'PeopleOverview');
    const cache = new Map();
    for (const g of overview.groups) {
      const faces = await ok(driver, 'PeopleFaces', 'group', g.id);
      const shown = new Set();
      for (const f of faces) shown.add(await portraitOf(driver, world, f, cache));
      assert.equal(shown.size, 1, `group ${g.id} holds faces of ${[...shown].join(', ')}`);
      const [person] = shown;
      assert.ok(person, `group ${g.id} holds a face outside every placed portrait`);
      assert.ok(!groupOf.has(person), `${person} is split over groups ${groupOf.get(person)} and ${g.id}`);
      groupOf.set(person, g.id);
    }
    assert.deepEqual([...groupOf.keys()].sort(), world.people);
    // Nobody is named yet, so the unnamed groups are open and every one has its row.
    await waitFor(driver, `return document.querySelectorAll(".group-row").length === ${overview.groups.length}`);
    assert.equal(await text(driver, '.groups-toggle'), `Not named yet · ${overview.groups.length} groups`);
    assert.equal(await text(driver, '.named p'), 'Nobody named yet. Give a group below a name to start.');
    assert.match(await text(driver, '.people-counts'), new RegExp(`^${overview.total} faces · 0 named`));
    await screenshot(driver, 'people-groups-dark');
  });

  test('naming a group from the list and naming part of another one', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = app;
    const [first, second] = world.people;
    // The whole group of the second portrait becomes Bert, from its row.
    await type(driver, `.group-row[data-group="${groupOf.get(second)}"] input`, 'Bert');
    await waitFor(driver, 'return [...document.querySelectorAll(".person-name")].some((e) => e.textContent.trim() === "Bert")', 20000);
    const bert = await overviewPerson(driver, 'Bert');
    assert.ok(bert && bert.faces >= 4, JSON.stringify(bert));

    // Three faces of the first portrait's group become Ada; the rest stay in the group for now.
    await settled(driver);
    const group = await groupOfPortrait(driver, world, first);
    assert.ok(group, `no group of ${first}`);
    await openGroups(driver);
    await click(driver, '.group-open', `Unknown ${group.id}`);
    await waitFor(driver, 'return document.querySelectorAll(".face-tile").length >= 4');
    const tiles = await driver.executeScript('return [...document.querySelectorAll(".face-tile")].map((e) => Number(e.dataset.face))');
    await click(driver, `.face-tile[data-face="${tiles[0]}"]`);
    await click(driver, `.face-tile[data-face="${tiles[2]}"]`, '', { shiftKey: true });
    await waitFor(driver, 'return document.querySelector(".selection-count")?.textContent.trim() === "3 selected"');
    await type(driver, '.selection-bar input', 'Ada');
    await waitFor(driver, `return document.querySelectorAll(".face-tile").length === ${tiles.length - 3}`, 20000);
    const ada = await personNamed(driver, 'Ada');
    assert.ok(ada);
    const adaFaces = (await ok(driver, 'PeopleFaces', 'person', ada.id)).map((f) => f.id).sort();
    assert.deepEqual(adaFaces, tiles.slice(0, 3).sort());
    await press(driver, Key.ESCAPE);
    await waitFor(driver, 'return !!document.querySelector(".people-screen")');
  });

  test('the next faces to confirm appear; a removal splits, undo restores, Enter confirms', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = app;
    // The recognition run after the naming matches the rest of the portrait to Ada, for review.
    const ada = await until('matches waiting for Ada', async () => {
      const p = await overviewPerson(driver, 'Ada');
      return p && p.auto > 0 ? p : null;
    });
    await waitFor(driver, `return document.querySelector(".review-all")?.textContent.trim() === "Review ${ada.auto} to confirm"`, 20000);
    await click(driver, '.review-all');
    await waitFor(driver, `return document.querySelectorAll(".review-tile").length === ${ada.auto}`, 20000);
    assert.equal(await text(driver, '[role=tab][aria-selected=true]'), `To confirm ${ada.auto}`);
    assert.equal(await text(driver, '.review-intro'), 'Quelma is sure these are Ada. Click any that aren’t, then confirm the rest.');
    // A short page of faces starts right under the intro, not below an empty strip.
    const gap = await driver.executeScript(
      'return document.querySelector(".review-tile").getBoundingClientRect().top - document.querySelector(".review-intro").getBoundingClientRect().bottom',
    );
    assert.ok(gap >= 0 && gap < 40, `the first face lies ${gap}px below the intro`);
    await screenshot(driver, 'people-review-dark');

    // The same screens in light mode: the list, the person and the review.
    await setMode(driver, 'light');
    await openPeople(driver);
    await screenshot(driver, 'people-light');
    await click(driver, '.review-all');
    await waitFor(driver, `return document.querySelectorAll(".review-tile").length === ${ada.auto}`, 20000);
    await screenshot(driver, 'people-review-light');
    await click(driver, '[role=tab]', `Faces ${ada.faces - ada.auto}`);
    await waitFor(driver, 'return document.querySelectorAll(".face-tile").length > 0');
    await screenshot(driver, 'people-person-light');
    await setMode(driver, 'dark');
    await openPeople(driver);
    await click(driver, `.person-card[data-person="${ada.id}"]`);
    await click(driver, '[role=tab]', `Faces ${ada.faces - ada.auto}`);
    await waitFor(driver, 'return document.querySelectorAll(".face-tile").length > 0');
    await screenshot(driver, 'people-person-dark');
    await click(driver, '[role=tab]', `To confirm ${ada.auto}`);
    await waitFor(driver, `return document.querySelectorAll(".review-tile").length === ${ada.auto}`, 20000);

    // Mark one face as not Ada and remove it: the waiting faces like it leave along with it.
    const waiting = await driver.executeScript('return [...document.querySelectorAll(".review-tile")].map((e) => Number(e.dataset.face))');
    await click(driver, `.review-tile[data-face="${waiting[0]}"]`);
    await waitFor(driver, 'return document.querySelector(".review-main")?.textContent.trim() === "Remove 1"');
    await press(driver, Key.ENTER);
    await waitFor(driver, 'return !!document.querySelector(".review-message")', 20000);
    const message = await text(driver, '.review-message span');
    assert.match(message, /^Removed 1 face from Ada/);
    if (waiting.length > 1) assert.match(message, /, and \d+ that look like them/);
    // The page keeps the removed faces as empty places; when nothing of it is left, the review is done.
    assert.ok(
      await driver.executeScript('return document.querySelectorAll(".review-gone").length >= 1 || !!document.querySelector(".review-done")'),
    );
    const afterRemoval = await until('the removal to reach the people', async () => {
      const faces = await ok(driver, 'PeopleFaces', 'person', ada.id);
      return faces.every((f) => f.id !== waiting[0]) ? faces : null;
    });
    assert.ok(afterRemoval.length < ada.faces);

    // Undo with the command key: every face that left comes back as a match waiting for Ada.
    await pressCommand(driver, 'z');
    await waitFor(driver, 'return !document.querySelector(".review-message")', 20000);
    await until('the faces to come back', async () => {
      const faces = await ok(driver, 'PeopleFaces', 'person', ada.id);
      const back = faces.filter((f) => f.assignedBy === 'auto' && !f.accepted).map((f) => f.id);
      return waiting.every((id) => back.includes(id));
    });
    await waitFor(driver, `return document.querySelectorAll(".review-tile").length === ${waiting.length}`, 20000);

    // Enter confirms the page; nothing is left, and nobody else has matches waiting.
    await press(driver, Key.ENTER);
    await waitFor(driver, 'return !!document.querySelector(".review-done")', 20000);
    assert.equal(await text(driver, '.review-message span'), `Confirmed ${waiting.length === 1 ? '1 face' : `${waiting.length} faces`} as Ada`);
    assert.match(await text(driver, '.review-done'), /Nothing left to confirm for Ada\./);
    const faces = await ok(driver, 'PeopleFaces', 'person', ada.id);
    assert.ok(faces.every((f) => f.assignedBy === 'user'), JSON.stringify(faces));
    assert.equal(faces.length, ada.faces);
    await waitFor(driver, 'return document.querySelector(".review-done")?.textContent.includes("Nobody else has matches waiting.")', 20000);
    await click(driver, '.review-done button', 'Back to People');
    await waitFor(driver, 'return !!document.querySelector(".people-screen")');
  });

  test('merging two people, and parting them again', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = app;
    await settled(driver);
    const ada = await personNamed(driver, 'Ada');
    const bert = await personNamed(driver, 'Bert');
    const adaFaces = (await ok(driver, 'PeopleFaces', 'person', ada.id)).map((f) => f.id);
    const bertFaces = (await ok(driver, 'PeopleFaces', 'person', bert.id)).map((f) => f.id);
    await click(driver, `.person-card[data-person="${bert.id}"]`);
    await waitFor(driver, 'return document.querySelector(".person-title")?.textContent.trim() === "Bert"');
    await click(driver, 'button', 'Merge');
    // A new name is not someone to merge into.
    await type(driver, '.merge-panel input', 'Nobody Yet');
    await waitFor(driver, 'return document.querySelector(".merge-hint")?.textContent.trim() === "Pick someone already named, or use Rename for a new name."');
    assert.equal(await personNamed(driver, 'Nobody Yet'), null);
    await type(driver, '.merge-panel input', 'Ada');
    await waitFor(driver, 'return !!document.querySelector(".people-screen")', 20000);
    await until('the merge', async () => (await personNamed(driver, 'Bert')) === null);
    const merged = (await ok(driver, 'PeopleFaces', 'person', ada.id)).map((f) => f.id).sort();
    assert.deepEqual(merged, [...adaFaces, ...bertFaces].sort());

    // Bert's faces move back out of Ada under his name.
    await click(driver, `.person-card[data-person="${ada.id}"]`);
    await waitFor(driver, `return document.querySelectorAll(".face-tile").length === ${merged.length}`, 20000);
    for (const id of bertFaces) await click(driver, `.face-tile[data-face="${id}"]`);
    await waitFor(driver, `return document.querySelector(".selection-count")?.textContent.trim() === "${bertFaces.length} selected"`);
    await type(driver, '.selection-bar input', 'Bert');
    await waitFor(driver, `return document.querySelectorAll(".face-tile").length === ${adaFaces.length}`, 20000);
    const back = await personNamed(driver, 'Bert');
    assert.ok(back);
    assert.deepEqual((await ok(driver, 'PeopleFaces', 'person', back.id)).map((f) => f.id).sort(), [...bertFaces].sort());
    await screenshot(driver, 'people-person-after-parting');
    await press(driver, Key.ESCAPE);
    await waitFor(driver, 'return !!document.querySelector(".people-screen")');
  });

  test('hiding a person and showing hidden people; renaming', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = app;
    const bert = await personNamed(driver, 'Bert');
    await click(driver, `.person-card[data-person="${bert.id}"]`);
    await click(driver, 'button', 'Hide');
    await waitFor(driver, 'return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Show")', 20000);
    await press(driver, Key.ESCAPE);
    await waitFor(driver, `return !!document.querySelector(".people-screen") && !document.querySelector('.person-card[data-person="${bert.id}"]')`, 20000);
    assert.equal(await text(driver, '.hidden-toggle'), 'Show 1 hidden');
    await click(driver, '.hidden-toggle');
    assert.deepEqual(await texts(driver, '.hidden-chip'), ['Bert']);
    await click(driver, '.hidden-chip');
    await click(driver, 'button', 'Show');
    await waitFor(driver, 'return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Hide")', 20000);
    await press(driver, Key.ESCAPE);
    await waitFor(driver, `return !!document.querySelector('.person-card[data-person="${bert.id}"]') && !document.querySelector(".hidden-toggle")`, 20000);

    const ada = await personNamed(driver, 'Ada');
    await click(driver, `.person-card[data-person="${ada.id}"]`);
    await click(driver, 'button', 'Rename');
    const field = await driver.findElement({ css: '.rename-field' });
    await within(10000, 'clear', field.clear());
    await within(10000, 'type', field.sendKeys('Ada King', Key.ENTER));
    await waitFor(driver, 'return document.querySelector(".person-title")?.textContent.trim() === "Ada King"', 20000);
    assert.equal((await personNamed(driver, 'Ada King'))?.id, ada.id);
    await press(driver, Key.ESCAPE);
    await waitFor(driver, 'return [...document.querySelectorAll(".person-name")].some((e) => e.textContent.trim() === "Ada King")');
  });

  test('a face named in the photo viewer appears under that person', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = app;
    await settled(driver);
    const third = world.people[2];
    // The third portrait's faces are still in one unnamed group (its id may have changed).
    const group = await groupOfPortrait(driver, world, third);
    assert.ok(group, `no group of ${third}`);
    const face = group.faces[0];
    await openGroups(driver);
    await click(driver, '.group-open', `Unknown ${group.id}`);
    await waitFor(driver, `return !!document.querySelector('.face-tile[data-face="${face.id}"]')`);
    await driver.executeScript(`document.querySelector('.face-tile[data-face="${face.id}"]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))`);
    await waitFor(driver, `return document.querySelector(".picture")?.dataset.id === "${face.photo}"`, 20000);
    const detail = await ok(driver, 'Photo', face.photo);
    const at = detail.faces.findIndex((f) => f.id === face.id);
    assert.ok(at >= 0);
    await waitFor(driver, `return document.querySelectorAll(".face-crop").length === ${detail.faces.length}`, 20000);
    await driver.executeScript(`document.querySelectorAll(".face-crop")[${at}].click()`);
    await waitFor(driver, 'return !!document.querySelector(".selected-face input")');
    await type(driver, '.selected-face input', 'Cleo');
    const cleo = await until('Cleo', () => personNamed(driver, 'Cleo'));
    await until('the named face', async () => (await ok(driver, 'PeopleFaces', 'person', cleo.id)).some((f) => f.id === face.id && f.assignedBy === 'user'));
    await waitFor(driver, 'return document.querySelector(".selected-face")?.textContent.includes("This is Cleo.")', 20000);
    await press(driver, Key.ESCAPE);
    await press(driver, Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".photo-viewer")');
    await click(driver, 'button[aria-label="Back to People"]');
    await waitFor(driver, `return !!document.querySelector('.person-card[data-person="${cleo.id}"]')`, 20000);
    await screenshot(driver, 'people-dark');
  });

  test('names, faces and hidden people survive a restart', async (t) => {
    if (skip) return t.skip(skip);
    let { driver } = app;
    const bert = await personNamed(driver, 'Bert');
    await ok(driver, 'HidePerson', bert.id, true);
    await settled(driver);
    const before = await ok(driver, 'PeopleOverview');
    await app.close({ keepData: true });
    app = await startApp({ dataDir: world.dataDir, env: world.env });
    driver = app.driver;
    await settled(driver);
    const again = await ok(driver, 'PeopleOverview');
    const summary = (o) => o.people.map((p) => [p.name, p.faces, p.hidden]).sort();
    assert.deepEqual(summary(again), summary(before));
    await openPeople(driver);
    await waitFor(driver, 'return [...document.querySelectorAll(".person-name")].some((e) => e.textContent.trim() === "Ada King")', 20000);
    assert.deepEqual(
      (await texts(driver, '.person-name')).sort(),
      before.people.filter((p) => !p.hidden).map((p) => p.name).sort(),
    );
    assert.equal(await text(driver, '.hidden-toggle'), 'Show 1 hidden');
  });
});

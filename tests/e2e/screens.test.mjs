// Journeys through the tags, relations and timeline screens in the real program. The library is
// made by the program itself (its migrations) and then filled with named people on dated photos
// through sqlite3, the way a finished scan and review leave it: who shares which photos, and in
// which months, is known exactly, so every count the screens show can be checked.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callApp, click, root, run, screenshot, startApp, text, texts, waitFor } from './harness.mjs';

const require = createRequire(path.join(root, 'frontend/package.json'));
const { Key } = require('selenium-webdriver');
const portraits = path.resolve(root, '../shared/media/faces');

const local = (y, m, d, h = 12) => Math.floor(new Date(y, m - 1, d, h).getTime() / 1000);

// Who is on which photo, and when it was taken (null: no date).
const people = ['Ana', 'Ben', 'Cleo', 'Dev', 'Eli'];
const photos = [
  ...Array.from({ length: 3 }, () => ({ at: local(2023, 12, 24), who: ['Ana', 'Ben'] })),
  ...Array.from({ length: 3 }, () => ({ at: local(2024, 1, 15), who: ['Ana', 'Ben'] })),
  ...Array.from({ length: 3 }, () => ({ at: local(2024, 3, 10), who: ['Ana', 'Cleo'] })),
  ...Array.from({ length: 2 }, () => ({ at: local(2024, 5, 2), who: ['Ben', 'Cleo'] })),
  { at: local(2022, 6, 1), who: ['Dev', 'Eli'] },
  ...Array.from({ length: 2 }, () => ({ at: local(2024, 1, 20), who: ['Ana'] })),
  ...Array.from({ length: 2 }, () => ({ at: local(2024, 2, 11), who: ['Ana'] })),
  ...Array.from({ length: 2 }, () => ({ at: local(2022, 7, 1), who: ['Dev'] })),
  { at: local(2024, 5, 3), who: ['Cleo'] },
  { at: null, who: ['Eli'] },
];
const photosOf = (...names) => photos.filter((p) => names.every((n) => p.who.includes(n))).length;
const sql = (s) => `'${String(s).replaceAll("'", "''")}'`;

/** Makes the library with the program's migrations, then fills in the photos and people. */
async function makeWorld() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-screens-'));
  const home = path.join(dir, 'home');
  const env = {
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  const dataDir = path.join(dir, 'library');
  fs.mkdirSync(dataDir);
  const first = await startApp({ dataDir, env });
  await first.close({ keepData: true });

  const media = path.join(dir, 'Pictures');
  fs.mkdirSync(media);
  fs.mkdirSync(path.join(dataDir, 'thumbs'), { recursive: true });
  fs.mkdirSync(path.join(dataDir, 'faces'), { recursive: true });
  const lines = ['BEGIN;', `INSERT INTO roots(id, path) VALUES(1, ${sql(media)});`];
  people.forEach((name, i) => lines.push(`INSERT INTO persons(id, name) VALUES(${i + 1}, ${sql(name)});`));
  let face = 0;
  photos.forEach((p, i) => {
    const id = i + 1;
    const file = path.join(media, `IMG_${String(id).padStart(4, '0')}.jpg`);
    const portrait = path.join(portraits, `sample_0${(people.indexOf(p.who[0]) % 6) + 1}.jpg`);
    fs.copyFileSync(portrait, file);
    const shrunk = run('vipsthumbnail', [portrait, '-s', '256', '-o', path.join(dataDir, 'thumbs', `${id}.jpg`)]);
    assert.equal(shrunk.status, 0, shrunk.stderr);
    lines.push(
      `INSERT INTO photos(id, root_id, path, dir, size, mtime, width, height, taken_at, status, kind, content, content_checked, people_checked)` +
        ` VALUES(${id}, 1, ${sql(file)}, ${sql(media)}, ${fs.statSync(file).size}, ${(p.at ?? local(2024, 6, 1)) * 1e9}, 800, 800, ${p.at ?? 'NULL'}, 'done', 'photo', 'photo', 1, 1);`,
    );
    for (const name of p.who) {
      face++;
      const person = people.indexOf(name) + 1;
      fs.copyFileSync(path.join(dataDir, 'thumbs', `${id}.jpg`), path.join(dataDir, 'faces', `${face}.jpg`));
      const crop = path.join(portraits, `sample_0${person}.jpg`);
      const made = run('vipsthumbnail', [crop, '-s', '160', '-o', path.join(dataDir, 'faces', `${face}.jpg`)]);
      assert.equal(made.status, 0, made.stderr);
      lines.push(
        `INSERT INTO faces(id, photo_id, bbox, landmarks, det_score, quality, person_id, assigned_by, model, people_checked)` +
          ` VALUES(${face}, ${id}, '[10,10,200,200]', '[[1,1],[2,2],[3,3],[4,4],[5,5]]', 0.9, 0.9, ${person}, 'user', 'test', 1);`,
      );
    }
  });
  lines.push('UPDATE persons SET cover_face_id = (SELECT MIN(id) FROM faces WHERE person_id = persons.id);', 'COMMIT;');
  const filled = run('sqlite3', ['-cmd', '.timeout 10000', path.join(dataDir, 'library.db')], { input: lines.join('\n') });
  assert.equal(filled.status, 0, filled.stderr);
  return { dir, dataDir, env };
}

const count = (driver, selector) => driver.executeScript('return document.querySelectorAll(arguments[0]).length', selector);

async function ok(driver, method, ...args) {
  const answer = await callApp(driver, method, ...args);
  assert.ok(!('err' in answer), `${method}: ${answer.err}`);
  return answer.ok;
}

async function setMode(driver, mode) {
  await driver.executeScript(`localStorage.setItem('quelma.appearance', JSON.stringify({ mode: arguments[0], theme: 'quelma' }));`, mode);
  await driver.navigate().refresh();
  await waitFor(driver, `return document.documentElement.dataset.mode === "${mode}" && !!document.querySelector("main")`, 20000);
}

async function open(driver, screen, selector) {
  await click(driver, `[data-screen=${screen}]`);
  await waitFor(driver, `return !!document.querySelector(${JSON.stringify(selector)})`, 20000);
}

/** The library shows exactly `n` photos under a filter of `people` (ids) and `tags`. */
async function libraryShows(driver, n, filter) {
  await waitFor(driver, 'return document.querySelector("main")?.dataset.currentScreen === "library"');
  await waitFor(driver, `return document.querySelectorAll(".library-grid .cell").length === ${n}`, 20000);
  if (filter) {
    const shown = await ok(driver, 'Library', 'month', filter);
    assert.equal(shown.photos.length, n);
  }
}

/** Moves the real pointer to the middle of an element (drawn shapes have no box of their own for the driver). */
async function hover(driver, selector) {
  const [x, y] = await driver.executeScript(
    'const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];',
    selector,
  );
  await driver.actions().move({ x, y, origin: 'viewport' }).perform();
}

/** Moves the real pointer onto a person of the relations drawing, where the layout put them. */
async function pointAt(driver, person) {
  const [x, y] = await driver.executeScript(
    `const node = document.querySelector('.relations-graph .node[data-id="' + arguments[0] + '"]');
     const box = document.querySelector('.relations-graph canvas').getBoundingClientRect();
     return [Math.round(box.left + Number(node.dataset.x)), Math.round(box.top + Number(node.dataset.y))];`,
    person,
  );
  await driver.actions().move({ x, y, origin: 'viewport' }).perform();
}

describe('tags, relations and timeline screens', () => {
  let world;
  let app;
  before(async () => {
    world = await makeWorld();
    app = await startApp({ dataDir: world.dataDir, env: world.env });
  });
  after(async () => {
    await app?.close({ keepData: true });
    fs.rmSync(world.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  test('a tag is created, put on photos, renamed, shown in the library and deleted', async () => {
    const { driver } = app;
    await open(driver, 'tags', '.tags-screen');
    await waitFor(driver, 'return !!document.querySelector(".tags-empty")');
    assert.match(await text(driver, '.tags-empty'), /Ctrl-click, or the Select button/);
    assert.equal(await driver.executeScript('return document.querySelector(".add-tag").disabled'), true);

    const field = await driver.findElement({ css: '.new-tag' });
    await field.sendKeys('   ');
    assert.equal(await driver.executeScript('return document.querySelector(".add-tag").disabled'), true);
    await field.sendKeys('summer   trip ', Key.ENTER);
    await waitFor(driver, 'return document.querySelector(".tag-row")?.dataset.name === "summer trip"');
    assert.equal(await driver.executeScript('return document.querySelector(".new-tag").value'), '');
    assert.equal(await text(driver, '.tag-total'), '1');
    assert.equal(await text(driver, '.tag-row .tag-count'), '0 photos');
    assert.equal(await driver.executeScript('return document.querySelector(".show-tag").disabled'), true);

    // The same name in other letters is the same tag: it goes on three photos.
    await ok(driver, 'AddTag', [1, 2, 3], 'Summer Trip');
    await waitFor(driver, 'return document.querySelector(".tag-row .tag-count")?.textContent === "3 photos"');
    await ok(driver, 'CreateTag', 'beach');
    await waitFor(driver, 'return document.querySelectorAll(".tag-row").length === 2');

    // Renaming onto another tag's name fails and says so; Escape leaves the form.
    await click(driver, '.tag-row[data-name="summer trip"] .rename-tag');
    const rename = await driver.findElement({ css: '.rename-field' });
    await rename.clear();
    await rename.sendKeys('BEACH', Key.ENTER);
    await waitFor(driver, 'return !!document.querySelector(".tags-screen .error-notice")');
    assert.equal(await text(driver, '.error-notice .message'), 'Couldn’t update your tags. Please try again.');
    assert.equal(await driver.executeScript('return document.querySelector(".error-notice .detail").textContent'), 'a tag with that name already exists');
    await rename.sendKeys(Key.ESCAPE);
    await waitFor(driver, 'return !document.querySelector(".rename-form")');

    await click(driver, '.tag-row[data-name="summer trip"] .rename-tag');
    const again = await driver.findElement({ css: '.rename-field' });
    await again.clear();
    await again.sendKeys('holiday', Key.ENTER);
    await waitFor(driver, 'return !!document.querySelector(".tag-row[data-name=holiday]") && !document.querySelector(".error-notice")');
    await screenshot(driver, 'tags-dark');

    const tags = await ok(driver, 'FilterOptions');
    const holiday = tags.tags.find((t) => t.name === 'holiday');
    await click(driver, '.tag-row[data-name=holiday] .show-tag');
    await libraryShows(driver, 3, { people: [], peopleMode: 'all', tags: [holiday.id], tagsMode: 'all', folder: '', from: 0, to: 0, area: null, content: '' });

    await open(driver, 'tags', '.tag-row[data-name=holiday]');
    await click(driver, '.tag-row[data-name=beach] .delete-tag');
    assert.equal(await text(driver, '.delete-question p'), 'Delete beach? The photos stay.');
    await click(driver, '.delete-question button', 'Cancel');
    await click(driver, '.tag-row[data-name=holiday] .delete-tag');
    assert.equal(await text(driver, '.delete-question p'), 'Delete holiday and take it off 3 photos? The photos stay.');
    await setMode(driver, 'light');
    await open(driver, 'tags', '.tag-row[data-name=holiday]');
    await click(driver, '.tag-row[data-name=holiday] .delete-tag');
    await screenshot(driver, 'tags-light');
    await click(driver, '.confirm-delete');
    await waitFor(driver, 'return document.querySelectorAll(".tag-row").length === 1');
    assert.deepEqual(await ok(driver, 'TagsOf', [1, 2, 3]), []);
    await setMode(driver, 'dark');
  });

  test('the relations graph: threshold, a line into the shared photos, a person into theirs', async () => {
    const { driver } = app;
    const graph = '.relations-graph[data-nodes="5"]';
    const laidOut = `return document.querySelector('${graph}')?.dataset.settled === 'true' && document.querySelector('${graph}').dataset.listed === 'true'`;
    await open(driver, 'relations', graph);
    assert.equal(await text(driver, '.relations-hint'), 'Click a person or a line to see the photos. Drag people to move them.');
    await waitFor(driver, laidOut, 20000);
    assert.equal(await count(driver, '.relations-graph .node'), 5);
    assert.equal(await count(driver, '.edge-hit'), 4);
    assert.equal(
      await driver.executeScript('return document.querySelector(".edge-hit[data-a=\'1\'][data-b=\'2\']").getAttribute("aria-label")'),
      `Ana and Ben: ${photosOf('Ana', 'Ben')} photos together`,
    );
    assert.equal(await driver.executeScript('return document.querySelector(".node[data-id=\'1\']").getAttribute("aria-label")'), `Ana: ${photosOf('Ana')} photos`);
    assert.equal(await driver.executeScript('return document.querySelector(".relations-graph canvas").getAttribute("aria-label")'), 'People who appear in the same photos');
    assert.match(await text(driver, '.threshold'), /^Show pairs with at least ?1 ?2 ?3 ?5 ?10 ?photo together$/);
    // The layout has run: everybody has a place of their own inside the drawing.
    const places = await driver.executeScript(
      'return [...document.querySelectorAll(".relations-graph .node")].map((n) => [Number(n.dataset.x), Number(n.dataset.y)])',
    );
    const box = await driver.executeScript('const r = document.querySelector(".relations-graph canvas").getBoundingClientRect(); return [r.width, r.height]');
    assert.equal(new Set(places.map((p) => p.join())).size, 5);
    for (const [x, y] of places) assert.ok(x > 0 && y > 0 && x < box[0] && y < box[1], `${x},${y} inside ${box}`);
    await screenshot(driver, 'relations-dark');

    for (const [threshold, lines] of [
      [2, 3],
      [5, 1],
      [10, 0],
    ]) {
      await click(driver, `[data-threshold="${threshold}"]`);
      await waitFor(driver, `return document.querySelector('${graph}').dataset.links === '${lines}' && document.querySelectorAll(".edge-hit").length === ${lines}`);
    }
    assert.equal(await text(driver, '.no-pairs'), 'No pairs share 10 photos yet.');
    assert.match(await text(driver, '.threshold'), /photos together$/);
    await click(driver, '[data-threshold="5"]');
    await waitFor(driver, `return !document.querySelector(".no-pairs") && document.querySelectorAll(".edge-hit").length === 1`);
    await waitFor(driver, laidOut, 20000);

    // Hovering a person on the drawing lights them and their neighbours only.
    await pointAt(driver, 1);
    await waitFor(driver, `return document.querySelector('${graph}').dataset.hoveredNode === '1'`);
    assert.deepEqual((await driver.executeScript(`return document.querySelector('${graph}').dataset.lit`)).split(' ').sort(), ['1', '2']);
    await screenshot(driver, 'relations-hover-dark');

    // Dragging Ben moves him and opens nothing; only a press without a drag is a click.
    await pointAt(driver, 2);
    await driver.actions().press().move({ x: -60, y: -60, origin: 'pointer', duration: 200 }).release().perform();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await driver.executeScript('return document.querySelector("main").dataset.currentScreen'), 'relations');

    await click(driver, '.edge-hit[data-a="1"][data-b="2"]');
    await libraryShows(driver, photosOf('Ana', 'Ben'), { people: [1, 2], peopleMode: 'all', tags: [], tagsMode: 'all', folder: '', from: 0, to: 0, area: null, content: '' });

    await setMode(driver, 'light');
    await open(driver, 'relations', graph);
    await waitFor(driver, laidOut, 20000);
    await screenshot(driver, 'relations-light');
    // A press and release on Cleo without moving opens her photos.
    await pointAt(driver, 3);
    await driver.actions().press().release().perform();
    await libraryShows(driver, photosOf('Cleo'));
    await setMode(driver, 'dark');
  });

  test('the timeline of three people: chart, table, a month into the library', async () => {
    const { driver } = app;
    await open(driver, 'timeline', '.timeline-chart');
    // The three with the most photos, in colour slots 1 to 3.
    assert.deepEqual(
      await driver.executeScript('return [...document.querySelectorAll(".person-chip")].map((c) => [c.textContent.trim(), c.dataset.slot])'),
      [
        ['Ana', '1'],
        ['Ben', '2'],
        ['Cleo', '3'],
      ],
    );
    // December 2023 to May 2024 is fewer than twelve months: twelve end at May.
    assert.equal(await driver.executeScript('return document.querySelector(".timeline-chart").dataset.unit'), 'month');
    assert.equal(await driver.executeScript('return document.querySelector(".timeline-chart").dataset.keys'), '12');
    assert.equal(await count(driver, '.timeline-row'), 3);
    assert.deepEqual(await texts(driver, '.timeline-row .text-muted'), ['13 dated photos', '8 dated photos', '6 dated photos']);
    assert.equal(await text(driver, '.timeline-axis span'), 'Jun 2023');
    await screenshot(driver, 'timeline-dark');

    // Hovering a bar tells what is there.
    await hover(driver, '.timeline-row[data-person="1"] .cell[data-key="2024-01"]');
    await waitFor(driver, 'return !!document.querySelector(".timeline-tooltip")');
    assert.deepEqual(await texts(driver, '.timeline-tooltip div'), ['January 2024', 'Ana · 5 photos', 'Click to see them']);

    // Removing Ben (slot 2) and adding Dev gives Dev slot 2; the span now reaches back to 2022.
    await click(driver, '.person-chip[data-id="2"] button');
    await click(driver, '.add-person');
    assert.deepEqual(await texts(driver, '.person-list button'), ['Ben 8', 'Dev 3', 'Eli 2']);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(driver, 'return !document.querySelector(".person-list")');
    await click(driver, '.add-person');
    await click(driver, '.person-list button[data-id="4"]');
    await waitFor(driver, 'return document.querySelector(".person-chip[data-id=\'4\']")?.dataset.slot === "2"');
    await waitFor(driver, 'return document.querySelector(".timeline-chart")?.dataset.keys === "24"');

    await click(driver, '.view-toggle button', 'Table');
    await waitFor(driver, 'return !!document.querySelector(".timeline-table")');
    assert.deepEqual(await texts(driver, '.timeline-table thead th'), ['Month', 'Ana', 'Cleo', 'Dev']);
    assert.deepEqual(await texts(driver, '.timeline-table tbody tr th'), [
      'June 2022',
      'July 2022',
      'December 2023',
      'January 2024',
      'February 2024',
      'March 2024',
      'May 2024',
    ]);
    assert.deepEqual(await texts(driver, '.timeline-table tr[data-key="2024-03"] td'), ['3', '3', '']);
    await setMode(driver, 'light');
    await open(driver, 'timeline', '.timeline-chart');
    await click(driver, '.view-toggle button', 'Table');
    await waitFor(driver, 'return !!document.querySelector(".timeline-table")');
    await screenshot(driver, 'timeline-table-light');
    await click(driver, '.view-toggle button', 'Chart');
    await waitFor(driver, 'return !!document.querySelector(".timeline-chart")');
    await screenshot(driver, 'timeline-light');

    // A click on Ana's January 2024 opens her photos of that month.
    await click(driver, '.timeline-row[data-person="1"] .cell[data-key="2024-01"]');
    await libraryShows(driver, 5, {
      people: [1],
      peopleMode: 'all',
      tags: [],
      tagsMode: 'all',
      folder: '',
      from: local(2024, 1, 1, 0),
      to: local(2024, 2, 1, 0),
      area: null,
      content: '',
    });
    await setMode(driver, 'dark');
  });
});

// Relations screen in the real program over 500 named people and 5,000 pairs who share photos:
// time from opening the screen to the first drawn graph (beside App.CoOccurrence called alone),
// time to a settled layout (beside the same layout in a bare worker that draws nothing), and the
// page's frame times while the layout runs (beside idle frames of the same window).
//
//   node bench/relations/measure.mjs [ROUNDS]     (QUELMA_E2E_BINARY names the program)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run, startApp, waitFor, within } from '../../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? '3');
const peopleCount = 500;
const pairCount = 5000;

// A seeded generator: the same library in every run.
let seed = 20261217;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};

/** The library: made by the program's migrations, filled through sqlite3. */
async function makeLibrary(dataDir, env) {
  const first = await startApp({ dataDir, env });
  await first.close({ keepData: true });
  const lines = ['BEGIN;', "INSERT INTO roots(id, path) VALUES(1, '/bench/Pictures');"];
  for (let i = 1; i <= peopleCount; i++) lines.push(`INSERT INTO persons(id, name) VALUES(${i}, 'Person ${String(i).padStart(3, '0')}');`);
  // A few people are on many photos with many others, as in a family's library.
  const pick = () => 1 + Math.floor(random() ** 2 * peopleCount);
  const pairs = new Set();
  while (pairs.size < pairCount) {
    const a = pick();
    const b = 1 + Math.floor(random() * peopleCount);
    if (a !== b) pairs.add(a < b ? `${a} ${b}` : `${b} ${a}`);
  }
  let photo = 0;
  let face = 0;
  const addPhoto = (who) => {
    photo++;
    const taken = 1_400_000_000 + photo * 3600;
    lines.push(
      `INSERT INTO photos(id, root_id, path, dir, size, mtime, taken_at, status, kind, content, content_checked, people_checked) VALUES(${photo}, 1, '/bench/Pictures/IMG_${photo}.jpg', '/bench/Pictures', 1000, ${taken * 1e9}, ${taken}, 'done', 'photo', 'photo', 1, 1);`,
    );
    for (const person of who) {
      face++;
      lines.push(
        `INSERT INTO faces(id, photo_id, bbox, landmarks, det_score, quality, person_id, assigned_by, model, people_checked) VALUES(${face}, ${photo}, '[0,0,1,1]', '[]', 0.9, 0.9, ${person}, 'user', 'bench', 1);`,
      );
    }
  };
  for (const pair of pairs) {
    const [a, b] = pair.split(' ').map(Number);
    const shared = 1 + Math.floor(random() ** 3 * 12);
    for (let k = 0; k < shared; k++) addPhoto([a, b]);
  }
  for (let i = 1; i <= peopleCount; i++) addPhoto([i]);
  lines.push('UPDATE persons SET cover_face_id = (SELECT MIN(id) FROM faces WHERE person_id = persons.id);', 'COMMIT;');
  const filled = run('sqlite3', [path.join(dataDir, 'library.db')], { input: lines.join('\n'), timeout: 300000 });
  if (filled.status !== 0) throw new Error(`sqlite3: ${filled.stderr}`);
  return { photos: photo, faces: face };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];
const ms = (x) => `${x.toFixed(0)} ms`;

// Opens the relations screen from the library and records frame gaps until the layout settles.
const openOnce = (driver) =>
  within(
    130000,
    'relations screen',
    driver.executeAsyncScript(`
      const done = arguments[0];
      const deltas = [];
      let last = 0;
      let stop = false;
      function frame(t) {
        if (last) deltas.push(t - last);
        last = t;
        if (!stop) requestAnimationFrame(frame);
      }
      requestAnimationFrame(frame);
      document.querySelector('[data-screen=relations]').click();
      const poll = setInterval(() => {
        const settled = performance.getEntriesByName('relations:settled');
        if (settled.length === 0) return;
        clearInterval(poll);
        stop = true;
        const painted = performance.getEntriesByName('relations:painted');
        const loaded = performance.getEntriesByName('relations:loaded');
        done({
          loaded: loaded[loaded.length - 1].duration,
          painted: painted[painted.length - 1].duration,
          settled: settled[settled.length - 1].duration,
          deltas,
          nodes: document.querySelectorAll('.relations-graph .node').length,
          lines: Number(document.querySelector('.relations-graph').dataset.links),
        });
      }, 20);`),
  );

// App.CoOccurrence alone, timed in the page.
const callOnce = (driver) =>
  within(
    60000,
    'CoOccurrence',
    driver.executeAsyncScript(`
      const done = arguments[0];
      const t = performance.now();
      window.quelmaShell.call('CoOccurrence').then((g) => done({ ms: performance.now() - t, edges: g.edges.length }));`),
  );

// The same layout in a worker of its own, loaded from the program's page, that nobody draws.
const bareLayout = (driver) =>
  within(
    130000,
    'bare layout',
    driver.executeAsyncScript(`
      const done = arguments[0];
      const drawing = document.querySelector('.relations-graph canvas');
      const box = drawing.getBoundingClientRect();
      // The page's script names the worker file it starts.
      const page = document.querySelector('script[type=module]').src;
      Promise.all([fetch(page).then((r) => r.text()), window.quelmaShell.call('CoOccurrence')]).then(([source, g]) => {
        const url = new URL('/assets/' + source.match(/layout[.]worker-[A-Za-z0-9_-]+[.]js/)[0], location.href).href;
        const index = new Map(g.nodes.map((n, i) => [n.id, i]));
        const largest = Math.max(...g.nodes.map((n) => n.photos));
        const radii = g.nodes.map((n) => 16 + 26 * Math.sqrt(n.photos / largest));
        const links = g.edges.map((e) => ({ a: index.get(e.a), b: index.get(e.b), photos: e.photos }));
        const start = radii.flatMap(() => [box.width / 2 + (Math.random() * 2 - 1) * 20, box.height / 2 + (Math.random() * 2 - 1) * 20]);
        const worker = new Worker(url);
        const t = performance.now();
        worker.onmessage = (e) => {
          if (!e.data.settled) return;
          worker.terminate();
          done({ ms: performance.now() - t, steps: e.data.steps });
        };
        worker.onerror = (e) => done({ error: 'worker: ' + e.message });
        worker.postMessage({ kind: 'layout', input: { generation: 1, width: box.width, height: box.height, radii, start, links } });
      }).catch((e) => done({ error: String(e) }));`),
  );

const idleFrames = (driver) =>
  within(
    60000,
    'idle frames',
    driver.executeAsyncScript(`
      const done = arguments[0];
      const deltas = [];
      let last = 0, n = 0;
      function frame(t) {
        if (last) deltas.push(t - last);
        last = t;
        if (++n <= 120) requestAnimationFrame(frame); else done(deltas);
      }
      requestAnimationFrame(frame);`),
  );

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-bench-relations-'));
const dataDir = path.join(dir, 'library');
fs.mkdirSync(dataDir);
const home = path.join(dir, 'home');
const env = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config') };
let app;
try {
  const made = await makeLibrary(dataDir, env);
  app = await startApp({ dataDir, env });
  const { driver } = app;
  await within(10000, 'set timeouts', driver.manage().setTimeouts({ script: 130000, pageLoad: 60000 }));
  await waitFor(driver, 'return !!document.querySelector("[data-screen=relations]")', 60000);
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    await driver.executeScript('document.querySelector("[data-screen=library]").click()');
    await waitFor(driver, 'return document.querySelector("main")?.dataset.currentScreen === "library"');
    runs.push(await openOnce(driver));
  }
  const calls = [];
  for (let i = 0; i < rounds; i++) calls.push(await callOnce(driver));
  const bare = [];
  for (let i = 0; i < rounds; i++) {
    const b = await bareLayout(driver);
    if (b.error) throw new Error(`bare layout: ${b.error}`);
    bare.push(b);
  }
  const idle = await idleFrames(driver);
  const during = runs.flatMap((r) => r.deltas);
  console.log(
    `relations graph of ${runs[0].nodes} people and ${runs[0].lines} pairs (${made.photos} photos, ${made.faces} faces), median of ${rounds}:`,
  );
  console.log(
    `  first paint: ${ms(median(runs.map((r) => r.painted)))} (graph loaded at ${ms(median(runs.map((r) => r.loaded)))})   reference App.CoOccurrence call alone: ${ms(median(calls.map((c) => c.ms)))}   (goal under 1000 ms)`,
  );
  console.log(
    `  settled layout: ${ms(median(runs.map((r) => r.settled)))}   reference the same layout in a bare worker, nothing drawn: ${ms(median(bare.map((b) => b.ms)))} (${bare[0].steps} steps)`,
  );
  console.log(
    `  page frames while laying out: median ${ms(median(during))}, p95 ${ms(p95(during))}, longest ${ms(Math.max(...during))}   reference idle frames: median ${ms(median(idle))}, p95 ${ms(p95(idle))}`,
  );
} finally {
  await app?.close({ keepData: true });
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

// Library screen in the real program over a generated library: time from calling App.Library to
// the first painted grid (beside the call alone, its reference), and the frame time while
// scrolling through the grid (beside a plain grid of coloured cells built whole up front and
// scrolled the same way, and idle frames of the same window).
//
//   node bench/libscreen/measure.mjs LIBRARY.db [ROUNDS]     (QUELMA_E2E_BINARY names the program)
import fs from 'node:fs';
import path from 'node:path';
import { freshDataDir, startApp, waitFor, within } from '../../tests/e2e/harness.mjs';

const [db, roundsText = '3'] = process.argv.slice(2);
const rounds = Number(roundsText);
const dataDir = freshDataDir();
fs.copyFileSync(db, path.join(dataDir, 'library.db'));
const home = path.join(dataDir, 'home');
const env = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config') };

const measures = (driver) =>
  driver.executeScript(`return ['library:call', 'library:painted'].map((n) => performance.getEntriesByName(n).map((e) => e.duration))`);

async function loadOnce(driver, group) {
  await driver.executeScript(`localStorage.setItem('qm.group', arguments[0]); performance.clearMeasures();`, group);
  await within(60000, 'refresh', driver.navigate().refresh());
  await waitFor(driver, `return performance.getEntriesByName('library:painted').length > 0`, 120000);
  const [call, painted] = await measures(driver);
  const rows = await driver.executeScript('return document.querySelectorAll(".library-grid .cell").length');
  return { call: call[call.length - 1], painted: painted[painted.length - 1], rows };
}

// A plain page of the same number of cells per screen, all present from the start: what the web
// view itself needs to scroll such content, with no virtual grid work.
const plainScroller = `
  const old = document.querySelector('.plain-grid');
  if (old) old.remove();
  const src = document.querySelector('.library-grid');
  const box = document.createElement('div');
  box.className = 'plain-grid';
  box.style.cssText = 'position:fixed;z-index:100;overflow-y:auto;background:var(--color-bg)';
  const r = src.getBoundingClientRect();
  Object.assign(box.style, { left: r.left + 'px', top: r.top + 'px', width: r.width + 'px', height: r.height + 'px' });
  const cols = Number(src.dataset.columns), size = Number(src.dataset.size);
  const inner = document.createElement('div');
  inner.style.cssText = 'display:grid;gap:4px;padding:8px 28px;grid-template-columns:repeat(' + cols + ',1fr)';
  for (let i = 0; i < cols * 1600; i++) {
    const c = document.createElement('div');
    c.style.cssText = 'aspect-ratio:1;border-radius:2px;background:hsl(' + (i * 37) % 360 + ' 40% 40%)';
    inner.append(c);
  }
  box.append(inner);
  document.body.append(box);`;

const frames = (driver, scroll, selector = '.library-grid') =>
  within(
    130000,
    'frames',
    driver.executeAsyncScript(
      `const [scroll, selector, done] = arguments;
       const grid = document.querySelector(selector);
       grid.scrollTop = 0;
       const deltas = [];
       let last = 0, n = 0;
       function frame(t) {
         if (last) deltas.push(t - last);
         last = t;
         if (scroll) grid.scrollTop += 900;
         if (++n <= 120) requestAnimationFrame(frame); else done({ deltas, height: grid.scrollHeight, end: grid.scrollTop });
       }
       requestAnimationFrame(frame);`,
      scroll,
      selector,
    ),
  );

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];
const ms = (x) => `${x.toFixed(1)} ms`;

const app = await startApp({ dataDir, env });
try {
  const { driver } = app;
  // Software rendering under a virtual display can take a while for a run of frames.
  await within(10000, 'set timeouts', driver.manage().setTimeouts({ script: 120000, pageLoad: 60000 }));
  await waitFor(driver, 'return !!document.querySelector(".library-grid")', 120000);
  for (const group of ['month', 'day', 'folder']) {
    const runs = [];
    for (let i = 0; i < rounds; i++) runs.push(await loadOnce(driver, group));
    const painted = median(runs.map((r) => r.painted));
    const call = median(runs.map((r) => r.call));
    console.log(
      `first painted grid, ${group.padEnd(6)}: ${ms(painted)}   reference App.Library call alone: ${ms(call)}   (median of ${rounds}, ${runs[0].rows} cells drawn)`,
    );
  }
  const idle = await frames(driver, false);
  const scrolled = await frames(driver, true);
  await driver.executeScript(plainScroller);
  const plain = await frames(driver, true, '.plain-grid');
  await driver.executeScript('document.querySelector(".plain-grid").remove()');
  const figures = (d) => `median ${ms(median(d))}, p95 ${ms(p95(d))}`;
  console.log(
    `scroll frame time: ${figures(scrolled.deltas)}   reference plain pre-built grid: ${figures(plain.deltas)}, idle frames: ${figures(idle.deltas)}   (${scrolled.deltas.length} frames of 900 px over ${scrolled.height} px)`,
  );
} finally {
  await app.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}

// The places screen in the real program over a library of 100,000 located photos: time from the
// screen's start until the map first rests with the clustered points drawn, beside the
// App.MapPhotos call alone that it waits for (its reference, measured in the same page load).
//
//   node bench/places/measure.mjs LIBRARY.db [ROUNDS]     (QUELMA_E2E_BINARY names the program)
import fs from 'node:fs';
import path from 'node:path';
import { freshDataDir, startApp, waitFor, within } from '../../tests/e2e/harness.mjs';

const [db, roundsText = '3'] = process.argv.slice(2);
const rounds = Number(roundsText);
const dataDir = freshDataDir();
fs.copyFileSync(db, path.join(dataDir, 'library.db'));
const home = path.join(dataDir, 'home');
const env = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config') };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

const app = await startApp({ dataDir, env });
try {
  const { driver } = app;
  await within(10000, 'set timeouts', driver.manage().setTimeouts({ script: 120000, pageLoad: 60000 }));
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    await within(60000, 'refresh', driver.navigate().refresh());
    await waitFor(driver, 'return !!document.querySelector(\'button[data-screen="places"]\')', 60000);
    await driver.executeScript('performance.clearMeasures(); document.querySelector(\'button[data-screen="places"]\').click()');
    await waitFor(driver, `return performance.getEntriesByName('places:painted').length > 0`, 120000);
    runs.push(
      await driver.executeScript(`return ['places:call', 'places:painted'].map((n) => performance.getEntriesByName(n).at(-1).duration)`),
    );
  }
  const count = await driver.executeScript('return document.querySelector(".located-count")?.textContent.trim()');
  console.log(
    `places screen first paint: ${ms(median(runs.map((r) => r[1])))} (goal under 1 s)   reference App.MapPhotos call alone: ${ms(median(runs.map((r) => r[0])))}   (median of ${rounds}, ${count})`,
  );
} finally {
  await app.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}

// The video journey, round after round: open a video in the photo viewer, let it play, close the
// viewer, and reload the page every fourth round, for as many rounds as fit its time budget. The
// web engine's media pipeline has deadlocked the page's process just as a video started; the
// journey shows that a closed player lets its video go, and that a page that froze comes back
// (the shell's watchdog ends its process and loads it again) instead of leaving a dead window.
//
//   QUELMA_E2E_VIDEO_BUDGET_MS, QUELMA_E2E_VIDEO_ROUNDS   a longer run by hand (e.g. beside a CPU hog)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, callApp, click, logShows, run, startApp, waitFor, withCleanup, within } from './harness.mjs';

const budgetMs = Number(process.env.QUELMA_E2E_VIDEO_BUDGET_MS || 60000);
const maxRounds = Number(process.env.QUELMA_E2E_VIDEO_ROUNDS || 40);

const player = 'document.querySelector(".video-player video")';

/** Opens the video in the viewer and waits until it has played past `seconds`. */
async function openAndPlay(driver, videoId, seconds) {
  await waitFor(driver, `return !!document.querySelector('.cell[data-id="${videoId}"]')`, 20000);
  await click(driver, `.cell[data-id="${videoId}"]`);
  await waitFor(driver, `const v = ${player}; return !!v && v.readyState >= 2`, 20000);
  // Autoplay may be refused by the web view's policy; the player's own button starts it then.
  if (await within(10000, 'paused', driver.executeScript(`return ${player}.paused`))) {
    await click(driver, '.video-player button', 'Play');
  }
  await waitFor(driver, `return ${player}.currentTime > ${seconds}`, 15000);
}

/** True when the page runs a trivial script within `ms` (false too once the session is gone). */
async function answers(driver, ms) {
  try {
    return (await within(ms, 'a trivial script', driver.executeScript('return 1'))) === 1;
  } catch {
    return false;
  }
}

describe('a video, opened, played and closed again and again', () => {
  let dir;
  let app;
  let videoId;
  let launch;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-video-'));
    const media = path.join(dir, 'Videos');
    fs.mkdirSync(media);
    // H.264 as cameras write it. (No sound track: with no sound device here, WebKit's player
    // waits for an audio sink that never comes and the clock does not start.)
    const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=8',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path.join(media, 'clip.mp4')]);
    assert.equal(made.status, 0, made.stderr);
    const home = path.join(dir, 'home');
    launch = () =>
      startApp({
        dataDir: path.join(dir, 'library'),
        env: { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') },
      });
    app = await launch();
    const options = await callApp(app.driver, 'ScanOptions', media);
    assert.ok(options.ok, options.err);
    const started = await callApp(app.driver, 'StartScan', media, options.ok);
    assert.ok(started.ok !== undefined, started.err);
    const end = Date.now() + 60000;
    for (;;) {
      const jobs = await callApp(app.driver, 'Jobs');
      if (jobs.ok?.length && jobs.ok.every((j) => j.state === 'done')) break;
      assert.ok(Date.now() < end, `the scan did not finish: ${JSON.stringify(jobs)}`);
      await new Promise((r) => setTimeout(r, 250));
    }
    const list = await callApp(app.driver, 'Library', 'month', {});
    videoId = list.ok?.photos.find((r) => r[4] > 0)?.[0];
    assert.ok(videoId, `the video is listed: ${JSON.stringify(list)}`);
  });
  after(async () => {
    if (app) await app.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  });

  test('a hidden window lets its video go and takes it up again where it was', async () => {
    const { driver } = app;
    const close = async () => {
      if (await within(10000, 'viewer open', driver.executeScript('return !!document.querySelector(".photo-viewer")'))) {
        await click(driver, '.photo-viewer button[aria-label="Close"]');
      }
      await waitFor(driver, 'return !document.querySelector(".photo-viewer")', 10000);
    };
    await withCleanup(async () => {
      await openAndPlay(driver, videoId, 1);
      const left = await within(10000, 'hide', driver.executeScript(`const t = ${player}.currentTime; window.quelmaShell.window.hide(); return t`));
      await waitFor(
        driver,
        `const v = ${player};
         return document.visibilityState === 'hidden' && v.paused && !v.hasAttribute('src') && v.networkState === HTMLMediaElement.NETWORK_EMPTY`,
        10000,
      );
      // A second launch presents the window again.
      const second = run(binary, [], { env: { ...app.env, QUELMA_E2E: '' }, timeout: 20000 });
      assert.equal(second.status, 0, second.stderr);
      await waitFor(driver, `const v = ${player}; return document.visibilityState === 'visible' && v.hasAttribute('src') && !v.paused`, 15000);
      const resumed = await waitFor(driver, `const t = ${player}.currentTime; return t > 0 && { t }`, 15000);
      assert.ok(resumed.t >= left - 0.1, `resumed at ${resumed.t} s, left at ${left} s`);
    }, close);
  });

  test('plays every round, lets each video go, and comes back from every freeze', async (t) => {
    const round = async (n) => {
      const { driver } = app;
      await openAndPlay(driver, videoId, 0.3);
      // The element is kept here, past the viewer's end, to see that it let its video go.
      await within(10000, 'keep the element', driver.executeScript(`(window.__played ??= []).push(${player}); return true`));
      await click(driver, '.photo-viewer button[aria-label="Close"]');
      await waitFor(driver, 'return !document.querySelector(".photo-viewer")', 10000);
      const held = await waitFor(
        driver,
        `const held = window.__played.filter((v) => !v.paused || v.hasAttribute('src') || v.networkState !== HTMLMediaElement.NETWORK_EMPTY);
         return held.length === 0 ? 'none' : false`,
        5000,
      ).catch(() => within(10000, 'held', driver.executeScript('return window.__played.map((v) => [v.paused, v.getAttribute("src"), v.networkState])')));
      assert.equal(held, 'none', `a closed player still holds its video: ${JSON.stringify(held)}`);
      if (n % 4 === 0) {
        await within(20000, 'reload', driver.navigate().refresh());
        await waitFor(driver, 'return !!document.querySelector(".library-screen")', 20000);
      }
    };

    const start = Date.now();
    let rounds = 0;
    let froze = 0;
    // Where the shell's account of a failed round may begin: the page can go in the round before
    // (during its reload, say) and come back in time for that round, leaving the web view's
    // automation with a deleted session for the next one.
    let logFrom = 0;
    while (rounds < maxRounds && Date.now() - start < budgetMs) {
      rounds++;
      const roundFrom = app.log().length;
      try {
        await round(rounds);
      } catch (err) {
        // A page that answers has failed for another reason: that is this journey's failure.
        if (await answers(app.driver, 3000)) throw err;
        froze++;
        t.diagnostic(`round ${rounds}: the page stopped (${err.message.split('\n')[0]})`);
        // The window comes back by itself: the shell ends the page's process and loads the page
        // again, and the page starts over (its calls show it).
        const back = await logShows(
          app,
          [
            /shell: the page('s process (crashed|exceeded its memory limit|was ended)| has not answered for \d+ s: ending its process)/,
            /shell: the page is back/,
            /harness: call Library\b/,
          ],
          { from: logFrom, ms: 45000 },
        );
        assert.ok(back, `the page did not come back after round ${rounds}:\n${app.log().slice(logFrom).slice(-3000)}`);
        for (const line of app.log().slice(logFrom).split('\n').filter((l) => l.startsWith('shell: '))) t.diagnostic(line);
        // The web view's automation ended its session with the page's process: the journey goes
        // on in a new window over the same library.
        await app.close({ keepData: true });
        app = await launch();
        logFrom = 0;
        continue;
      }
      logFrom = roundFrom;
    }
    const seconds = ((Date.now() - start) / 1000).toFixed(0);
    const summary = `${rounds} rounds in ${seconds} s; the page froze ${froze} time(s) and came back each time`;
    t.diagnostic(summary);
    console.log(`video journey: ${summary}`);
    assert.ok(rounds >= 4, `only ${rounds} rounds fit the budget`);
    assert.equal(await within(10000, 'videos left', app.driver.executeScript('return document.querySelectorAll("video").length')), 0);
  });
});

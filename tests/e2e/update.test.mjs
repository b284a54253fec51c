// The self-update journey in the real window, against an update server of our own on the loopback
// interface: the dialog asks at start, checks, finds a newer version, downloads it with progress,
// hands the package to the installer and shows it in the file manager; a download that does not
// match its checksum fails and can be tried again. The program runs as a release of an older
// version; the installer and the file manager are stood in for by an `xdg-open` that records what
// it was given (the person who would click in them is not here).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, screenshot, startApp, waitFor, within } from './harness.mjs';

const packageName = 'quelma_1.2.14.9_amd64.deb';

// Serves the manifest and the package; the package's body can be held half-way until released.
function updateServer(good) {
  const state = { body: good, hold: null, requests: [] };
  const server = http.createServer((req, res) => {
    state.requests.push({ path: req.url, agent: req.headers['user-agent'] });
    if (req.url === '/quelma/latest.json') {
      const { port } = server.address();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(
        JSON.stringify({
          version: 'v1.2.14.9',
          released: '2026-12-01',
          downloads: {
            amd64: {
              url: `http://127.0.0.1:${port}/dl/${packageName}`,
              sha256: crypto.createHash('sha256').update(good).digest('hex'),
              size: good.length,
            },
          },
        }),
      );
      return;
    }
    if (req.url === `/dl/${packageName}`) {
      const body = state.body;
      res.writeHead(200, { 'Content-Type': 'application/vnd.debian.binary-package', 'Content-Length': body.length });
      const half = Math.floor(body.length / 2);
      res.write(body.subarray(0, half));
      const rest = () => res.end(body.subarray(half));
      if (state.hold) state.hold.push(rest);
      else rest();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state })));
}

describe('self-update', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-update-'));
  const home = path.join(work, 'home');
  const bin = path.join(work, 'bin');
  const opened = path.join(work, 'opened.txt');
  const good = crypto.randomBytes(3 * 1024 * 1024 + 123);
  let app;
  let update;

  before(async () => {
    fs.mkdirSync(home, { recursive: true });
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
    update = await updateServer(good);
    const { port } = update.server.address();
    app = await startApp({
      env: {
        QUELMA_UPDATE_URL: `http://127.0.0.1:${port}/quelma/latest.json`,
        QUELMA_TEST_VERSION: 'v1.2.13.99',
        HOME: home,
        PATH: `${bin}:${process.env.PATH}`,
      },
    });
  });
  after(async () => {
    if (app) await app.close();
    update?.server.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const dialogState = () => app.driver.executeScript("return document.querySelector('.update-dialog [data-state]')?.dataset.state ?? null");
  const dialogTitle = () => app.driver.executeScript("return document.querySelector('#update-title')?.textContent.trim() ?? null");
  const openedLines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').trim().split('\n') : []);

  test('finds a newer version, downloads it with progress and hands it over', async () => {
    const { driver } = app;
    // A release build asks at start, since the person has not chosen to check every time.
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"ask\"]')", 20000);
    assert.equal(await dialogTitle(), 'Check for updates?');
    await screenshot(driver, 'update-ask', '.update-dialog');

    await click(driver, '.update-dialog button', 'Check now');
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"result\"]')");
    assert.equal(await dialogTitle(), 'A new version is out');
    const offer = await driver.executeScript("return document.querySelector('.update-dialog p').textContent.replace(/\\s+/g, ' ').trim()");
    assert.equal(offer, 'v1.2.14.9 is ready; you have v1.2.13.99. The download is 3.0 MB.');
    assert.equal(update.state.requests.at(-1).agent, 'Quelma/v1.2.13.99');
    await screenshot(driver, 'update-found', '.update-dialog');

    update.state.hold = [];
    await click(driver, '.update-dialog button', 'Download');
    // Half the package has come; the server holds the rest.
    const percent = await waitFor(
      driver,
      "const bar = document.querySelector('.update-dialog [role=progressbar]'); const v = Number(bar?.getAttribute('aria-valuenow')); return v > 0 ? v : 0;",
      20000,
    );
    assert.ok(percent > 0 && percent < 100, `progress ${percent}`);
    assert.match(await driver.executeScript("return document.querySelector('.update-bytes').textContent"), / of 3\.0 MB$/);
    // While the download runs, Escape does not close the dialog.
    await driver.executeScript("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
    assert.equal(await dialogState(), 'downloading');
    assert.equal(await driver.executeScript("return !!document.querySelector('.update-dialog [aria-label=Close]')"), false);
    await screenshot(driver, 'update-downloading', '.update-dialog');
    for (const rest of update.state.hold) rest();
    update.state.hold = null;

    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"ready\"]')", 20000);
    assert.equal(await dialogTitle(), 'Ready to install');
    const saved = path.join(home, 'Downloads', packageName);
    assert.deepEqual(fs.readFileSync(saved), good);
    assert.deepEqual(fs.readdirSync(path.join(home, 'Downloads')), [packageName]);
    assert.deepEqual(openedLines(), [saved]);
    await screenshot(driver, 'update-ready', '.update-dialog');

    await click(driver, '.update-dialog button', 'Show in Files');
    // Without a file manager on the session bus, the folder is opened.
    const end = Date.now() + 10000;
    while (openedLines().length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(openedLines(), [saved, path.join(home, 'Downloads')]);

    await click(driver, '.update-dialog button', 'Done');
    await waitFor(driver, "return !document.querySelector('.update-dialog')");
    assert.equal(await driver.executeScript("return document.querySelector('.sidebar-update').textContent.trim()"), 'Update available');
    await screenshot(driver, 'update-sidebar', '.sidebar');
  });

  test('cancelling a download returns to the offer and leaves no file', async () => {
    const { driver } = app;
    fs.rmSync(path.join(home, 'Downloads'), { recursive: true, force: true });
    fs.rmSync(opened, { force: true });
    await click(driver, '.sidebar-update', 'Update available');
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"result\"]')");
    update.state.hold = [];
    await click(driver, '.update-dialog button', 'Download');
    await waitFor(driver, "return Number(document.querySelector('.update-dialog [role=progressbar]')?.getAttribute('aria-valuenow')) > 0", 20000);
    await click(driver, '.update-dialog button', 'Cancel');
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"result\"]')", 20000);
    assert.equal(await dialogTitle(), 'A new version is out');
    // The held rest of the body is never sent: the connection is gone.
    update.state.hold = null;
    assert.deepEqual(fs.readdirSync(path.join(home, 'Downloads')), []);
    assert.deepEqual(openedLines(), []);
  });

  test('a download that does not match its checksum fails and can be tried again', async () => {
    const { driver } = app;
    fs.rmSync(path.join(home, 'Downloads'), { recursive: true, force: true });
    fs.rmSync(opened, { force: true });
    const bad = Buffer.from(good);
    bad[bad.length - 1] ^= 0xff;
    update.state.body = bad;

    // The dialog still offers the update from the cancelled download.
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"result\"]')");
    await click(driver, '.update-dialog button', 'Download');
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"error\"]')", 20000);
    assert.equal(await dialogTitle(), 'The download failed');
    assert.equal(
      await driver.executeScript("return document.querySelector('.update-error').textContent.trim()"),
      'the download does not match its checksum, so it was thrown away',
    );
    assert.deepEqual(fs.readdirSync(path.join(home, 'Downloads')), []);
    assert.deepEqual(openedLines(), []);
    await screenshot(driver, 'update-failed', '.update-dialog');

    update.state.body = good;
    await click(driver, '.update-dialog button', 'Try again');
    await waitFor(driver, "return document.querySelector('.update-dialog [data-state=\"ready\"]')", 20000);
    assert.deepEqual(fs.readFileSync(path.join(home, 'Downloads', packageName)), good);
    await within(10000, 'close', click(driver, '.update-dialog button', 'Done'));
  });
});

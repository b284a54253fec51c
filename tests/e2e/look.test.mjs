// The page's look on Linux in the real window: the title-bar buttons of the frameless window in
// GTK's form, in dark and in light mode, and the application menu behind its button.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { root, run, screenshot, startApp, waitFor, within } from './harness.mjs';

const shots = process.env.QUELMA_E2E_SHOTS ?? path.join(root, 'build/e2e-shots');

/** A key press as the display delivers it to the window (GTK's accelerator syntax). */
const pressKeys = (driver, keys) =>
  within(
    10000,
    `keys ${keys}`,
    driver.executeAsyncScript(
      'const done = arguments[1]; window.quelmaShell.pressKeys(arguments[0]).then(() => done(null), (e) => done(String(e)));',
      keys,
    ),
  );

const require = createRequire(path.join(root, 'frontend/package.json'));
const { Origin } = require('selenium-webdriver');

describe('the window controls off the Mac', () => {
  let dir;
  let app;
  before(async () => {
    // A private home: the web view's storage (the appearance) is this journey's own.
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-look-'));
    const env = { XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_CONFIG_HOME: path.join(dir, 'config') };
    app = await startApp({ dataDir: path.join(dir, 'library'), env });
  });
  after(async () => {
    if (app) await app.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const buttons = (driver) =>
    driver.executeScript(`return [...document.querySelectorAll('.window-controls button')].map((b) => {
      const r = b.getBoundingClientRect();
      const icon = b.querySelector('svg')?.getBoundingClientRect();
      return { name: b.dataset.button, label: b.getAttribute('aria-label'), text: b.textContent.trim(),
               side: b.parentElement.dataset.side, right: innerWidth - r.right, width: r.width,
               icon: icon ? icon.width : 0 };
    })`);

  test('minimize, maximize and close as symbolic icons at the right, in the desktop’s order', async () => {
    const { driver } = app;
    await waitFor(driver, 'return document.querySelectorAll(".window-controls button").length > 0');
    const layout = await driver.executeScript('return window.quelmaShell.window.buttonLayout()');
    const shown = await buttons(driver);
    // GTK's own default, and GNOME's, put the menu at the left and the three window buttons at
    // the right in this order.
    if (!layout || layout === 'menu:minimize,maximize,close' || layout === 'appmenu:minimize,maximize,close') {
      assert.deepEqual(shown.map((b) => [b.name, b.label, b.side]), [
        ['menu', 'Menu', 'left'],
        ['minimize', 'Minimize', 'right'],
        ['maximize', 'Maximize', 'right'],
        ['close', 'Quit', 'right'],
      ]);
      assert.ok(shown.at(-1).right < 16, `the last button ends ${shown.at(-1).right}px from the right edge`);
    }
    for (const b of shown) {
      assert.equal(b.text, '', `${b.name} draws no text glyph`);
      assert.ok(b.icon > 0 && b.width >= 24, `${b.name} has a drawn icon in a 24-pixel button`);
    }
  });

  test('hover and press change the button, in dark and in light mode', async () => {
    const { driver } = app;
    for (const mode of ['dark', 'light']) {
      if (mode === 'light') {
        await driver.executeScript(`localStorage.setItem('quelma.appearance', JSON.stringify({ mode: 'light', theme: 'quelma' }))`);
        await driver.navigate().refresh();
        await waitFor(driver, 'return document.documentElement.dataset.mode === "light" && !!document.querySelector(".window-controls button")');
      }
      const background = (name) =>
        driver.executeScript(`return getComputedStyle(document.querySelector('.window-button[data-button="${name}"]')).backgroundColor`);
      const resting = await background('close');
      const close = await driver.findElement({ css: '.window-button[data-button="close"]' });
      await within(10000, 'hover', driver.actions().move({ origin: close }).perform());
      await waitFor(driver, `return getComputedStyle(document.querySelector('.window-button[data-button="close"]')).backgroundColor !== ${JSON.stringify(resting)}`, 3000);
      await new Promise((r) => setTimeout(r, 200)); // the hover's short fade
      const hovered = await background('close');
      await screenshot(driver, `window-controls-${mode}`, '.window-controls');
      await screenshot(driver, `window-${mode}`);
      // Pressed, then released away from the button, which is no click (it would quit).
      await within(10000, 'press', driver.actions().press().perform());
      await waitFor(driver, `return getComputedStyle(document.querySelector('.window-button[data-button="close"]')).backgroundColor !== ${JSON.stringify(hovered)}`, 3000);
      await within(10000, 'move away', driver.actions().move({ origin: Origin.VIEWPORT, x: 400, y: 400 }).release().perform());
      await waitFor(driver, `return getComputedStyle(document.querySelector('.window-button[data-button="close"]')).backgroundColor === ${JSON.stringify(resting)}`, 3000);
    }
  });

  test('the menu button opens the application menu, whose items and shortcuts run the page’s commands', async () => {
    const { driver } = app;
    const shortcutsOpen = 'return !!document.querySelector(".shortcuts-dialog")';
    // A shortcut reaches the page once, as the menu's command: Ctrl+/ opens the shortcuts and
    // they stay open (run twice, the toggle would close them again).
    assert.equal(await pressKeys(driver, '<Control>slash'), null);
    await waitFor(driver, shortcutsOpen, 5000);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await driver.executeScript(shortcutsOpen), true);
    assert.equal(await pressKeys(driver, 'Escape'), null);
    await waitFor(driver, 'return !document.querySelector(".shortcuts-dialog")', 5000);
    assert.equal(await pressKeys(driver, '<Control>7'), null);
    await waitFor(driver, 'return document.querySelector("main").dataset.currentScreen === "scans"', 5000);

    // A real click on the menu button; Up reaches the last menu ("Help"), Right opens it, Return
    // chooses "Keyboard Shortcuts".
    const button = await driver.findElement({ css: '.window-button[data-button="menu"]' });
    await within(10000, 'click menu', driver.actions().move({ origin: button }).click().perform());
    await new Promise((r) => setTimeout(r, 400));
    for (const keys of ['Up', 'Right']) {
      assert.equal(await pressKeys(driver, keys), null, keys);
      await new Promise((r) => setTimeout(r, 200));
    }
    // The native menu is no part of the page's own screenshots: take the display's pixels.
    fs.mkdirSync(shots, { recursive: true });
    const grab = run('ffmpeg', ['-v', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY, '-frames:v', '1', path.join(shots, 'menu-open.png')]);
    assert.equal(grab.status, 0, grab.stderr);
    assert.equal(await pressKeys(driver, 'Return'), null);
    await waitFor(driver, shortcutsOpen, 5000);
    await screenshot(driver, 'menu-command-shortcuts');
    assert.equal(await pressKeys(driver, 'Escape'), null);
    await waitFor(driver, 'return !document.querySelector(".shortcuts-dialog")', 5000);
  });
});

// The page's look on Linux in the real window: the title-bar buttons of the frameless window in
// GTK's form, in dark and in light mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { root, screenshot, startApp, waitFor, within } from './harness.mjs';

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
    // GTK's own default, and GNOME's, put the three buttons at the right in this order.
    if (!layout || layout === 'menu:minimize,maximize,close' || layout === 'appmenu:minimize,maximize,close') {
      assert.deepEqual(shown.map((b) => [b.name, b.label, b.side]), [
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
});

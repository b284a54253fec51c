// Shared pieces of the end-to-end tests: a driver and program per test, a fresh data folder,
// timeouts on everything, screenshots after two animation frames.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'frontend/package.json'));
const { Capabilities, WebDriver } = require('selenium-webdriver');
const http = require('selenium-webdriver/http');

export const binary = process.env.QUELMA_E2E_BINARY;
const shots = process.env.QUELMA_E2E_SHOTS ?? path.join(root, 'build/e2e-shots');

/** The longest any one driver command may take; the tests' own limits are shorter. */
export const commandLimit = 120000;

/** Fails with `what` when `promise` takes longer than `ms`. */
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/**
 * Runs `body`, then `cleanup` whether it failed or not. When both fail, the body's error is the
 * one thrown (the cleanup's is printed): a cleanup meeting the same broken window must not hide
 * what broke it.
 */
export async function withCleanup(body, cleanup) {
  let failed = false;
  try {
    return await body();
  } catch (err) {
    failed = true;
    throw err;
  } finally {
    try {
      await cleanup();
    } catch (err) {
      if (!failed) throw err;
      console.error(`cleanup after a failure failed too: ${err.message}`);
    }
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

export function freshDataDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-'));
}

/**
 * Starts WebKitWebDriver and a session that launches the program with `env` added to ours.
 * Returns { driver, dataDir, env, log(), close() }.
 */
export async function startApp({ dataDir = freshDataDir(), env = {} } = {}) {
  const port = await freePort();
  const programEnv = { ...process.env, QUELMA_DATA_DIR: dataDir, QUELMA_E2E: '1', ...env };
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: programEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  let pid = 0;  // the program's, once its page answers
  const stopDriver = () => {
    if (child.exitCode === null) child.kill('SIGKILL');
  };
  try {
    await waitForPort(port, 10000);
    const executor = new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`));
    const caps = new Capabilities();
    caps.set('webkitgtk:browserOptions', { binary, args: [] });
    const driver = await within(30000, 'session creation', WebDriver.createSession(executor, caps));
    // When the program itself has ended, the driver's error says nothing (or that a script's
    // result could not be read): every failed command then says so, with what the program
    // wrote last, so that a crash on another machine can be told from a slow page.
    const execute = driver.execute.bind(driver);
    driver.execute = async (command) => {
      try {
        // No command waits for ever: a page frozen inside the web engine would hold the whole run.
        return await within(commandLimit, `driver command ${command.getName()}`, execute(command));
      } catch (err) {
        if (pid > 0 && (procState(pid)?.state ?? 'Z') === 'Z') {
          err.message = `${err.message || err.name} (the program has ended)\n--- last output ---\n${output.slice(-6000)}`;
        }
        throw err;
      }
    };
    await within(10000, 'set timeouts', driver.manage().setTimeouts({ script: 20000, pageLoad: 20000 }));
    await waitFor(driver, 'return !!window.quelmaShell && document.readyState === "complete"', 20000);
    pid = await within(
      10000,
      'program id',
      driver.executeAsyncScript(
        "const done = arguments[0]; window.quelmaShell.call('TestProcessId').then(done, () => done(0));",
      ),
    );
    return {
      driver,
      dataDir,
      env: programEnv,
      log: () => output,
      /** Ends the session and the program; `keepData` leaves the data folder for a restart. */
      async close({ keepData = false } = {}) {
        // The web view's helper processes outlive the program for a moment and keep writing
        // (their shader cache among others): they are waited for before the folders go.
        const helpers = pid > 0 ? descendants(pid) : [];
        try {
          await within(10000, 'session end', driver.quit());
        } catch {
          // the program may already be gone (the SIGTERM journey)
        }
        stopDriver();
        // A program the driver left behind would keep our pipes, and this test run, alive.
        if (pid > 0) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // already gone
          }
        }
        await waitForEnd([pid, ...helpers], 10000);
        child.stdout.destroy();
        child.stderr.destroy();
        if (!keepData) fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      },
    };
  } catch (err) {
    // The program the driver launched outlives the driver and keeps our pipes, and with them this
    // test file, alive: it goes first.
    const stray = child.pid ? descendants(child.pid) : [];
    stopDriver();
    for (const pid of stray) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    child.stdout.destroy();
    child.stderr.destroy();
    throw new Error(`${err.message}\n--- driver and program output ---\n${output}`);
  }
}

/** The parent of a process and whether it still runs (a zombie has ended), from /proc. */
function procState(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

/** Every process below `pid` (the web view's web and network processes). */
export function descendants(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const info = procState(Number(name));
    if (info) parents.set(Number(name), info.ppid);
  }
  const found = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [child, ppid] of parents) {
      if (ppid === parent && !found.includes(child)) {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

/** Waits until every one of `pids` has ended; after half of `ms`, ends the stragglers. */
async function waitForEnd(pids, ms) {
  const alive = () => pids.filter((p) => p > 0 && (procState(p)?.state ?? 'Z') !== 'Z');
  const start = Date.now();
  let killed = false;
  while (alive().length > 0 && Date.now() - start < ms) {
    if (!killed && Date.now() - start > ms / 2) {
      killed = true;
      for (const p of alive()) {
        try {
          process.kill(p, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Waits until the program's log, from character `from` on, shows every one of `patterns` in
 * order; false when `ms` pass first.
 */
export async function logShows(app, patterns, { from = 0, ms = 40000 } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    let rest = app.log().slice(from);
    const found = patterns.every((p) => {
      const m = p.exec(rest);
      if (m) rest = rest.slice(m.index + m[0].length);
      return !!m;
    });
    if (found) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Runs `script` in the page until it returns something truthy. */
export async function waitFor(driver, script, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    // A page still loading holds the script until it can run: give it what is left of the wait.
    last = await within(Math.max(10000, end - Date.now()), 'script', driver.executeScript(script));
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for: ${script}`);
}

/**
 * Clicks the first element matching `selector` (and, when given, whose text is `label`) once it
 * exists and is enabled, waiting up to `ms` for it: a screen that is still loading its data is
 * not a failure. `modifiers` are MouseEvent fields such as { shiftKey: true }.
 */
export async function click(driver, selector, label, modifiers = {}, ms = 10000) {
  const end = Date.now() + ms;
  while (true) {
    const done = await within(
      10000,
      `click ${selector}`,
      driver.executeScript(
        `const [selector, label, mods] = arguments;
         const el = [...document.querySelectorAll(selector)].find((e) => !label || e.textContent.trim() === label);
         if (!el || el.disabled) return false;
         el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...mods }));
         return true;`,
        selector,
        label ?? '',
        modifiers,
      ),
    );
    if (done) return;
    if (Date.now() >= end) throw new Error(`no enabled ${selector} ${label ?? ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Calls a bound operation in the page: { ok: value } or { err: text }. */
export function callApp(driver, method, ...args) {
  return within(
    20000,
    `call ${method}`,
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.quelmaShell.call(arguments[0], ...arguments[1]).then(
         (value) => done({ ok: value }),
         (err) => done({ err, type: typeof err }));`,
      method,
      args,
    ),
  );
}

/**
 * A screenshot after two animation frames, so that what was just changed is drawn: of the
 * window, or cut to the first element matching `selector` (with `margin` pixels around it) when
 * one is given. The cut is made from the window's picture, so what lies under the element shows.
 */
export async function screenshot(driver, name, selector, margin = 8) {
  await within(
    10000,
    'animation frames',
    driver.executeAsyncScript(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
    ),
  );
  const png = await within(10000, 'screenshot', driver.takeScreenshot());
  fs.mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
  if (!selector) return;
  const box = await within(
    10000,
    'element box',
    driver.executeScript(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       const m = arguments[1], s = devicePixelRatio;
       const left = Math.max(0, Math.floor((r.left - m) * s)), top = Math.max(0, Math.floor((r.top - m) * s));
       const right = Math.min(innerWidth * s, Math.ceil((r.right + m) * s)), bottom = Math.min(innerHeight * s, Math.ceil((r.bottom + m) * s));
       return [left, top, right - left, bottom - top];`,
      selector,
      margin,
    ),
  );
  const whole = path.join(shots, `.${name}-whole.png`);
  fs.renameSync(file, whole);
  const cut = run('vips', ['crop', whole, file, ...box.map(String)]);
  fs.rmSync(whole, { force: true });
  if (cut.status !== 0) throw new Error(`screenshot ${name}: ${cut.stderr}`);
}

export function run(cmd, args, options = {}) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', timeout: 60000, ...options });
  if (result.error) throw result.error;
  return result;
}

/** The text of the first element matching `selector`, spaces collapsed; null when there is none. */
export const text = (driver, selector) =>
  driver.executeScript(
    'const e = document.querySelector(arguments[0]); return e ? e.textContent.replace(/\\s+/g, " ").trim() : null',
    selector,
  );

/** The texts of every element matching `selector`, spaces collapsed. */
export const texts = (driver, selector) =>
  driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.replace(/\\s+/g, " ").trim())',
    selector,
  );

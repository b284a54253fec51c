// A file that makes the program abort while it is read, across real restarts of the program: the
// fault is a small library preloaded into it (faults/abort_on_open.c) that aborts when the file is
// opened. The first end counts one strike, the second sets the file aside ("failed", with the
// reason), the other files are catalogued and the program runs on; Try again reads the file once
// more, and the next end sets it aside again at once.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { binary, callApp, click, freshDataDir, root, run, screenshot, startApp, waitFor } from './harness.mjs';

const reason = 'Quelma stopped while reading this file';
let world;

before(() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelma-e2e-crash-'));
  const folder = path.join(dir, 'Photos');
  fs.mkdirSync(folder);
  const names = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg'];
  for (const [i, name] of names.entries()) {
    const made = run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=1',
      '-vf', `select=eq(n\\,${i})`, '-frames:v', '1', '-q:v', '4', path.join(folder, name)]);
    assert.equal(made.status, 0, made.stderr);
  }
  const fault = path.join(dir, 'abort_on_open.so');
  const built = run('cc', ['-shared', '-fPIC', '-O1', '-o', fault,
    path.join(root, 'tests/e2e/faults/abort_on_open.c'), '-ldl']);
  assert.equal(built.status, 0, built.stderr);
  const culprit = path.join(folder, 'c.jpg');
  world = {
    dir,
    folder,
    culprit,
    others: names.filter((n) => n !== 'c.jpg').map((n) => path.join(folder, n)),
    dataDir: freshDataDir(),
    fault: { LD_PRELOAD: fault, QUELMA_TEST_ABORT_ON_OPEN: culprit },
  };
});

after(() => {
  if (!world) return;
  fs.rmSync(world.dir, { recursive: true, force: true });
  fs.rmSync(world.dataDir, { recursive: true, force: true });
});

/** One start of the program without a driver, hidden, as after a log-in; `until` decides when to stop it. */
function startHidden(until) {
  const child = spawn(binary, [], {
    env: { ...process.env, ...world.fault, QUELMA_DATA_DIR: world.dataDir, QUELMA_HIDDEN: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the program neither ended nor got there in time\n${log}`));
    }, 30000);
    // Asked to quit once: a second SIGTERM during the shut-down would find the default action.
    const poll = setInterval(() => {
      if (until && until()) {
        clearInterval(poll);
        child.kill('SIGTERM');
      }
    }, 200);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      clearInterval(poll);
      resolve({ code, signal, log: () => log });
    });
  });
}

function sql(query) {
  const out = run('sqlite3', ['-cmd', '.timeout 10000', '-separator', '|', path.join(world.dataDir, 'library.db'), query]);
  assert.equal(out.status, 0, out.stderr);
  return out.stdout.trim();
}

const photo = (file) => sql(`SELECT status, error, fail_count FROM photos WHERE path='${file.replaceAll("'", "''")}'`);

/** Polls `check` until it answers something truthy. */
async function until(check, ms = 30000) {
  const end = Date.now() + ms;
  while (true) {
    const answer = await check();
    if (answer) return answer;
    assert.ok(Date.now() < end, 'timed out');
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Waits until the program's log says it ended by its fault. */
async function crashed(app) {
  const end = Date.now() + 30000;
  while (!/quelma: fatal signal ABRT/.test(app.log())) {
    assert.ok(Date.now() < end, `the program did not end\n${app.log()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return app.log();
}

test('a file that ends the program twice is set aside, and Try again reads it once more', async () => {
  // First start: the scan reaches the file and the program aborts; the crash report names it.
  let app = await startApp({ dataDir: world.dataDir, env: world.fault });
  try {
    const options = await callApp(app.driver, 'ScanOptions', world.folder);
    // The program may end before the answer reaches the driver: the crash is what tells.
    await callApp(app.driver, 'StartScan', world.folder, options.ok).catch(() => {});
    const log = await crashed(app);
    assert.ok(log.includes(`quelma: in hand on this thread: ${world.culprit}\n`), log);
  } finally {
    await app.close({ keepData: true });
  }
  // One end is no verdict: the file waits, and nothing is marked.
  assert.equal(photo(world.culprit), 'pending||0');

  // Second start: the interrupted scan resumes by itself and takes the file first, alone.
  const second = await startHidden();
  assert.equal(second.signal, 'SIGABRT', second.log());
  assert.match(second.log(), /in hand: Quelma stopped while reading ".*c\.jpg" \(strike 1\)/);
  assert.equal(photo(world.culprit), 'pending||0');

  // Third start: the file is set aside before the scan resumes; the rest is catalogued and the
  // program runs on.
  app = await startApp({ dataDir: world.dataDir, env: world.fault });
  try {
    const roots = await until(async () => {
      const r = await callApp(app.driver, 'Roots');
      return r.ok?.[0]?.pending === 0 && r.ok[0].done + r.ok[0].failed === 5 && r.ok;
    });
    assert.equal(roots[0].done, 4, JSON.stringify(roots));
    assert.equal(roots[0].failed, 1);
    const problems = await callApp(app.driver, 'Problems', roots[0].id);
    assert.equal(problems.ok.length, 1);
    assert.equal(problems.ok[0].path, world.culprit);
    assert.equal(problems.ok[0].error, reason);
    assert.equal(photo(world.culprit), `failed|${reason}|1`);
    for (const file of world.others) assert.equal(photo(file), 'done||0', file);
    assert.match(app.log(), /scan: set aside ".*c\.jpg": Quelma stopped while reading this file/);

    // What the person sees: the file, why, and that only Try again reads it.
    await click(app.driver, '[data-screen=scans]');
    await click(app.driver, '.problems-toggle');
    const shown = await waitFor(app.driver, 'const p = document.querySelector(".problem"); return p && p.textContent;');
    assert.match(shown, /c\.jpg/);
    assert.match(shown, /isn’t read again until you choose Try again/);
    await screenshot(app.driver, 'crash-guard-set-aside', '.problem');

    // Try again: the next scan reads the file again, and the program ends in it once more.
    await click(app.driver, 'button', 'Try again').catch(() => {});
    await crashed(app);
  } finally {
    await app.close({ keepData: true });
  }

  // Fourth start: one more end in the same file sets it aside again at once, and this start
  // finishes its work and stops cleanly, leaving no file in hand.
  const jobsDone = () => sql("SELECT count(*) FROM jobs WHERE state NOT IN ('done','failed','cancelled')") === '0';
  const fourth = await startHidden(jobsDone);
  assert.deepEqual({ code: fourth.code, signal: fourth.signal }, { code: 0, signal: null }, fourth.log());
  assert.match(fourth.log(), /\(strike 3\)/);
  assert.equal(photo(world.culprit), `failed|${reason}|2`);
  const record = fs.readFileSync(path.join(world.dataDir, 'in-hand'));
  for (let at = 64; at < record.length; at += 4120) {
    assert.equal(record.readUInt32LE(at), 0, `slot at ${at} still holds a file`);
  }
});

// The systems the page's tests share within one test process: each is booted the first time a
// test asks for it and stopped once every test of the process is done. all.test.mjs imports
// every test file into one process, so that the whole suite boots each of these once; a test file
// run on its own boots only what its tests use.
//
//   desk      1280 x 720, one monitor: input, files, codecs, home and settings
//   monitors  1280 x 720 split into two RandR monitors: the remote screen (session.test.mjs)
//   password  1024 x 640, an agent that asks for PASSWORD (password.test.mjs)
//   wayland   1280 x 720, the agent in a headless GNOME session (wayland.test.mjs)
//
// A shared system leaves no trace from one test to the next: useSystem's hooks give each test
// the viewer as booted (no machine in the book, no recent connection, the one relay), and at its
// end close its browser contexts (its pages, their storage and sessions), stop the probes and
// programs it started, and wait for the agent to end its sessions. So any test passes alone, in
// any order, or with the others. The slow link (slowlink.test.mjs) needs a network namespace of
// its own around the agent and keeps its own system and process.
import { after, beforeEach, afterEach } from 'node:test';
import { startSystem } from './harness.mjs';
import { waylandSystemOptions } from './wayland_session.mjs';

export const PASSWORD = 'cheval correct 42 é';

const kinds = {
  desk: { name: 'Poste de test' },
  monitors: { monitors: true, name: 'Écran de test' },
  password: { password: PASSWORD, screen: '1024x640x24' },
  // The agent in a headless GNOME session, 1280 x 720 (wayland.test.mjs).
  wayland: waylandSystemOptions,
};

const booted = new Map();

// The shared system of that kind, booted on first use.
export function sharedSystem(kind) {
  if (!kinds[kind]) throw new Error(`système inconnu : ${kind}`);
  if (!booted.has(kind)) {
    const p = Promise.resolve().then(() => startSystem(typeof kinds[kind] === 'function' ? kinds[kind]() : kinds[kind]));
    // A boot that failed is tried again by the next test that asks (and reported by each).
    p.catch(() => { if (booted.get(kind) === p) booted.delete(kind); });
    booted.set(kind, p);
  }
  return booted.get(kind);
}

after(async () => {
  const all = [...booted.values()];
  booted.clear();
  await Promise.all(all.map((p) => p.then((sys) => sys.stop(), () => {})));
});

// Registers, in the calling suite, the hooks that give each of its tests the system of `kind`
// from a clean start; `ready` (optional) then prepares what every test of the suite needs.
// Returns a holder whose `sys` is that system while a test runs.
//
// The system is fetched in beforeEach, not before: a suite none of whose tests match
// --test-name-pattern then boots nothing.
export function useSystem(kind, ready) {
  const held = { sys: null };
  beforeEach(async () => {
    held.sys = await sharedSystem(kind);
    await held.sys.beginTest();
    if (ready) await ready(held.sys);
  });
  afterEach(async () => {
    await held.sys?.endTest();
  });
  return held;
}

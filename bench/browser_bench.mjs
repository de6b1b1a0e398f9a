#!/usr/bin/env node
// The whole chain as an operator sees it, measured through the real page: the relay, the agent
// on a private Xvfb of 1920 x 1080, the viewer, and the viewer's page in headless Chromium, all
// on this machine and all talking through the relay (the agent is registered on it, the viewer
// knows it, the page opens the machine by its identifier from the "#connect=" link).
//
// Measured, each beside its target:
//  1. frames painted per second by the page while the whole screen pans, at "Qualité auto" and
//     at "Haute qualité" (both ask 25 a second). A painted frame is one "ack" the page sends
//     after at least one drawImage on the session canvas since the previous "ack"; the page is
//     left as it is, the counting is done by wrapping drawImage and WebSocket.send before the
//     page's script runs.
//  2. processor time per second of session over the same windows: agent, viewer, relay,
//     Chromium (all its processes), for information the screen (Xvfb and the animation) and
//     this script, and the whole machine (/proc/stat: every process, other work included).
//  3. glass-to-glass time: lv_bench_scene paints a flat rectangle a new colour and notes the
//     wall clock; a requestAnimationFrame loop in the page reads one pixel of the rectangle on
//     the canvas and notes performance.timeOrigin + performance.now() when the new colour
//     shows. Median and 95th percentile, first for a small rectangle on a still screen, then
//     for a rectangle of 10 % of the screen. The next change waits until the page has seen the
//     previous one, plus a random pause, so changes never queue.
//
// Run it from the repository, on a quiet machine, after building the programs and the scene:
//
//   cmake --build build/release --target lumivantor-agent lumivantor-relay lumivantor-viewer lv_bench_scene
//   node bench/browser_bench.mjs [-seconds 10] [-warm 3] [-changes 60] [-gap 200-600]
//                                [-viewport 1920x1080] [-canvas SELECTOR] [-quality SELECTOR]
//                                [-only images|latence] [-keep] [-wayland]
//
// -wayland: the agent runs in a headless GNOME session of the benchmark's own instead
// (lv_mutter_session: Mutter on one 1920 x 1080 monitor, PipeWire, WirePlumber, a private
// bus), with the session's variables and no DISPLAY, so that it picks GNOME's remote desktop;
// the screen is drawn by lv_wlprobe: a still ramp over the whole screen, a second lv_wlprobe
// -move scrolling a full-screen ramp 24 px every 33 ms for the frame rates, and the timed
// rectangle painted by the still one's "fill" command (it notes the wall clock just before
// committing the frame, as lv_bench_scene does before sending the colour to Xvfb). Build
// lv_mutter_session and lv_wlprobe too (LV_MUTTER_SESSION_BIN, LV_WLPROBE_BIN, else
// build/release/tests/e2e/…, then build/*/tests/e2e/…). Run it once with and once without to
// compare the two desktops.
//
// Programs: LV_AGENT_BIN, LV_RELAY_BIN, LV_VIEWER_BIN, LV_SCENE_BIN, else build/release/cmd/… and
// build/release/bench/lv_bench_scene (then build/*/bench/lv_bench_scene). Chromium: LV_CHROMIUM,
// else /usr/bin/chromium. The page's session canvas and quality menu are found by themselves
// (#screen-canvas and #b-quality; a page without the menu gets its settings from the benchmark
// through the page's own WebSocket, which the output says); -canvas and -quality override.
// Exit status: 0 when everything was measured (targets met or not, see the table), 1 otherwise;
// on failure the logs and a screenshot of the page (page.png) stay in the temporary folder,
// which -keep keeps in any case.
//
// Reading the figures: Playwright keeps the browser's network instrumentation on, so Chromium
// also copies every frame it receives to this script (the "CPU du banc" row is that script's
// side). The agent paces a screen that has been still for a while at 10 frames a second, so
// the longer the pause between timed changes (-gap), the more of them wait for that slower pace.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, LineReader, readText, sleep, viewerLink, waitFor } from './procutil.mjs';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SCREEN_W = 1920, SCREEN_H = 1080, FPS = 25;
const QUALITIES = [
  { label: 'Qualité auto', value: '0,25', quality: 0 },
  { label: 'Haute qualité', value: '88,25', quality: 88 },
];
// The timed rectangles: a small one, and 608 x 342, which is 10.0 % of the screen's pixels.
const PATCHES = [
  { label: 'petit rectangle (128 x 128)', x: 896, y: 476, w: 128, h: 128 },
  { label: '10 % de l\'écran (608 x 342)', x: 656, y: 369, w: 608, h: 342 },
];
// Colours far apart in every channel, so that JPEG at any quality keeps them apart.
const PALETTE = ['ff0000', '00ff00', '0000ff', 'ffff00', 'ff00ff', '00ffff'];
const TARGET_FPS_RATIO = 0.97, TARGET_AGENT_CPU = 25, TARGET_MACHINE_CPU = 100;
const TARGET_MEDIAN_MS = 50, TARGET_P95_MS = 100, MIN_CHANGES = 50;

// ---- options

function parseOptions(argv) {
  const o = { seconds: 10, warm: 3, changes: 60, gapMin: 200, gapMax: 600, viewport: [1920, 1080],
              canvas: '', quality: '', keep: false, only: '', wayland: false };
  const int = (v, lo, hi, name) => {
    const n = Number.parseInt(v, 10);
    if (!Number.isFinite(n) || n < lo || n > hi) throw new Error(`${name} : entre ${lo} et ${hi}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i], v = argv[i + 1];
    switch (k) {
      case '-seconds': o.seconds = int(v, 2, 600, k); i++; break;
      case '-warm': o.warm = int(v, 0, 60, k); i++; break;
      case '-changes': o.changes = int(v, MIN_CHANGES, 10000, k); i++; break;
      case '-gap': {
        const m = /^(\d+)-(\d+)$/.exec(v || '');
        if (!m || +m[1] > +m[2] || +m[2] > 10000) throw new Error('-gap : MIN-MAX en millisecondes');
        o.gapMin = +m[1]; o.gapMax = +m[2]; i++; break;
      }
      case '-viewport': {
        const m = /^(\d+)x(\d+)$/.exec(v || '');
        if (!m) throw new Error('-viewport : LARGEURxHAUTEUR');
        o.viewport = [int(m[1], 320, 7680, k), int(m[2], 240, 4320, k)]; i++; break;
      }
      case '-canvas': o.canvas = v || ''; i++; break;
      case '-quality': o.quality = v || ''; i++; break;
      case '-keep': o.keep = true; break;
      case '-wayland': o.wayland = true; break;
      case '-only':
        if (v !== 'images' && v !== 'latence') throw new Error('-only : images ou latence');
        o.only = v; i++; break;
      default: throw new Error(`option inconnue ${k}`);
    }
  }
  return o;
}

function program(envName, candidates) {
  if (process.env[envName]) return process.env[envName];
  for (const c of candidates) {
    const p = path.join(repo, c);
    if (fs.existsSync(p)) return p;
  }
  throw new Error(`${candidates[0]} introuvable (ou ${envName})`);
}

function sceneCandidates(rel = 'bench/lv_bench_scene') {
  const list = [`build/release/${rel}`];
  try {
    for (const d of fs.readdirSync(path.join(repo, 'build'))) list.push(`build/${d}/${rel}`);
  } catch { /* no build folder: the first candidate's name goes into the error */ }
  return list;
}

// ---- processes we start, always stopped by their PID

const started = [];

function startProcess(bin, args, { env = {}, log, pipeOut = false } = {}) {
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  const child = spawn(bin, args, {
    env: { ...process.env, ...env },
    stdio: ['pipe', pipeOut ? 'pipe' : out, out],
  });
  if (log) fs.closeSync(out);
  started.push(child);
  return child;
}

async function stopProcess(child, ms = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  try { process.kill(child.pid, 'SIGTERM'); } catch { return; }
  if (await Promise.race([gone.then(() => true), sleep(ms).then(() => false)])) return;
  try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  await Promise.race([gone, sleep(2000)]);
}

// Runs a command to its end, at most 30 s; its standard output.
function run(bin, args, env = {}) {
  return execFileSync(bin, args, { env: { ...process.env, ...env }, timeout: 30000, encoding: 'utf8',
                                   stdio: ['ignore', 'pipe', 'pipe'] });
}


// lv_bench_scene: the display and what is drawn on it.
class Scene {
  constructor(bin, root) {
    this.proc = startProcess(bin, [], { log: path.join(root, 'scene.log'), pipeOut: true });
    this.out = new LineReader(this.proc.stdout);
  }
  async start() {
    const l = await this.out.next(30000);
    if (!l || !l.startsWith('display ')) throw new Error(`lv_bench_scene : ${l ?? 'pas de display'}`);
    this.display = l.slice('display '.length);
  }
  async cmd(line) {
    this.proc.stdin.write(line + '\n');
    const l = await this.out.next(20000);
    if (l === null || l.startsWith('erreur')) throw new Error(`lv_bench_scene « ${line} » : ${l ?? 'pas de réponse'}`);
    return l;
  }
  async stop() {
    if (this.proc.exitCode === null) this.proc.stdin.end('quit\n');
    const gone = new Promise((r) => this.proc.once('exit', r));
    if (this.proc.exitCode === null && !(await Promise.race([gone.then(() => true), sleep(10000).then(() => false)]))) {
      await stopProcess(this.proc);
    }
  }
}

// The same commands on a headless GNOME session: lv_mutter_session, a still lv_wlprobe that
// paints the timed rectangle on "fill", and a moving one on top of it while "moving" holds.
class WaylandScene {
  constructor(bins, root) {
    this.bins = bins;
    this.root = root;
    this.proc = startProcess(bins.mutterSession, ['-monitor', `${SCREEN_W}x${SCREEN_H}`],
                             { log: path.join(root, 'scene.log'), pipeOut: true });
    this.out = new LineReader(this.proc.stdout);
    this.still = null;
    this.moving = null;
    this.patch = null;
  }
  async start() {
    const vars = {};
    for (let i = 0; i < 100; i++) {
      const l = await this.out.next(60000);
      if (l === null) throw new Error(`lv_mutter_session : ${readText(path.join(this.root, 'scene.log')).trim() || 'arrêté'}`);
      if (l === 'ready') break;
      const m = /^([A-Z_]+)=(.*)$/.exec(l);
      if (m) vars[m[1]] = m[2];
    }
    for (const k of ['XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE']) {
      if (!vars[k]) throw new Error(`lv_mutter_session n'a pas donné ${k}`);
    }
    this.vars = vars;
    // What the agent and the probes run with: the session's variables, no DISPLAY.
    this.env = { XDG_RUNTIME_DIR: vars.XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS: vars.DBUS_SESSION_BUS_ADDRESS,
                 WAYLAND_DISPLAY: vars.WAYLAND_DISPLAY, XDG_SESSION_TYPE: vars.XDG_SESSION_TYPE, DISPLAY: undefined };
    this.display = `${vars.WAYLAND_DISPLAY} (Mutter)`;
    this.still = await this.probe(['-bg', '203040', `0,0,${SCREEN_W},${SCREEN_H},ramp`]);
  }
  async probe(args) {
    const p = startProcess(this.bins.wlprobe, args, { env: this.env, log: path.join(this.root, 'wlprobe.log'), pipeOut: true });
    p.lines = new LineReader(p.stdout);
    for (let i = 0; i < 20; i++) {
      const l = await p.lines.next(20000);
      if (l === null) throw new Error(`lv_wlprobe ${args.join(' ')} : ${readText(path.join(this.root, 'wlprobe.log')).trim() || 'pas prêt'}`);
      if (l.startsWith('ready ')) return p;
    }
    throw new Error('lv_wlprobe : pas prêt');
  }
  // The still probe's answer to one of its commands.
  async ask(line) {
    this.still.stdin.write(line + '\n');
    const l = await this.still.lines.next(20000);
    if (l === null || l === 'fill-failed') throw new Error(`lv_wlprobe « ${line} » : ${l ?? 'pas de réponse'}`);
    return l;
  }
  async stopMoving() {
    if (!this.moving) return;
    const p = this.moving;
    this.moving = null;
    p.stdin.end();
    await stopProcess(p);
  }
  async cmd(line) {
    const [verb, ...a] = line.split(' ');
    switch (verb) {
      case 'moving':
        await this.stopMoving();
        this.moving = await this.probe(['-bg', '203040', '-move', '100000000', `${a[0]},${a[1]},${a[2]},${a[3]},ramp`]);
        return 'ok';
      case 'still':
        await this.stopMoving();
        return 'ok';
      case 'patch':
        this.patch = a.map(Number);
        await this.ask(`fill ${this.patch.join(',')},000000`);
        return 'ok';
      case 'fill':
        if (!this.patch) throw new Error('fill sans patch');
        return this.ask(`fill ${this.patch.join(',')},${a[0]}`);
      case 'hide':
        this.patch = null;
        return this.ask('unfill');
      default:
        throw new Error(`commande de scène inconnue : ${line}`);
    }
  }
  // The session's processes and the probes, for the CPU table.
  pids() { return [this.proc.pid, this.still?.pid, this.moving?.pid].filter(Boolean); }
  async stop() {
    await this.stopMoving();
    if (this.still) {
      this.still.stdin.end();
      await stopProcess(this.still);
    }
    if (this.proc.exitCode === null) this.proc.stdin.end();
    const gone = new Promise((r) => this.proc.once('exit', r));
    if (this.proc.exitCode === null && !(await Promise.race([gone.then(() => true), sleep(10000).then(() => false)]))) {
      await stopProcess(this.proc);
    }
  }
}

// ---- processor time from /proc

const TICK = Number.parseInt(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }), 10) || 100;

// pid -> { ppid, start, cpu seconds } for every process we can read.
function processTable() {
  const t = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = readText(`/proc/${d}/stat`);
    const close = s.lastIndexOf(')');
    if (close < 0) continue;
    const f = s.slice(close + 2).split(' ');  // f[0] is field 3 (state)
    t.set(+d, { ppid: +f[1], start: f[19], cpu: (+f[11] + +f[12]) / TICK });
  }
  return t;
}

function descendants(table, root) {
  const kids = new Map();
  for (const [pid, p] of table) {
    if (!kids.has(p.ppid)) kids.set(p.ppid, []);
    kids.get(p.ppid).push(pid);
  }
  const out = new Set();
  const stack = [root];
  for (let i = 0; i < 100000 && stack.length; i++) {
    const p = stack.pop();
    if (out.has(p) || !table.has(p)) continue;
    out.add(p);
    stack.push(...(kids.get(p) || []));
  }
  return out;
}

function machineTicks() {
  const f = readText('/proc/stat').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = f.slice(0, 8).reduce((a, b) => a + b, 0);
  return { busy: total - f[3] - f[4], total };
}

// One sample: the processes of each group, keyed by pid and start time, with their CPU seconds.
function sampleCPU(groups) {
  const table = processTable();
  const ours = new Set();
  const s = { at: performance.now(), machine: machineTicks(), groups: {} };
  for (const [name, pids] of Object.entries(groups)) {
    if (name === 'chromium') continue;
    const set = new Set([].concat(pids).flatMap((pid) => [...descendants(table, pid)]));
    for (const p of set) ours.add(p);
    s.groups[name] = new Map([...set].map((p) => [`${p}/${table.get(p).start}`, table.get(p).cpu]));
  }
  // Chromium: everything else below this script (the browser, its zygotes, renderers, GPU and
  // utility processes).
  const rest = [...descendants(table, process.pid)].filter((p) => p !== process.pid && !ours.has(p));
  s.groups.chromium = new Map(rest.map((p) => [`${p}/${table.get(p).start}`, table.get(p).cpu]));
  // This script itself (Node and Playwright's side of the browser's pipe).
  s.groups.driver = new Map([[`${process.pid}/${table.get(process.pid).start}`, table.get(process.pid).cpu]]);
  return s;
}

// Percent of one core per group between two samples; a process born in between counts from 0,
// one that ended in between is lost (none of ours should).
function cpuBetween(a, b) {
  const secs = (b.at - a.at) / 1000;
  const out = {};
  for (const [name, procs] of Object.entries(b.groups)) {
    let used = 0;
    for (const [key, cpu] of procs) used += cpu - (a.groups[name]?.get(key) ?? 0);
    out[name] = (100 * used) / secs;
  }
  const dt = b.machine.total - a.machine.total;
  out.machine = dt > 0 ? (100 * os.cpus().length * (b.machine.busy - a.machine.busy)) / dt : 0;
  return out;
}

// ---- what is injected into the page before its own script

function pageProbe({ canvasSel, palette }) {
  const st = {
    canvasSel, draws: 0, drawsSinceAck: 0, acks: 0, painted: 0, frames: 0, bytes: 0, cfgs: [],
    sockets: [], probe: null,
  };
  window.__lvBench = st;
  const sessionCanvas = (c) => {
    try { return !!c && c.matches(st.canvasSel); } catch { return false; }
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const r = draw.apply(this, args);
    if (sessionCanvas(this.canvas)) { st.draws++; st.drawsSinceAck++; }
    return r;
  };
  const now = () => performance.timeOrigin + performance.now();
  const colours = palette.map((h) => [0, 2, 4].map((i) => Number.parseInt(h.slice(i, i + 2), 16)));
  // The palette colour the probed pixel shows, or -1.
  const pixelColour = () => {
    const c = document.querySelector(st.canvasSel);
    if (!c || !st.probe || st.probe.x >= c.width || st.probe.y >= c.height) return -1;
    const px = c.getContext('2d').getImageData(st.probe.x, st.probe.y, 1, 1).data;
    st.probe.pixel = [px[0], px[1], px[2]];
    for (let i = 0; i < colours.length; i++) {
      if (colours[i].every((v, j) => Math.abs(v - px[j]) < 70)) return i;
    }
    return -1;
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string') {
      let m = null;
      try { m = JSON.parse(data); } catch { /* not ours to judge */ }
      if (m && m.t === 'ack') {
        st.acks++;
        if (st.drawsSinceAck > 0) st.painted++;
        st.drawsSinceAck = 0;
        // Drawn: the frame that carried the change has been drawn on the canvas.
        const p = st.probe;
        if (p && p.want >= 0 && p.drawn === null && pixelColour() === p.want) p.drawn = now();
      } else if (m && m.t === 'cfg') {
        st.cfgs.push({ quality: m.quality, fps: m.fps });
      }
    }
    return send.call(this, data);
  };
  window.WebSocket = new Proxy(window.WebSocket, {
    construct(target, args) {
      const ws = new target(...args);
      st.sockets.push(ws);
      ws.addEventListener('message', (ev) => {
        if (typeof ev.data !== 'string') { st.frames++; st.bytes += ev.data.byteLength ?? ev.data.size ?? 0; }
      });
      return ws;
    },
  });
  // Shown: the first animation frame whose canvas holds the new colour.
  st.ticks = 0;
  const tick = () => {
    st.ticks++;
    const p = st.probe;
    if (p && p.want >= 0 && p.shown === null && pixelColour() === p.want) {
      p.shown = now();
      const w = p.waiter;
      p.waiter = null;
      if (w) w();
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  st.arm = (x, y, want) => { st.probe = { x, y, want, shown: null, drawn: null, waiter: null }; };
  st.seen = (ms) => new Promise((resolve) => {
    const p = st.probe;
    const done = () => resolve({ shown: p.shown, drawn: p.drawn, pixel: p.pixel, ticks: st.ticks, frames: st.frames,
                                 acks: st.acks });
    if (p.shown !== null) return done();
    const t = setTimeout(done, ms);
    p.waiter = () => { clearTimeout(t); done(); };
  });
  st.counts = () => ({ painted: st.painted, acks: st.acks, frames: st.frames, bytes: st.bytes, draws: st.draws,
                       at: performance.now() });
  // For a page without a quality menu: the settings through the page's own session socket.
  st.sendCfg = (quality, fps) => {
    const ws = st.sockets.filter((s) => s.readyState === 1).pop();
    if (!ws) return false;
    ws.send(JSON.stringify({ t: 'cfg', quality, fps }));
    return true;
  };
}

// ---- figures

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

const fmt = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '—');

// ---- the benchmark

async function main() {
  const o = parseOptions(process.argv.slice(2));
  const bins = {
    agent: program('LV_AGENT_BIN', ['build/release/cmd/lumivantor-agent/lumivantor-agent']),
    relay: program('LV_RELAY_BIN', ['build/release/cmd/lumivantor-relay/lumivantor-relay']),
    viewer: program('LV_VIEWER_BIN', ['build/release/cmd/lumivantor-viewer/lumivantor-viewer']),
    ...(o.wayland
      ? { wlprobe: program('LV_WLPROBE_BIN', sceneCandidates('tests/e2e/lv_wlprobe')),
          mutterSession: program('LV_MUTTER_SESSION_BIN', sceneCandidates('tests/e2e/lv_mutter_session')) }
      : { scene: program('LV_SCENE_BIN', sceneCandidates()) }),
  };
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lv-browser-bench-'));
  const loadAtStart = os.loadavg().map((v) => v.toFixed(2)).join(' ');
  let browser = null, scene = null, page = null;
  const orphans = [];
  const killOrphans = () => {
    for (const o of orphans) {
      if (processTable().get(o.pid)?.start === o.start) try { process.kill(o.pid, 'SIGKILL'); } catch { /* gone */ }
    }
  };
  const cleanup = async () => {
    if (browser) await browser.close().catch(() => {});
    for (const c of started.slice().reverse()) {
      if (scene && c === scene.proc) await scene.stop();
      else await stopProcess(c);
    }
    killOrphans();
    if (!o.keep) fs.rmSync(root, { recursive: true, force: true });
  };
  // If this script dies, nothing it started survives it.
  process.on('exit', () => {
    for (const c of started) if (c.exitCode === null) try { process.kill(c.pid, 'SIGKILL'); } catch { /* gone */ }
    killOrphans();
  });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { cleanup().finally(() => process.exit(130)); });

  try {
    // The screen.
    scene = o.wayland ? new WaylandScene(bins, root) : new Scene(bins.scene, root);
    await scene.start();
    // Xvfb is the scene's child: should the scene have to be killed, its server goes by its PID too.
    const table = processTable();
    for (const p of descendants(table, scene.proc.pid)) {
      if (p !== scene.proc.pid) orphans.push({ pid: p, start: table.get(p).start });
    }

    // The relay, over TLS on a loopback port of its own.
    const port = await freePort();
    const relayDir = path.join(root, 'relay');
    run(bins.relay, ['init', '-config', relayDir, '-addr', `127.0.0.1:${port}`]);
    const relayString = run(bins.relay, ['info', '-config', relayDir]).split('\n')[0].trim();
    const relayLog = path.join(root, 'relay.log');
    const relay = startProcess(bins.relay, ['run', '-config', relayDir], { log: relayLog });
    await waitFor('relais', () => readText(relayLog).includes('relais à l\'écoute'), 20000);

    // The viewer's folder: its key for the agent, the relay.
    const viewerDir = path.join(root, 'viewer');
    const keyOut = run(bins.viewer, ['key', '-config', viewerDir]).split('\n');
    const viewerKey = (keyOut[keyOut.findIndex((l) => l.startsWith('Clé publique')) + 1] || '').trim();
    if (!viewerKey) throw new Error('clé de la visionneuse illisible');
    run(bins.viewer, ['relay', 'add', relayString, '-config', viewerDir]);

    // The agent, registered on the relay only.
    const agentDir = path.join(root, 'agent');
    const env = o.wayland ? scene.env : { DISPLAY: scene.display };
    run(bins.agent, ['init', '-relay', relayString, '-name', 'banc', '-config', agentDir], env);
    run(bins.agent, ['authorize', viewerKey, 'banc', '-config', agentDir], env);
    const id = run(bins.agent, ['id', '-config', agentDir], env).trim().split(/\s+/)[0];
    const agentLog = path.join(root, 'agent.log');
    const agent = startProcess(bins.agent, ['run', '-config', agentDir, '-log', agentLog], { env, log: path.join(root, 'agent.err') });
    await waitFor('agent en ligne sur le relais', () => readText(agentLog).includes('en ligne sur le relais'), 30000);

    // The viewer, its link opening the machine by identifier.
    const viewer = startProcess(bins.viewer, ['connect', id, '-no-browser', '-config', viewerDir],
                                { log: path.join(root, 'viewer.log'), pipeOut: true });
    const viewerOut = new LineReader(viewer.stdout);
    const link = await viewerLink(viewerOut, path.join(root, 'viewer.log'));
    viewerOut.lines.length = 0;
    viewer.stdout.resume();

    // The page.
    await scene.cmd(`moving 0 0 ${SCREEN_W} ${SCREEN_H}`);
    browser = await chromium.launch({
      executablePath: process.env.LV_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync',
             ...(process.env.LV_CHROMIUM_ARGS || '').split(' ').filter(Boolean)],
    });
    page = await browser.newPage({ viewport: { width: o.viewport[0], height: o.viewport[1] } });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const markup = readText(path.join(repo, 'web/index.html'));
    const canvasSel = o.canvas || (/id=["']?screen-canvas/.test(markup) ? '#screen-canvas' : '#ecran');
    await page.addInitScript(pageProbe, { canvasSel, palette: PALETTE });
    await page.goto(link, { timeout: 30000 });
    await page.waitForFunction(() => window.__lvBench && window.__lvBench.painted > 0, null, { timeout: 30000 })
      .catch(() => { throw new Error(`aucune image peinte sur ${canvasSel}${pageErrors.length ? ' ; ' + pageErrors.join(' ; ') : ''}`); });
    let qualitySel = o.quality;
    if (!qualitySel && await page.$('#b-quality')) qualitySel = '#b-quality';
    const menuNote = qualitySel ? `menu ${qualitySel}` : 'page sans menu de qualité : réglages envoyés par le banc sur la WebSocket de la page';

    const setQuality = async (q) => {
      const before = (await page.evaluate(() => window.__lvBench.cfgs.length));
      if (qualitySel) await page.selectOption(qualitySel, q.value, { timeout: 10000 });
      else if (!(await page.evaluate(([a, b]) => window.__lvBench.sendCfg(a, b), [q.quality, FPS]))) {
        throw new Error('WebSocket de la page fermée');
      }
      // What the page really asked for last must be this quality.
      const cfgs = await page.evaluate(() => window.__lvBench.cfgs);
      const last = cfgs[cfgs.length - 1];
      if (!last || last.quality !== q.quality || last.fps !== FPS) {
        throw new Error(`${q.label} : la page a demandé ${JSON.stringify(last ?? null)} (${cfgs.length - before} réglage(s) envoyé(s))`);
      }
    };

    const groups = { agent: agent.pid, viewer: viewer.pid, relay: relay.pid, scene: o.wayland ? scene.pids() : scene.proc.pid };
    const screenName = o.wayland ? 'Mutter (session GNOME sans affichage)' : 'Xvfb';
    const rows = [];
    const row = (name, value, target, met) => rows.push({ name, value, target, met });

    // 1 and 2: frame rate and processor time while the whole screen pans.
    const rates = [];
    for (const q of o.only === 'latence' ? [] : QUALITIES) {
      await setQuality(q);
      await sleep(o.warm * 1000);
      const c0 = await page.evaluate(() => window.__lvBench.counts());
      const s0 = sampleCPU(groups);
      await sleep(o.seconds * 1000);
      const c1 = await page.evaluate(() => window.__lvBench.counts());
      const s1 = sampleCPU(groups);
      const secs = (c1.at - c0.at) / 1000;
      const fps = (c1.painted - c0.painted) / secs;
      const received = (c1.frames - c0.frames) / secs;
      const kib = c1.frames > c0.frames ? (c1.bytes - c0.bytes) / 1024 / (c1.frames - c0.frames) : NaN;
      const cpu = cpuBetween(s0, s1);
      rates.push({ q, fps, received, kib, acks: (c1.acks - c0.acks) / secs, cpu, secs });
      row(`${q.label} : images peintes/s`, `${fmt(fps)} (${fmt(fps / FPS, 3)} × ${FPS})`,
          `>= ${TARGET_FPS_RATIO} × ${FPS}`, fps >= TARGET_FPS_RATIO * FPS);
      row(`${q.label} : CPU agent`, `${fmt(cpu.agent)} % d'un cœur`, `<= ${TARGET_AGENT_CPU} %`, cpu.agent <= TARGET_AGENT_CPU);
      row(`${q.label} : CPU visionneuse`, `${fmt(cpu.viewer)} %`, '', null);
      row(`${q.label} : CPU relais`, `${fmt(cpu.relay)} %`, '', null);
      row(`${q.label} : CPU Chromium (tous processus)`, `${fmt(cpu.chromium)} %`, '', null);
      row(`${q.label} : CPU écran (${o.wayland ? 'Mutter, PipeWire, lv_wlprobe' : 'Xvfb + animation'})`, `${fmt(cpu.scene)} %`, '', null);
      row(`${q.label} : CPU du banc (Node, Playwright)`, `${fmt(cpu.driver)} %`, '', null);
      row(`${q.label} : CPU machine entière`, `${fmt(cpu.machine)} % sur ${100 * os.cpus().length} %`,
          `<= ${TARGET_MACHINE_CPU} %`, cpu.machine <= TARGET_MACHINE_CPU);
    }

    // 3: glass to glass, back at automatic quality, on a still screen.
    await setQuality(QUALITIES[0]);
    await scene.cmd('still');
    const latencies = [];
    for (const pt of o.only === 'images' ? [] : PATCHES) {
      await scene.cmd(`patch ${pt.x} ${pt.y} ${pt.w} ${pt.h}`);
      // Away from the edges (JPEG blurs them) and from the middle of the screen, where the X
      // pointer rests and the agent draws it into the picture.
      const cx = pt.x + 32, cy = pt.y + 32;
      const shown = [], drawn = [];
      let missed = 0, missedInARow = 0;
      const warmup = 3;
      for (let k = 0; k < o.changes + warmup; k++) {
        const want = k % PALETTE.length;
        await page.evaluate(([x, y, w]) => window.__lvBench.arm(x, y, w), [cx, cy, want]);
        const t = Number.parseFloat((await scene.cmd(`fill ${PALETTE[want]}`)).slice(2));
        const seen = await page.evaluate(() => window.__lvBench.seen(5000));
        missedInARow = seen.shown === null ? missedInARow + 1 : 0;
        if (missedInARow >= 5) {
          throw new Error(`${pt.label} : 5 changements de suite jamais vus (pixel (${cx}, ${cy}) lu ${JSON.stringify(seen.pixel ?? null)}, ` +
                          `attendu ${PALETTE[want]} ; ${seen.ticks} rAF, ${seen.frames} images reçues, ${seen.acks} ack)`);
        }
        if (k >= warmup) {
          if (seen.shown === null) missed++;
          else shown.push(seen.shown - t);
          if (seen.drawn !== null) drawn.push(seen.drawn - t);
        }
        await sleep(o.gapMin + Math.random() * (o.gapMax - o.gapMin));
      }
      await scene.cmd('hide');
      shown.sort((a, b) => a - b);
      drawn.sort((a, b) => a - b);
      const med = percentile(shown, 50), p95 = percentile(shown, 95);
      latencies.push({ pt, shown, drawn, missed });
      const enough = shown.length >= MIN_CHANGES;
      row(`${pt.label} : verre à verre, médiane`, `${fmt(med)} ms`, `<= ${TARGET_MEDIAN_MS} ms`, enough && med <= TARGET_MEDIAN_MS);
      row(`${pt.label} : verre à verre, 95e centile`, `${fmt(p95)} ms`, `<= ${TARGET_P95_MS} ms`, enough && p95 <= TARGET_P95_MS);
      row(`${pt.label} : changements vus / manqués`, `${shown.length} / ${missed}`, `>= ${MIN_CHANGES} vus`, enough);
      row(`${pt.label} : dessiné sur le canevas, médiane`, `${fmt(percentile(drawn, 50))} ms`, '', null);
    }

    // The table.
    const nameW = Math.max(...rows.map((r) => r.name.length)), valW = Math.max(...rows.map((r) => r.value.length));
    const tgtW = Math.max(8, ...rows.map((r) => r.target.length));
    const agentLogText = readText(agentLog);
    const desktop = /bureau : (\S+)/.exec(agentLogText)?.[1] ?? '?';
    console.log(`Lumivantor dans le navigateur : relais TLS, agent sur ${screenName} ${SCREEN_W}x${SCREEN_H} (bureau ${desktop}), visionneuse, page ${canvasSel} ` +
                `dans Chromium sans affichage (fenêtre ${o.viewport[0]}x${o.viewport[1]}), tout sur 127.0.0.1 par le relais`);
    console.log(`images : écran entier animé, ${o.seconds} s mesurées après ${o.warm} s de mise en route par qualité (${menuNote})`);
    console.log(`verre à verre : écran immobile, ${o.changes} changements de couleur par rectangle, ` +
                `pause de ${o.gapMin} à ${o.gapMax} ms après chaque changement vu ; Qualité auto`);
    console.log(`CPU en % d'un cœur (${os.cpus().length} cœurs ; la machine entière compte aussi ce qui ne vient pas du banc) ; ` +
                `charge (1, 5, 15 min) au départ : ${loadAtStart}, à la fin : ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
    console.log('');
    console.log(`${'mesure'.padEnd(nameW)}  ${'mesuré'.padEnd(valW)}  ${'objectif'.padEnd(tgtW)}  résultat`);
    console.log('-'.repeat(nameW + valW + tgtW + 16));
    for (const r of rows) {
      const verdict = r.met === null ? '' : r.met ? 'atteint' : 'NON atteint';
      console.log(`${r.name.padEnd(nameW)}  ${r.value.padEnd(valW)}  ${r.target.padEnd(tgtW)}  ${verdict}`);
    }
    console.log('');
    for (const r of rates) {
      console.log(`${r.q.label} : ${fmt(r.received)} images reçues/s, ${fmt(r.acks)} ack/s, ${fmt(r.kib)} Kio/image, sur ${fmt(r.secs)} s`);
    }
    for (const l of latencies) {
      console.log(`${l.pt.label} : verre à verre min ${fmt(l.shown[0])} ms, max ${fmt(l.shown[l.shown.length - 1])} ms ; ` +
                  `dessiné 95e centile ${fmt(percentile(l.drawn, 95))} ms`);
    }
    const judged = rows.filter((r) => r.met !== null);
    console.log(`objectifs atteints : ${judged.filter((r) => r.met).length} sur ${judged.length}`);
    if (pageErrors.length) console.log(`erreurs de la page : ${pageErrors.join(' ; ')}`);
    return 0;
  } catch (e) {
    console.error(`browser_bench : ${e.message}`);
    // What the page showed when it went wrong, kept with the logs.
    if (page && await page.screenshot({ path: path.join(root, 'page.png'), timeout: 10000 }).then(() => true, () => false)) {
      o.keep = true;
    }
    if (o.keep) console.error(`journaux et capture gardés dans ${root}`);
    for (const f of ['relay.log', 'agent.log', 'agent.err', 'viewer.log', 'scene.log', 'wlprobe.log']) {
      const t = readText(path.join(root, f)).trim();
      if (t) console.error(`--- ${f}\n${t.split('\n').slice(-15).join('\n')}`);
    }
    return 1;
  } finally {
    await cleanup();
  }
}

process.exitCode = await main();

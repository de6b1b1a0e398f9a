#!/usr/bin/env node
// The shaped-link benchmark's driver; start it through bench/wan/run, which creates the network
// namespace and the veth pair it uses, and removes them afterwards (see that script for the
// whole picture). This program starts and stops everything else:
//
//   Xvfb 1920x1080x24, three xterms (a scrolling log, an editor being typed in, a small window
//   that lv_wan_scene moves to and fro over a photo), lv_wan_scene (the photo, the colour square
//   for input-to-paint, whole-screen grabs), the relay outside the namespace listening on the
//   veth's host address, the agent inside the namespace (so every byte between agent and relay
//   crosses the veth), the viewer outside, and the page in headless Chromium.
//
// For each scenario (a rate applied with tbf on both ends of the veth, or none; optionally a round
// trip added by delay.mjs, a forwarding hop between the veth and the relay that holds each chunk
// half the round trip in each direction) it opens a new session from the page and measures, with
// the whole workload running:
//   - painted frames per second: the "ack" text messages the page sends on its session
//     WebSocket (the page acknowledges each frame once drawn), counted by Playwright, over
//     -seconds after -warm seconds of warm-up; bytes per frame: the binary messages received on
//     that socket; the bytes the agent really put on the veth over the same window;
//   - input-to-paint: a click on the colour square in the page (its mousedown time, page clock)
//     until the page's canvas shows the square's next colour (polled every animation frame);
//     median of -clicks samples, each wait bounded;
//   - picture quality: SSIM on luma of the page's canvas against the X screen, whole screen and
//     text regions (the two terminals), the workload paused (log and editor stopped with
//     SIGSTOP, the window stopped) and the screen still for 300 ms, X screen and canvas grabbed
//     at that instant; the canvas again 2 s after the pause; and one sample in motion.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, LineReader, readText, sleep, viewerLink, waitFor } from '../procutil.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const SW = 1920, SH = 1080;
const PALETTE = [0xe02020, 0x20c020, 0x2040e0, 0xe0e020, 0xe020e0, 0x20e0e0];  // lv_wan_scene's
const TBF_LATENCY_MS = 100;
// The screen: two terminals on top, the photo below left with the moving window over it, the
// colour square below right on the flat root.
const LAYOUT = {
  term: { cols: 118, rows: 41, x: 0, y: 0 },
  editor: { cols: 118, rows: 41, x: 962, y: 0 },
  photo: { x: 0, y: 640, w: 1280, h: 440 },
  card: { cols: 56, rows: 14, y: 720, speed: 6 },
  patch: { x: 1560, y: 760, w: 220, h: 220 },
};
const FONT = ['-fa', 'DejaVu Sans Mono', '-fs', '9', '-bw', '0'];

// ---- options

function parseOptions(argv) {
  const o = { seconds: 20, warm: 5, clicks: 8, samples: 3, viewport: [1400, 900], deadline: 285, keep: false,
              scenarios: [{ rate: 0, rtt: 0 }, { rate: 10, rtt: 0 }, { rate: 3, rtt: 0 }] };
  const int = (v, lo, hi, k) => {
    const n = Number.parseInt(v, 10);
    if (!Number.isFinite(n) || n < lo || n > hi) throw new Error(`${k} : un entier de ${lo} à ${hi}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i], v = argv[i + 1];
    switch (k) {
      case '-seconds': o.seconds = int(v, 2, 120, k); i++; break;
      case '-warm': o.warm = int(v, 0, 60, k); i++; break;
      case '-clicks': o.clicks = int(v, 1, 50, k); i++; break;
      case '-samples': o.samples = int(v, 0, 10, k); i++; break;
      case '-deadline': o.deadline = int(v, 30, 3600, k); i++; break;
      case '-rates': {
        // "0,10,3,3/80,3j,3b": Mbit/s (0: no limit), "/MS" adds that round trip, "j" a page that
        // decodes no video (WebCodecs hidden), as a browser without them: rectangles only; "b"
        // the agent program named by LV_AGENT_BEFORE (an earlier build, for before/after figures
        // in one run) in place of the current one.
        const re = /^(\d+(?:\.\d+)?)(?:\/(\d+))?(j?)(b?)$/;
        const parts = (v || '').split(',');
        if (!parts.every((p) => re.test(p))) throw new Error('-rates : débits en Mbit/s séparés par des virgules (0 : sans limite), « /MS » ajoute un aller-retour, « j » une page sans vidéo, « b » l\'agent de LV_AGENT_BEFORE');
        o.scenarios = parts.map((p) => { const m = re.exec(p); return { rate: Number(m[1]), rtt: Number(m[2] || 0), noVideo: m[3] === 'j', before: m[4] === 'b' }; });
        if (o.scenarios.some((sc) => sc.rtt > 2000)) throw new Error('-rates : aller-retour de 2000 ms au plus');
        i++; break;
      }
      case '-keep': o.keep = true; break;
      default: throw new Error(`option inconnue ${k}`);
    }
  }
  return o;
}

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} manquant : lancez le banc par bench/wan/run`);
  return v;
}

function program(envName, rel) {
  if (process.env[envName]) return process.env[envName];
  const build = process.env.LV_BUILD || 'build/release';
  const p = path.resolve(repo, build, rel);
  if (!fs.existsSync(p)) throw new Error(`${p} introuvable (construisez-le dans ${build}, ou LV_BUILD=dossier, ou ${envName})`);
  return p;
}

// ---- processes we start: stopped by their PID, and listed for run's safety net

const started = [];
let pidList = null;

function track(child, name) {
  const start = procStart(child.pid);
  started.push({ child, name, pid: child.pid, start });
  if (pidList && child.pid) fs.appendFileSync(pidList, `${child.pid} ${start} ${name}\n`);
  return child;
}

// Field 22 of /proc/PID/stat: the start time, which tells a process from a later one that got its PID.
function procStart(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return s.slice(s.lastIndexOf(')') + 2).split(' ')[19];
  } catch { return '?'; }
}
const alive = (p) => p.pid && procStart(p.pid) === p.start;

function startProcess(name, bin, args, { env = {}, log, pipeOut = false, stdin = 'ignore' } = {}) {
  const out = log ? fs.openSync(log, 'a') : 'ignore';
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: [stdin, pipeOut ? 'pipe' : out, out] });
  if (log) fs.closeSync(out);
  return track(child, name);
}

function signal(p, sig) {
  if (alive(p)) try { process.kill(p.pid, sig); } catch { /* gone */ }
}

async function stopAll() {
  for (const p of started.slice().reverse()) {
    if (!alive(p)) continue;
    signal(p, 'SIGCONT');  // a paused terminal program must run to take its SIGTERM
    signal(p, 'SIGTERM');
    for (let i = 0; i < 50 && alive(p) && p.child?.exitCode === null && p.child?.signalCode === null; i++) await sleep(100);
    signal(p, 'SIGKILL');
  }
}


// A short command to its end (at most 30 s); its standard output, or an error with both streams.
function run(bin, args, { env = {}, allowFail = false } = {}) {
  return new Promise((resolve, reject) => {
    execFile(bin, args, { env: { ...process.env, ...env }, timeout: 30000, killSignal: 'SIGKILL', maxBuffer: 16 << 20 },
      (err, stdout, stderr) => {
        if (err && !allowFail) reject(new Error(`${path.basename(bin)} ${args.join(' ')} : ${err.killed ? 'délai dépassé' : `code ${err.code}`}\n${stdout}${stderr}`));
        else resolve(stdout);
      });
  });
}


// lv_wan_scene, one command and one answer at a time.
// (also the delaying hop, which speaks the same way)
class Scene {
  constructor(bin, env, log, args = [], name = 'lv_wan_scene') {
    this.name = name;
    this.proc = startProcess(name, bin, args, { env, log, pipeOut: true, stdin: 'pipe' });
    this.out = new LineReader(this.proc.stdout);
    this.queue = Promise.resolve();
  }
  async ready() {
    const l = await this.out.next(15000);
    if (l !== 'ready') throw new Error(`lv_wan_scene : ${l ?? 'muet'}`);
  }
  cmd(line) {
    const r = this.queue.then(async () => {
      this.proc.stdin.write(line + '\n');
      const l = await this.out.next(20000);
      if (l === null || !l.startsWith('ok')) throw new Error(`${this.name} « ${line} » : ${l ?? 'pas de réponse'}`);
      return l.slice(2).trim();
    });
    this.queue = r.catch(() => {});
    return r;
  }
}

// ---- the display and its workload

async function startXvfb(root) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SW}x${SH}x24`, '-nolisten', 'tcp', '-noreset'],
                      { stdio: ['ignore', 'ignore', fs.openSync(path.join(root, 'xvfb.log'), 'a'), 'pipe'] });
  track(child, 'Xvfb');
  let got = '';
  child.stdio[3].on('data', (c) => { got += c.toString(); });
  await waitFor('numéro d\'affichage de Xvfb', () => {
    if (child.exitCode !== null) throw new Error(`Xvfb s'est arrêté : ${readText(path.join(root, 'xvfb.log'))}`);
    return got.includes('\n');
  }, 30000);
  return ':' + got.trim();
}

// An xterm running tty.mjs in `mode`; resolves with the feeding program's pid and the window id.
async function startTerminal(root, display, mode, geometry, colours) {
  const pidFile = path.join(root, `${mode}.pid`);
  startProcess(`xterm ${mode}`, 'xterm', ['-geometry', geometry, ...FONT, ...colours, '-T', mode,
    '-e', process.execPath, path.join(here, 'tty.mjs'), mode, pidFile],
  { env: { DISPLAY: display }, log: path.join(root, `xterm-${mode}.log`) });
  const [pid, win] = (await waitFor(`le terminal ${mode}`, () => readText(pidFile).trim(), 20000)).split(' ').map(Number);
  if (!pid || !win) throw new Error(`terminal ${mode} : ${readText(pidFile)}`);
  track({ pid }, `tty.mjs ${mode}`);
  return { pid, start: procStart(pid), win };
}

// ---- SSIM on luma

// Luma (BT.601, integer) of a 32-bit BGRX grab with `bpl` bytes a line.
function lumaBGRX(buf, w, h, bpl) {
  const y = new Uint8Array(w * h);
  for (let r = 0; r < h; r++) {
    let s = r * bpl, d = r * w;
    for (let x = 0; x < w; x++, s += 4, d++) y[d] = (29 * buf[s] + 150 * buf[s + 1] + 77 * buf[s + 2] + 128) >> 8;
  }
  return y;
}

// Mean SSIM of 8 x 8 windows stepped by 4 inside each rectangle (windows pooled over all of them),
// with the usual constants for 8-bit samples.
function ssim(a, b, w, rects) {
  const C1 = (0.01 * 255) ** 2, C2 = (0.03 * 255) ** 2;
  let sum = 0, n = 0;
  for (const r of rects) {
    for (let y0 = r.y; y0 + 8 <= r.y + r.h; y0 += 4) {
      for (let x0 = r.x; x0 + 8 <= r.x + r.w; x0 += 4) {
        let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (let y = y0; y < y0 + 8; y++) {
          let i = y * w + x0;
          for (let k = 0; k < 8; k++, i++) {
            const p = a[i], q = b[i];
            sa += p; sb += q; saa += p * p; sbb += q * q; sab += p * q;
          }
        }
        const ma = sa / 64, mb = sb / 64;
        const va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
        sum += ((2 * ma * mb + C1) * (2 * cov + C2)) / ((ma * ma + mb * mb + C1) * (va + vb + C2));
        n++;
      }
    }
  }
  return n ? sum / n : NaN;
}

// ---- in the page

// Put in the page before its own script (its policy forbids eval, so everything the benchmark
// runs there is defined here): the time of every mousedown (page clock, ms since the epoch)
// before the page's handlers see it, and the reading of the colour square on the canvas.
function pageProbe() {
  const st = { downs: [] };
  window.__lvWan = st;
  window.addEventListener('mousedown', (e) => { st.downs.push(performance.timeOrigin + e.timeStamp); }, true);
  // The palette index the canvas shows around (x, y) (mean of 5 x 5), or -1.
  st.read = (x, y, palette) => {
    const c = document.getElementById('screen-canvas');
    if (!c || c.width < x + 3 || c.height < y + 3) return -1;
    const d = c.getContext('2d').getImageData(x - 2, y - 2, 5, 5).data;
    const m = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { m[0] += d[i]; m[1] += d[i + 1]; m[2] += d[i + 2]; }
    for (let i = 0; i < palette.length; i++) {
      const want = [(palette[i] >> 16) & 255, (palette[i] >> 8) & 255, palette[i] & 255];
      if (want.every((v, k) => Math.abs(v - m[k] / 25) < 60)) return i;
    }
    return -1;
  };
  // Every animation frame, until the canvas shows a palette colour other than `from` at (x, y)
  // or `ms` pass: { at (ms since the epoch), idx } or null.
  st.watch = (x, y, palette, from, ms) => new Promise((resolve) => {
    const end = performance.now() + ms;
    const tick = () => {
      const i = st.read(x, y, palette);
      if (i >= 0 && i !== from) return resolve({ at: performance.timeOrigin + performance.now(), idx: i });
      if (performance.now() > end) return resolve(null);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// The canvas as luma bytes, base64.
function canvasLuma() {
  const c = document.getElementById('screen-canvas');
  const w = c.width, h = c.height;
  const d = c.getContext('2d').getImageData(0, 0, w, h).data;
  const y = new Uint8Array(w * h);
  for (let i = 0, j = 0; j < y.length; i += 4, j++) y[j] = (77 * d[i] + 150 * d[i + 1] + 29 * d[i + 2] + 128) >> 8;
  let s = '';
  for (let i = 0; i < y.length; i += 0x8000) s += String.fromCharCode.apply(null, y.subarray(i, i + 0x8000));
  return { w, h, b64: btoa(s) };
}

// ---- the link

const ns = () => need('LV_WAN_NS');

async function shape(rate) {
  const hostIf = need('LV_WAN_HOST_IF'), nsIf = need('LV_WAN_NS_IF');
  const cmds = [[[], hostIf], [['ip', 'netns', 'exec', ns()], nsIf]];
  for (const [pre, dev] of cmds) {
    const tc = (args, allowFail) => (pre.length ? run(pre[0], [...pre.slice(1), 'tc', ...args], { allowFail })
                                                : run('tc', args, { allowFail }));
    await tc(['qdisc', 'del', 'dev', dev, 'root'], true);
    if (rate > 0) {
      await tc(['qdisc', 'add', 'dev', dev, 'root', 'tbf', 'rate', `${rate}mbit`, 'burst', String(burstBytes(rate)),
                'latency', `${TBF_LATENCY_MS}ms`]);
    }
  }
}

// 10 ms at the rate, at least 4 KiB (a few full-size packets).
const burstBytes = (rate) => Math.max(4096, Math.round((rate * 1e6) / 8 / 100));

// Bytes seen on the host end of the veth: rx is what the agent sent, tx what it received.
function vethBytes() {
  const dev = need('LV_WAN_HOST_IF');
  const n = (f) => Number(readText(`/sys/class/net/${dev}/statistics/${f}`).trim());
  return { rx: n('rx_bytes'), tx: n('tx_bytes') };
}

// Drops and overlimits of the agent's side (its tbf), as tc reports them.
async function agentQdisc() {
  const s = await run('ip', ['netns', 'exec', ns(), 'tc', '-s', 'qdisc', 'show', 'dev', need('LV_WAN_NS_IF')], { allowFail: true });
  const m = /dropped (\d+), overlimits (\d+)/.exec(s);
  return m ? { dropped: +m[1], overlimits: +m[2] } : null;
}

function machineTicks() {
  const f = readText('/proc/stat').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = f.slice(0, 8).reduce((a, b) => a + b, 0);
  return { busy: total - f[3] - f[4], total };
}
const loadavg = () => readText('/proc/loadavg').split(' ').slice(0, 3).join(' ');

const label = (r) => `${r.rate > 0 ? `${r.rate} Mbit/s` : 'sans limite'}${r.rtt > 0 ? ` + RTT ${r.rtt} ms` : ''}` +
  `${r.noVideo ? ', sans vidéo' : ''}${r.before ? ', agent d\'avant' : ''}`;
const fmt = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '—');
const median = (a) => {
  if (!a.length) return NaN;
  const s = [...a].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ---- the benchmark

async function main() {
  const o = parseOptions(process.argv.slice(2));
  const t0 = Date.now();
  const deadline = t0 + o.deadline * 1000;
  const left = () => deadline - Date.now();
  const root = need('LV_WAN_TMP');
  pidList = path.join(root, 'pids');
  if (o.keep) fs.writeFileSync(path.join(root, '.keep'), '');
  const hostIP = need('LV_WAN_HOST_IP');
  const bins = {
    agent: program('LV_AGENT_BIN', 'cmd/lumivantor-agent/lumivantor-agent'),
    relay: program('LV_RELAY_BIN', 'cmd/lumivantor-relay/lumivantor-relay'),
    viewer: program('LV_VIEWER_BIN', 'cmd/lumivantor-viewer/lumivantor-viewer'),
    scene: program('LV_WAN_SCENE_BIN', 'bench/lv_wan_scene'),
    before: null,
  };
  if (o.scenarios.some((sc) => sc.before)) {
    bins.before = need('LV_AGENT_BEFORE');
    if (!fs.existsSync(bins.before)) throw new Error(`${bins.before} introuvable (LV_AGENT_BEFORE)`);
  }
  let playwright;
  try {
    playwright = await import('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core introuvable (${e.message}) : « npm ci » à la racine du dépôt`);
  }
  let browser = null;
  let cleaning = null;
  const cleanup = () => {
    cleaning ??= (async () => {
      if (browser) await Promise.race([browser.close().catch(() => {}), sleep(10000)]);
      await stopAll();
    })();
    return cleaning;
  };
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      if (!cleaning) console.error(`banc interrompu (${sig})`);
      cleanup().finally(() => process.exit(130));
    });
  }
  process.on('exit', () => { for (const p of started) signal(p, 'SIGKILL'); });
  const timer = setTimeout(() => {
    console.error(`banc arrêté : plus de ${o.deadline} s`);
    cleanup().finally(() => process.exit(124));
  }, o.deadline * 1000 + 10000);
  timer.unref();

  const load0 = loadavg(), cpu0 = machineTicks();
  try {
    // The display and its workload.
    const display = await startXvfb(root);
    const xenv = { DISPLAY: display };
    const scene = new Scene(bins.scene, xenv, path.join(root, 'scene.log'));
    await scene.ready();
    const L = LAYOUT;
    await scene.cmd(`photo ${L.photo.x} ${L.photo.y} ${L.photo.w} ${L.photo.h}`);
    await scene.cmd(`patch ${L.patch.x} ${L.patch.y} ${L.patch.w} ${L.patch.h}`);
    const term = await startTerminal(root, display, 'log', `${L.term.cols}x${L.term.rows}+${L.term.x}+${L.term.y}`,
                                     ['-bg', '#1d1f21', '-fg', '#c5c8c6']);
    const editor = await startTerminal(root, display, 'editor', `${L.editor.cols}x${L.editor.rows}+${L.editor.x}+${L.editor.y}`,
                                       ['-bg', '#ffffff', '-fg', '#1a1a1a']);
    const card = await startTerminal(root, display, 'card', `${L.card.cols}x${L.card.rows}+0+${L.card.y}`,
                                     ['-bg', '#f4f1de', '-fg', '#222222', '-bw', '1']);
    const rect = async (win) => {
      const [x, y, w, h] = (await scene.cmd(`geom ${win}`)).split(' ').map(Number);
      return { x: Math.max(0, x), y: Math.max(0, y), w: Math.min(w, SW - x), h: Math.min(h, SH - y) };
    };
    const termR = await rect(term.win), editorR = await rect(editor.win), cardR = await rect(card.win);
    await scene.cmd(`move ${card.win} 0 ${L.photo.w - cardR.w} ${L.card.y} ${L.card.speed}`);
    const feeders = [term, editor];
    const pause = async () => {
      for (const f of feeders) if (procStart(f.pid) === f.start) process.kill(f.pid, 'SIGSTOP');
      await scene.cmd('pause');
    };
    const resume = async () => {
      for (const f of feeders) if (procStart(f.pid) === f.start) process.kill(f.pid, 'SIGCONT');
      await scene.cmd('resume');
    };

    // The relay, outside the namespace, on the veth's host address.
    const port = await freePort(hostIP);
    const relayDir = path.join(root, 'relay');
    await run(bins.relay, ['init', '-config', relayDir, '-addr', `${hostIP}:${port}`]);
    const relayString = (await run(bins.relay, ['info', '-config', relayDir])).split('\n')[0].trim();
    if (!relayString.startsWith(`${hostIP}:${port}?`)) throw new Error(`chaîne du relais : ${relayString}`);
    const relayLog = path.join(root, 'relay.log');
    startProcess('relais', bins.relay, ['run', '-config', relayDir], { log: relayLog });
    await waitFor('relais à l\'écoute', () => readText(relayLog).includes('relais à l\'écoute'), 20000);

    // The viewer's folder: its key for the agent, the relay.
    const viewerDir = path.join(root, 'viewer');
    const keyOut = (await run(bins.viewer, ['key', '-config', viewerDir])).split('\n');
    const viewerKey = (keyOut[keyOut.findIndex((l) => l.startsWith('Clé publique')) + 1] || '').trim();
    if (!viewerKey) throw new Error('clé de la visionneuse illisible');
    await run(bins.viewer, ['relay', 'add', relayString, '-config', viewerDir]);

    // With a round trip to add, the agent dials the delaying hop (outside the namespace too, on
    // the same address), which forwards to the relay; the relay's pin does not depend on the port.
    let agentString = relayString, dialPort = port, delay = null;
    if (o.scenarios.some((sc) => sc.rtt > 0)) {
      delay = new Scene(process.execPath, {}, path.join(root, 'delay.log'), [path.join(here, 'delay.mjs'), hostIP, `${hostIP}:${port}`], 'délai');
      const l = await delay.out.next(15000);
      const m = /^ready (\d+)$/.exec(l || '');
      if (!m) throw new Error(`délai : ${l ?? 'muet'}`);
      dialPort = Number(m[1]);
      agentString = relayString.replace(`${hostIP}:${port}?`, `${hostIP}:${dialPort}?`);
    }

    // The agent, inside the namespace: its only way to the relay is the veth.
    const agentDir = path.join(root, 'agent');
    await run(bins.agent, ['init', '-relay', agentString, '-name', 'Poste lien lent', '-config', agentDir], { env: xenv });
    await run(bins.agent, ['authorize', viewerKey, 'banc', '-config', agentDir], { env: xenv });
    const id = (await run(bins.agent, ['id', '-config', agentDir], { env: xenv })).trim().split(/\s+/)[0];
    // One agent at a time, with the same identity: a scenario that wants the other program
    // stops the running one and starts that one (each start logs to its own file).
    let agent = null, agentStarts = 0;
    const startAgent = async (bin) => {
      if (agent?.bin === bin) return;
      if (agent) {
        signal(agent.proc, 'SIGTERM');
        for (let i = 0; i < 100 && alive(agent.proc) && agent.proc.child.exitCode === null && agent.proc.child.signalCode === null; i++) await sleep(100);
        signal(agent.proc, 'SIGKILL');
      }
      const log = path.join(root, `agent-${++agentStarts}.log`);
      const proc = startProcess('agent', 'ip', ['netns', 'exec', ns(), bin, 'run', '-config', agentDir, '-log', log],
                                { env: xenv, log: path.join(root, 'agent.err') });
      agent = { bin, proc };
      await waitFor('agent en ligne sur le relais', () => readText(log).includes('en ligne sur le relais'), 30000);
    };
    await startAgent(o.scenarios[0].before ? bins.before : bins.agent);
    // Where the agent's connection really goes, as the namespace sees it.
    const ss = await run('ip', ['netns', 'exec', ns(), 'ss', '-Htn', 'state', 'established'], { allowFail: true });
    const route = ss.split('\n').map((l) => l.trim().split(/\s+/)).find((f) => f.length >= 4 && f[f.length - 1].endsWith(`:${dialPort}`));
    if (!route) throw new Error(`aucune connexion de l'agent vers ${hostIP}:${dialPort} dans l'espace de noms :\n${ss}`);
    const agentPath = `${route[route.length - 2]} → ${route[route.length - 1]}`;

    // The viewer, its link opening the machine by identifier.
    const viewer = startProcess('visionneuse', bins.viewer, ['connect', id, '-no-browser', '-config', viewerDir],
                                { log: path.join(root, 'viewer.log'), pipeOut: true });
    const viewerOut = new LineReader(viewer.stdout);
    const link = await viewerLink(viewerOut, path.join(root, 'viewer.log'));
    viewer.stdout.resume();
    const origin = new URL(link).origin;

    browser = await playwright.chromium.launch({
      executablePath: process.env.LV_CHROMIUM || '/usr/bin/chromium', headless: true, timeout: 30000,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    // Chromium's main process, a child of this one, for run's safety net (its helpers end with it).
    for (const d of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      const st = readText(`/proc/${d}/stat`);
      const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
      if (Number(f[1]) === process.pid && /chrom/.test(st.slice(st.indexOf('(') + 1, st.lastIndexOf(')')))) {
        track({ pid: Number(d) }, 'chromium');
      }
    }
    const context = await browser.newContext({ viewport: { width: o.viewport[0], height: o.viewport[1] }, locale: 'fr-FR' });
    context.setDefaultTimeout(20000);
    await context.addInitScript(pageProbe);

    const results = [];
    let firstPage = true;
    for (const { rate, rtt, noVideo, before } of o.scenarios) {
      // A scenario needs about warm + seconds + 35 s; what does not fit is left out, and said.
      if (left() < (o.warm + o.seconds + 35) * 1000) {
        results.push({ rate, rtt, noVideo, before, skipped: true });
        continue;
      }
      await startAgent(before ? bins.before : bins.agent);
      await shape(rate);
      if (delay) await delay.cmd(`delay ${rtt}`);
      const page = await context.newPage();
      if (noVideo) await page.addInitScript(() => { delete window.VideoDecoder; delete window.EncodedVideoChunk; });
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      const counts = { acks: 0, frames: 0, bytes: 0, video: 0, videoBytes: 0 };
      page.on('websocket', (ws) => {
        if (!/\/ws\//.test(ws.url())) return;
        ws.on('framesent', (f) => { if (typeof f.payload === 'string' && /"t"\s*:\s*"ack"/.test(f.payload)) counts.acks++; });
        ws.on('framereceived', (f) => {
          if (typeof f.payload === 'string') return;
          counts.frames++;
          counts.bytes += f.payload.length;
          // A marked payload whose first entry is VP8 (codec byte 2) is a video frame.
          const b = f.payload;
          if (b.length > 14 && (b.readUInt16BE(4) & 0x8000) !== 0 && b[14] === 2) { counts.video++; counts.videoBytes += b.length; }
        });
      });
      await page.goto(firstPage ? link : `${origin}/#connect=${encodeURIComponent(id)}`, { timeout: 30000 });
      firstPage = false;
      await waitFor('première image peinte', () => counts.acks > 0, 30000);

      // 1. Frames, bytes, link use.
      await sleep(o.warm * 1000);
      const c0 = { ...counts, at: performance.now(), veth: vethBytes(), q: await agentQdisc() };
      await sleep(o.seconds * 1000);
      const c1 = { ...counts, at: performance.now(), veth: vethBytes(), q: await agentQdisc() };
      const secs = (c1.at - c0.at) / 1000;
      const r = {
        rate,
        rtt,
        noVideo,
        before,
        fps: (c1.acks - c0.acks) / secs,
        received: (c1.frames - c0.frames) / secs,
        videoShare: c1.frames > c0.frames ? (c1.video - c0.video) / (c1.frames - c0.frames) : NaN,
        videoKib: c1.video > c0.video ? (c1.videoBytes - c0.videoBytes) / 1024 / (c1.video - c0.video) : NaN,
        kib: c1.frames > c0.frames ? (c1.bytes - c0.bytes) / 1024 / (c1.frames - c0.frames) : NaN,
        wsMbit: ((c1.bytes - c0.bytes) * 8) / 1e6 / secs,
        upMbit: ((c1.veth.rx - c0.veth.rx) * 8) / 1e6 / secs,
        downKbit: ((c1.veth.tx - c0.veth.tx) * 8) / 1e3 / secs,
        drops: c1.q && c0.q ? c1.q.dropped - c0.q.dropped : null,
        secs,
      };

      // 2. Input to paint, the workload running: click the square, wait for its next colour.
      const box = await page.evaluate(() => {
        const b = document.getElementById('screen-canvas').getBoundingClientRect();
        return { left: b.left, top: b.top, width: b.width, height: b.height };
      });
      const sx = box.width / SW, sy = box.height / SH;
      // Clicked near one corner (the agent draws the pointer where it rests), read near the other.
      const click = { x: box.left + (L.patch.x + 30) * sx, y: box.top + (L.patch.y + 30) * sy };
      const probe = [L.patch.x + L.patch.w - 40, L.patch.y + L.patch.h - 40];
      r.lat = [];
      r.missed = 0;
      const latEnd = Date.now() + Math.min(45000, Math.max(10000, left() - (o.samples * 4.5 + 12) * 1000));
      for (let k = 0; k < o.clicks && Date.now() < latEnd; k++) {
        const from = await waitFor('le carré de couleur sur le canevas', async () => {
          const i = await page.evaluate(([x, y, p]) => window.__lvWan.read(x, y, p), [probe[0], probe[1], PALETTE]);
          return i >= 0 ? i + 1 : 0;
        }, 15000) - 1;
        const downs = await page.evaluate(() => window.__lvWan.downs.length);
        const seen = page.evaluate(([x, y, p, f, ms]) => window.__lvWan.watch(x, y, p, f, ms),
                                   [probe[0], probe[1], PALETTE, from, Math.max(1000, latEnd - Date.now())]);
        await page.mouse.click(click.x, click.y);
        const got = await seen;
        const down = await page.evaluate((n) => window.__lvWan.downs[n], downs);
        if (got && down) r.lat.push(got.at - down);
        else r.missed++;
        await sleep(200 + Math.random() * 300);
      }

      // 3. Picture quality: still samples, then one in motion.
      const textRects = [termR, editorR];
      const whole = [{ x: 0, y: 0, w: SW, h: SH }];
      const grabX = async () => {
        const f = path.join(root, 'x.raw');
        const [w, h, bpl, bpp] = (await scene.cmd(`snap ${f}`)).split(' ').map(Number);
        if (w !== SW || h !== SH || bpp !== 32) throw new Error(`capture X ${w}x${h}, ${bpp} bits`);
        return lumaBGRX(fs.readFileSync(f), w, h, bpl);
      };
      const grabCanvas = async () => {
        const c = await page.evaluate(canvasLuma);
        if (c.w !== SW || c.h !== SH) throw new Error(`canevas ${c.w}x${c.h}`);
        return new Uint8Array(Buffer.from(c.b64, 'base64'));
      };
      const score = (x, c) => ({ screen: ssim(x, c, SW, whole), text: ssim(x, c, SW, textRects),
                                 photo: ssim(x, c, SW, [L.photo]) });
      r.still = [];
      r.settled = [];
      for (let s = 0; s < o.samples; s++) {
        await sleep(1500 + Math.random() * 1000);
        await pause();
        const paused = Date.now();
        try {
          await sleep(300);
          const [x, c] = await Promise.all([grabX(), grabCanvas()]);
          await sleep(Math.max(0, paused + 2000 - Date.now()));
          const c2 = await grabCanvas();
          r.still.push(score(x, c));
          r.settled.push(score(x, c2));
          if (o.keep && s === 0) {
            // What was compared, for a look afterwards (PGM, luma).
            const pgm = (name, y) => fs.writeFileSync(path.join(root, `${name}-${label(r).replace(/[^\w]+/g, '_')}.pgm`),
                                                      Buffer.concat([Buffer.from(`P5\n${SW} ${SH}\n255\n`), y]));
            pgm('x', x);
            pgm('canevas', c);
            pgm('canevas-2s', c2);
          }
        } finally {
          await resume();
        }
      }
      await sleep(1500);
      {
        const [x, c] = await Promise.all([grabX(), grabCanvas()]);
        r.moving = score(x, c);
      }
      r.pageErrors = pageErrors;
      results.push(r);
      await page.close();
      await sleep(1000);
    }
    await shape(0);
    if (delay) await delay.cmd('delay 0');

    // The figures.
    const cpu1 = machineTicks();
    const busy = cpu1.total > cpu0.total ? (100 * (cpu1.busy - cpu0.busy)) / (cpu1.total - cpu0.total) : NaN;
    const mean = (a, k) => (a.length ? a.reduce((s, v) => s + v[k], 0) / a.length : NaN);
    console.log(`Lumivantor sur lien bridé : agent sur Xvfb ${SW}x${SH}x24 dans un espace de noms réseau, relais TLS ` +
                `hors de l'espace sur ${hostIP}:${port} (veth), visionneuse et page Chromium sans affichage ` +
                `(${o.viewport[0]}x${o.viewport[1]}) sur la machine ; connexion de l'agent : ${agentPath}`);
    console.log(`bridage : tbf sur les deux bouts du veth (agent → relais et relais → agent), burst = 10 ms au débit ` +
                `(4 Kio au moins), latency ${TBF_LATENCY_MS} ms ; ` +
                (delay ? `aller-retour ajouté par un relais TCP à délai (delay.mjs) entre le veth et le relais (0 ms hors « + RTT »)`
                       : 'aucun délai ajouté (aller-retour du veth)'));
    console.log(`charge : terminal de journal (~40 lignes/s), éditeur (~12 caractères/s), photo ${L.photo.w}x${L.photo.h} ` +
                `sous une fenêtre mobile (${L.card.speed * 30} px/s), carré de couleur ${L.patch.w}x${L.patch.h}`);
    console.log(`images : ${o.seconds} s mesurées après ${o.warm} s ; latence : clic → couleur suivante du carré sur le ` +
                `canevas, charge en marche ; SSIM : luminance, fenêtres 8x8 au pas de 4, canevas contre écran X, ` +
                `l'écran immobile depuis 300 ms (${o.samples} échantillons ; retard de la page compris), le même écran ` +
                `2 s après l'arrêt, et un échantillon en mouvement (retard compris)`);
    console.log('');
    const head = ['scénario', 'images/s', 'Kio/image', 'agent→relais', 'latence méd.', 'SSIM écran', 'SSIM texte',
                  '2 s : écran/texte', 'mouvement : écran/texte'];
    const rows = results.map((r) => {
      const name = label(r);
      if (r.skipped) return [name, 'non mesuré (temps total épuisé)'];
      return [name, fmt(r.fps), fmt(r.kib), `${fmt(r.upMbit, 2)} Mbit/s`,
        `${fmt(median(r.lat), 0)} ms (${r.lat.length}/${r.lat.length + r.missed})`,
        fmt(mean(r.still, 'screen'), 3), fmt(mean(r.still, 'text'), 3),
        `${fmt(mean(r.settled, 'screen'), 3)}/${fmt(mean(r.settled, 'text'), 3)}`,
        r.moving ? `${fmt(r.moving.screen, 3)}/${fmt(r.moving.text, 3)}` : '—'];
    });
    const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => (r[i] || '').length)));
    console.log(head.map((h, i) => h.padEnd(widths[i])).join('  '));
    for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i] || 0)).join('  '));
    console.log('');
    for (const r of results) {
      if (r.skipped) continue;
      const lat = [...r.lat].sort((a, b) => a - b).map((v) => fmt(v, 0)).join(' ');
      console.log(`${label(r)} : ${fmt(r.received)} images reçues/s, dont vidéo ${fmt(100 * r.videoShare, 0)} % ` +
                  `(${fmt(r.videoKib)} Kio par image vidéo), ` +
                  `${fmt(r.wsMbit, 2)} Mbit/s d'images dans la page, relais → agent ${fmt(r.downKbit, 0)} kbit/s, ` +
                  `paquets jetés par tbf côté agent ${r.drops ?? '—'} ; latences (ms) ${lat || '—'} ; ` +
                  `SSIM photo immobile ${fmt(mean(r.still, 'photo'), 3)}, à 2 s ${fmt(mean(r.settled, 'photo'), 3)}` +
                  `${r.pageErrors.length ? ` ; erreurs de la page : ${r.pageErrors.join(' ; ')}` : ''}`);
    }
    console.log(`machine : ${os.cpus().length} cœurs, charge moyenne ${load0} au début, ${loadavg()} à la fin, ` +
                `processeur occupé ${fmt(busy, 0)} % pendant le banc (tout compris) ; durée ${fmt((Date.now() - t0) / 1000, 0)} s`);
    return 0;
  } catch (e) {
    console.error(`banc wan : ${e.message}`);
    const agentLogs = fs.readdirSync(root).filter((f) => /^agent-\d+\.log$/.test(f));
    for (const f of ['relay.log', ...agentLogs, 'agent.err', 'viewer.log', 'scene.log']) {
      const t = readText(path.join(root, f)).trim();
      if (t) console.error(`--- ${f}\n${t.split('\n').slice(-12).join('\n')}`);
    }
    return 1;
  } finally {
    await cleanup();
  }
}

process.exitCode = await main().catch((e) => { console.error(`banc wan : ${e.message}`); return 1; });

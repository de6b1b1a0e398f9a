// The whole system for the page's browser tests, on this machine and loopback only: a private
// Xvfb (optionally split into two RandR monitors), a real relay, a real agent on that display,
// a real viewer, and headless Debian Chromium driven by playwright-core opening the viewer's
// one-time link. Every process is started in a process group of its own and stopped by that
// group at teardown, whether the test passed or not; every wait is bounded.
//
//   const sys = await startSystem({ monitors: true });
//   const page = await sys.openPage();          // the viewer's page, signed in
//   await sys.connect(page);                    // a session to the agent, screen drawn
//   const probe = await sys.startProbe(['-bg', '303030', '10,10,100,100,ff0000']);
//   ...
//   await sys.stop();
//
// One system can serve many tests, each from a clean start (see systems.mjs):
//   await sys.beginTest();                      // the viewer's book, recents and relays as booted
//   const page = await sys.openPage({ fresh: true });   // a browser context of its own
//   ...
//   await sys.endTest();                        // its pages, probes and programs gone, sessions over
//
// Programs: LV_AGENT_BIN, LV_RELAY_BIN, LV_VIEWER_BIN, LV_XPROBE_BIN (defaults: the release
// build); screenshots go to LV_SCREENSHOT_DIR (default build/screenshots).
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const bins = {
  agent: process.env.LV_AGENT_BIN || path.join(repo, 'build/release/cmd/lumivantor-agent/lumivantor-agent'),
  relay: process.env.LV_RELAY_BIN || path.join(repo, 'build/release/cmd/lumivantor-relay/lumivantor-relay'),
  viewer: process.env.LV_VIEWER_BIN || path.join(repo, 'build/release/cmd/lumivantor-viewer/lumivantor-viewer'),
  xprobe: process.env.LV_XPROBE_BIN || path.join(repo, 'build/release/tests/e2e/lv_xprobe'),
};
export const chromiumPath = '/usr/bin/chromium';
export const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
export const screenshotDir = process.env.LV_SCREENSHOT_DIR || path.join(repo, 'build/screenshots');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A bound for a race: unlike sleep, it does not keep the process alive once everything else is
// done (a test file whose teardown raced a 10-second sleep took 10 more seconds to exit).
const bound = (ms) => new Promise((r) => setTimeout(r, ms).unref());

// Polls `predicate` (sync or async) until it returns something truthy, which is returned.
// Fails after `timeout` ms (or `maxTries` polls) naming `what` and the last value or error seen.
export async function waitFor(predicate, { timeout = 15000, interval = 100, what = 'condition', maxTries = 100000 } = {}) {
  const end = Date.now() + timeout;
  let last, lastErr;
  for (let i = 0; i < maxTries; i++) {
    try {
      last = await predicate();
      lastErr = undefined;
      if (last) return last;
    } catch (e) {
      lastErr = e;
    }
    if (Date.now() >= end) break;
    await sleep(interval);
  }
  const seen = lastErr ? `erreur : ${lastErr.message}` : `dernière valeur : ${JSON.stringify(last)}`;
  throw new Error(`délai dépassé (${timeout} ms) en attendant ${what} — ${seen}`);
}

// Runs a short command to its end (bounded); its output, or an error with both streams.
export function run(file, args, { env, input, timeout = 20000, allowFail = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { env: env || process.env, timeout, killSignal: 'SIGKILL', maxBuffer: 16 << 20 },
      (err, stdout, stderr) => {
        const out = { code: err ? (err.code ?? -1) : 0, stdout, stderr };
        if (err && !allowFail) {
          reject(new Error(`${path.basename(file)} ${args.join(' ')} : ${err.killed ? 'délai dépassé' : `code ${err.code}`}\n${stdout}${stderr}`));
        } else {
          resolve(out);
        }
      });
    if (input !== undefined) child.stdin.end(input);
  });
}

// A port nobody listens on at the moment (the relay needs its address before it runs).
export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    const done = (ok) => { s.destroy(); resolve(ok); };
    s.setTimeout(1000, () => done(false));
    s.once('connect', () => done(true));
    s.once('error', () => done(false));
  });
}

// A long-running program of ours in its own process group, with its output kept.
export class Proc {
  constructor(name, file, args, { env, stdio, logTo } = {}) {
    this.name = name;
    this.out = '';
    this.lines = [];
    this.exited = null;
    this.child = spawn(file, args, { env: env || process.env, detached: true, stdio: stdio || ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.exitPromise = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => { this.exited = { code, signal }; resolve(this.exited); });
      this.child.once('error', (e) => { this.exited = { code: -1, signal: null, error: e }; resolve(this.exited); });
    });
    let partial = '';
    const keep = (chunk) => {
      const s = chunk.toString('utf8');
      this.out += s;
      if (logTo) fs.appendFileSync(logTo, s);
      partial += s;
      const parts = partial.split('\n');
      partial = parts.pop();
      this.lines.push(...parts);
    };
    this.child.stdout?.on('data', keep);
    this.child.stderr?.on('data', (c) => { this.out += c.toString('utf8'); if (logTo) fs.appendFileSync(logTo, c); });
  }

  // The first output line matching `re` from index `from` on, waiting for it.
  async waitLine(re, { timeout = 15000, from = 0 } = {}) {
    return waitFor(() => {
      if (this.exited) throw new Error(`${this.name} s'est arrêté (${JSON.stringify(this.exited)}) :\n${this.out}`);
      return this.lines.slice(from).find((l) => re.test(l));
    }, { timeout, interval: 20, what: `${this.name} : ${re}` });
  }

  // Terminates the whole group (SIGTERM, then SIGKILL after `grace` ms).
  async stop(grace = 5000) {
    if (this.exited || !this.pid) return;
    try { process.kill(-this.pid, 'SIGTERM'); } catch { /* already gone */ }
    const gone = await Promise.race([this.exitPromise, bound(grace).then(() => null)]);
    if (!gone) {
      try { process.kill(-this.pid, 'SIGKILL'); } catch { /* already gone */ }
      await Promise.race([this.exitPromise, bound(grace)]);
    }
    // Whatever the leader left behind in its group (a forked xclip…) goes too.
    try { process.kill(-this.pid, 'SIGKILL'); } catch { /* nothing left */ }
  }

  killNow() {
    if (this.exited || !this.pid) return;
    try { process.kill(-this.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

// Groups still running, killed synchronously if the test process ends without a teardown.
const live = new Set();
process.on('exit', () => { for (const p of live) p.killNow(); });
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    for (const p of live) p.killNow();
    process.exit(128 + (sig === 'SIGINT' ? 2 : 15));
  });
}

// Starts a private Xvfb with -displayfd and returns it once it accepts connections.
async function startXvfb(geometry, track) {
  const p = track(new Proc('Xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', geometry, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  let got = '';
  p.child.stdio[3].on('data', (c) => { got += c.toString(); });
  await waitFor(() => {
    if (p.exited) throw new Error(`Xvfb s'est arrêté : ${p.out}`);
    return got.includes('\n');
  }, { timeout: 30000, what: 'le numéro d\'affichage de Xvfb' });
  p.display = ':' + got.trim();
  return p;
}

// The viewer's key as the page that exchanged the token keeps it (the page's own storage).
function pageKey(page) {
  return page.evaluate(() => sessionStorage.getItem('lumivantor.access-key'));
}

let playwrightModule;
async function chromium() {
  if (!fs.existsSync(chromiumPath)) {
    throw new Error(`Chromium introuvable (${chromiumPath}) : installez le paquet Debian « chromium » (scripts/install-deps) ; ces tests ne se sautent pas`);
  }
  if (!playwrightModule) {
    try {
      playwrightModule = await import('playwright-core');
    } catch (e) {
      throw new Error(`playwright-core introuvable (${e.message}) : lancez « npm ci » à la racine du dépôt`);
    }
  }
  return playwrightModule.chromium;
}

// Starts the system. Options:
//   screen     Xvfb geometry (default "1280x720x24")
//   monitors   split the screen into two RandR monitors, left and right halves (default false)
//   password   password the agent asks for (default none)
//   name       the agent's display name
//   agentWrap  a command the agent is started through, e.g. ['prlimit', '--fsize=1048576', '--']
//              (it must end by exec'ing the agent, so that the agent keeps the group); its other
//              commands (init, id…) go through it too
//   agentBin   the agent program (default bins.agent)
//   agentEnv   variables added to the agent's environment
//   agentPath  maps a path of ours to the agent's name for it (default: the same path)
//   installCode  true: the agent is set up from the viewer's install code (relays and viewer
//              key in one), as an operator installs a machine, instead of -relay and authorize
//   beforeAgent  async (sys) => {…}, run once the display is up, before the agent is set up
//   probeCmd   the command lv_xprobe is replaced by (a probe that speaks the same lines)
//   relayHost  the address the relay listens on (default 127.0.0.1), e.g. the host end of a
//              veth pair into a network namespace the agent runs in
export async function startSystem(opts = {}) {
  const sys = new System(opts);
  try {
    await sys.start();
  } catch (e) {
    await sys.stop();
    throw e;
  }
  return sys;
}

export class System {
  constructor(opts) {
    this.opts = { screen: '1280x720x24', monitors: false, name: 'Poste de test', agentWrap: [], agentEnv: {},
      agentPath: (p) => p, relayHost: '127.0.0.1', ...opts };
    this.procs = [];
    this.browser = null;
    this.pages = [];
    this.freshContexts = [];
    this.testMark = null;
  }

  track(p) {
    this.procs.push(p);
    live.add(p);
    return p;
  }

  // The environment of programs that work on the test display.
  get xenv() { return { ...process.env, DISPLAY: this.display }; }

  async start() {
    for (const k of ['agent', 'relay', 'viewer']) {
      const f = k === 'agent' && this.opts.agentBin ? this.opts.agentBin : bins[k];
      if (!fs.existsSync(f)) throw new Error(`programme ${k} introuvable : ${f} (construisez-le, ou donnez son chemin par LV_${k.toUpperCase()}_BIN)`);
    }
    this.dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'lv-browser-'));
    const d = (n) => path.join(this.dir, n);

    // The display, with two side-by-side monitors when asked.
    this.xvfb = await startXvfb(this.opts.screen, (p) => this.track(p));
    this.display = this.xvfb.display;
    const [w, h] = this.opts.screen.split('x').map(Number);
    this.screen = { width: w, height: h };
    this.monitors = [];
    if (this.opts.monitors) {
      const half = Math.floor(w / 2);
      const mm = (px) => Math.round(px * 0.2646); // 96 dpi
      const defs = [['lv-gauche', 0, 'screen'], ['lv-droite', half, 'none']];
      for (const [name, x, output] of defs) {
        await run('xrandr', ['--setmonitor', name, `${half}/${mm(half)}x${h}/${mm(h)}+${x}+0`, output], { env: this.xenv });
        this.monitors.push({ name, x, y: 0, width: half, height: h });
      }
    }

    // The relay, on a loopback port chosen now (another program may take it before the relay
    // listens: then the relay stops at once and we try another port).
    for (let attempt = 1; ; attempt++) {
      const host = this.opts.relayHost;
      const port = await freePort(host);
      const rdir = d(`relay-${attempt}`);
      await run(bins.relay, ['init', '-addr', `${host}:${port}`, '-config', rdir]);
      const info = await run(bins.relay, ['info', '-config', rdir]);
      this.relayURI = info.stdout.split('\n').map((l) => l.trim()).find((l) => l.startsWith(`${host}:${port}?`));
      if (!this.relayURI) throw new Error(`chaîne de connexion du relais introuvable dans :\n${info.stdout}`);
      this.relayDir = rdir;
      this.relayPort = port;
      if ((await this.runRelay()) === 'up') break;
      if (attempt === 3) throw new Error(`le relais s'est arrêté :\n${this.relay.out}`);
    }

    // The viewer's configuration: its key (authorized on the agent) and the relay.
    const vcfg = d('viewer');
    const key = await run(bins.viewer, ['key', '-config', vcfg]);
    const m = /Clé publique :\s*\n\s*(\S+)/.exec(key.stdout);
    if (!m) throw new Error(`clé de la visionneuse introuvable dans :\n${key.stdout}`);
    this.viewerKey = m[1];
    await run(bins.viewer, ['relay', 'add', this.relayURI, '-config', vcfg]);

    if (this.opts.beforeAgent) await this.opts.beforeAgent(this);

    // The agent: identity, the viewer's key, the password if any, then running on our display.
    const acfg = this.opts.agentPath(d('agent'));
    if (this.opts.installCode) {
      const out = (await run(bins.viewer, ['install-code', '-config', vcfg])).stdout;
      this.installCode = out.split('\n').map((l) => l.trim()).find((l) => /^LVT\d+-\S+$/.test(l));
      if (!this.installCode) throw new Error(`code d'installation introuvable dans :\n${out}`);
      await this.runAgent(['init', '-code', this.installCode, '-name', this.opts.name, '-config', acfg]);
    } else {
      await this.runAgent(['init', '-relay', this.relayURI, '-name', this.opts.name, '-config', acfg]);
      await this.runAgent(['authorize', this.viewerKey, 'Visionneuse de test', '-config', acfg]);
    }
    if (this.opts.password !== undefined) {
      // The password is read twice from standard input (entry, then confirmation).
      await this.runAgent(['set-password', '-config', acfg], { input: `${this.opts.password}\n${this.opts.password}\n` });
    }
    this.agentId = (await this.runAgent(['id', '-config', acfg])).stdout.trim();
    this.agentLogPath = d('agent.log');
    const agentArgs = ['run', '-config', acfg, '-log', this.opts.agentPath(this.agentLogPath)];
    const [file, ...args] = this.agentCommand(agentArgs);
    this.agent = this.track(new Proc('agent', file, args, { env: this.agentEnv }));
    await waitFor(() => {
      if (this.agent.exited) throw new Error(`l'agent s'est arrêté :\n${this.agent.out}\n${this.readLog()}`);
      return this.readLog().includes('en ligne sur le relais');
    }, { timeout: this.opts.agentWrap.length ? 60000 : 20000, what: 'l\'agent en ligne sur le relais' });

    // The viewer's interface; its link carries the one-time token.
    this.viewer = this.track(new Proc('visionneuse', bins.viewer, ['ui', '-config', vcfg, '-port', '0', '-no-browser'],
      { logTo: d('viewer.log') }));
    const line = await this.viewer.waitLine(/http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+/);
    this.link = /http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+/.exec(line)[0];
    this.origin = new URL(this.link).origin;

    const cr = await chromium();
    this.browser = await cr.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs, timeout: 30000 });
  }

  // The agent's environment, and its command line for `args` (through the wrapper if any).
  get agentEnv() { return { ...this.xenv, ...this.opts.agentEnv }; }
  agentCommand(args) { return [...this.opts.agentWrap, this.opts.agentBin || bins.agent, ...args]; }
  runAgent(args, opts = {}) {
    const [file, ...rest] = this.agentCommand(args);
    return run(file, rest, { env: this.agentEnv, timeout: 60000, ...opts });
  }

  // Starts the relay with its configuration on its port; 'up' once it accepts connections,
  // 'exited' when it stopped first.
  async runRelay() {
    this.relay = this.track(new Proc('relais', bins.relay, ['run', '-config', this.relayDir],
      { logTo: path.join(this.dir, 'relay.log') }));
    return waitFor(async () => {
      if (this.relay.exited) return 'exited';
      return (await canConnect(this.relayPort, this.opts.relayHost)) && 'up';
    }, { timeout: 15000, what: 'le relais à l\'écoute' });
  }

  // Kills the relay outright (SIGKILL), as a crash or a power cut would; resolves once it is gone.
  async killRelay() {
    const old = this.relay;
    old.killNow();
    await Promise.race([old.exitPromise, bound(5000)]);
    if (!old.exited) throw new Error('le relais tué ne s\'est pas arrêté');
    live.delete(old);
  }

  // Starts the relay again on the same port with the same configuration (a few tries, in case
  // the port is not free yet).
  async restartRelay() {
    for (let attempt = 1; ; attempt++) {
      if ((await this.runRelay()) === 'up') return;
      if (attempt === 3) throw new Error(`le relais ne redémarre pas :\n${this.relay.out}`);
      await sleep(500);
    }
  }

  // The agent's log as written so far.
  readLog() {
    try { return fs.readFileSync(this.agentLogPath, 'utf8'); } catch { return ''; }
  }

  // A browser context as the pages are tested in: French, downloads kept, 15 s per action.
  async newContext(viewport) {
    const context = await this.browser.newContext({ viewport, acceptDownloads: true, locale: 'fr-FR' });
    context.setDefaultTimeout(15000);
    return context;
  }

  // A new page on the viewer's link, in the system's one browser context. The first call
  // exchanges the one-time token; the cookie it gets stays in the context, so later pages go
  // to the page directly. `viewport` defaults to 1400 x 900; `clipboard` grants clipboard
  // read/write on the viewer's origin. Uncaught page errors are collected in `page.lvErrors`.
  // `fresh`: the page gets a browser context of its own (its own storage, permissions and
  // clipboard grant), signed in with the system's cookie and key; endTest closes it.
  async openPage({ viewport = { width: 1400, height: 900 }, clipboard = false, fresh = false } = {}) {
    if (!this.context) this.context = await this.newContext(viewport);
    let context = this.context;
    if (fresh) {
      await this.signIn();
      context = await this.newContext(viewport);
      this.freshContexts.push(context);
      await context.addCookies(this.cookies);
      // The key, where the page of the viewer's origin keeps it.
      await context.addInitScript(({ origin, key }) => {
        if (location.origin === origin) localStorage.setItem('lumivantor.access-key', key);
      }, { origin: this.origin, key: this.key });
    }
    if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.origin });
    const page = await context.newPage();
    await page.setViewportSize(viewport);
    this.pages.push(page);
    page.lvErrors = [];
    page.on('pageerror', (e) => page.lvErrors.push(String(e)));
    const first = !this.tokenUsed;
    const resp = await page.goto(first ? this.link : this.origin + '/', { timeout: 15000 });
    this.tokenUsed = true;
    if (!resp || resp.status() !== 200) throw new Error(`la page de la visionneuse répond ${resp && resp.status()}`);
    if (first) this.key = await pageKey(page);
    return page;
  }

  // Makes sure the one-time token was exchanged (in the system's context) and keeps the
  // viewer's cookie and the page's key, which fresh contexts and api() sign in with.
  async signIn() {
    if (this.cookies) return;
    if (!this.context) this.context = await this.newContext({ width: 1400, height: 900 });
    if (!this.tokenUsed) {
      const page = await this.context.newPage();
      try {
        const resp = await page.goto(this.link, { timeout: 15000 });
        this.tokenUsed = true;
        if (!resp || resp.status() !== 200) throw new Error(`la page de la visionneuse répond ${resp && resp.status()}`);
        this.key = await pageKey(page);
      } finally {
        await page.close();
      }
    }
    this.cookies = await this.context.cookies(this.origin);
    if (!this.cookies.length) throw new Error('la visionneuse n\'a pas donné de cookie de session');
    if (!this.key) throw new Error('la page de la visionneuse n\'a pas gardé sa clé');
  }

  // Calls the viewer's own routes from outside any page, signed in as the page is; returns
  // the parsed reply or throws with the viewer's message.
  async api(method, route, body) {
    await this.signIn();
    const r = await this.context.request.fetch(this.origin + route, {
      method, headers: { Origin: this.origin, 'X-Lumivantor-Key': this.key }, ...(body === undefined ? {} : { data: body }), timeout: 15000,
    });
    let j = {};
    try { j = await r.json(); } catch { /* no body */ }
    if (!r.ok() || (j && j.error)) throw new Error(`${method} ${route} : ${r.status()} ${j && j.error}`);
    return j;
  }

  // Puts the viewer back as the system booted it: no machine in the address book, no recent
  // connection, and exactly the system's relay.
  async resetViewer() {
    const st = await this.api('GET', '/api/state');
    if (st.machines?.length) await this.api('POST', '/api/machines/bulk', { op: 'delete', ids: st.machines.map((m) => m.id), value: '' });
    await this.api('DELETE', '/api/recent');
    const own = this.relayURI.split('?')[0];
    for (const r of st.relays || []) {
      if (r.addr !== own) await this.api('DELETE', '/api/relays?addr=' + encodeURIComponent(r.addr));
    }
    if (!(st.relays || []).some((r) => r.addr === own)) await this.api('POST', '/api/relays', { uri: this.relayURI });
  }

  // The sessions the agent opened and ended so far, from its log.
  sessionCounts() {
    const log = this.readLog();
    return { opened: (log.match(/session ouverte/g) || []).length, ended: (log.match(/session terminée/g) || []).length };
  }

  // The start of one test on a system shared with others: the viewer as booted; what the test
  // starts from here on (probes, xclip, more relays or agents) is stopped by endTest.
  async beginTest() {
    // A test whose start failed may not have been ended: it is, before this one starts.
    if (this.testMark !== null || this.freshContexts.length) await this.endTest();
    this.testMark = this.procs.length;
    await this.resetViewer();
  }

  // The end of that test: its fresh browser contexts closed, the programs it started stopped
  // (newest first), and every session it opened ended on the agent's side.
  async endTest() {
    for (const c of this.freshContexts.splice(0)) await Promise.race([c.close().catch(() => {}), bound(10000)]);
    this.pages = this.pages.filter((p) => !p.isClosed());
    if (this.testMark !== null) {
      for (const p of this.procs.splice(this.testMark).reverse()) {
        await p.stop();
        live.delete(p);
        if (this.probe === p) this.probe = null;
      }
      this.testMark = null;
    }
    await waitFor(() => { const n = this.sessionCounts(); return n.opened === n.ended; },
      { timeout: 15000, interval: 20, what: 'la fin des sessions sur l\'agent' });
  }

  // Opens a session to `id` (default: our agent) from the home view's quick-connect box and
  // waits for the remote screen to be drawn (canvas sized and painted). An agent that asks for
  // a password never gets there: drive the password card yourself for that one.
  async connect(page, { id = this.agentId } = {}) {
    await page.locator('#quick-id').fill(id);
    await page.locator('#quick-go').click();
    await page.locator('#session').waitFor({ state: 'visible', timeout: 20000 });
    return waitForDrawn(page);
  }

  // Starts lv_xprobe on the display with `args`; resolves once it holds the keyboard focus.
  async startProbe(args = []) {
    const [file, ...pre] = this.opts.probeCmd || [bins.xprobe];
    if (!this.opts.probeCmd && !fs.existsSync(file)) throw new Error(`lv_xprobe introuvable : ${file} (cible CMake lv_xprobe, ou LV_XPROBE_BIN)`);
    const p = this.track(new Proc('sonde', file, [...pre, ...args], { env: this.agentEnv }));
    await p.waitLine(/^ready /, { timeout: this.opts.probeCmd ? 60000 : 10000 });
    // The client reports key presses and button presses as lines from here on.
    p.keys = (from = 0) => p.lines.slice(from).filter((l) => l.startsWith('key ')).map((l) => {
      const [, sym, text] = /^key (\S+) (.*)$/.exec(l);
      return { sym, text };
    });
    p.buttons = (from = 0) => p.lines.slice(from).filter((l) => l.startsWith('button ')).map((l) => {
      const [b, x, y] = l.split(' ').slice(1).map(Number);
      return { b, x, y };
    });
    this.probe = p;
    return p;
  }

  // The X pointer position.
  async pointer() {
    const r = await run('xdotool', ['getmouselocation', '--shell'], { env: this.xenv, timeout: 5000 });
    const v = Object.fromEntries(r.stdout.trim().split('\n').map((l) => l.split('=')));
    return { x: Number(v.X), y: Number(v.Y) };
  }

  // The CLIPBOARD selection of the test display ('' when nobody owns it).
  async getClipboard() {
    const r = await run('xclip', ['-o', '-selection', 'clipboard'], { env: this.xenv, timeout: 5000, allowFail: true });
    return r.code === 0 ? r.stdout : '';
  }

  // Makes `text` the CLIPBOARD selection: xclip serves it from its own group until it loses
  // the selection or the test ends.
  async setClipboard(text) {
    const p = this.track(new Proc('xclip', 'xclip', ['-selection', 'clipboard', '-i', '-quiet'],
      { env: this.xenv, stdio: ['pipe', 'pipe', 'pipe'] }));
    p.child.stdin.end(text);
    await waitFor(async () => (await this.getClipboard()) === text, { timeout: 5000, what: 'le presse-papiers X' });
  }

  // Stops everything this system started, newest first; never throws.
  async stop() {
    if (this.browser) {
      await Promise.race([this.browser.close().catch(() => {}), bound(10000)]);
      this.browser = null;
    }
    for (const p of [...this.procs].reverse()) {
      await p.stop();
      live.delete(p);
    }
    this.procs = [];
    if (this.dir && !process.env.LV_KEEP_TMP) await fsp.rm(this.dir, { recursive: true, force: true }).catch(() => {});
  }
}

// Waits until the remote screen canvas has the remote's size and shows something other than
// one flat colour; returns its size.
export async function waitForDrawn(page, { timeout = 20000 } = {}) {
  return waitFor(() => page.evaluate(() => {
    const c = document.getElementById('screen-canvas');
    if (!c || c.width < 2 || c.height < 2) return null;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    // Anything painted at all: transparent black is what a fresh canvas holds.
    for (let i = 3; i < d.length; i += 4 * 97) if (d[i] !== 0) return { width: c.width, height: c.height };
    return null;
  }), { timeout, interval: 40, what: 'l\'écran distant dessiné' });
}

// The page's own frame reader (parseFrame in web/index.html), taken from `page` as the viewer
// serves it, so that the tests read frames exactly as the page does, with no reader of their
// own. It only reads bytes (DataView, Uint8Array), so it runs here as well as in the page,
// synchronously, in the middle of a WebSocket route. Resolves to `read(buf)`: whether the frame
// is marked (a codec byte per entry) and its entries, each with its rectangle, codec (0 JPEG,
// 1 PNG, 2 VP8) and image bytes (a view of `buf`). Asserts that the entries fill the payload
// exactly.
export async function frameReader(page) {
  const source = await page.evaluate(() => (typeof parseFrame === 'function' ? parseFrame.toString() : null));
  assert.ok(source, 'the page has its frame reader (parseFrame)');
  const parse = new Function(`"use strict"; return (${source});`)();
  return (buf) => {
    const ab = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length);
    let f;
    try {
      f = parse(ab);
    } catch (e) {
      assert.fail(`frame cut short (${buf.length} bytes): ${e.message}`);
    }
    assert.equal(f.end, buf.length, 'bytes after the last entry');
    return {
      marked: f.marked,
      rects: f.rects.map((r) => ({ x: r.x, y: r.y, w: r.w, h: r.h, codec: r.codec,
        data: buf.subarray(r.data.byteOffset, r.data.byteOffset + r.data.length) })),
    };
  };
}

// The mean colour [r, g, b] of the `size` x `size` block centred on each canvas point.
export async function canvasColors(page, points, size = 9) {
  return page.evaluate(({ points, size }) => {
    const c = document.getElementById('screen-canvas');
    const ctx = c.getContext('2d');
    return points.map(([x, y]) => {
      const x0 = Math.max(0, Math.min(c.width - size, x - (size >> 1)));
      const y0 = Math.max(0, Math.min(c.height - size, y - (size >> 1)));
      const d = ctx.getImageData(x0, y0, size, size).data;
      const s = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) { s[0] += d[i]; s[1] += d[i + 1]; s[2] += d[i + 2]; }
      const n = d.length / 4;
      return s.map((v) => Math.round(v / n));
    });
  }, { points, size });
}

// True when `rgb` ([r, g, b]) is within `tol` of 0xRRGGBB on every channel (JPEG moves flat
// colours a little).
export function near(rgb, hex, tol = 16) {
  const want = [(hex >> 16) & 255, (hex >> 8) & 255, hex & 255];
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tol);
}

export const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// Saves a PNG of the page under the screenshot folder; returns its path.
export async function screenshot(page, name) {
  await fsp.mkdir(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Answers the next browser dialog (confirm/prompt/alert) of `page` with `answer` (a string for
// a prompt, true to accept, false to dismiss); resolves with the dialog's type and message.
export function answerNextDialog(page, answer, { timeout = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { page.off('dialog', on); reject(new Error('aucune boîte de dialogue du navigateur')); }, timeout);
    const on = async (dialog) => {
      clearTimeout(timer);
      page.off('dialog', on);
      const seen = { type: dialog.type(), message: dialog.message() };
      try {
        if (answer === false) await dialog.dismiss();
        else await dialog.accept(typeof answer === 'string' ? answer : undefined);
      } catch { /* closed with the page */ }
      resolve(seen);
    };
    page.on('dialog', on);
  });
}

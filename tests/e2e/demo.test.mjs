// scripts/demo as someone without a desktop runs it: "-no-browser" and no DISPLAY, so the demo
// starts its own Xvfb. Its link must work once (the cookie, then the page), the interface must
// know the demonstration machine and reach it through the relay with the viewer's authorized
// key, and Ctrl+C must leave no process and no temporary folder behind.
//
//   node --test tests/e2e/demo.test.mjs
//
// Programs: LV_DEMO_BUILD_DIR (build/release by default); the demo is never asked to build.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const demo = path.join(repo, 'scripts', 'demo');
const MACHINE = 'Poste de démonstration';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns something truthy, at most `ms` milliseconds.
async function until(what, ms, fn) {
  const end = Date.now() + ms;
  for (let i = 0; Date.now() < end && i < 10000; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`délai dépassé : ${what}`);
}

// The processes of the machine that are not zombies: pid, process group, working folder.
function processes() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z') continue;
      let cwd = '';
      try { cwd = fs.readlinkSync(`/proc/${name}/cwd`); } catch { /* not ours to read */ }
      out.push({ pid: Number(name), pgrp: Number(pgrp), cwd });
    } catch { /* ended meanwhile */ }
  }
  return out;
}

// The listening TCP sockets of the machine (IPv4 and IPv6): address as the kernel writes it, port.
function listeners() {
  const out = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.trim().split('\n').slice(1)) {
      const [, local, , st] = line.trim().split(/\s+/);
      const [addr, port] = local.split(':');
      if (st === '0A') out.push({ addr, port: parseInt(port, 16) });
    }
  }
  return out;
}

// Exchanges the link's token as a browser does: the cookie, and the key of the page it gets.
async function redeem(link) {
  const first = await fetch(link, { redirect: 'manual' });
  assert.equal(first.status, 200);
  const cookie = first.headers.get('set-cookie')?.split(';')[0];
  assert.match(cookie ?? '', /^lumivantor_ui=[0-9a-f]+$/);
  const key = (await first.text()).match(/<meta name="lumivantor-key" content="([0-9a-f]{48})">/)?.[1];
  assert.ok(key, 'the page carries its key');
  return { cookie, key };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lv-demo-test-'));
const pidFile = path.join(work, 'pids');
let child = null;

// Whatever happened above, nothing the demo started outlives the test.
after(async () => {
  if (child && child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    await until('fin de scripts/demo', 20000, () => child.exitCode !== null || child.signalCode !== null).catch(() => {});
  }
  if (fs.existsSync(pidFile)) {
    for (const line of fs.readFileSync(pidFile, 'utf8').trim().split('\n')) {
      const pid = Number(line.split(' ')[1]);
      try { process.kill(-pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
  fs.rmSync(work, { recursive: true, force: true });
});

test('scripts/demo -no-browser sans DISPLAY', { timeout: 120000 }, async () => {
  const env = { ...process.env, LV_DEMO_NO_BUILD: '1', LV_DEMO_PID_FILE: pidFile };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  env.LV_DEMO_BUILD_DIR ??= path.join(repo, 'build', 'release');

  let output = '';
  child = spawn(demo, ['-no-browser'], { cwd: repo, env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const link = await until('le lien de l\'interface', 60000, () => {
    if (child.exitCode !== null) throw new Error(`scripts/demo s'est arrêté :\n${output}`);
    return output.match(/Interface : (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)?.[1];
  });
  const folder = output.match(/dossier +(\S+)/)?.[1];
  const machineID = output.match(/identifiant ([0-9A-Z]{4}(?:-[0-9A-Z]{4}){3})/)?.[1];
  const relayAddr = output.match(/relais +(127\.0\.0\.1:\d+)/)?.[1];
  assert.ok(folder && machineID && relayAddr, output);
  assert.ok(fs.statSync(folder).isDirectory());

  const started = fs.readFileSync(pidFile, 'utf8').trim().split('\n').map((l) => {
    const [role, pid] = l.split(' ');
    return { role, pid: Number(pid) };
  });
  const roles = new Set(started.map((s) => s.role));
  for (const role of ['relay', 'xvfb', 'agent', 'viewer']) assert.ok(roles.has(role), `${role} absent de ${[...roles]}`);

  // The link, once: it sets the session cookie and answers with the page, which carries its key.
  const origin = new URL(link).origin;
  const { cookie, key } = await redeem(link);
  const page = await fetch(`${origin}/`, { headers: { cookie } });
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  assert.match(await page.text(), /<title>Lumivantor<\/title>/);

  // The address book holds the machine, and the relay is the demo's own.
  const state = await (await fetch(`${origin}/api/state`, { headers: { cookie, 'x-lumivantor-key': key } })).json();
  assert.deepEqual(state.machines.map((m) => [m.name, m.id]), [[MACHINE, machineID]]);
  assert.deepEqual(state.relays.map((r) => r.addr), [relayAddr]);
  // ... and it listens on the loopback address alone.
  const relayPort = Number(relayAddr.split(':')[1]);
  const listening = listeners().filter((l) => l.port === relayPort).map((l) => l.addr);
  assert.deepEqual(listening, ['0100007F']);

  // A session through the relay: the agent accepts the viewer's key and shows the demo's screen.
  const opened = await fetch(`${origin}/api/connect`, {
    method: 'POST',
    headers: { cookie, origin, 'x-lumivantor-key': key, 'content-type': 'application/json' },
    body: JSON.stringify({ id: machineID }),
  });
  const session = await opened.json();
  assert.equal(opened.status, 200, JSON.stringify(session));
  assert.equal(session.welcome.name, MACHINE);
  assert.deepEqual([session.welcome.width, session.welcome.height], [1280, 800]);
  const closed = await fetch(`${origin}/api/s/${session.sid}`, { method: 'DELETE', headers: { cookie, origin, 'x-lumivantor-key': key } });
  assert.equal(closed.status, 200);

  // Ctrl+C.
  child.kill('SIGINT');
  let timer;
  const end = await Promise.race([exited, new Promise((r) => { timer = setTimeout(() => r(null), 30000); })]);
  clearTimeout(timer);
  assert.ok(end, `scripts/demo ne s'arrête pas après SIGINT :\n${output}`);
  assert.deepEqual(end, { code: 130, signal: null });

  assert.equal(fs.existsSync(folder), false, `${folder} est resté`);
  const groups = new Set(started.map((s) => s.pid));
  const left = processes().filter((p) => groups.has(p.pid) || groups.has(p.pgrp) || p.cwd.startsWith(folder));
  assert.deepEqual(left, [], 'processus restés après Ctrl+C');
});

// With a desktop, the demo has the viewer open its link in the browser. The link's token must
// not appear on any command line (every local user can read them): the browser (here a fake
// xdg-open that records what it gets) is given a private page that leads to the link.
test('scripts/demo ouvre le navigateur sans le jeton dans les arguments', { timeout: 120000 }, async () => {
  const bin = path.join(work, 'bin');
  const seen = path.join(work, 'xdg-open');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'), [
    '#!/bin/sh',
    `for a in "$@"; do printf '%s\\n' "$a"; done > '${seen}.args'`,
    `stat -c %a "$1" > '${seen}.mode'`,
    `cat "$1" > '${seen}.page'`,
    `exec mv '${seen}.args' '${seen}'`,
    '',
  ].join('\n'), { mode: 0o700 });

  // A display for the agent to show, so that the demo starts no X server of its own and opens
  // the browser.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let displayNum = '';
  xvfb.stdio[3].on('data', (d) => { displayNum += d; });
  try {
    await until('le numéro d\'affichage de Xvfb', 20000, () => displayNum.includes('\n'));
    const pids2 = path.join(work, 'pids2');
    const env = { ...process.env, LV_DEMO_NO_BUILD: '1', LV_DEMO_PID_FILE: pids2, DISPLAY: ':' + displayNum.trim(),
      PATH: `${bin}:${process.env.PATH}` };
    delete env.WAYLAND_DISPLAY;
    env.LV_DEMO_BUILD_DIR ??= path.join(repo, 'build', 'release');
    let output = '';
    child = spawn(demo, [], { cwd: repo, env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      const link = await until('le lien de l\'interface', 60000, () => {
        if (child.exitCode !== null) throw new Error(`scripts/demo s'est arrêté :\n${output}`);
        return output.match(/Interface : (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/)?.[1];
      });
      const token = new URL(link).searchParams.get('t');
      await until('xdg-open lancé', 20000, () => fs.existsSync(seen));
      const args = fs.readFileSync(seen, 'utf8').trim().split('\n');
      assert.equal(args.length, 1, String(args));
      assert.ok(!args[0].includes(token), `le jeton dans les arguments de xdg-open : ${args}`);
      assert.equal(fs.readFileSync(`${seen}.mode`, 'utf8').trim(), '600');
      assert.ok(fs.readFileSync(`${seen}.page`, 'utf8').includes(link), 'la page mène au lien');
      // Nor is it on the command line of any process of the machine.
      for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        let cmd = '';
        try { cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8'); } catch { continue; }
        assert.ok(!cmd.includes(token), `le jeton sur la ligne de commande du processus ${name} : ${cmd}`);
      }
      // The page's link is the one that works, and once used the page is gone.
      await redeem(link);
      await until('la page d\'ouverture retirée', 10000, () => !fs.existsSync(args[0]));
    } finally {
      child.kill('SIGINT');
      let timer;
      await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 30000); })]);
      clearTimeout(timer);
      if (fs.existsSync(pids2)) {
        for (const line of fs.readFileSync(pids2, 'utf8').trim().split('\n')) {
          try { process.kill(-Number(line.split(' ')[1]), 'SIGKILL'); } catch { /* already gone */ }
        }
      }
    }
  } finally {
    xvfb.kill('SIGKILL');
  }
});

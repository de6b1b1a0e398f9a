#!/usr/bin/env node
// What the terminals of the shaped-link benchmark (bench/wan/run) show; each runs inside an
// xterm on the benchmark's display:
//
//   node tty.mjs log    PIDFILE   a busy log scrolling: about 40 coloured lines a second
//   node tty.mjs editor PIDFILE   a full-screen editor: numbered source, someone typing a new
//                                 line about 12 characters a second, lines inserted below
//                                 the cursor, a page turned now and then, a status line
//   node tty.mjs card   PIDFILE   a still block of text (the window the benchmark moves)
//
// PIDFILE receives "<pid> <$WINDOWID>" once the first screen is written: the benchmark pauses
// the output with SIGSTOP / SIGCONT on that pid and finds the xterm's window by that id.
// Everything is drawn from a fixed seed, so every run shows the same text. The program ends
// by itself after 10 minutes at the latest, and when its terminal goes away.
import fs from 'node:fs';

const [mode, pidFile] = process.argv.slice(2);
const out = process.stdout;
const ESC = '\x1b[';
const LIFETIME_MS = 10 * 60 * 1000;

let seed = 0x1234567;
const rnd = (n) => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return (seed >>> 8) % n;
};
const pick = (a) => a[rnd(a.length)];

const modules = ['net/tcp', 'secure/channel', 'relay/dial', 'agent/frameloop', 'agent/encoder', 'viewer/bridge',
  'store/book', 'files/upload', 'platform/x11', 'base/context', 'http/server', 'cache/tiles'];
const verbs = ['accepted', 'closed', 'retrying', 'flushed', 'encoded', 'queued', 'resolved', 'rotated', 'loaded',
  'sent', 'received', 'scheduled', 'compacted', 'verified'];
const nouns = ['connection', 'frame', 'session', 'segment', 'rectangle', 'request', 'record', 'buffer', 'tile',
  'certificate', 'index', 'handshake', 'listing', 'checkpoint'];
const words = ['the', 'in', 'after', 'with', 'bytes', 'ms', 'peer', 'window', 'quality', 'width', 'retry', 'pending',
  'stride', 'fallback', 'deadline', 'worker', 'slot', 'offset', 'limit', 'cursor'];

function hex(n) {
  let s = '';
  for (let i = 0; i < n; i++) s += '0123456789abcdef'[rnd(16)];
  return s;
}

function logLine(i) {
  const t = new Date(Date.UTC(2024, 2, 14, 9, 30, 0) + i * 37);
  const ts = t.toISOString().slice(11, 23);
  const lvl = rnd(20) === 0 ? ['31', 'ERROR'] : rnd(8) === 0 ? ['33', 'WARN '] : ['32', 'INFO '];
  let msg = `${pick(nouns)} ${pick(verbs)}`;
  for (let k = rnd(7); k > 0; k--) msg += ' ' + (rnd(3) === 0 ? `${pick(words)}=${rnd(100000)}` : pick(words));
  if (rnd(4) === 0) msg += ` id=${hex(12)}`;
  return `\x1b[90m${ts}\x1b[0m \x1b[${lvl[0]}m${lvl[1]}\x1b[0m \x1b[36m${pick(modules).padEnd(16)}\x1b[0m ${msg}\r\n`;
}

// ---- the editor

const kw = ['if', 'for', 'return', 'const', 'auto', 'while', 'static', 'struct', 'case', 'break'];
const ids = ['frame', 'rect', 'width', 'height', 'quality', 'ctx', 'conn', 'slot', 'tile', 'stride', 'buf', 'len',
  'offset', 'deadline', 'encoder', 'pool', 'ack', 'window', 'pitch', 'count'];

// One line of source; `depth` is the running indentation, which braces open and close.
let depth = 1;
function codeLine() {
  const ind = '  '.repeat(depth);
  const k = rnd(7);
  if (k === 0 && depth < 5) depth++;
  if (k === 5) {
    if (depth <= 1) return `${ind}${pick(ids)}.${pick(ids)}();`;
    depth--;
    return `${'  '.repeat(depth)}}`;
  }
  switch (k) {
    case 0: return `${ind}${pick(kw)} (${pick(ids)} ${pick(['<', '>', '==', '!='])} ${pick(ids)}.${pick(ids)}()) {`;
    case 1: return `${ind}// ${pick(words)} ${pick(nouns)}s ${pick(verbs)} ${pick(words)} the ${pick(nouns)}`;
    case 2: return `${ind}const auto ${pick(ids)} = ${pick(ids)}->${pick(ids)}(${pick(ids)}, ${rnd(4096)});`;
    case 3: return `${ind}${pick(ids)}.${pick(ids)} += ${pick(ids)} * ${rnd(64)};`;
    case 4: return `${ind}return ${pick(ids)}(${pick(ids)}, "${pick(nouns)} ${pick(verbs)}");`;
    default: return `${ind}${pick(ids)} = std::min(${pick(ids)}, ${pick(ids)} + ${rnd(128)});`;
  }
}

// Simple colouring, as an editor would: comments grey, keywords blue, strings and numbers red.
function colour(s) {
  const c = s.indexOf('//');
  if (c >= 0) return s.slice(0, c) + `\x1b[38;5;244m${s.slice(c)}\x1b[0m`;
  return s.replace(/"[^"]*"|\b\d+\b|\b[a-z]+\b/g, (m) => {
    if (m[0] === '"' || /^\d/.test(m)) return `\x1b[38;5;124m${m}\x1b[0m`;
    return kw.includes(m) ? `\x1b[38;5;25m\x1b[1m${m}\x1b[0m` : m;
  });
}

function editor() {
  const rows = out.rows || 36, cols = out.columns || 118;
  const view = rows - 1;                  // the last row is the status line
  const doc = [];
  for (let i = 0; i < 4000; i++) doc.push(codeLine());
  let top = 0;                            // first document line shown
  let cur = 12;                           // the line being typed (document index)
  let typing = codeLine(), typed = 0;
  doc.splice(cur, 0, '');
  const num = (i) => `\x1b[38;5;246m${String(i + 1).padStart(5)} \x1b[0m`;
  const row = (i) => `${num(i)}${colour(doc[i].slice(0, cols - 7))}`;
  const status = () => {
    const left = ' -- INSERTION --   src/agent/frameloop.cpp';
    const right = `l. ${cur + 1}, c. ${typed + 1}   ${Math.round((100 * cur) / doc.length)} % `;
    out.write(`${ESC}${rows};1H\x1b[7m${left}${' '.repeat(Math.max(1, cols - left.length - right.length))}${right}\x1b[0m`);
  };
  const place = () => out.write(`${ESC}${cur - top + 1};${7 + typed + 1}H`);
  const redraw = () => {
    let s = `${ESC}H${ESC}2J`;
    for (let r = 0; r < view; r++) s += `${ESC}${r + 1};1H${row(top + r)}`;
    out.write(s);
    status();
    place();
  };
  out.write(`${ESC}?25h`);
  redraw();
  ready();
  setInterval(() => {
    if (typed < typing.length) {
      // One more character at the cursor.
      const ch = typing[typed++];
      doc[cur] = typing.slice(0, typed);
      out.write(ch);
      status();
      place();
      return;
    }
    // End of the line: a new line below, the text under it shifts down, its numbers change.
    cur++;
    doc.splice(cur, 0, '');
    typing = codeLine();
    typed = 0;
    if (cur - top >= view - 3) {
      top += Math.floor(view / 2);        // a page turned, as Ctrl+D does
      redraw();
      return;
    }
    const r = cur - top + 1;
    let s = `${ESC}${r};${view}r${ESC}${r};1H${ESC}L${ESC}r`;
    for (let k = r; k <= view; k++) s += `${ESC}${k};1H${num(top + k - 1)}`;
    out.write(s);
    status();
    place();
  }, 80);
}

function ready() {
  if (pidFile) fs.writeFileSync(pidFile, `${process.pid} ${process.env.WINDOWID || 0}\n`);
}

setTimeout(() => process.exit(0), LIFETIME_MS).unref();
process.on('SIGHUP', () => process.exit(0));

if (mode === 'log') {
  out.write(`${ESC}H${ESC}2J`);
  let i = 0;
  for (; i < 60; i++) out.write(logLine(i));
  ready();
  setInterval(() => { out.write(logLine(i++) + logLine(i++)); }, 50);
} else if (mode === 'editor') {
  editor();
} else if (mode === 'card') {
  out.write(`${ESC}H${ESC}2J${ESC}?25l`);
  out.write(`\x1b[1m Tâches planifiées — serveur de fichiers\x1b[0m\r\n\r\n`);
  out.write('  PID  UTIL.     %CPU %MÉM  DURÉE    COMMANDE\r\n');
  for (let k = 0; k < 10; k++) {
    out.write(`${String(1000 + rnd(30000)).padStart(5)}  ${pick(['root', 'www', 'sauveg', 'postgres']).padEnd(8)} ` +
              `${(rnd(400) / 10).toFixed(1).padStart(5)} ${(rnd(200) / 10).toFixed(1).padStart(4)}  ` +
              `${rnd(60)}:${String(rnd(60)).padStart(2, '0')}.${String(rnd(100)).padStart(2, '0')}  ${pick(modules)}\r\n`);
  }
  ready();
  setInterval(() => {}, 60000);
} else {
  process.stderr.write('usage : tty.mjs log|editor|card FICHIER_PID\n');
  process.exit(2);
}

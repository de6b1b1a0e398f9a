// What the browser benchmarks share for the programs they start: a free port, and the lines of
// a child's standard output with every wait bounded.
import fs from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';

// A port nobody listens on at the moment, on `host`.
export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Lines of a child's standard output, one at a time, each wait bounded.
export class LineReader {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    const rl = readline.createInterface({ input: stream });
    rl.on('line', (l) => { const w = this.waiters.shift(); if (w) w(l); else this.lines.push(l); });
    rl.on('close', () => { this.ended = true; for (const w of this.waiters.splice(0)) w(null); });
  }

  // The next line, or null after `ms` milliseconds or at the end of the stream.
  next(ms) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    if (this.ended) return Promise.resolve(null);
    return new Promise((resolve) => {
      const done = (l) => { clearTimeout(t); resolve(l); };
      const t = setTimeout(() => { this.waiters = this.waiters.filter((w) => w !== done); resolve(null); }, ms);
      this.waiters.push(done);
    });
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `cond` every `step` ms until it gives something truthy, at most `ms` milliseconds.
export async function waitFor(what, cond, ms, step = 100) {
  const end = Date.now() + ms;
  for (let i = 0; i < 100000 && Date.now() < end; i++) {
    const v = await cond();
    if (v) return v;
    await sleep(step);
  }
  throw new Error(`${what} : rien après ${ms / 1000} s`);
}

// A file's text, or '' when it cannot be read.
export const readText = (p) => { try { return fs.readFileSync(p, 'utf8'); } catch { return ''; } };

// The one-time link `lumivantor-viewer connect … -no-browser` prints (read from `out`, a
// LineReader of its output), which opens the machine at once; `log` is read for the error.
export async function viewerLink(out, log) {
  let link = '';
  for (let i = 0; i < 20 && !link; i++) {
    const l = await out.next(20000);
    if (l === null) break;
    const m = /(http:\/\/\S+)/.exec(l);
    if (m) link = m[1];
  }
  if (!link.includes('#connect=')) throw new Error(`lien de la visionneuse : ${link || readText(log)}`);
  return link;
}

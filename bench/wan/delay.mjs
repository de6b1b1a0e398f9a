#!/usr/bin/env node
// A forwarding hop that adds a round-trip time, for the shaped-link benchmark (the kernel here
// has tbf but no netem). It accepts TCP connections on LISTEN_HOST (an ephemeral port), opens one
// to TARGET for each, and hands every chunk on in each direction half the round trip after it
// arrived, in order. Standard input takes "delay MS" (the whole round trip, from now on) and
// "quit"; standard output says "ready PORT" once listening and "ok" after each delay.
//
//   node delay.mjs LISTEN_HOST TARGET_HOST:PORT
//
// It ends at "quit", at the end of its input, or after 15 minutes at the latest.
import net from 'node:net';
import readline from 'node:readline';

const [listenHost, target] = process.argv.slice(2);
const [targetHost, targetPort] = [target.slice(0, target.lastIndexOf(':')), Number(target.slice(target.lastIndexOf(':') + 1))];
let halfMs = 0;
const MAX_PENDING = 8 << 20;  // bytes held in one direction before its source is paused

// One direction: chunks from `src` reach `dst` halfMs after they arrived, never out of order.
function pipeDelayed(src, dst) {
  const queue = [];
  let pending = 0, timer = null;
  const flush = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && queue[0].due <= now) {
      const c = queue.shift();
      pending -= c.data.length;
      dst.write(c.data);
    }
    if (queue.length) timer = setTimeout(flush, Math.max(0, queue[0].due - now));
    if (pending < MAX_PENDING / 2 && src.isPaused()) src.resume();
  };
  src.on('data', (data) => {
    const due = Math.max(performance.now() + halfMs, queue.length ? queue[queue.length - 1].due : 0);
    queue.push({ due, data });
    pending += data.length;
    if (pending > MAX_PENDING) src.pause();
    if (!timer) timer = setTimeout(flush, Math.max(0, due - performance.now()));
  });
  src.on('end', () => {
    // The end travels as late as the data before it.
    const wait = () => (queue.length ? setTimeout(wait, 5) : dst.end());
    wait();
  });
}

const server = net.createServer((a) => {
  const b = net.connect(targetPort, targetHost);
  a.setNoDelay(true);
  b.setNoDelay(true);
  const close = () => { a.destroy(); b.destroy(); };
  a.on('error', close);
  b.on('error', close);
  a.on('close', close);
  b.on('close', close);
  pipeDelayed(a, b);
  pipeDelayed(b, a);
});
server.listen(0, listenHost, () => console.log(`ready ${server.address().port}`));

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (l) => {
  const m = /^delay (\d+)$/.exec(l.trim());
  if (m) {
    halfMs = Number(m[1]) / 2;
    console.log('ok');
  } else if (l.trim() === 'quit') {
    process.exit(0);
  } else {
    console.log(`erreur ${l}`);
  }
});
rl.on('close', () => process.exit(0));
setTimeout(() => process.exit(0), 15 * 60 * 1000).unref();

// The Wayland system of the page's tests: the harness's relay, viewer and Chromium, with the
// agent in a headless GNOME session of its own (lv_mutter_session: a private session bus,
// PipeWire, WirePlumber and Mutter on one virtual monitor) instead of on the X display, and
// lv_wlprobe in place of lv_xprobe. The agent gets the session's variables and no DISPLAY, so
// that it picks the GNOME desktop by itself, as it would in a user's Wayland session.
//
// Programs: LV_WLPROBE_BIN, LV_MUTTER_SESSION_BIN (defaults: the release build).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Proc } from './harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const waylandBins = {
  wlprobe: process.env.LV_WLPROBE_BIN || path.join(repo, 'build/release/tests/e2e/lv_wlprobe'),
  mutterSession: process.env.LV_MUTTER_SESSION_BIN || path.join(repo, 'build/release/tests/e2e/lv_mutter_session'),
};

// What a GNOME session of our own needs from the system.
const SESSION_PROGRAMS = ['mutter', 'pipewire', 'wireplumber', 'dbus-daemon'];
// The variables a client of the session needs, as lv_mutter_session prints them.
const CLIENT_VARS = ['XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE'];

function inPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch { /* not here */ }
  }
  return false;
}

// The first program of the session that is not installed, or null.
export function missingSessionProgram() {
  return SESSION_PROGRAMS.find((p) => !inPath(p)) || null;
}

// startSystem's options for an agent in a GNOME session with one monitor of `monitor`
// ("WxH"). The session is started once the display is up, before the agent is set up, and is
// stopped with the system (after the agent, being started before it); its variables are kept
// in sys.wayland.
export function waylandSystemOptions({ name = 'Poste Wayland', monitor = '1280x720' } = {}) {
  for (const [k, f] of Object.entries(waylandBins)) {
    if (!fs.existsSync(f)) throw new Error(`${path.basename(f)} introuvable : ${f} (cible CMake, ou LV_${k === 'wlprobe' ? 'WLPROBE' : 'MUTTER_SESSION'}_BIN)`);
  }
  const agentEnv = {};
  return {
    name,
    screen: `${monitor}x24`,
    agentEnv,
    // lv_wlprobe runs until its standard input closes, and the harness gives its probe none: a
    // pipe that nothing writes to stands in (both go with the probe's process group).
    probeCmd: ['/bin/sh', '-c', 'sleep infinity | exec "$0" "$@"', waylandBins.wlprobe],
    beforeAgent: async (sys) => {
      // Its standard input stays open: the session ends when it closes.
      const s = sys.track(new Proc('session GNOME', waylandBins.mutterSession, ['-monitor', monitor],
        { stdio: ['pipe', 'pipe', 'pipe'], logTo: path.join(sys.dir, 'mutter-session.log') }));
      await s.waitLine(/^ready$/, { timeout: 60000 });
      const vars = {};
      for (const l of s.lines) {
        const m = /^([A-Z_]+)=(.*)$/.exec(l);
        if (m) vars[m[1]] = m[2];
      }
      for (const k of CLIENT_VARS) {
        if (!vars[k]) throw new Error(`lv_mutter_session n'a pas donné ${k} :\n${s.out}`);
      }
      // Undefined: no DISPLAY in the agent's and the probe's environment.
      Object.assign(agentEnv, Object.fromEntries(CLIENT_VARS.map((k) => [k, vars[k]])), { DISPLAY: undefined });
      sys.wayland = { vars, proc: s };
    },
  };
}

// Every page test but the slow link's, in one process, so that they share the systems of
// systems.mjs: each is booted once for the whole run instead of once per file. The files run in
// this order, each in a suite named after it; any test runs alone as well, e.g.
//   node --test --test-name-pattern='clipboard' tests/e2e/browser/all.test.mjs
// and each file still runs on its own (node --test tests/e2e/browser/home.test.mjs).
// slowlink.test.mjs runs in a process of its own: its agent sits in a network namespace.
import './session.test.mjs';
import './input.test.mjs';
import './password.test.mjs';
import './files.test.mjs';
import './home.test.mjs';
import './settings.test.mjs';
import './codecs.test.mjs';
import './guard.test.mjs';
import './wayland.test.mjs';

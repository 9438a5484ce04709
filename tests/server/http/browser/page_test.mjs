// The live page in a real headless browser (Debian's Chromium, driven by playwright-core):
// it loads without console errors, shows the simulated board, plots the 1 Hz sine it receives
// from the server's stream, and its request counters move when protocol requests are made;
// changes of channels, range and rate restart a running stream at once, the rate menu goes up to
// the server's limit, the legend shows the newest values, nothing runs past the screen from 360 px
// up, and with ?stream=0 the page comes to rest for a screenshot tool. A 16-channel stream from the
// same address leaves the page its plot; a page of another origin reads the JSON and the stream
// only where --http-cors names that origin. The scope mode: a trigger on the sine's rising zero
// crossing starts the trace within one sample of 0 V, rising, every value the board's; a falling
// trigger; run, stop and a single sweep; 100 kS/s of four channels with frames still drawn; the
// server's refusal shown; switching modes stops the other; the layout.
//
//   node page_test.mjs MORVA_BINARY ARTEFACT_DIR
// Exit status 0: passed, 1: failed, 77: cannot run here (no browser).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [morvaBinary, artefacts] = process.argv.slice(2);
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
if (!existsSync(browserPath)) {
  console.log(`SKIP: no browser at ${browserPath}`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  console.log("SKIP: playwright-core is not installed (npm ci in tests/server/http/browser)");
  process.exit(77);
}

const failures = [];
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
}

// The server on free ports, in a fresh directory; resolves with both ports.
function startServer(dir, extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(morvaBinary, ["--simulate", "--port", "0", "--http-port", "0", ...extra], {
      cwd: dir, stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    const timer = setTimeout(() => reject(new Error("no port lines: " + out)), 5000);
    child.stdout.on("data", (d) => {
      out += d;
      const p = /listening on port (\d+)/.exec(out);
      const h = /HTTP port (\d+)/.exec(out);
      if (p && h) {
        clearTimeout(timer);
        child.stdout.removeAllListeners("data");
        child.stdout.resume();
        resolve({ child, port: Number(p[1]), httpPort: Number(h[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error(`morva ended (${code}): ${out}`)));
  });
}

function exchange(port, path) {
  return new Promise((resolve) => {
    const s = createConnection({ host: "127.0.0.1", port }, () => s.write(`GET /${path} HTTP/1.1`));
    let got = "";
    s.on("data", (d) => (got += d));
    s.on("close", () => resolve(got));
    s.on("error", () => resolve(got));
  });
}

// Frequency from the rising zero crossings of a signal, by linear interpolation between samples.
function frequency(t, v) {
  const crossings = [];
  for (let i = 1; i < v.length; i++) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      crossings.push(t[i - 1] + (t[i] - t[i - 1]) * (-v[i - 1] / (v[i] - v[i - 1])));
    }
  }
  if (crossings.length < 2) return NaN;
  return (crossings.length - 1) / (crossings[crossings.length - 1] - crossings[0]);
}

// Runs one group of checks; a group that throws fails without stopping the others.
async function group(name, body) {
  try {
    await body();
  } catch (e) {
    check(false, `${name} went through: ${e && e.stack ? e.stack : e}`);
  }
}

// Samples per second of a series, from its timestamps over the last `seconds`.
function measuredRate(t, seconds) {
  const from = t.findIndex((x) => x >= t[t.length - 1] - seconds);
  return (t.length - 1 - from) / (t[t.length - 1] - t[from]);
}

// True once `test` holds in the page, false after `timeout` ms.
function waitUntil(page, test, arg, timeout = 4000) {
  return page.waitForFunction(test, arg, { timeout }).then(() => true, () => false);
}

// A change of each setting while the stream runs gives a new stream with it within a moment.
async function checkRateChange(page) {
  const rates = await page.$$eval("#rate option", (os) => os.map((o) => Number(o.value)));
  check(Math.max(...rates) === 1000, `the rate menu goes up to the server's 1000 samples/s: ${rates}`);
  await page.selectOption("#rate", "1000");
  const rated = await waitUntil(page, () => window.morvaView.stream?.rate === 1000);
  await page.waitForTimeout(1500);
  const seen = await page.evaluate(() => ({ s: window.morvaView.series(), cap: window.morvaView.cap }));
  const rate = measuredRate(seen.s.t, 1);
  // The server skips a tick it could not keep (a busy machine) rather than send two samples of
  // one instant: under load fewer than 1000 arrive, but far more than the menu's next rate.
  check(rated && !seen.cap && rate > 500 && rate < 1150,
        `choosing 1000 Hz restarts the stream at 1000 samples/s (${rate.toFixed(0)} measured)`);
}

async function checkChannelChange(page) {
  await page.check("#channels input[value='0/3']");
  const both = await waitUntil(page, () => window.morvaView.stream?.channels.join() === "0/2,0/3");
  const series = await page.evaluate(() => window.morvaView.series().v.length);
  check(both && series === 2, `ticking channel 3 restarts the stream with 0/2 and 0/3 (${series} series)`);
}

async function checkRangeChange(page) {
  await page.selectOption("#range", "2");
  const ranged = await waitUntil(page, () => window.morvaView.stream?.range === 2);
  await page.waitForTimeout(1200);
  const v = await page.evaluate(() => window.morvaView.series().v[0]);
  const lowest = Math.min(...v);
  check(ranged && lowest > -0.001 && Math.max(...v) > 4.5,
        `choosing 0..10 V restarts it in that range (the sine from ${lowest.toFixed(3)} V)`);
}

// Several changes in a row leave one stream on the server, not one per change.
async function checkBurstOfChanges(page) {
  await page.uncheck("#channels input[value='0/3']");
  await page.selectOption("#rate", "250");
  await page.selectOption("#range", "0");
  const last = await waitUntil(page, () => {
    const s = window.morvaView.stream;
    return s && s.channels.join() === "0/2" && s.rate === 250 && s.range === 0;
  });
  await page.waitForTimeout(1300);
  const streams = await page.evaluate(() => window.morvaView.status.streams);
  check(last && streams === 1, `a burst of changes ends in its settings and one stream on the server (${streams})`);
}

// Without the cursor on the plot, the legend shows the newest time and values; after the cursor
// leaves it too.
async function checkLegend(page) {
  const legend = () => page.evaluate(() => ({
    cells: [...document.querySelectorAll(".u-legend .u-series")].map((r) => r.querySelector(".u-value")?.textContent),
    newest: window.morvaView.times[window.morvaView.times.length - 1],
  }));
  const fresh = (l) => l.cells.length === 2 && /^-?\d+\.\d{3} V$/.test(l.cells[1]) &&
    Math.abs(parseFloat(l.cells[0]) - l.newest) < 0.3;
  const before = await legend();
  check(fresh(before), `the legend shows the newest values: ${JSON.stringify(before)}`);
  const box = await page.locator("#plot .u-over").boundingBox();
  await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
  await page.waitForTimeout(300);
  const hovered = await legend();
  await page.mouse.move(box.x + box.width / 3, box.y + box.height + 200);
  await page.waitForTimeout(300);
  const after = await legend();
  check(parseFloat(hovered.cells[0]) < hovered.newest - 0.5 && fresh(after),
        `hovering shows an older point, leaving the plot the newest again: ${JSON.stringify([hovered, after])}`);
}

// Elements that reach past the viewport's sides, and the document's width.
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.body.querySelectorAll("*")) {
      const r = e.getBoundingClientRect();
      if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5)) {
        out.push(`${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}.${e.className} ${r.left.toFixed(0)}..${r.right.toFixed(0)}`);
      }
    }
    return { width, scrollWidth: document.documentElement.scrollWidth, out };
  });
}

async function checkLayout(page, base) {
  // A page opened on a phone...
  const phone = await browser.newPage({ viewport: { width: 360, height: 800 } });
  phone.setDefaultTimeout(5000);
  await phone.goto(`${base}/`);
  await waitUntil(phone, () => window.morvaView.redraws > 5);
  const o = await overflow(phone);
  check(o.scrollWidth <= 360 && o.out.length === 0,
        `opened at 360 px nothing runs past the screen (page ${o.scrollWidth} px wide): ${o.out.slice(0, 6).join("; ")}`);
  await phone.close();
  // ...and this one, drawn at 1280 px, made narrower and wider again.
  for (const width of [360, 390, 768, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(400);
    const o = await overflow(page);
    check(o.scrollWidth <= width && o.out.length === 0,
          `at ${width} px nothing runs past the screen (page ${o.scrollWidth} px wide): ${o.out.slice(0, 6).join("; ")}`);
    const plot = await page.$eval("#plot canvas", (c) => c.getBoundingClientRect().width);
    check(plot > width * 0.6 && plot < width, `at ${width} px the plot takes the width (${plot.toFixed(0)} px)`);
    if (width === 390 || width === 1280) {
      await page.screenshot({ path: join(artefacts, `live-page-${width}.png`), fullPage: true });
    }
  }
}

// The stream opens after the load event; with ?stream=0 it does not open until Start is pressed.
async function checkStreamAtRest(base) {
  const page = await browser.newPage();
  page.setDefaultTimeout(5000);
  const order = [];
  page.on("load", () => order.push("load"));
  page.on("request", (r) => { if (r.url().includes("/api/stream")) order.push("stream"); });
  await page.goto(`${base}/`);
  await waitUntil(page, () => window.morvaView.stream !== null);
  check(order.join() === "load,stream", `the stream opens after the page has loaded: ${order}`);
  await page.close();

  const rest = await browser.newPage();
  rest.setDefaultTimeout(5000);
  let streams = 0;
  rest.on("request", (r) => { if (r.url().includes("/api/stream")) streams++; });
  await rest.goto(`${base}/?stream=0`);
  await rest.waitForTimeout(1500);
  const state = await rest.evaluate(() => ({
    text: document.getElementById("stream-state").textContent,
    start: !document.getElementById("start").disabled, status: !!window.morvaView.status,
  }));
  check(streams === 0 && state.start && state.status,
        `with ?stream=0 the page shows the server and opens no stream (${streams}): ${JSON.stringify(state)}`);
  await rest.click("#start");
  check(await waitUntil(rest, () => window.morvaView.samples > 10), "Start then streams");
  await rest.close();
}

// A screenshot tool that waits for the network to go quiet (virtual time) finishes on ?stream=0.
function checkScreenshotTool(base) {
  const file = join(artefacts, "at-rest-390.png");
  rmSync(file, { force: true });
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(browserPath, [
      "--headless", "--no-sandbox", "--disable-gpu", `--screenshot=${file}`, "--window-size=390,900",
      "--virtual-time-budget=3000", `${base}/?stream=0`,
    ], { stdio: "ignore", detached: true });
    const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 45000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      const took = (Date.now() - started) / 1000;
      const size = existsSync(file) ? statSync(file).size : 0;
      check(code === 0 && size > 10000,
            `chromium --screenshot --virtual-time-budget on ?stream=0 finishes (${took.toFixed(1)} s, exit ${code}, ${size} bytes)`);
      resolve();
    });
  });
}

// On a board with more inputs than a stream takes, the boxes past the limit are greyed out, and
// a rate the shared budget lowers says so in the menu.
async function checkLimitsOnBigBoard(base) {
  const page = await browser.newPage();
  page.setDefaultTimeout(5000);
  await page.route("**/api/board", async (route) => {
    const board = await (await route.fetch()).json();
    board.subdevices[0].channels = 32;
    await route.fulfill({ json: board });
  });
  await page.goto(`${base}/?stream=0`);
  await page.waitForFunction(() => document.querySelectorAll("#channels input").length === 32, null, { timeout: 5000 });
  for (let c = 0; c < 16; c++) await page.check(`#channels input[value='0/${c}']`);
  const boxes = await page.$$eval("#channels input", (bs) => ({
    ticked: bs.filter((b) => b.checked).length, greyed: bs.filter((b) => b.disabled).length,
  }));
  check(boxes.ticked === 16 && boxes.greyed === 16, `a stream takes 16 channels at most: ${JSON.stringify(boxes)}`);
  const label = await page.$eval("#rate option[value='1000']", (o) => o.textContent);
  check(/\b125\b/.test(label), `1000 Hz for 16 channels is shown lowered to 125: "${label}"`);
  await page.close();
}

// A stream of 16 channels at 1000/s asked for over a plain socket; resolves with the socket and
// its start event once that has come.
function bigStream(httpPort) {
  return new Promise((resolve, reject) => {
    const channels = Array.from({ length: 16 }, (_, c) => `0/${c}`).join(",");
    const s = createConnection({ host: "127.0.0.1", port: httpPort }, () =>
      s.write(`GET /api/stream?channels=${channels}&rate=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
    let got = "";
    s.on("data", (d) => {
      got += d;
      const start = /event: start\ndata: (.*)\n\n/.exec(got);
      if (start) {
        s.removeAllListeners("data");
        s.resume();
        resolve({ socket: s, start: JSON.parse(start[1]) });
      }
    });
    s.on("error", reject);
    setTimeout(() => reject(new Error("no start event: " + got.slice(0, 200))), 4000);
  });
}

// The stream budget keeps a share for the page: one stream, however wide, takes at most half of
// it, so the page opened meanwhile from the same address still plots at its own rate.
async function checkPageBesideABigStream(base, httpPort) {
  const big = await bigStream(httpPort);
  check(big.start.rate === 125, `a 16-channel stream at 1000/s is granted 125/s (${big.start.rate})`);
  const page = await browser.newPage();
  page.setDefaultTimeout(5000);
  await page.goto(`${base}/`);
  const plotted = await waitUntil(page, () => window.morvaView.stream?.rate === 100 && window.morvaView.samples > 50);
  const state = await page.evaluate(() => document.getElementById("stream-state").textContent);
  check(plotted, `beside it the page's plot streams at 100 samples/s: "${state}"`);
  await page.close();
  big.socket.destroy();
}

// A page served from another origin (a small server of this test) reads /api/status and the
// stream of a server started with --http-cors for that origin, and not those of one without it.
async function checkCrossOrigin(dir, plainBase) {
  const origin = createServer((req, res) => res.end("<!doctype html><title>elsewhere</title>"));
  await new Promise((resolve) => origin.listen(0, "127.0.0.1", resolve));
  const originUrl = `http://127.0.0.1:${origin.address().port}`;
  const cors = await startServer(dir, ["--http-cors", originUrl]);
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(5000);
    await page.goto(`${originUrl}/`);
    const read = (url) => page.evaluate((u) => fetch(u).then((r) => r.json()).then((j) => typeof j.uptime_seconds, (e) => "refused"), url);
    const allowed = await read(`http://127.0.0.1:${cors.httpPort}/api/status`);
    const other = await read(`${plainBase}/api/status`);
    check(allowed === "number" && other === "refused",
          `another origin's page reads /api/status with --http-cors (${allowed}) and not without it (${other})`);
    const started = await page.evaluate((u) => new Promise((resolve) => {
      const es = new EventSource(u);
      es.addEventListener("start", (e) => { es.close(); resolve(JSON.parse(e.data).rate); });
      es.onerror = () => { es.close(); resolve("error"); };
    }), `http://127.0.0.1:${cors.httpPort}/api/stream?channels=0/2&rate=50`);
    check(started === 50, `and opens its stream (${started})`);
    await page.close();
  } finally {
    cors.child.kill("SIGTERM");
    origin.close();
  }
}

// ---- the scope

const QUANTUM = 20 / 65535;  // one step of the converter in -10..10 V

// A page in scope mode, at rest until Run is pressed; console errors are collected.
async function openScope(base, width = 1280) {
  const page = await browser.newPage({ viewport: { width, height: 1000 } });
  page.setDefaultTimeout(5000);
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/?mode=scope&stream=0`);
  await page.waitForFunction(() => document.querySelectorAll("#scope-channels input").length === 16);
  return { page, errors };
}

async function setScope(page, settings) {
  if (settings.channels) {
    for (const box of await page.$$("#scope-channels input")) {
      const want = settings.channels.includes(await box.getAttribute("value"));
      if (want !== (await box.isChecked())) await box.click();
    }
  }
  if (settings.rate) await page.selectOption("#scope-rate", String(settings.rate));
  if (settings.window) await page.selectOption("#scope-window", String(settings.window));
  if (settings.level !== undefined) await page.fill("#trigger-level", String(settings.level));
  if (settings.slope) await page.selectOption("#trigger-slope", settings.slope);
  if (settings.mode) await page.selectOption("#trigger-mode", settings.mode);
}

// The sine of channel 2 at scan k of a clock of `period` ns: 5 sin(2 pi t) V.
function sineAt(k, period) {
  return 5 * Math.sin((2 * Math.PI * ((k * period) % 1e9)) / 1e9);
}

// How far a sweep of channel 2 lies from the sine at its scans, in volts.
function offSine(sweep, period, column = 0) {
  return Math.max(...sweep.v[column].map((v, i) => Math.abs(v - sineAt(sweep.first + i, period))));
}

async function sweepAfter(page, count) {
  const came = await waitUntil(page, (n) => window.morvaView.scope.sweeps >= n, count);
  return came ? page.evaluate(() => ({ sweep: window.morvaView.scope.sweep(), header: window.morvaView.scope.header }))
    : null;
}

async function checkScopeTrigger(base) {
  const { page, errors } = await openScope(base);
  await setScope(page, { rate: 10000, window: 0.1, level: 0, slope: "rising", mode: "normal" });
  await page.click("#scope-run");
  const rising = await sweepAfter(page, 2);
  const step = (5 * 2 * Math.PI) / 10000;  // the sine's largest change in one sample
  if (!rising) {
    check(false, "a rising trigger at 0 V gives sweeps");
  } else {
    const { sweep, header } = rising;
    const v = sweep.v[0];
    check(header.rate === 10000 && sweep.triggered && sweep.count === 1000 && sweep.t[1] === 1e-4,
          `a rising trigger at 0 V sweeps 100 ms of 1000 samples (${sweep.count}, triggered ${sweep.triggered})`);
    check(v[0] >= -QUANTUM / 2 && v[0] < step + QUANTUM && v[1] > v[0] && v[99] > v[0] + 0.25,
          `the trace starts within one sample of 0 V and rises: ${v.slice(0, 3).map((x) => x.toFixed(5))} … ${v[99].toFixed(3)}`);
    const off = offSine(sweep, header.period);
    check(off <= QUANTUM, `every value of the sweep is the sine's at its scan (off by ${off.toExponential(2)} V at most)`);
  }
  // Slope and level change without a new acquisition: the next sweeps fall through 2.5 V.
  const before = await page.evaluate(() => window.morvaView.scope.sweeps);
  await setScope(page, { level: 2.5, slope: "falling" });
  const falling = await sweepAfter(page, before + 2);
  if (!falling) {
    check(false, "a falling trigger at 2.5 V gives sweeps");
  } else {
    const v = falling.sweep.v[0];
    check(v[0] <= 2.5 + QUANTUM / 2 && v[0] > 2.5 - step - QUANTUM && v[10] < v[0] && falling.sweep.triggered,
          `a falling trigger at 2.5 V starts its trace within one sample of it, falling: ${v[0].toFixed(5)}, ${v[10].toFixed(5)}`);
  }
  check(errors.length === 0, `the scope's page has no console errors: ${JSON.stringify(errors)}`);
  await page.close();
}

async function checkScopeRunStop(base) {
  const { page } = await openScope(base);
  await setScope(page, { rate: 20000, window: 0.05, mode: "auto" });
  await page.click("#scope-run");
  check(await waitUntil(page, () => window.morvaView.scope.sweeps >= 3), "Run: sweeps come in auto mode");
  await page.click("#scope-stop");
  const stopped = await page.evaluate(() => ({ s: window.morvaView.scope.scans, p: window.morvaView.scope.phase }));
  await page.waitForTimeout(500);
  const later = await page.evaluate(() => ({
    s: window.morvaView.scope.scans, run: !document.getElementById("scope-run").disabled,
    stop: document.getElementById("scope-stop").disabled, shown: window.morvaView.scope.sweep() !== null,
  }));
  check(stopped.p === "stopped" && later.s === stopped.s && later.run && later.stop && later.shown,
        `Stop: no more samples, the last sweep stays, Run is offered again: ${JSON.stringify([stopped, later])}`);
  // Single: one sweep, then the acquisition stops by itself. The server let go of the last one.
  await setScope(page, { mode: "single", window: 0.02 });
  await page.click("#scope-run");
  const single = await waitUntil(page, () => window.morvaView.scope.phase === "stopped" && window.morvaView.scope.sweeps === 1);
  await page.waitForTimeout(600);
  const after = await page.evaluate(() => ({
    sweeps: window.morvaView.scope.sweeps, error: window.morvaView.scope.error,
    text: document.getElementById("scope-state").textContent,
  }));
  check(single && after.sweeps === 1 && !after.error && /single/.test(after.text),
        `single: one sweep and stopped: ${JSON.stringify(after)}`);
  await page.close();
}

// Four channels at 100 kS/s each: the page reads them all and still draws its frames, with sweeps
// of 1 s (400000 samples) redrawn as they fill.
async function checkScopeFast(base) {
  const { page, errors } = await openScope(base);
  await setScope(page, { channels: ["0/0", "0/1", "0/2", "0/3"], rate: 100000, window: 1, mode: "auto" });
  await page.click("#scope-run");
  await waitUntil(page, () => window.morvaView.scope.scans > 100000);
  const measured = await page.evaluate(() => new Promise((resolve) => {
    const s = window.morvaView.scope;
    const from = { scans: s.scans, sweeps: s.sweeps, frames: s.frames, busy: s.busy, drawing: s.drawing,
                   at: performance.now() };
    const times = [];
    const frame = (t) => {
      times.push(t);
      if (t - times[0] < 2000) requestAnimationFrame(frame);
      else {
        const gaps = times.slice(1).map((x, i) => x - times[i]);
        const seconds = (performance.now() - from.at) / 1000;
        resolve({
          fps: (times.length - 1) / ((t - times[0]) / 1000), longest: Math.max(...gaps),
          scanRate: (s.scans - from.scans) / seconds, sweeps: s.sweeps - from.sweeps, drawn: s.frames - from.frames,
          busy: (s.busy - from.busy + s.drawing - from.drawing) / (seconds * 1000), lost: s.lost, k: s.header.k,
          task: s.longestTask,
        });
      }
    };
    requestAnimationFrame(frame);
  }));
  check(measured.k === 4 && measured.scanRate > 90000 && measured.lost === 0,
        `4 channels at 100 kS/s are all read: ${measured.scanRate.toFixed(0)} scans/s, ${measured.lost} lost`);
  // On a loaded machine frames come late whatever the page does: the frames are required to keep
  // coming, and the page's own work (reading the stream, drawing) is measured apart, in all and its
  // longest single piece.
  check(measured.fps > 10 && measured.longest < 1000 && measured.drawn > 10 && measured.sweeps >= 1 &&
        measured.busy < 0.5 && measured.task < 100,
        `the tab stays smooth: ${measured.fps.toFixed(0)} frames/s, longest gap ${measured.longest.toFixed(0)} ms, ` +
        `${measured.drawn} redraws of ${measured.sweeps} sweeps, reading and drawing ${(100 * measured.busy).toFixed(1)}% ` +
        `of the time, ${measured.task.toFixed(1)} ms at most at once`);
  const sweep = await page.evaluate(() => window.morvaView.scope.sweep());
  const off = offSine(sweep, 10000, 2);
  check(off <= QUANTUM && sweep.v[3].every((x) => Math.abs(x) <= QUANTUM / 2),
        `its sweeps hold the sine on 0/2 (off by ${off.toExponential(2)} V) and 0 V on 0/3`);
  await page.screenshot({ path: join(artefacts, "scope-fast-1280.png") });
  check(errors.length === 0, `no console errors at 100 kS/s: ${JSON.stringify(errors)}`);
  await page.close();
}

// A continuous acquisition on the main port, once the server has started it (the one of a page
// closed a moment ago may still hold the subdevice): its socket, or null.
async function holdAcquisition(port, path) {
  for (let tries = 0; tries < 25; tries++) {
    const { socket, head } = await new Promise((resolve) => {
      const s = createConnection({ host: "127.0.0.1", port }, () => s.write(`GET /${path} HTTP/1.1`));
      let got = "";
      s.on("data", (d) => {
        if (got.length < 20) {
          got += d.toString("latin1");
          if (got.length >= 20) resolve({ socket: s, head: got });
        }
      });
      s.on("error", () => resolve({ socket: s, head: got }));
      s.on("close", () => resolve({ socket: s, head: got }));
    });
    if (head.startsWith("HTTP/1.0 200 OK\n\n0\n\n")) return socket;
    socket.destroy();
    await new Promise((r) => setTimeout(r, 200));
  }
  return null;
}

// An acquisition on the main port holds subdevice 0: the page shows the server's refusal.
async function checkScopeRefused(base, port) {
  const held = await holdAcquisition(port, "comedi_acquire/0/0/5/0/1000/0");
  check(held !== null, "an acquisition on the main port holds subdevice 0");
  const { page } = await openScope(base);
  await page.click("#scope-run");
  const refused = await waitUntil(page, () => window.morvaView.scope.error !== null);
  const text = await page.$eval("#scope-state", (e) => e.textContent);
  check(refused && text === "refused: subdevice 0 of /dev/comedi0 is acquiring already (channels 5, range 0, " +
        "1000 samples/s, continuous, for 127.0.0.1); one acquisition per subdevice",
        `a busy subdevice: the server's text is shown: "${text}"`);
  held.destroy();
  await page.waitForTimeout(300);
  await page.click("#scope-run");
  check(await waitUntil(page, () => window.morvaView.scope.sweeps > 0, undefined, 8000), "once it is free, Run acquires");
  await page.close();
}

// The modes: the scope stops the live stream, the live plot stops the scope's acquisition.
async function checkModes(base) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.setDefaultTimeout(5000);
  await page.goto(`${base}/`);
  await waitUntil(page, () => window.morvaView.samples > 5);
  await page.click("#mode-scope");
  const scoping = await waitUntil(page, () => window.morvaView.scope.sweeps > 0 && window.morvaView.status.streams === 0,
                                  undefined, 8000);
  const shown = await page.evaluate(() => [document.getElementById("live-panel").hidden,
    document.getElementById("scope-panel").hidden, document.getElementById("stop").disabled]);
  check(scoping && shown.join() === "true,false,true",
        `the Scope tab shows the scope, which runs, and ends the live stream: ${shown}`);
  await page.click("#mode-live");
  const samples = await page.evaluate(() => window.morvaView.samples);
  const live = await waitUntil(page, (n) => window.morvaView.samples > n + 20 && window.morvaView.scope.phase === "stopped",
                               samples);
  check(live, "the Live tab stops the scope and streams again");
  await page.close();
}

async function checkScopeLayout(base) {
  for (const width of [360, 390, 1280]) {
    const { page } = await openScope(base, width);
    await page.click("#scope-run");
    await waitUntil(page, () => window.morvaView.scope.sweeps > 0, undefined, 8000);
    await page.waitForTimeout(300);
    const o = await overflow(page);
    check(o.scrollWidth <= width && o.out.length === 0,
          `the scope at ${width} px: nothing runs past the screen (page ${o.scrollWidth} px wide): ${o.out.slice(0, 6).join("; ")}`);
    const canvas = await page.$eval("#scope-canvas", (c) => c.getBoundingClientRect().width);
    check(canvas > width * 0.6 && canvas < width, `at ${width} px the scope takes the width (${canvas.toFixed(0)} px)`);
    if (width !== 360) await page.screenshot({ path: join(artefacts, `scope-${width}.png`), fullPage: true });
    await page.close();
  }
}

const dir = mkdtempSync(join(tmpdir(), "morva-page-"));
let server;
let browser;
try {
  server = await startServer(dir);
  const opened = await exchange(server.port, "comedi_open/0");
  check(opened.endsWith("Comedi input opened successfully"), "the device opens through the protocol");

  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.setDefaultTimeout(5000);
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  await page.goto(`http://127.0.0.1:${server.httpPort}/`);

  // The board: three subdevices as the simulated board has them.
  await page.waitForFunction(() => document.querySelectorAll("#board tbody tr").length > 0, null, { timeout: 5000 });
  const board = await page.$$eval("#board tbody tr", (rows) => rows.map((r) => r.textContent));
  check(board.length === 3, `the board table has 3 subdevices (${board.length})`);
  check(/ai16/.test(board[0] ?? "") && /ao2/.test(board[1] ?? "") && /dio8/.test(board[2] ?? ""),
        `the rows name their types and channels: ${JSON.stringify(board)}`);

  // The plot: the sine channel 0/2 at 100 Hz, chosen by default, for three seconds.
  await page.waitForFunction(() => window.morvaView.samples > 50, null, { timeout: 5000 });
  await page.waitForTimeout(3000);
  const seen = await page.evaluate(() => ({
    series: window.morvaView.series(), samples: window.morvaView.samples,
    drawn: window.morvaView.drawn, redraws: window.morvaView.redraws, stream: window.morvaView.stream,
    canvas: !!document.querySelector("#plot canvas"),
  }));
  check(seen.stream && seen.stream.channels.join() === "0/2" && seen.stream.rate === 100,
        `the stream runs for channel 0/2 at 100 samples/s: ${JSON.stringify(seen.stream)}`);
  const t = seen.series.t, v = seen.series.v[0];
  const span = t[t.length - 1] - t[0];
  check(seen.samples > 250, `samples arrived (${seen.samples} in about 3.5 s)`);
  const f = frequency(t, v);
  check(Math.abs(f - 1) < 0.05, `the sine's frequency is 1 Hz (${f.toFixed(3)} Hz over ${span.toFixed(2)} s)`);
  const peak = Math.max(...v.map(Math.abs));
  check(peak > 4.8 && peak <= 5.0001, `its amplitude is 5 V (${peak.toFixed(3)} V)`);
  check(seen.canvas && seen.redraws > 20 && seen.drawn > 200,
        `the plot drew them (${seen.redraws} redraws, ${seen.drawn} points in the last)`);
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, "live-page.png"), fullPage: true });

  // The counters move with the protocol's requests.
  const before = await page.evaluate(() => window.morvaView.status.requests_total);
  for (let i = 0; i < 5; i++) await exchange(server.port, "comedi_get_maxdata/0/0/0");
  await page.waitForFunction((n) => window.morvaView.status.requests_total >= n + 5, before, { timeout: 4000 })
    .catch(() => {});
  const after = await page.evaluate(() => window.morvaView.status.requests_total);
  const rowText = await page.$$eval("#requests tbody tr", (rows) => rows.map((r) => r.textContent).join("|"));
  check(after >= before + 5, `the request count moved from ${before} to ${after}`);
  check(/comedi_get_maxdata5/.test(rowText), `the table counts comedi_get_maxdata: ${rowText}`);

  const base = `http://127.0.0.1:${server.httpPort}`;
  await group("the rate change", () => checkRateChange(page));
  await group("the channel change", () => checkChannelChange(page));
  await group("the range change", () => checkRangeChange(page));
  await group("the burst of changes", () => checkBurstOfChanges(page));
  await group("the legend", () => checkLegend(page));
  await group("the layout", () => checkLayout(page, base));
  await group("the page at rest", () => checkStreamAtRest(base));
  await group("the screenshot tool", () => checkScreenshotTool(base));
  await group("the limits", () => checkLimitsOnBigBoard(base));
  await group("the page beside a big stream", () => checkPageBesideABigStream(base, server.httpPort));
  await group("another origin", () => checkCrossOrigin(dir, base));
  // The scope's acquisitions of other channels would refuse this page's live stream of 0/2.
  await page.click("#stop");
  await group("the scope's trigger", () => checkScopeTrigger(base));
  await group("the scope's run and stop", () => checkScopeRunStop(base));
  await group("the scope at 100 kS/s", () => checkScopeFast(base));
  await group("the scope refused", () => checkScopeRefused(base, server.port));
  await group("the modes", () => checkModes(base));
  await group("the scope's layout", () => checkScopeLayout(base));
  check(consoleErrors.length === 0, `no console errors: ${JSON.stringify(consoleErrors)}`);
} catch (e) {
  check(false, "the run went through: " + (e && e.stack ? e.stack : e));
} finally {
  if (browser) await browser.close();
  if (server) server.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} check(s) failed` : "passed");
process.exit(failures.length ? 1 : 0);

// The live page in a real headless browser (Debian's Chromium, driven by playwright-core):
// it loads without console errors, shows the simulated board, plots the 1 Hz sine it receives
// from the server's stream, and its request counters move when protocol requests are made.
//
//   node page_test.mjs MORVA_BINARY ARTEFACT_DIR
// Exit status 0: passed, 1: failed, 77: cannot run here (no browser).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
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
  console.log("SKIP: playwright-core is not installed (npm ci in tests/browser)");
  process.exit(77);
}

const failures = [];
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
}

// The server on free ports, in a fresh directory; resolves with both ports.
function startServer(dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(morvaBinary, ["--simulate", "--port", "0", "--http-port", "0"], {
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

const dir = mkdtempSync(join(tmpdir(), "morva-page-"));
let server;
let browser;
try {
  server = await startServer(dir);
  const opened = await exchange(server.port, "comedi_open/0");
  check(opened.endsWith("Comedi input opened successfully"), "the device opens through the protocol");

  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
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

// The live page: the board and the server's health from /api/board and /api/status, and two
// modes: a plot of chosen analog inputs fed by the server's sample stream /api/stream, and the
// scope (scope.js), fed by a timed acquisition.
"use strict";

const view = {
  board: null,
  status: null,
  samples: 0,       // sample events received since the page loaded
  drawn: 0,         // points the plot held at its last redraw
  redraws: 0,
  stream: null,     // the start event of the stream that runs
  cap: null,        // the cap event, when the server lowered the rate
  times: [],
  values: [],       // one array per channel
  // What the plot shows, for scripts: times in seconds and volts per channel.
  series() { return { t: this.times.slice(), v: this.values.map((a) => a.slice()) }; },
  mode: "live",
  scope: Scope.state,  // the scope's acquisition and sweeps
};
window.morvaView = view;

const COLOURS = ["#e63946", "#1d3557", "#2a9d8f", "#f4a261", "#6a4c93", "#457b9d", "#8d99ae", "#bc6c25"];
// The server's limits on one stream: samplings per second, channels, and channel samples per
// second (its share of the budget that all streams draw on).
const LIMITS = { rate: 1000, channels: 16, channelSamples: 2000 };
let source = null;      // the EventSource of the stream that runs
let streamWanted = false;  // Start pressed and not stopped since: changes restart the stream
let reopenTimer = null;
let plot = null;
let dirty = false;

function element(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells, numericFrom) {
  const tr = element("tr");
  cells.forEach((c, i) => tr.appendChild(element("td", c, i >= numericFrom ? "num" : "")));
  return tr;
}

async function getJson(path) {
  const reply = await fetch(path, { cache: "no-store" });
  if (!reply.ok) throw new Error(path + ": " + reply.status + " " + (await reply.text()));
  return reply.json();
}

function showBoard(board) {
  view.board = board;
  const body = document.querySelector("#board tbody");
  body.replaceChildren();
  for (const s of board.subdevices) {
    const ranges = s.ranges.map((r) => `${r.min}…${r.max} ${r.unit}`).join(", ");
    body.appendChild(row([s.index, s.type, s.channels, s.maxdata, ranges], 99));
  }
  const ai = board.subdevices.find((s) => s.type === "ai");
  const channels = document.getElementById("channels");
  const range = document.getElementById("range");
  if (!ai) {
    channels.appendChild(element("span", "no analog input on this board"));
    return;
  }
  for (let c = 0; c < ai.channels; c++) {
    const label = element("label");
    const box = element("input");
    box.type = "checkbox";
    box.value = `${ai.index}/${c}`;
    box.checked = c === 2;
    label.appendChild(box);
    label.appendChild(document.createTextNode(" " + c));
    channels.appendChild(label);
  }
  ai.ranges.forEach((r, i) => {
    const o = element("option", `${r.min}…${r.max} ${r.unit}`);
    o.value = i;
    range.appendChild(o);
  });
}

function showStatus(status) {
  view.status = status;
  const health = document.getElementById("health");
  health.textContent = `${status.backend} · up ${Math.round(status.uptime_seconds)} s`;
  health.className = "badge " + (status.log_records.lost > 0 ? "bad" : "ok");
  const facts = [
    ["Backend", status.backend],
    ["Uptime", `${status.uptime_seconds.toFixed(0)} s`],
    ["Device opened by a client", status.device_open ? "yes" : "no"],
    ["Connections open", status.connections_open],
    ["Sessions", status.sessions],
    ["Requests", status.requests_total],
    ["Failures (status 1)", status.failures],
    ["Rejected requests", status.rejected],
    ["Empty connections", status.empty],
    ["Set-up programs", Object.entries(status.setup_programs).map(([k, v]) => `${k} ${v}`).join(", ") || "none"],
    ["Log records written", status.log_records.written],
    ["Log records lost", status.log_records.lost],
    ["Streams", status.streams],
  ];
  const dl = document.getElementById("server");
  dl.replaceChildren();
  for (const [k, v] of facts) {
    dl.appendChild(element("dt", k));
    dl.appendChild(element("dd", v));
  }
  const body = document.querySelector("#requests tbody");
  body.replaceChildren();
  for (const [name, r] of Object.entries(status.requests)) {
    body.appendChild(row([name, r.ok, r.failed, r.no_reply, r.per_second.toFixed(1)], 1));
  }
  const records = document.getElementById("records");
  records.replaceChildren();
  for (const r of status.records) records.appendChild(element("li", r));
  records.scrollTop = records.scrollHeight;
}

async function refreshStatus() {
  try {
    showStatus(await getJson("/api/status"));
  } catch (e) {
    document.getElementById("health").textContent = "server unreachable";
    document.getElementById("health").className = "badge bad";
  }
}

function chosenChannels() {
  return [...document.querySelectorAll("#channels input:checked")].map((b) => b.value);
}

function formatRate(rate) {
  return Number.isInteger(rate) ? String(rate) : rate.toFixed(1);
}

// A stream takes at most LIMITS.channels boxes: the others are greyed out once that many are ticked.
function limitChannels() {
  const full = chosenChannels().length >= LIMITS.channels;
  for (const box of document.querySelectorAll("#channels input")) {
    box.disabled = full && !box.checked;
    box.parentElement.title = box.disabled ? `a stream takes at most ${LIMITS.channels} channels` : "";
  }
}

// Every rate up to the per-stream limit is offered; one the shared budget lowers for the chosen
// channels says so beside it (the server's cap event reports what other streams take too).
function labelRates() {
  const n = Math.max(1, chosenChannels().length);
  for (const option of document.getElementById("rate").options) {
    const asked = Number(option.value);
    const given = Math.min(asked, LIMITS.rate, LIMITS.channelSamples / n);
    option.textContent = given < asked ? `${asked} Hz (${formatRate(given)} for ${n} channels)` : `${asked} Hz`;
  }
}

// The legend shows the newest sample unless the cursor points at an older one.
function legendOnLatest(u) {
  const count = u.data[0].length;
  if (count > 0 && !(u.cursor.left >= 0)) u.setLegend({ idx: count - 1 }, false);
}

function plotSize(target) {
  const width = Math.max(200, target.clientWidth);
  return { width, height: Math.round(Math.min(320, Math.max(200, width * 0.6))) };
}

function makePlot(names, unit) {
  const target = document.getElementById("plot");
  target.replaceChildren();
  const reading = (u, v) => (v == null ? "--" : `${v.toFixed(3)} ${unit}`);
  const series = [{ label: "t", value: (u, v) => (v == null ? "--" : `${v.toFixed(2)} s`) }].concat(
    names.map((n, i) => ({
      label: n, stroke: COLOURS[i % COLOURS.length], width: 1.5, points: { show: false }, value: reading,
    })));
  const opts = {
    ...plotSize(target),
    scales: { x: { time: false } },
    axes: [{ label: "time (s)" }, { label: unit }],
    series,
    hooks: { setLegend: [legendOnLatest] },
  };
  plot = new uPlot(opts, [[]].concat(names.map(() => [])), target);
}

function fitPlot() {
  if (!plot) return;
  const size = plotSize(document.getElementById("plot"));
  if (size.width !== plot.width || size.height !== plot.height) plot.setSize(size);
}

function hasInputs() {
  return !!view.board && view.board.subdevices.some((s) => s.type === "ai");
}

function showRunning(running) {
  streamWanted = running;
  document.getElementById("start").disabled = running || !hasInputs();
  document.getElementById("stop").disabled = !running;
}

function closeSource() {
  clearTimeout(reopenTimer);
  reopenTimer = null;
  if (source) source.close();
  source = null;
}

function stopStream() {
  closeSource();
  showRunning(false);
  document.getElementById("stream-state").textContent = "stopped";
}

function startStream(event) {
  if (event) event.preventDefault();
  showRunning(true);
  openStream();
}

// A change of channels, range or rate while the stream runs: the old stream is closed at once and
// the new one opened a moment later, so that a burst of clicks makes one stream and the server has
// let go of the old one (and of its share of the rate budget) before the new one asks.
function settingsChanged() {
  limitChannels();
  labelRates();
  if (!streamWanted) return;
  closeSource();
  document.getElementById("stream-state").textContent = "restarting…";
  reopenTimer = setTimeout(openStream, 150);
}

function openStream() {
  closeSource();
  const channels = chosenChannels();
  const state = document.getElementById("stream-state");
  if (channels.length === 0) {
    state.textContent = "choose at least one channel";
    return;
  }
  const range = document.getElementById("range").value || "0";
  const rate = document.getElementById("rate").value;
  view.times = [];
  view.values = channels.map(() => []);
  view.cap = null;
  view.stream = null;
  makePlot(channels, "V");
  const es = new EventSource(`/api/stream?channels=${channels.join(",")}&range=${range}&rate=${rate}`);
  source = es;
  state.textContent = "starting…";
  es.addEventListener("start", (e) => {
    // Also after a reconnection, whose times start again from 0.
    view.stream = JSON.parse(e.data);
    view.times = [];
    view.values = channels.map(() => []);
    dirty = true;
    state.textContent = `${formatRate(view.stream.rate)} samples/s per channel`;
  });
  es.addEventListener("cap", (e) => {
    view.cap = JSON.parse(e.data);
    state.textContent = `rate capped by the server: ${formatRate(view.cap.rate)} of ${view.cap.requested} samples/s`;
  });
  es.addEventListener("error", (e) => {
    if (es !== source) return;
    if (e.data) {
      stopStream();
      state.textContent = "stream ended: " + JSON.parse(e.data).message;
    } else if (es.readyState === EventSource.CLOSED) {
      stopStream();
      state.textContent = "stream closed";
    }
  });
  es.onmessage = (e) => {
    if (es !== source) return;
    const sample = JSON.parse(e.data);
    view.samples++;
    view.times.push(sample.t);
    sample.v.forEach((v, i) => view.values[i].push(v));
    keepWindow();
  };
}

// Drops what is older than the chosen window before the newest sample.
function keepWindow() {
  if (view.times.length === 0) return;
  const oldest = view.times[view.times.length - 1] - Number(document.getElementById("window").value);
  let cut = 0;
  while (cut < view.times.length && view.times[cut] < oldest) cut++;
  if (cut > 0) {
    view.times.splice(0, cut);
    view.values.forEach((a) => a.splice(0, cut));
  }
  dirty = true;
}

// The plot is redrawn 20 times a second at most, whatever the stream's rate.
function redraw() {
  if (dirty && plot) {
    plot.setData([view.times].concat(view.values));
    legendOnLatest(plot);
    view.drawn = view.times.length;
    view.redraws++;
    document.body.dataset.samples = String(view.samples);
    dirty = false;
  }
}

function pageLoaded() {
  if (document.readyState === "complete") return Promise.resolve();
  return new Promise((resolve) => window.addEventListener("load", resolve, { once: true }));
}

// ?stream=0 leaves the stream (or the scope's acquisition) off until Start (Run) is pressed, so
// that the page comes to rest (for a screenshot tool that waits for the network to go quiet).
function streamAtOpen() {
  const asked = new URLSearchParams(location.search).get("stream");
  return asked !== "0" && asked !== "off";
}

// The live plot or the scope: the one shown runs (when run is true), the other stops, since both
// read the same inputs and a subdevice takes one acquisition at a time.
function showMode(mode, run) {
  view.mode = mode;
  const scope = mode === "scope";
  document.getElementById("live-panel").hidden = scope;
  document.getElementById("scope-panel").hidden = !scope;
  document.getElementById("mode-live").setAttribute("aria-selected", String(!scope));
  document.getElementById("mode-scope").setAttribute("aria-selected", String(scope));
  if (scope) {
    if (streamWanted) stopStream();
    Scope.setShown(true, run && hasInputs());
  } else {
    Scope.setShown(false, false);
    if (run && hasInputs() && !streamWanted) startStream();
    fitPlot();
  }
}

async function main() {
  const form = document.getElementById("stream-form");
  form.addEventListener("submit", startStream);
  document.getElementById("stop").addEventListener("click", stopStream);
  for (const id of ["channels", "range", "rate"])
    document.getElementById(id).addEventListener("change", settingsChanged);
  document.getElementById("window").addEventListener("change", keepWindow);
  new ResizeObserver(fitPlot).observe(document.getElementById("plot"));
  document.getElementById("mode-live").addEventListener("click", () => view.mode !== "live" && showMode("live", true));
  document.getElementById("mode-scope").addEventListener("click", () => view.mode !== "scope" && showMode("scope", true));
  try {
    showBoard(await getJson("/api/board"));
  } catch (e) {
    document.getElementById("channels").appendChild(element("span", "board unavailable: " + e.message));
  }
  Scope.init(view.board, COLOURS);
  limitChannels();
  labelRates();
  showRunning(false);
  await refreshStatus();
  setInterval(refreshStatus, 1000);
  setInterval(redraw, 50);
  // The stream opens once the page has loaded: a page still loading would never finish.
  await pageLoaded();
  if (new URLSearchParams(location.search).get("mode") === "scope") {
    showMode("scope", streamAtOpen());
  } else if (hasInputs() && streamAtOpen()) {
    startStream();
  } else if (hasInputs()) {
    document.getElementById("stream-state").textContent = "press Start to stream";
  }
}

main();

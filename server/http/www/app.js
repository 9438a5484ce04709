// The live page: the board and the server's health from /api/board and /api/status, and a plot
// of chosen analog inputs fed by the server's sample stream /api/stream.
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
};
window.morvaView = view;

const COLOURS = ["#e63946", "#1d3557", "#2a9d8f", "#f4a261", "#6a4c93", "#457b9d", "#8d99ae", "#bc6c25"];
let source = null;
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
    document.getElementById("start").disabled = true;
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

function makePlot(names, unit) {
  const target = document.getElementById("plot");
  target.replaceChildren();
  const series = [{ label: "t (s)" }].concat(
    names.map((n, i) => ({ label: n, stroke: COLOURS[i % COLOURS.length], width: 1.5, points: { show: false } })));
  const opts = {
    width: Math.max(400, target.clientWidth || 900),
    height: 320,
    scales: { x: { time: false } },
    axes: [{ label: "time (s)" }, { label: unit }],
    series,
  };
  plot = new uPlot(opts, [[]].concat(names.map(() => [])), target);
}

function stopStream() {
  if (source) source.close();
  source = null;
  document.getElementById("start").disabled = false;
  document.getElementById("stop").disabled = true;
}

function startStream(event) {
  if (event) event.preventDefault();
  stopStream();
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
  const url = `/api/stream?channels=${channels.join(",")}&range=${range}&rate=${rate}`;
  source = new EventSource(url);
  document.getElementById("start").disabled = true;
  document.getElementById("stop").disabled = false;
  state.textContent = "starting…";
  source.addEventListener("start", (e) => {
    view.stream = JSON.parse(e.data);
    state.textContent = `${view.stream.rate} samples/s per channel`;
  });
  source.addEventListener("cap", (e) => {
    view.cap = JSON.parse(e.data);
    state.textContent = `rate capped by the server: ${view.cap.rate} of ${view.cap.requested} samples/s`;
  });
  source.addEventListener("error", (e) => {
    if (e.data) {
      state.textContent = "stream ended: " + JSON.parse(e.data).message;
      stopStream();
    } else if (source && source.readyState === EventSource.CLOSED) {
      state.textContent = "stream closed";
      stopStream();
    }
  });
  source.onmessage = (e) => {
    const sample = JSON.parse(e.data);
    view.samples++;
    view.times.push(sample.t);
    sample.v.forEach((v, i) => view.values[i].push(v));
    const keep = Number(document.getElementById("window").value);
    const oldest = sample.t - keep;
    let cut = 0;
    while (cut < view.times.length && view.times[cut] < oldest) cut++;
    if (cut > 0) {
      view.times.splice(0, cut);
      view.values.forEach((a) => a.splice(0, cut));
    }
    dirty = true;
  };
}

// The plot is redrawn 20 times a second at most, whatever the stream's rate.
function redraw() {
  if (dirty && plot) {
    plot.setData([view.times].concat(view.values));
    view.drawn = view.times.length;
    view.redraws++;
    document.body.dataset.samples = String(view.samples);
    dirty = false;
  }
}

async function main() {
  document.getElementById("stream-form").addEventListener("submit", startStream);
  document.getElementById("stop").addEventListener("click", stopStream);
  try {
    showBoard(await getJson("/api/board"));
  } catch (e) {
    document.getElementById("channels").appendChild(element("span", "board unavailable: " + e.message));
  }
  await refreshStatus();
  setInterval(refreshStatus, 1000);
  setInterval(redraw, 50);
  if (view.board) startStream();
}

main();

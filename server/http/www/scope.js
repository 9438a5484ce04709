// The live page's scope: a timed acquisition read from /api/acquire's binary stream, swept on a
// trigger and drawn on a canvas with each pixel column's minimum and maximum.
"use strict";

const Scope = (() => {
  // A DATA record holds at most 64 KiB of samples: a record 16 times that is no record of the server's.
  const MAX_RECORD = 1 << 20;
  const UNITS = ["V", "mA", ""];
  // The most samples a sweep may hold over all its channels (two sweeps are kept).
  const MAX_SWEEP_SAMPLES = 4 << 20;

  const state = {
    running: false,   // an acquisition is asked for (Run pressed, not stopped since)
    phase: "idle",    // idle, starting, armed, filling, stopped
    header: null,     // the stream's HEAD record
    sweeps: 0,        // sweeps completed since Run
    frames: 0,        // canvas redraws
    records: 0,
    busy: 0,          // milliseconds spent reading the stream
    drawing: 0,       // and drawing
    longestTask: 0,   // the longest single read of a chunk or redraw, in ms
    scans: 0,         // scans received
    lost: 0,          // scans lost (LOST records)
    end: null,        // the END record: {reason, scans, lost, text}
    error: null,
    shown: null,      // the complete sweep on the screen
    // The sweep on the screen as plain numbers, for scripts: its first scan, whether a trigger
    // started it, its times from the trigger (s) and its values per channel.
    sweep() {
      const s = this.shown;
      if (!s) return null;
      const period = this.header.period;
      return {
        first: s.first, triggered: s.triggered, count: s.count, channels: this.header.channels.slice(),
        t: Array.from({ length: s.count }, (_, i) => (i * period) / 1e9),
        v: s.values.map((a) => Array.from(a.subarray(0, s.count))),
      };
    },
  };

  let colours = ["#e63946"];
  let controller = null;  // aborts the running fetch
  let run = 0;            // counts acquisitions, so that a late callback of an old one is ignored
  let restartTimer = null;
  let dirty = false;
  let lastDraw = 0;
  let wanted = false;     // the scope is the page's mode
  let looping = false;    // a frame is asked for

  const $ = (id) => document.getElementById(id);

  // ---- the stream's records

  // Reads records from the stream's chunks; calls the handlers with each whole record.
  class Records {
    constructor(handlers) {
      this.buffer = new Uint8Array(1 << 17);
      this.length = 0;
      this.handlers = handlers;
    }

    push(chunk) {
      if (this.length + chunk.length > this.buffer.length) {
        const bigger = new Uint8Array(Math.max(this.buffer.length * 2, this.length + chunk.length));
        bigger.set(this.buffer.subarray(0, this.length));
        this.buffer = bigger;
      }
      this.buffer.set(chunk, this.length);
      this.length += chunk.length;
      const view = new DataView(this.buffer.buffer, 0, this.length);
      let at = 0;
      while (this.length - at >= 8) {
        const tag = String.fromCharCode(...this.buffer.subarray(at, at + 4));
        const size = view.getUint32(at + 4, true);
        if (!/^[\x20-\x7e]{4}$/.test(tag)) throw new Error("the stream holds something that is not a record");
        if (size > MAX_RECORD) throw new Error(`a ${tag} record of ${size} bytes is past the limit`);
        if (this.length - at < 8 + size) break;
        const handler = this.handlers[tag];
        if (handler) handler(view, at + 8, size);  // records of other tags are passed over
        at += 8 + size;
      }
      this.buffer.copyWithin(0, at, this.length);
      this.length -= at;
    }
  }

  function u64(view, at) {
    return view.getUint32(at, true) + view.getUint32(at + 4, true) * 4294967296;
  }

  function parseHead(view, at, size, asked) {
    if (size < 80) throw new Error(`the stream's header has ${size} bytes`);
    const k = view.getUint16(at + 2, true);
    const h = {
      version: view.getUint16(at, true), k, subdevice: view.getUint16(at + 6, true), range: view.getUint16(at + 8, true),
      maxdata: view.getUint32(at + 12, true), bytes: view.getUint8(at + 16), unit: UNITS[view.getUint8(at + 17)] ?? "",
      min: view.getFloat64(at + 24, true), max: view.getFloat64(at + 32, true), rate: view.getFloat64(at + 40, true),
      requested: view.getFloat64(at + 48, true), period: u64(view, at + 56), samples: u64(view, at + 64), channels: [],
    };
    if (h.version < 1 || size < 80 + 2 * k || k !== asked.length) throw new Error("the stream's header is not for these channels");
    for (let i = 0; i < k; i++) h.channels.push(`${h.subdevice}/${view.getUint16(at + 80 + 2 * i, true)}`);
    if (h.channels.join() !== asked.join()) throw new Error(`the stream is for channels ${h.channels}`);
    if ((h.bytes !== 2 && h.bytes !== 4) || h.maxdata === 0 || !(h.min < h.max) || !(h.rate > 0) || !(h.period > 0)) {
      throw new Error("the stream's header is not one of a board");
    }
    return h;
  }

  // ---- sweeps and the trigger

  const sweeper = {
    width: 0,          // scans per sweep
    buffers: [],       // two sweeps, one filled while the other is shown
    filling: null,
    previous: NaN,     // the trigger channel's last value while armed
    armedScans: 0,
    source: 0,         // the trigger channel's place in a scan
    level: 0,
    rising: true,
    mode: "auto",
    autoScans: 0,      // auto: a sweep starts untriggered after this many scans without a trigger

    setUp(header) {
      const seconds = Number($("scope-window").value);
      this.width = Math.max(2, Math.min(Math.round(seconds * header.rate), Math.floor(MAX_SWEEP_SAMPLES / header.k)));
      this.buffers = [0, 1].map(() => ({
        first: 0, count: 0, triggered: false, values: header.channels.map(() => new Float32Array(this.width)),
      }));
      this.autoScans = Math.max(2 * this.width, Math.round(0.2 * header.rate));
      this.readTrigger(header);
      this.arm();
    },

    readTrigger(header) {
      this.source = Math.max(0, header.channels.indexOf($("trigger-source").value));
      const level = Number($("trigger-level").value);
      this.level = Number.isFinite(level) ? level : 0;
      this.rising = $("trigger-slope").value !== "falling";
      this.mode = $("trigger-mode").value;
    },

    arm() {
      this.filling = null;
      this.armedScans = 0;
      state.phase = "armed";
    },

    start(first, triggered) {
      const b = this.buffers.find((x) => x !== state.shown);
      b.first = first;
      b.count = 0;
      b.triggered = triggered;
      this.filling = b;
      state.phase = "filling";
    },

    // The scans of one DATA record: sample (i, c) at offset + (i * k + c) * bytes.
    take(view, offset, first, n, h) {
      const get = h.bytes === 2 ? (o) => view.getUint16(o, true) : (o) => view.getUint32(o, true);
      const { min, maxdata } = h;
      const span = h.max - h.min;
      const k = h.k, step = k * h.bytes;
      let i = 0;
      while (i < n && state.running) {
        if (this.filling) {
          const b = this.filling;
          const count = Math.min(n - i, this.width - b.count);
          for (let c = 0; c < k; c++) {
            const values = b.values[c];
            let o = offset + i * step + c * h.bytes;
            for (let j = 0; j < count; j++, o += step) values[b.count + j] = min + (get(o) / maxdata) * span;
          }
          b.count += count;
          i += count;
          if (b.count === this.width) this.finish(b);
          continue;
        }
        // Armed: look for the level crossed in the chosen direction.
        let o = offset + i * step + this.source * h.bytes;
        for (; i < n; i++, o += step) {
          const v = min + (get(o) / maxdata) * span;
          const p = this.previous;
          this.previous = v;
          if (this.rising ? p < this.level && v >= this.level : p > this.level && v <= this.level) {
            this.start(first + i, true);
            break;
          }
          if (this.mode === "auto" && ++this.armedScans >= this.autoScans) {
            this.start(first + i, false);
            break;
          }
        }
      }
    },

    finish(b) {
      state.shown = b;
      state.sweeps++;
      this.previous = b.values[this.source][b.count - 1];
      dirty = true;
      if (this.mode === "single") {
        stop("single sweep taken");
        return;
      }
      this.arm();
    },

    // Scans lost in the stream: a sweep they fall into is dropped, and the trigger looks afresh.
    gap() {
      this.previous = NaN;
      this.arm();
    },
  };

  // ---- the acquisition

  function chosen() {
    return [...document.querySelectorAll("#scope-channels input:checked")].map((b) => b.value);
  }

  function show(text) {
    $("scope-state").textContent = text;
  }

  function showButtons() {
    $("scope-run").disabled = state.running;
    $("scope-stop").disabled = !state.running;
  }

  function describe(h) {
    const rate = h.rate >= 1000 ? `${+(h.rate / 1000).toFixed(3)} kS/s` : `${+h.rate.toFixed(3)} S/s`;
    const lost = state.lost ? ` · ${state.lost} scans lost` : "";
    return `${rate} per channel · ${state.sweeps} sweep${state.sweeps === 1 ? "" : "s"}${lost}`;
  }

  async function start(event) {
    if (event) event.preventDefault();
    stopFetch();
    const channels = chosen();
    if (channels.length === 0) {
      show("choose at least one channel");
      return;
    }
    const mine = ++run;
    controller = new AbortController();
    Object.assign(state, { running: true, phase: "starting", header: null, sweeps: 0, records: 0, busy: 0, drawing: 0, longestTask: 0, scans: 0, lost: 0,
                           end: null, error: null, shown: null });
    dirty = true;
    showButtons();
    show("starting…");
    const query = `channels=${channels.join(",")}&rate=${$("scope-rate").value}&range=${$("scope-range").value || 0}`;
    try {
      const reply = await fetch(`/api/acquire?${query}&samples=0`, { cache: "no-store", signal: controller.signal });
      if (mine !== run) return;
      if (!reply.ok) {
        let text = await reply.text();
        try { text = JSON.parse(text).error ?? text; } catch (e) { /* the body as it is */ }
        fail(text);
        return;
      }
      await pump(reply.body.getReader(), channels, mine);
    } catch (e) {
      if (mine === run && e.name !== "AbortError") fail(e.message);
    }
  }

  async function pump(reader, channels, mine) {
    const records = new Records({
      HEAD(view, at, size) {
        state.header = parseHead(view, at, size, channels);
        sweeper.setUp(state.header);
        $("trigger-unit").textContent = state.header.unit;
        show(describe(state.header));
      },
      DATA(view, at, size) {
        const h = state.header;
        if (!h) throw new Error("samples before the stream's header");
        const first = u64(view, at), n = view.getUint32(at + 8, true);
        if (size < 16 + n * h.k * h.bytes) throw new Error("a DATA record shorter than its scans");
        state.records++;
        state.scans += n;
        sweeper.take(view, at + 16, first, n, h);
      },
      LOST(view, at) {
        state.lost += u64(view, at + 8);
        sweeper.gap();
      },
      "END "(view, at, size) {
        const text = new TextDecoder().decode(new Uint8Array(view.buffer, view.byteOffset + at + 24, Math.max(0, size - 24)));
        state.end = { reason: view.getUint32(at, true), scans: u64(view, at + 8), lost: u64(view, at + 16), text };
        stop("acquisition ended: " + text);
      },
    });
    let lastShown = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (mine !== run) {
        reader.cancel().catch(() => {});
        return;
      }
      if (done) {
        if (state.running) stop("the server closed the stream");
        return;
      }
      const began = performance.now();
      records.push(value);
      const now = performance.now();
      state.busy += now - began;
      state.longestTask = Math.max(state.longestTask, now - began);
      if (state.header && state.running && now - lastShown > 250) {
        show(describe(state.header));
        lastShown = now;
      }
    }
  }

  function stopFetch() {
    clearTimeout(restartTimer);
    restartTimer = null;
    run++;
    if (controller) controller.abort();
    controller = null;
  }

  // Ends the acquisition (closing the connection stops it on the server); the last sweep stays.
  function stop(why) {
    stopFetch();
    state.running = false;
    state.phase = "stopped";
    showButtons();
    const summary = state.header ? ` · ${describe(state.header)}` : "";
    show((typeof why === "string" ? why : "stopped") + summary);
    dirty = true;
  }

  function fail(text) {
    state.error = text;
    stop("refused: " + text);
    show("refused: " + text);
  }

  // Channels, range or rate changed: a running acquisition starts again with them, a moment later
  // so that a burst of clicks makes one acquisition and the server has let go of the old one.
  function settingsChanged() {
    fillTriggerSources();
    if (!state.running) return;
    stopFetch();
    show("restarting…");
    restartTimer = setTimeout(start, 150);
  }

  // Window and trigger changes apply to the next sweep, without a new acquisition.
  function sweepChanged() {
    if (!state.header) return;
    if (Math.round(Number($("scope-window").value) * state.header.rate) !== sweeper.width) {
      state.shown = null;
      sweeper.setUp(state.header);
    } else {
      sweeper.readTrigger(state.header);
    }
    dirty = true;
  }

  function fillTriggerSources() {
    const select = $("trigger-source");
    const before = select.value;
    select.replaceChildren();
    for (const c of chosen()) {
      const o = document.createElement("option");
      o.value = c;
      o.textContent = c;
      select.appendChild(o);
    }
    if (chosen().includes(before)) select.value = before;
  }

  // ---- drawing

  const MARGIN = { left: 46, right: 8, top: 8, bottom: 22 };

  function canvasSize() {
    const box = $("scope-plot");
    const width = Math.max(200, box.clientWidth);
    return { width, height: Math.round(Math.min(360, Math.max(220, width * 0.55))) };
  }

  function prepareCanvas() {
    const canvas = $("scope-canvas");
    const { width, height } = canvasSize();
    const ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      canvas.style.width = `${width}px`;
      canvas.style.height = `${height}px`;
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { ctx, width, height, x0: MARGIN.left, y0: MARGIN.top, w: width - MARGIN.left - MARGIN.right,
             h: height - MARGIN.top - MARGIN.bottom };
  }

  function timeText(seconds) {
    if (seconds === 0) return "0";
    if (seconds < 1e-3) return `${+(seconds * 1e6).toPrecision(3)} µs`;
    if (seconds < 1) return `${+(seconds * 1e3).toPrecision(3)} ms`;
    return `${+seconds.toPrecision(3)} s`;
  }

  function drawGrid(g, low, high, unit, seconds) {
    const { ctx } = g;
    ctx.strokeStyle = "#e3e6ea";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 0; i <= 10; i++) {
      const x = Math.round(g.x0 + (g.w * i) / 10) + 0.5;
      ctx.moveTo(x, g.y0);
      ctx.lineTo(x, g.y0 + g.h);
    }
    for (let i = 0; i <= 8; i++) {
      const y = Math.round(g.y0 + (g.h * i) / 8) + 0.5;
      ctx.moveTo(g.x0, y);
      ctx.lineTo(g.x0 + g.w, y);
    }
    ctx.stroke();
    ctx.strokeStyle = "#b8c0c9";
    ctx.strokeRect(g.x0 + 0.5, g.y0 + 0.5, Math.round(g.w), Math.round(g.h));
    ctx.fillStyle = "#5b6570";
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (let i = 0; i <= 8; i += 2) {
      const v = high - ((high - low) * i) / 8;
      ctx.fillText(`${+v.toPrecision(3)}${i === 0 ? " " + unit : ""}`, g.x0 - 4, g.y0 + (g.h * i) / 8);
    }
    ctx.textBaseline = "top";
    const labels = g.w < 360 ? [0, 5, 10] : [0, 2, 4, 6, 8, 10];
    for (const i of labels) {
      ctx.textAlign = i === 0 ? "left" : i === 10 ? "right" : "center";
      ctx.fillText(timeText((seconds * i) / 10), g.x0 + (g.w * i) / 10, g.y0 + g.h + 5);
    }
  }

  // One channel's trace: with more samples than pixel columns, each column is drawn from its
  // lowest to its highest sample, so that the cost of a frame follows the window's width in
  // pixels and no peak falls between columns; with fewer, a line through the samples.
  function drawTrace(g, values, count, width, low, high, colour) {
    const { ctx } = g;
    const yOf = (v) => g.y0 + Math.min(1, Math.max(0, (high - v) / (high - low))) * g.h;
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1.25;
    ctx.beginPath();
    if (width > g.w) {
      const columns = Math.ceil((g.w * count) / width);
      for (let x = 0; x < columns; x++) {
        const from = Math.floor((x * width) / g.w), to = Math.min(count, Math.floor(((x + 1) * width) / g.w));
        if (to <= from) continue;
        let lo = values[from], hi = lo;
        for (let i = from + 1; i < to; i++) {
          const v = values[i];
          if (v < lo) lo = v;
          else if (v > hi) hi = v;
        }
        const px = g.x0 + x + 0.5;
        if (x === 0) ctx.moveTo(px, yOf(hi));
        else ctx.lineTo(px, yOf(hi));
        ctx.lineTo(px, yOf(lo) + (hi === lo ? 0.5 : 0));
      }
    } else {
      for (let i = 0; i < count; i++) {
        const px = g.x0 + (i * g.w) / (width - 1);
        if (i === 0) ctx.moveTo(px, yOf(values[i]));
        else ctx.lineTo(px, yOf(values[i]));
      }
    }
    ctx.stroke();
  }

  function drawLevel(g, low, high) {
    const { ctx } = g;
    const y = g.y0 + Math.min(1, Math.max(0, (high - sweeper.level) / (high - low))) * g.h;
    ctx.strokeStyle = colours[sweeper.source % colours.length];
    ctx.globalAlpha = 0.7;
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(g.x0, y);
    ctx.lineTo(g.x0 + g.w, y);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
    ctx.fillStyle = ctx.strokeStyle;
    ctx.beginPath();
    ctx.moveTo(g.x0, y - 5);
    ctx.lineTo(g.x0 + 7, y);
    ctx.lineTo(g.x0, y + 5);
    ctx.fill();
  }

  function draw() {
    const g = prepareCanvas();
    g.ctx.clearRect(0, 0, g.width, g.height);
    const h = state.header;
    const seconds = h ? sweeper.width / h.rate : Number($("scope-window").value);
    const low = h ? h.min : -10, high = h ? h.max : 10;
    drawGrid(g, low, high, h ? h.unit : "V", seconds);
    if (!h) return;
    drawLevel(g, low, high);
    // A long sweep is shown as it fills; a short one once it is whole.
    const filling = sweeper.filling;
    const sweep = filling && seconds >= 0.25 && filling.count > 0 ? filling : state.shown;
    if (!sweep) return;
    sweep.values.forEach((values, c) =>
      drawTrace(g, values, sweep.count, sweeper.width, low, high, colours[c % colours.length]));
    if (!sweep.triggered) {
      g.ctx.fillStyle = "#bc6c25";
      g.ctx.textAlign = "right";
      g.ctx.textBaseline = "top";
      g.ctx.fillText("auto", g.x0 + g.w - 4, g.y0 + 4);
    }
  }

  // Redraws at most once a frame, and only when something changed; a long sweep that is filling
  // is redrawn 20 times a second.
  function frame(now) {
    looping = wanted;
    if (!wanted) return;
    const filling = sweeper.filling && state.header && sweeper.width / state.header.rate >= 0.25;
    if (dirty || (filling && now - lastDraw > 50)) {
      const began = performance.now();
      draw();
      const took = performance.now() - began;
      state.drawing += took;
      state.longestTask = Math.max(state.longestTask, took);
      state.frames++;
      lastDraw = now;
      dirty = false;
    }
    requestAnimationFrame(frame);
  }

  // ---- the page

  function init(board, palette) {
    colours = palette;
    const ai = board && board.subdevices.find((s) => s.type === "ai");
    const box = $("scope-channels");
    if (!ai) {
      box.appendChild(Object.assign(document.createElement("span"), { textContent: "no analog input on this board" }));
      $("scope-run").disabled = true;
      return;
    }
    for (let c = 0; c < ai.channels; c++) {
      const label = document.createElement("label");
      const tick = Object.assign(document.createElement("input"), { type: "checkbox", value: `${ai.index}/${c}` });
      tick.checked = c === 2;
      label.append(tick, ` ${c}`);
      box.appendChild(label);
    }
    ai.ranges.forEach((r, i) => {
      const o = Object.assign(document.createElement("option"), { value: i, textContent: `${r.min}…${r.max} ${r.unit}` });
      $("scope-range").appendChild(o);
    });
    fillTriggerSources();
    $("scope-form").addEventListener("submit", start);
    $("scope-stop").addEventListener("click", () => stop("stopped"));
    for (const id of ["scope-channels", "scope-range", "scope-rate"]) $(id).addEventListener("change", settingsChanged);
    for (const id of ["scope-window", "trigger-source", "trigger-level", "trigger-slope", "trigger-mode"]) {
      $(id).addEventListener("change", sweepChanged);
    }
    $("trigger-level").addEventListener("input", sweepChanged);
    new ResizeObserver(() => { dirty = true; }).observe($("scope-plot"));
    show("press Run to acquire");
  }

  // The page shows the scope (run: start acquiring at once) or leaves it (its acquisition stops).
  function setShown(shown, runNow) {
    wanted = shown;
    if (shown) {
      dirty = true;
      if (!looping) requestAnimationFrame(frame);
      looping = true;
      if (runNow && !state.running) start();
    } else if (state.running) {
      stop("stopped");
    }
  }

  return { init, setShown, start, stop, state };
})();

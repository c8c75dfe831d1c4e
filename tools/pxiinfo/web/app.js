// The report page: fetches /report.json and draws it; refreshes while the page is open.
"use strict";

const REFRESH_MS = 1000;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

function svgEl(tag, attrs, text) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function errorLine(text) { return el("p", { class: "error" }, "not read: " + text); }

function enumeration(e) {
  const s = el("section", {}, el("h2", {}, "Chassis enumeration"));
  if (e.error) { s.append(errorLine(e.error)); return s; }
  const t = el("table", {}, el("tr", {}, el("th", {}, "model"), el("th", {}, "count"), el("th", {}, "root buses")));
  for (const m of e.models || []) {
    if (!m.count) continue;
    const buses = (m.chassis || []).map(c => "#" + c.index + ": " + c.root_buses.join(", ")).join("; ");
    t.append(el("tr", {}, el("td", {}, m.model), el("td", {}, String(m.count)), el("td", {}, buses)));
  }
  s.append(t);
  return s;
}

function modules(sm) {
  const d = el("div", {}, el("h3", {}, "System modules (" + sm.vendor + " " + sm.model + ")"));
  if (sm.error) d.append(errorLine(sm.error));
  for (const m of sm.modules || []) {
    d.append(el("p", { class: "module" }, m.name + " at ", el("span", { class: "mono" }, m.address)));
    if (m.eeprom) {
      const e = m.eeprom;
      d.append(el("p", { class: "eeprom" }, "EEPROM: " + e.vendor + ", " + e.model + ", serial " + e.serial +
        ", checksum " + e.checksum_stored + (e.checksum_valid ? " (valid)" : " (INVALID)")));
    }
    if (m.eeprom_error) d.append(el("p", { class: "error" }, "EEPROM not read: " + m.eeprom_error));
  }
  return d;
}

// One SVG per segment, side by side; a row per line with its state, owner and source.
function segmentView(seg) {
  const rowH = 22, w = 250;
  const svg = svgEl("svg", { width: w, height: rowH * 9 + 4, class: "segment", "data-segment": seg.segment });
  svg.append(svgEl("text", { x: 4, y: 15, "font-weight": "bold" }, "Segment " + seg.segment));
  seg.lines.forEach((l, i) => {
    const y = rowH * (i + 1);
    const cls = l.two_drivers ? "conflict" : (l.state === "routed" ? "routed" : (l.state === "reserved" ? "reserved" : "free"));
    const g = svgEl("g", { class: "line", "data-line": l.line, "data-state": l.state || "", "data-owner": l.owner || "" });
    g.append(svgEl("rect", { x: 2, y: y, width: w - 4, height: rowH - 3, rx: 3, class: cls }));
    let label = "TRIG" + l.line + "  " + (l.error ? l.error : l.state);
    if (l.owner) label += "  " + l.owner;
    if (l.source) label += "  \u2190 " + l.source.segment + ":" + l.source.line;
    if (l.two_drivers) label += "  TWO DRIVERS";
    if (l.driven_no_owner) label += "  driven, no owner";
    g.append(svgEl("text", { x: 8, y: y + 14 }, label));
    svg.append(g);
  });
  return svg;
}

function owners(trigger) {
  const set = new Set();
  for (const s of trigger.segments || []) for (const l of s.lines) if (l.owner) set.add(l.owner);
  return [...set].sort();
}

async function release(label) {
  if (!window.confirm("Release every trigger line and route held by \"" + label + "\"?")) return;
  const r = await fetch("/release", { method: "POST", headers: { "Content-Type": "application/json" },
                                      body: JSON.stringify({ label: label }) });
  const result = await r.json().catch(() => ({}));
  document.getElementById("status").textContent =
    result.released ? "released \"" + label + "\"" : "could not release \"" + label + "\"";
  refresh();
}

function chassis(c) {
  const s = el("div", { class: "chassis", "data-chassis": c.number },
    el("h2", {}, "Chassis " + c.number + ": " + c.vendor + " " + c.model + ", serial " + c.serial));
  if (c.slot1 && c.slot1.model)
    s.append(el("p", {}, "Slot 1: " + c.slot1.model + " (" + c.slot1.instance + ", " + c.slot1.address + ")"));
  s.append(modules(c.system_modules));
  s.append(el("h3", {}, "Trigger lines"));
  if (c.bridges) {
    s.append(c.bridges.error ? el("p", { class: "error" }, "bridges not read: " + c.bridges.error)
      : el("p", { class: "bridges mono" }, "bridge registers 0x1C = " + c.bridges.register_0x1C +
                                           ", 0x1E = " + c.bridges.register_0x1E));
  }
  const t = c.trigger;
  if (t.error) s.append(errorLine(t.error));
  const view = el("div", { class: "segments" });
  for (const seg of t.segments || []) view.append(segmentView(seg));
  s.append(view);
  for (const o of owners(t)) {
    const b = el("button", { class: "release", "data-label": o }, "Release " + o);
    b.addEventListener("click", () => release(o));
    s.append(b);
  }
  return s;
}

function instruments(ins) {
  const s = el("section", {}, el("h2", {}, "Instruments"));
  if (ins.error) s.append(errorLine(ins.error));
  if (ins.visa && ins.visa.error) s.append(el("p", { class: "error" }, "VISA: " + ins.visa.error));
  const t = el("table", {}, el("tr", {}, el("th", {}, "name"), el("th", {}, "VISA resource"), el("th", {}, "bus"),
                                 el("th", {}, "slot"), el("th", {}, "window")));
  for (const m of ins.modules || []) {
    const w = m.visa && m.visa.window ? m.visa.window.base + " (" + m.visa.window.size + " bytes)" : "";
    t.append(el("tr", {}, el("td", {}, m.name || ""), el("td", { class: "mono" }, m.resource || m.error || ""),
                el("td", {}, String(m.bus ?? "")), el("td", {}, String(m.slot ?? "")), el("td", {}, w)));
  }
  s.append(t);
  return s;
}

async function refresh() {
  try {
    const r = await fetch("/report.json", { cache: "no-store" });
    const report = await r.json();
    document.getElementById("enumeration").replaceWith(Object.assign(enumeration(report.enumeration), { id: "enumeration" }));
    const list = el("div", { id: "chassis" });
    for (const c of report.chassis) list.append(chassis(c));
    document.getElementById("chassis").replaceWith(list);
    document.getElementById("instruments").replaceWith(Object.assign(instruments(report.instruments), { id: "instruments" }));
    document.getElementById("status").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById("status").textContent = "report not available: " + e;
  }
}

refresh();
setInterval(refresh, REFRESH_MS);

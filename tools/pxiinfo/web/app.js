// The report page: draws each chassis as segments, slots and bridges from the report the first
// response carries, then from the server's event stream each time the report changes.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const COL_W = 270, BRIDGE_W = 120, SLOT_H = 17, ROW_H = 25, PAD = 10;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

function svgEl(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function errorLine(text) { return el("p", { class: "error" }, "not read: " + text); }

// The state a person should see first: a fault of the hardware over the manager's record.
function lineState(l) {
  if (l.error) return { cls: "error", text: l.error };
  if (l.two_drivers) return { cls: "conflict", text: "TWO DRIVERS: segments " + (l.driven_by || []).join(" and ") };
  if (l.driven_no_owner === true) return { cls: "orphan", text: "driven, no owner" };
  if (l.state === "routed") return { cls: "routed", text: "routed" };
  if (l.state === "reserved") return { cls: "reserved", text: "reserved" };
  return { cls: "free", text: "free" };
}

// Who drives a line: the bridges as read from the hardware, else the manager's record.
function drivers(l) {
  if (Array.isArray(l.driven_by)) return l.driven_by;
  return l.source && l.state === "routed" ? [l.source.segment] : [];
}

function enumeration(e) {
  const s = el("section", { id: "enumeration" }, el("h2", {}, "Chassis enumeration"));
  if (e.error) { s.append(errorLine(e.error)); return s; }
  const t = el("table", {}, el("tr", {}, el("th", {}, "model"), el("th", {}, "count"), el("th", {}, "chassis")));
  for (const m of e.models || []) {
    if (!m.count) continue;
    const list = (m.chassis || []).map(c => "#" + c.index + " = " +
      (c.chassis_number ? "chassis " + c.chassis_number : "no described chassis") +
      " (root bus " + c.root_buses.join(", ") + ")" +
      (c.described_as ? ", described as a " + c.described_as + ": not counted again" : "")).join("; ");
    t.append(el("tr", {}, el("td", {}, m.model), el("td", {}, String(m.counted ?? m.count)), el("td", {}, list)));
  }
  s.append(t);
  return s;
}

function modules(sm) {
  const d = el("div", { class: "modules" });
  d.append(el("p", {}, "System module driver: " + (sm.library || "none registered") + " (" + sm.vendor + " " + sm.model + ")"));
  if (sm.error) d.append(errorLine(sm.error));
  for (const m of sm.modules || []) {
    let text = m.name + " at " + m.address;
    if (m.eeprom) text += "; EEPROM " + m.eeprom.model + ", serial " + m.eeprom.serial +
      (m.eeprom.checksum_valid ? " (checksum valid)" : " (checksum INVALID)");
    d.append(el("p", { class: "module" }, text));
    if (m.eeprom_error) d.append(el("p", { class: "error" }, "EEPROM not read: " + m.eeprom_error));
  }
  return d;
}

// Segments side by side, each with its slots and eight lines; the bridges between them carry an
// arrow per driven line in the direction it drives.
function triggerView(c) {
  const segs = (c.trigger.segments || []).map(s => s.segment);
  for (const b of c.trigger_buses || []) if (!segs.includes(b)) segs.push(b);
  const slots = c.slots || [];
  const perSeg = segs.map(s => slots.filter(x => x.segment === s));
  const maxSlots = Math.max(1, ...perSeg.map(p => p.length));
  const top = 30 + maxSlots * SLOT_H + 8;
  const width = PAD * 2 + segs.length * COL_W + (segs.length - 1) * BRIDGE_W;
  const height = top + 8 * ROW_H + PAD;
  const svg = svgEl("svg", { width: width, height: height, class: "chassis-view", viewBox: "0 0 " + width + " " + height });
  const colX = i => PAD + i * (COL_W + BRIDGE_W);
  const rowY = line => top + line * ROW_H;
  const lineOf = (seg, n) => {
    const s = (c.trigger.segments || []).find(x => x.segment === seg);
    return s ? s.lines.find(l => l.line === n) : undefined;
  };

  segs.forEach((seg, i) => {
    const x = colX(i);
    const g = svgEl("g", { class: "segment", "data-segment": seg });
    g.append(svgEl("rect", { x: x, y: 2, width: COL_W, height: height - 4, rx: 6, class: "segment-box" }));
    g.append(svgEl("text", { x: x + 8, y: 20, class: "segment-title" }, "Segment " + seg));
    perSeg[i].forEach((s, k) => {
      const label = "slot " + s.slot + "  " + (s.model || s.module || "") + (s.resource ? "  " + s.resource : "");
      g.append(svgEl("text", { x: x + 8, y: 30 + (k + 1) * SLOT_H - 4, class: "slot", "data-slot": s.slot }, label));
    });
    for (let n = 0; n < 8; ++n) {
      const l = lineOf(seg, n) || { line: n, error: "not read" };
      const st = lineState(l);
      const y = rowY(n);
      const row = svgEl("g", { class: "line", "data-line": n, "data-state": l.state || "", "data-owner": l.owner || "",
                               "data-mark": st.cls });
      row.append(svgEl("rect", { x: x + 4, y: y, width: COL_W - 8, height: ROW_H - 4, rx: 3, class: st.cls }));
      let text = "TRIG" + n + "  " + st.text;
      if (l.owner) text += "  " + l.owner;
      if (l.source && l.state === "routed") text += "  \u2190 " + l.source.segment + ":" + l.source.line;
      row.append(svgEl("text", { x: x + 10, y: y + 15 }, text));
      row.addEventListener("click", () => pick(c.number, seg, n));
      g.append(row);
    }
    svg.append(g);
  });

  // Bridge k joins segs[k] and segs[k+1].
  for (let k = 0; k + 1 < segs.length; ++k) {
    const left = segs[k], right = segs[k + 1];
    const x0 = colX(k) + COL_W, x1 = colX(k + 1);
    const reg = k === 0 ? "0x1C" : "0x1E";
    const g = svgEl("g", { class: "bridge", "data-bridge": k });
    g.append(svgEl("rect", { x: x0 + 8, y: top - 4, width: BRIDGE_W - 16, height: 8 * ROW_H + 4, rx: 4, class: "bridge-box" }));
    g.append(svgEl("text", { x: x0 + BRIDGE_W / 2, y: top - 10, class: "bridge-title" }, "bridge " + k + " (" + reg + ")"));
    for (let n = 0; n < 8; ++n) {
      for (const [from, to] of [[left, right], [right, left]]) {
        const l = lineOf(to, n);
        if (!l || !drivers(l).includes(from)) continue;
        const st = lineState(l);
        const y = rowY(n) + (ROW_H - 4) / 2;
        const right_ward = from === left;
        const xs = right_ward ? x0 + 4 : x1 - 4, xe = right_ward ? x1 - 4 : x0 + 4;
        const tip = right_ward ? -8 : 8;
        const a = svgEl("g", { class: "arrow " + st.cls, "data-bridge": k, "data-line": n, "data-from": from, "data-to": to });
        a.append(svgEl("title", {}, "line " + n + ": segment " + from + " drives segment " + to +
                                    (l.owner ? " for " + l.owner : "") + " (" + st.text + ")"));
        a.append(svgEl("line", { x1: xs, y1: y, x2: xe + tip, y2: y }));
        a.append(svgEl("path", { d: "M" + xe + " " + y + " l" + tip + " -5 l0 10 z" }));
        g.append(a);
      }
    }
    svg.append(g);
  }
  return svg;
}

function slotTable(c) {
  const t = el("table", { class: "slots" }, el("tr", {}, el("th", {}, "slot"), el("th", {}, "segment"),
    el("th", {}, "module"), el("th", {}, "model"), el("th", {}, "VISA resource")));
  for (const s of c.slots || [])
    t.append(el("tr", { "data-slot": s.slot }, el("td", {}, String(s.slot)), el("td", {}, s.segment ? String(s.segment) : "?"),
      el("td", {}, s.module || ""), el("td", {}, s.model || ""), el("td", { class: "mono" }, s.resource || "")));
  return t;
}

function owners(trigger) {
  const set = new Set();
  for (const s of trigger.segments || []) for (const l of s.lines) if (l.owner) set.add(l.owner);
  return [...set].sort();
}

function chassis(c) {
  const s = el("section", { class: "chassis", "data-chassis": c.number },
    el("h2", {}, "Chassis " + c.number + ": " + c.vendor + " " + c.model + ", serial " + c.serial));
  s.append(modules(c.system_modules));
  if (c.bridges) {
    s.append(c.bridges.error ? el("p", { class: "error" }, "bridges not read: " + c.bridges.error)
      : el("p", { class: "bridges mono" }, "bridge registers 0x1C = " + c.bridges.register_0x1C +
                                           ", 0x1E = " + c.bridges.register_0x1E));
  }
  const t = c.trigger;
  s.append(el("p", {}, "Trigger manager: " + (t.manager || "none")));
  if (t.error) s.append(errorLine(t.error));
  s.append(el("div", { class: "view" }, triggerView(c)));
  s.append(el("h3", {}, "Slots"), slotTable(c));
  for (const o of owners(t)) {
    const b = el("button", { type: "button", class: "release", "data-label": o }, "Release " + o);
    b.addEventListener("click", () => act("release", { label: o }));
    s.append(b);
  }
  return s;
}

function instruments(ins) {
  const s = el("section", { id: "instruments" }, el("h2", {}, "Instruments"));
  if (ins.error) s.append(errorLine(ins.error));
  if (ins.visa && ins.visa.error) s.append(el("p", { class: "error" }, "VISA: " + ins.visa.error));
  const t = el("table", {}, el("tr", {}, el("th", {}, "name"), el("th", {}, "model"), el("th", {}, "VISA resource"),
                                 el("th", {}, "bus"), el("th", {}, "chassis"), el("th", {}, "slot"), el("th", {}, "window")));
  for (const m of ins.modules || []) {
    const w = m.visa && m.visa.window ? m.visa.window.base + " (" + m.visa.window.size + " bytes)" : "";
    t.append(el("tr", {}, el("td", {}, m.name || ""), el("td", {}, m.model || ""),
                el("td", { class: "mono" }, m.resource || m.error || ""), el("td", {}, String(m.bus ?? "")),
                el("td", {}, String(m.chassis ?? "")), el("td", {}, String(m.slot ?? "")), el("td", {}, w)));
  }
  s.append(t);
  return s;
}

function legend() {
  const items = [["free", "free"], ["reserved", "reserved"], ["routed", "routed (arrow: the bridge drives it)"],
                 ["orphan", "driven, no owner"], ["conflict", "TWO DRIVERS"], ["error", "not read"]];
  const p = el("p", { class: "legend" }, "Legend: ");
  for (const [cls, text] of items) p.append(el("span", { class: "swatch " + cls }), text + "  ");
  return p;
}

function draw(report) {
  const view = el("div", { id: "view" }, legend(), enumeration(report.enumeration));
  for (const c of report.chassis) view.append(chassis(c));
  if (!report.chassis.length) view.append(el("p", {}, "No chassis in the PXI system description (pxisys.ini)"));
  view.append(instruments(report.instruments));
  document.getElementById("view").replaceWith(view);
}

function setStatus(text) { document.getElementById("status").textContent = text; }

// A click on a line fills the form with its place.
function pick(chassisNumber, segment, line) {
  document.getElementById("act-chassis").value = chassisNumber;
  document.getElementById("act-segment").value = segment;
  document.getElementById("act-line").value = line;
}

const VERB_TEXT = {
  reserve: b => "Reserve line " + b.line + " of segment " + b.segment + " on chassis " + b.chassis + " for \"" + b.label + "\"?",
  unreserve: b => "Release line " + b.line + " of segment " + b.segment + " on chassis " + b.chassis + " held by \"" + b.label + "\"?",
  route: b => "Route line " + b.line + " from segment " + b.from + " onto segment " + b.segment + " on chassis " + b.chassis + " for \"" + b.label + "\"?",
  unroute: b => "Clear the route onto line " + b.line + " of segment " + b.segment + " on chassis " + b.chassis + " for \"" + b.label + "\"?",
  release: b => "Release every trigger line and route held by \"" + b.label + "\"?",
};

async function act(verb, body) {
  const result = document.getElementById("act-result");
  if (!body.label) { result.textContent = "type a label first"; return; }
  if (!window.confirm(VERB_TEXT[verb](body))) return;
  try {
    const r = await fetch("/" + verb, { method: "POST", headers: { "Content-Type": "application/json" },
                                        body: JSON.stringify(body) });
    const answer = await r.json().catch(() => null);
    if (!r.ok || !answer) result.textContent = verb + " refused (HTTP " + r.status + ")";
    else if (verb === "release") result.textContent = answer.released ? "released \"" + body.label + "\"" : "could not release \"" + body.label + "\"";
    else result.textContent = answer.message;
  } catch (e) {
    result.textContent = verb + " not sent: " + e;
  }
}

function formBody(verb) {
  const num = id => Number(document.getElementById(id).value);
  const body = { label: document.getElementById("act-label").value };
  if (verb === "release") return body;
  Object.assign(body, { chassis: num("act-chassis"), segment: num("act-segment"), line: num("act-line") });
  if (verb === "route") body.from = num("act-from");
  return body;
}

function start() {
  const form = document.getElementById("actions");
  form.hidden = false;
  for (const b of form.querySelectorAll("button[data-verb]"))
    b.addEventListener("click", () => act(b.dataset.verb, formBody(b.dataset.verb)));
  const first = document.getElementById("report-data");
  try { draw(JSON.parse(first.textContent)); } catch (e) { setStatus("report not drawn: " + e); }
  const events = new EventSource("/events");
  events.onopen = () => setStatus("live: updated when the state changes");
  events.onmessage = m => {
    draw(JSON.parse(m.data));
    setStatus("live: updated " + new Date().toLocaleTimeString());
  };
  // The browser tries again by itself; the page says so meanwhile.
  events.onerror = () => setStatus("lost the server at " + new Date().toLocaleTimeString() + "; trying again");
}

start();

// Drives the built page in Debian's headless Chromium against a real
// host-bridge-server on a temporary state root, with the real server as
// the configured server program.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

// A free loopback port, reserved by a helper program the way every C++
// test program reserves its ports (and the two after a relay's), so that no
// test running beside this one is handed it before its program binds it.
// The reservations last as long as this process.
let reserver;

export function freePort() {
  if (!reserver) {
    const child = spawn(need("QV_PORT_RESERVER"), [], { stdio: ["pipe", "pipe", "inherit"] });
    const waiting = [];
    let buffered = "";
    child.stdout.on("data", (d) => {
      buffered += d.toString();
      for (let nl; (nl = buffered.indexOf("\n")) >= 0; buffered = buffered.slice(nl + 1))
        waiting.shift()?.resolve(Number(buffered.slice(0, nl)));
    });
    reserver = { child, waiting, gone: null };
    const fail = (error) => {
      reserver.gone ??= error;
      for (const w of waiting.splice(0)) w.reject(reserver.gone);
    };
    child.stdin.on("error", () => {});
    child.once("error", fail);
    child.once("exit", (code, signal) => fail(new Error(`the port reserver exited (${signal ?? code})`)));
  }
  // Answers come in the order asked.
  return new Promise((resolve, reject) => {
    if (reserver.gone) return reject(reserver.gone);
    reserver.waiting.push({ resolve, reject });
    reserver.child.stdin.write("\n");
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `check` returns a truthy value; fails with `what` after `ms`.
export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(150);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

export class Bridge {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), "qv-ui-"));
    this.root = join(this.dir, "root");
    this.err = "";
    this.env = {};
  }

  async start() {
    this.port = await freePort();
    mkdirSync(join(this.dir, "home"), { recursive: true });
    this.child = spawn(need("QV_HOST_BRIDGE"), [], {
      env: {
        PATH: process.env.PATH,
        HOME: join(this.dir, "home"),
        XDG_CONFIG_HOME: join(this.dir, "xdg-config"),
        XDG_DATA_HOME: join(this.dir, "xdg-data"),
        QUORVANE_HOST_STATE_DIR: this.root,
        QUORVANE_HOST_BRIDGE_PORT: String(this.port),
        QUORVANE_HOST_TRACE: "1",
        // Up to a minute for a healthy start, as a busy machine may need.
        QUORVANE_HOST_TEST_HEALTH_TRIES: "200",
        ASAN_OPTIONS: "detect_leaks=0",
        ...this.env,
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.child.stderr.on("data", (d) => (this.err += d.toString()));
    await until("the bridge to listen", () => this.err.includes("bridge listening"), 15000);
    this.origin = `http://127.0.0.1:${this.port}`;
  }

  async call(cmd, args = {}) {
    const r = await fetch(`${this.origin}/__invoke`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
    return r.json();
  }

  async ok(cmd, args = {}) {
    const r = await this.call(cmd, args);
    if (!r.ok) throw new Error(`${cmd} failed: ${r.error}`);
    return r.value;
  }

  // A saved configuration on free ports with the real server program.
  async saveConfig(changes = {}) {
    const fresh = await this.ok("fresh_config", { serverName: "Browser Den" });
    const port = await freePort();
    const config = {
      ...fresh,
      port,
      adminPort: await freePort(),
      serverExe: need("QV_SERVER"),
      autoRestart: false,
      openAfterStart: false,
      backups: { ...fresh.backups, schedule: "off" },
      registration: { mode: "open", code: null },
      ...changes,
    };
    await this.ok("save_config", { config });
    return config;
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      await this.call("stop_server").catch(() => {});
      const exited = new Promise((r) => this.child.once("exit", r));
      this.child.kill("SIGTERM");
      await Promise.race([exited, sleep(10000)]);
      if (this.child.exitCode === null) this.child.kill("SIGKILL");
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The signed test components over loopback HTTPS; `env` points the bridge
// at them. Served until `stop`.
export async function serveComponents() {
  const child = spawn(need("QV_COMPONENT_SERVER"), [], { env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" }, stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d.toString()));
  await until("the component server", () => out.includes("\n"), 15000);
  const exited = new Promise((r) => child.once("exit", r));
  return {
    env: JSON.parse(out.split("\n")[0]),
    async stop() {
      child.stdin.end();
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

export async function openPage(bridge) {
  const profile = join(bridge.dir, "chromium-profile");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const calls = [];
  const problems = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__invoke")) calls.push(JSON.parse(r.postData() ?? "{}"));
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  // The page asks in its own dialog; a dialog of the browser is a fault
  // (in the host's window it is titled with the page's internal address).
  page.on("dialog", async (d) => {
    problems.push(`a browser ${d.type()} dialog opened: ${d.message()}`);
    await d.dismiss();
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.origin });
  await page.goto(`${bridge.origin}/`);
  return { context, page, calls, problems };
}

export const note = (page) => page.locator(".qv-note[role=status]");

export async function noteReads(page, text, ms = 30000) {
  let seen = "";
  try {
    return await until(`the note "${text}"`, async () => {
      const t = (await note(page).count()) > 0 ? await note(page).textContent() : "";
      seen = t ?? "";
      return (typeof text === "string" ? t === text : text.test(seen)) ? t : false;
    }, ms);
  } catch (e) {
    e.message += `; the note read ${JSON.stringify(seen)}`;
    throw e;
  }
}

export async function nav(page, label) {
  await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: label, exact: true }).click();
  await page.getByRole("heading", { level: 1, name: label, exact: true }).waitFor();
}

// Records every text the status note takes, so short-lived notes are seen.
export async function watchNotes(page) {
  await page.evaluate(() => {
    const seen = (window.__notes = []);
    const record = () => {
      const t = document.querySelector(".qv-note[role=status]")?.textContent ?? "";
      if (seen[seen.length - 1] !== t) seen.push(t);
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    record();
  });
  return () => page.evaluate(() => window.__notes.slice());
}

// The page's own question: waits for it, checks its text, types `input` when
// it asks for one, and presses `press` ("Cancel" or the confirming button).
// Gives the question's text.
// With `shot`, a screenshot of the question goes to $QV_SHOTS/<shot>.png.
export async function answerDialog(page, text, press, input, shot) {
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  const asked = await dialog.locator(".qv-dialog-text").textContent();
  if (typeof text === "string" ? asked !== text : !text.test(asked)) throw new Error(`the dialog asked ${JSON.stringify(asked)}`);
  if (input !== undefined) await dialog.getByRole("textbox").fill(input);
  if (shot && process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `${shot}.png`) });
  await dialog.getByRole("button", { name: press, exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
  return asked;
}

export const sizes = {
  small: { width: 1024, height: 700 },
  first: { width: 1120, height: 760 },
  large: { width: 1440, height: 900 },
};

// What a newcomer would see as broken in the window as it is drawn now:
// a menu item out of sight, a control (button, input, select, label) or a
// card outside its card, the main area scrolling sideways, a button whose
// text wraps or is cut, a row whose buttons do not share one line, a form
// control drawn in light browser colours. Gives one text per fault.
export function layoutProblems(page) {
  return page.evaluate(async () => {
    // What a resize or a change asked for is drawn first.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const problems = [];
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
    };
    const label = (el) =>
      `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${(el.textContent || el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.getAttribute("title") || "").trim().replace(/\s+/g, " ").slice(0, 50)}"`;
    const within = (r, c, slack = 0.5) =>
      r.left >= c.left - slack && r.right <= c.right + slack && r.top >= c.top - slack && r.bottom <= c.bottom + slack;
    const box = (r) => `[${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}]`;

    // Under an open dialog the menu is out of reach by design.
    const nav = document.querySelector("nav[aria-label=Screens]");
    for (const item of document.querySelector("dialog[open]") ? [] : nav.querySelectorAll("button")) {
      const r = item.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (r.top < 0 || r.bottom > innerHeight || !hit || !item.contains(hit)) problems.push(`menu item ${label(item)} is out of sight ${box(r)}`);
    }

    const main = document.querySelector("main");
    if (main.scrollWidth > main.clientWidth + 1) problems.push(`the main area scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
    const mainBox = main.getBoundingClientRect();
    const mainInner = { left: mainBox.left, right: mainBox.left + main.clientWidth, top: -Infinity, bottom: Infinity };
    const cards = ".qv-panel, .qv-headline, .qv-alert, .qv-pending, fieldset, aside";
    const cardOf = (el) => el.parentElement?.closest(cards) ?? null;
    const inside = (el, what) => {
      const card = cardOf(el);
      const c = card ? card.getBoundingClientRect() : main.contains(el) ? mainInner : null;
      if (c && !within(el.getBoundingClientRect(), c))
        problems.push(`${what} ${label(el)} ${box(el.getBoundingClientRect())} lies outside its ${card ? label(card).slice(0, 30) : "main area"} ${box(c)}`);
    };
    for (const el of document.querySelectorAll("button, input, select, textarea, label")) if (shown(el)) inside(el, "control");
    for (const el of main.querySelectorAll(cards)) if (shown(el)) inside(el, "card");
    const statusbox = document.querySelector(".qv-statusbox");
    if (statusbox) inside(statusbox, "status box");

    // Controls drawn over one another (neither inside the other).
    const controls = [...main.querySelectorAll("button, input, select, textarea, label")].filter(shown);
    controls.forEach((a, i) => {
      const ra = a.getBoundingClientRect();
      for (const c of controls.slice(i + 1)) {
        if (a.contains(c) || c.contains(a) || (a.tagName === "LABEL" && a.control === c) || (c.tagName === "LABEL" && c.control === a)) continue;
        const rc = c.getBoundingClientRect();
        const w = Math.min(ra.right, rc.right) - Math.max(ra.left, rc.left);
        const h = Math.min(ra.bottom, rc.bottom) - Math.max(ra.top, rc.top);
        if (w > 1 && h > 1) problems.push(`${label(a)} ${box(ra)} and ${label(c)} ${box(rc)} overlap`);
      }
    });

    // Labelled fields side by side: their labels on one level, and their
    // controls on one level below them.
    const fieldRows = new Set([...main.querySelectorAll(".qv-field")].filter(shown).map((f) => f.parentElement));
    for (const row of fieldRows) {
      const fields = [...row.children].filter((f) => f.classList.contains("qv-field") && shown(f));
      const level = (f, what) => f.querySelector(what)?.getBoundingClientRect().top;
      fields.forEach((a, i) => {
        const ra = a.getBoundingClientRect();
        for (const c of fields.slice(i + 1)) {
          const rc = c.getBoundingClientRect();
          if (Math.min(ra.bottom, rc.bottom) <= Math.max(ra.top, rc.top)) continue;
          const control = "input, select, textarea, .qv-field-control";
          const [la, lc, ca, cc] = [level(a, ".qv-field-label"), level(c, ".qv-field-label"), level(a, control), level(c, control)];
          if (Math.abs(la - lc) > 1.5 || Math.abs(ca - cc) > 1.5)
            problems.push(`${label(a).slice(0, 40)} and ${label(c).slice(0, 40)} side by side: labels at ${Math.round(la)}/${Math.round(lc)}, controls at ${Math.round(ca)}/${Math.round(cc)}`);
        }
      });
    }

    // A button's width with its text on one line.
    const measure = document.createElement("canvas").getContext("2d");
    const oneLine = (b) => {
      const cs = getComputedStyle(b);
      measure.font = cs.font;
      const sides = ["paddingLeft", "paddingRight", "borderLeftWidth", "borderRightWidth"].reduce((sum, k) => sum + parseFloat(cs[k]), 0);
      return measure.measureText(b.textContent).width + sides;
    };
    // Two fragments of a text that do not overlap vertically are two lines.
    const twoLines = (rects) => rects.some((a) => rects.some((b) => b.top >= a.bottom - 1));
    for (const b of document.querySelectorAll("button")) {
      if (!shown(b)) continue;
      const range = document.createRange();
      range.selectNodeContents(b);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      // A long action may take two lines, and only where its box is narrower than its one line.
      if (twoLines(rects) && !(b.classList.contains("qv-button-long") && oneLine(b) > b.parentElement.clientWidth))
        problems.push(`button ${label(b)} wraps its text`);
      if (b.scrollWidth > b.clientWidth + 1) problems.push(`button ${label(b)} cuts its text`);
    }
    // A button wider than the block it sits in runs past its right edge.
    for (const b of document.querySelectorAll("button")) {
      if (!shown(b)) continue;
      let block = b.parentElement;
      while (block && /^(inline|contents)/.test(getComputedStyle(block).display)) block = block.parentElement;
      if (!block) continue;
      const rb = b.getBoundingClientRect();
      const rc = block.getBoundingClientRect();
      const cs = getComputedStyle(block);
      const left = rc.left + block.clientLeft + parseFloat(cs.paddingLeft);
      const right = rc.left + block.clientLeft + block.clientWidth - parseFloat(cs.paddingRight);
      if (rb.left < left - 0.5 || rb.right > right + 0.5)
        problems.push(`button ${label(b)} ${box(rb)} runs past its box ${label(block).slice(0, 30)} (${Math.round(left)} to ${Math.round(right)})`);
    }
    for (const row of main.querySelectorAll("[role=listitem]")) {
      const controls = [...row.querySelectorAll("button, select")].filter(shown).map((c) => c.getBoundingClientRect());
      if (twoLines(controls)) problems.push(`the buttons of row ${label(row).slice(0, 40)} do not share one line`);
    }

    // Relative luminance of a computed colour, 0 (black) to 1 (white).
    const light = (colour) => {
      const [r, g, b, a = 1] = (colour.match(/[\d.]+/g) ?? []).map(Number);
      if (a === 0) return 0;
      return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    };
    for (const s of document.querySelectorAll("select, input, textarea")) {
      if (!shown(s) || s.type === "color") continue;
      const cs = getComputedStyle(s);
      const clear = (s.type === "checkbox" || s.type === "radio") && !s.checked;
      if (s.tagName === "SELECT" || clear || s.type === "text" || s.type === "number" || s.tagName === "TEXTAREA") {
        const native = (s.tagName === "SELECT" || s.type === "checkbox" || s.type === "radio") && cs.appearance !== "none";
        if (light(cs.backgroundColor) > 0.35 || native)
          problems.push(`${label(s)} is drawn by the browser (${cs.appearance}, background ${cs.backgroundColor})`);
        if (s.type !== "checkbox" && s.type !== "radio" && light(cs.color) < 0.5) problems.push(`${label(s)} has dark text (${cs.color})`);
      }
    }
    // Text cut by its box: an element that clips (overflow hidden or clip,
    // or an ellipsis) with text wider or taller than it; a placeholder or a
    // chosen option wider than its control. A text cut on purpose carries its
    // whole text as its tooltip. The sidebar's note is judged by its lines,
    // below.
    const clips = (v) => v === "hidden" || v === "clip";
    for (const el of document.querySelectorAll("body *")) {
      if (!shown(el) || el.closest("svg") || (el.textContent ?? "").trim() === "" || el.tagName === "BUTTON") continue;
      if (el.matches(".qv-note[role=status]")) continue;
      if (el.getAttribute("title") === el.textContent) continue;
      const cs = getComputedStyle(el);
      if ((clips(cs.overflowX) || cs.textOverflow === "ellipsis") && el.scrollWidth > el.clientWidth + 1)
        problems.push(`text ${label(el)} is cut: ${el.scrollWidth} px wide in ${el.clientWidth}`);
      if (clips(cs.overflowY) && el.scrollHeight > el.clientHeight + 1)
        problems.push(`text ${label(el)} is cut: ${el.scrollHeight} px tall in ${el.clientHeight}`);
    }
    const pen = document.createElement("canvas").getContext("2d");
    const room = (el) => {
      const cs = getComputedStyle(el);
      pen.font = cs.font;
      return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    };
    for (const el of document.querySelectorAll("input, textarea, select")) {
      if (!shown(el)) continue;
      const text = el.tagName === "SELECT" ? (el.selectedOptions[0]?.text ?? "") : el.value === "" ? (el.placeholder ?? "") : "";
      if (text === "" || el.type === "checkbox" || el.type === "radio" || el.type === "color" || el.type === "file") continue;
      const space = room(el);
      const width = pen.measureText(text).width;
      if (width > space + 0.5) problems.push(`text ${label(el)} "${text}" is cut: ${Math.round(width)} px wide in ${Math.round(space)}`);
    }
    // The sidebar's note is a sentence to read, not a log: every line in
    // sight is whole, whatever box (the note's own, one around it, the
    // window) would cut it; a note of up to three lines shows all of them,
    // a longer one at least three, and lines out of sight are announced by
    // a sign in sight. A log box that scrolls shows part of a line as any
    // log does.
    for (const n of document.querySelectorAll(".qv-note[role=status]")) {
      if (!shown(n)) continue;
      let band = { top: 0, bottom: innerHeight };
      for (let el = n; el; el = el.parentElement) {
        if (getComputedStyle(el).overflowY === "visible") continue;
        const r = el.getBoundingClientRect();
        const top = r.top + el.clientTop;
        band = { top: Math.max(band.top, top), bottom: Math.min(band.bottom, top + el.clientHeight) };
      }
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = [];
      for (const l of [...range.getClientRects()].filter((l) => l.width > 0 && l.height > 0).sort((a, b) => a.top - b.top)) {
        const last = lines[lines.length - 1];
        if (last && l.top < last.bottom - 1) last.bottom = Math.max(last.bottom, l.bottom);
        else lines.push({ top: l.top, bottom: l.bottom });
      }
      const inSight = (l) => Math.max(0, Math.min(l.bottom, band.bottom) - Math.max(l.top, band.top));
      let whole = 0;
      for (const l of lines) {
        const part = inSight(l);
        if (part >= l.bottom - l.top - 1) whole++;
        else if (part > 1)
          problems.push(`the note's line at ${Math.round(l.top)} is cut: ${Math.round(part)} of ${Math.round(l.bottom - l.top)} px in sight`);
      }
      const text = `"${n.textContent.slice(0, 40)}"`;
      if (whole < Math.min(lines.length, 3)) problems.push(`the note ${text} of ${lines.length} lines shows ${whole} of them whole`);
      // Under an open dialog the signs are covered with the rest of the page.
      const uncovered = (sign) => {
        const sr = sign.getBoundingClientRect();
        return document.querySelector("dialog[open]") || sign.contains(document.elementFromPoint((sr.left + sr.right) / 2, (sr.top + sr.bottom) / 2));
      };
      const signed = [...document.querySelectorAll(".qv-note-more")].some((sign) => shown(sign) && /\d/.test(sign.textContent) && uncovered(sign));
      if (whole < lines.length && !signed) problems.push(`the note ${text} hides ${lines.length - whole} of its ${lines.length} lines without a sign`);
    }
    // A tooltip over an open dialog.
    for (const t of document.querySelectorAll("[role=tooltip]")) {
      if (!shown(t)) continue;
      const rt = t.getBoundingClientRect();
      for (const d of document.querySelectorAll("dialog[open]")) {
        const rd = d.getBoundingClientRect();
        if (Math.min(rt.right, rd.right) > Math.max(rt.left, rd.left) && Math.min(rt.bottom, rd.bottom) > Math.max(rt.top, rd.top))
          problems.push(`tooltip ${label(t)} ${box(rt)} lies over the open dialog ${box(rd)}`);
      }
    }
    return problems;
  });
}

// The sidebar's note as drawn: its line height, its lines above, in and
// below its box (from its scroll figures), the texts of its signs, and the
// pixels between the status box and the sidebar's foot. Null without a note.
export function noteView(page) {
  return page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const n = document.querySelector(".qv-note[role=status]");
    if (!n) return null;
    const line = parseFloat(getComputedStyle(n).lineHeight);
    const side = n.closest("aside");
    const foot = side.getBoundingClientRect().bottom - parseFloat(getComputedStyle(side).paddingBottom);
    return {
      line,
      above: n.scrollTop / line,
      shown: n.clientHeight / line,
      below: (n.scrollHeight - n.scrollTop - n.clientHeight) / line,
      signs: [...document.querySelectorAll(".qv-note-more")].map((s) => s.textContent),
      room: foot - n.closest(".qv-statusbox").getBoundingClientRect().bottom,
    };
  });
}

// What is wrong in a noteView: part lines in or out of sight; signs that
// are not exactly "▴ N lines above" while N lines are hidden above and
// "▾ N more lines" while N are hidden below; a note that hides lines while
// its box runs past the sidebar's foot or leaves room there for another line.
export function noteProblems(view) {
  if (!view) return [];
  const problems = [];
  const count = (x) => Math.round(x);
  for (const part of ["above", "shown", "below"])
    if (Math.abs(view[part] - count(view[part])) > 0.02) problems.push(`the note's lines ${part}: ${view[part].toFixed(2)}, not whole lines`);
  const [above, below] = [count(view.above), count(view.below)];
  const lines = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;
  const signs = [...(above > 0 ? [`▴ ${lines(above, "line")} above`] : []), ...(below > 0 ? [`▾ ${lines(below, "more line")}`] : [])];
  if (JSON.stringify(view.signs) !== JSON.stringify(signs))
    problems.push(`the note with ${above} lines above and ${below} below its box is signed ${JSON.stringify(view.signs)}, not ${JSON.stringify(signs)}`);
  if (above + below > 0 && (view.room < -0.6 || view.room >= view.line))
    problems.push(`the note hides ${above + below} lines while its status box ends ${view.room.toFixed(1)} px above the sidebar's foot (past it when negative)`);
  return problems;
}

// Every menu item's place, to see that nothing above the note moves.
export const menuPlaces = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("nav[aria-label=Screens] button, .qv-controls button, .qv-badges")].map((el) => {
      const r = el.getBoundingClientRect();
      return `${el.textContent} ${r.left},${r.top} ${r.width}×${r.height}`;
    }),
  );

// Screenshots of the window as it is, and of the rest of a main area that
// scrolls: name.png, name-2.png, …
export async function shootScreens(page, name) {
  const dir = process.env.QV_SHOTS;
  if (!dir) return [];
  mkdirSync(dir, { recursive: true });
  const files = [];
  const main = page.locator("main");
  await main.evaluate((m) => m.scrollTo(0, 0));
  for (let i = 1; i <= 5; i++) {
    const file = `${name}${i === 1 ? "" : "-" + i}.png`;
    await page.screenshot({ path: join(dir, file) });
    files.push(file);
    const more = await main.evaluate((m) => {
      if (m.scrollTop + m.clientHeight >= m.scrollHeight - 1) return false;
      m.scrollTo(0, m.scrollTop + m.clientHeight - 40);
      return true;
    });
    if (!more) break;
  }
  await main.evaluate((m) => m.scrollTo(0, 0));
  return files;
}

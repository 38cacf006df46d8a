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
  // Every dialog the page raises is accepted unless a scenario says otherwise.
  page.dialogs = [];
  page.answer = true;
  page.on("dialog", async (d) => {
    page.dialogs.push({ type: d.type(), message: d.message() });
    if (typeof page.answer === "string") await d.accept(page.answer);
    else if (page.answer) await d.accept();
    else await d.dismiss();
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

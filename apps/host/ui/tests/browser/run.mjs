// One browser scenario per run: `node run.mjs <scenario>`; a screenshot of
// the final page goes to $QV_SHOTS/<scenario>.png.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Bridge, nav, noteReads, openPage, until } from "./harness.mjs";

const button = (page, name) => page.getByRole("button", { name, exact: true });
const badge = (page) => page.locator(".qv-badges .qv-pill").first();

const scenarios = {
  // An unreadable configuration file blocks every save and the fresh setup.
  async unreadableConfig(b, page, calls) {
    const alert = page.getByRole("alert");
    await alert.waitFor();
    const text = await alert.textContent();
    assert.match(
      text,
      /The Host's configuration file host\.config\.json could not be read, so the setup is not shown and nothing is saved over it\./,
    );
    assert.match(text, /host\.config\.json/);
    assert.match(text, /Fix or move the file, then start the Host again\./);
    // The host's own failure text is shown as it came.
    const failure = await page.locator("#config-unreadable .qv-alert-detail").first().textContent();
    assert.equal(failure, b.loadError);
    assert.equal(await button(page, "Start Server").isDisabled(), true);
    await page.waitForTimeout(2500);
    assert.ok(calls.some((c) => c.cmd === "load_config"));
    assert.ok(!calls.some((c) => c.cmd === "fresh_config"), "fresh_config was called");
  },

  // Nothing saved: the setup opens on Server Profile with a fresh configuration.
  async nothingSaved(b, page, calls) {
    await page.getByRole("heading", { level: 1, name: "Server Profile" }).waitFor();
    const current = page.locator("[aria-current=page]");
    assert.equal(await current.textContent(), "Server Profile");
    await until("the sharing-setup focus", () => page.evaluate(() => document.activeElement?.id === "sharing-setup"));
    const fresh = calls.filter((c) => c.cmd === "fresh_config");
    assert.deepEqual(fresh, [{ cmd: "fresh_config", args: { serverName: "" } }]);
    assert.equal(await badge(page).textContent(), "Setup needed");
    assert.equal(await button(page, "Start Server").isDisabled(), false);
  },

  // Start, watch the badge and the Overview fill, then stop.
  async startAndStop(b, page) {
    await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped");
    const started = page.waitForResponse(
      async (r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "start_server",
      { timeout: 60000 },
    );
    await button(page, "Start Server").click();
    const reply = await (await started).json();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    await noteReads(page, reply.value[reply.value.length - 1]);
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");
    const headline = page.getByRole("region", { name: "Headline" });
    await until("a readiness headline", async () =>
      /All systems go|things? to finish/.test((await headline.textContent()) ?? ""),
    );
    const tile = (label) => page.getByRole("group", { name: label }).locator(".qv-tile-value");
    assert.equal(await tile("Server").textContent(), "Running");
    assert.equal(await tile("Access").textContent(), "Open registration");
    await until("the uptime", async () => /^\d+s$|^\d+m \d\ds$/.test((await tile("Uptime").textContent()) ?? ""));
    await until("people online", async () => /^\d+$/.test((await tile("People online").textContent()) ?? ""));
    await until("recent activity", async () =>
      (await page.locator(".qv-event").count()) > 0,
    );
    assert.match(await headline.textContent(), /%ready/);
    await button(page, "Stop Server").click();
    await noteReads(page, "Server stopped.");
    await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped");
    assert.match(await headline.textContent(), /Server stopped/);
  },
};

// What each scenario finds saved before the page opens.
const before = {
  async unreadableConfig(b) {
    mkdirSync(join(b.root, "config"), { recursive: true });
    writeFileSync(join(b.root, "config", "host.config.json"), "{ not json");
  },
  async startAndStop(b) {
    await b.saveConfig();
  },
};

const name = process.argv[2];
const scenario = scenarios[name];
if (!scenario) {
  console.error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(", ")}`);
  process.exit(2);
}

const b = new Bridge();
let opened;
let failed = false;
try {
  if (name === "unreadableConfig") await before.unreadableConfig(b);
  await b.start();
  const loaded = await b.call("load_config");
  if (!loaded.ok) b.loadError = loaded.error;
  if (before[name] && name !== "unreadableConfig") await before[name](b);
  opened = await openPage(b);
  await scenario(b, opened.page, opened.calls);
  assert.deepEqual(opened.problems, [], "the page reported errors");
  assert.equal(await opened.page.locator(".boot-error").count(), 0);
  console.log(`${name}: passed`);
} catch (e) {
  failed = true;
  console.error(`${name}: FAILED\n${e.stack ?? e}`);
  console.error(`bridge output:\n${b.err.slice(-4000)}`);
} finally {
  if (opened) {
    if (process.env.QV_SHOTS) {
      mkdirSync(process.env.QV_SHOTS, { recursive: true });
      await opened.page.screenshot({ path: join(process.env.QV_SHOTS, `${name}.png`), fullPage: true }).catch(() => {});
    }
    await opened.context.close();
  }
  await b.stop();
}
process.exit(failed ? 1 : 0);

// One browser scenario per run: `node run.mjs <scenario>`; a screenshot of
// the final page goes to $QV_SHOTS/<scenario>.png.
import assert from "node:assert/strict";
import { accessSync, constants, cpSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statfsSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { hostname, tmpdir } from "node:os";
import { chmodSync } from "node:fs";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { connect } from "node:net";
import { fileURLToPath } from "node:url";
import { runInsideNamespaces, startStun, whyNoNamespaces } from "./namespaces.mjs";
import {
  answerDialog,
  Bridge,
  freePort,
  layoutProblems,
  menuPlaces,
  nav,
  note,
  noteProblems,
  noteReads,
  noteView,
  openPage,
  serveComponents,
  shootScreens,
  sizes,
  until,
  watchNotes,
} from "./harness.mjs";

const button = (page, name) => page.getByRole("button", { name, exact: true });
const badge = (page) => page.locator(".qv-badges .qv-pill").first();
const tile = (page, label) => page.getByRole("group", { name: label }).locator(".qv-tile-value");

// The sidebar's two badges and its status lines.
async function sidebar(page) {
  return {
    badges: await page.locator(".qv-badges .qv-pill").allTextContents(),
    lines: await page.locator(".qv-statusline").allTextContents(),
  };
}

// The sidebar's Stop Server, confirmed in the page's dialog.
const stopQuestion = "Stop the server? Everyone connected is disconnected, and nobody can join until you start it again.";
async function stopServer(page) {
  await button(page, "Stop Server").click();
  await answerDialog(page, stopQuestion, "Stop Server");
  await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped");
}

// Waits for the answer of a command the page sends after this call.
const answerTo = (page, cmd) =>
  page.waitForResponse((r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === cmd, { timeout: 30000 });

// The Overview with its readiness report in: the headline shows the score.
async function overviewRead(page) {
  await nav(page, "Overview");
  await until("the readiness score", async () => /%ready/.test((await page.getByRole("region", { name: "Headline" }).textContent()) ?? ""));
}

// Runs `act` and gives the last line of the command's successful reply. A
// start waits for the server's health, which takes minutes of a sanitizer
// server on a machine whose every core is busy.
async function lastLineOf(page, cmd, act) {
  const answered = page.waitForResponse(
    async (r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === cmd,
    { timeout: 180000 },
  );
  await act();
  const reply = await (await answered).json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value[reply.value.length - 1];
}

// An account registered over the server's own HTTP: its id.
async function register(b, username, inviteCode) {
  const r = await fetch(`http://127.0.0.1:${b.config.port}/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ credentials: { username, password: "correct horse battery" }, device: { name: "d", platform: "p" }, inviteCode }),
  });
  const body = await r.json();
  return { status: r.status, id: body.userId ?? body.account?.id };
}

// Every screen, each when its content is in; Settings with its advanced part.
const walk = [
  ["Overview", (page) => page.getByRole("region", { name: "Headline" }).getByText(/%ready/).waitFor()],
  ["Server Profile", (page) => page.getByRole("region", { name: "Trust steps" }).waitFor()],
  ["Channels", (page) => page.getByRole("list", { name: "Operations" }).getByRole("listitem").first().waitFor()],
  ["Members", (page) => until("three members", async () => (await page.getByRole("list", { name: "Members" }).getByRole("listitem").count()) === 3)],
  ["Roles", (page) => page.getByRole("list", { name: "Server roles" }).getByRole("listitem").first().waitFor()],
  ["Invites", (page) => page.getByRole("region", { name: "Managed invites" }).getByRole("listitem").first().waitFor()],
  ["Voice", (page) => page.getByRole("region", { name: "Voice status" }).waitFor()],
  ["Connectivity", (page) => until("the address rows", async () => (await page.getByRole("region", { name: "Addresses" }).locator(".qv-kv-key").count()) > 0)],
  ["Backups", (page) => page.getByRole("group", { name: /^host-backup-/ }).first().waitFor()],
  ["Logs", (page) => page.getByRole("list", { name: "Host events" }).getByText(/Server started/).first().waitFor()],
  ["Settings", async (page) => {
    await button(page, "Show advanced settings ▾").click();
    await page.getByRole("region", { name: "Update the server" }).waitFor();
  }],
  ["Advanced", (page) => page.getByRole("list", { name: "Audit entries" }).getByRole("listitem").first().waitFor()],
];

// Screenshots of the page as it is now at the two window sizes checked by
// hand, as <name>-<width>x<height>.png; the viewport is put back after.
const writable = (p) => {
  try {
    accessSync(p, constants.W_OK);
    return true;
  } catch {
    return false;
  }
};

async function shots(page, name) {
  if (!process.env.QV_SHOTS) return;
  mkdirSync(process.env.QV_SHOTS, { recursive: true });
  const was = page.viewportSize();
  for (const [width, height] of [[1024, 700], [1440, 900]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(process.env.QV_SHOTS, `${name}-${width}x${height}.png`), fullPage: true });
  }
  await page.setViewportSize(was);
}

// Records, at every change of the page, which server state each part of it
// claims: the two badges, the sidebar's lines and note, the Overview's
// headline, Server tile and readiness checks. `states()` gives the records,
// each with what claimed what and the note's text.
async function recordServerStates(page) {
  await page.evaluate(() => {
    const seen = (window.__states = []);
    const byLabel = (name) => [...document.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === name);
    const read = () => {
      const claims = {};
      const badge = document.querySelector(".qv-badges .qv-pill")?.textContent;
      claims.badge = { Stopped: "stopped", "Starting…": "starting", Running: "running", "Stopping…": "stopping" }[badge] ?? badge;
      const health = document.querySelectorAll(".qv-badges .qv-pill")[1]?.textContent;
      if (health === "Healthy") claims.health = "running";
      if (health === "Offline") claims.health = "stopped";
      for (const line of [...document.querySelectorAll(".qv-statusline")].map((e) => e.textContent)) {
        const state = { "Server stopped": "stopped", "Server starting…": "starting", "Server running": "running", "Host healthy": "running", "Server stopping…": "stopping" }[line];
        if (state) claims.sidebar = state;
      }
      claims.note = document.querySelector(".qv-note[role=status]")?.textContent ?? "";
      const tile = byLabel("Server")?.querySelector(".qv-tile-value")?.textContent;
      if (tile) claims.tile = { Stopped: "stopped", "Starting…": "starting", Running: "running", "Stopping…": "stopping" }[tile] ?? tile;
      const title = byLabel("Headline")?.querySelector(".qv-headline-title")?.textContent;
      if (title === "Server stopped") claims.headline = "stopped";
      else if (title === "Starting…") claims.headline = "starting";
      else if (title === "Stopping…") claims.headline = "stopping";
      else if (title && /^(Checking…|All systems go|\d+ things? to finish)$/.test(title)) claims.headline = "running";
      // The readiness report's own check of the server.
      for (const row of document.querySelectorAll(".qv-check[aria-label='Server running']"))
        claims.checks = row.textContent.startsWith("✓") ? "running" : "stopped";
      const collapsed = byLabel("Healthy systems")?.querySelector("p")?.textContent ?? "";
      if (/(✓ |· )Server running( ·|$)/.test(collapsed)) claims.checks = "running";
      const last = seen[seen.length - 1];
      if (JSON.stringify(last) !== JSON.stringify(claims)) seen.push(claims);
    };
    new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
    read();
  });
  return () => page.evaluate(() => window.__states.slice());
}

// Every record claims one state everywhere; the notes of a start, its
// outcome and a stop claim one too.
function assertOneState(records, startedNote) {
  const noteState = { "Starting server…": "starting", "Stopping server…": "stopping", "Server stopped.": "stopped", [startedNote]: "running" };
  for (const r of records) {
    const { note, ...claims } = r;
    if (noteState[note]) claims.note = noteState[note];
    const states = new Set(Object.values(claims));
    assert.equal(states.size, 1, `the page claims ${[...states].join(" and ")} at once: ${JSON.stringify(r)}\nall: ${JSON.stringify(records)}`);
  }
}

// A long refusal in the note at the two window sizes checked by hand:
// nothing out of place, its lines whole and signed, and read to its end by
// its sign in the smaller one. Screenshots of each, and of the end.
async function refusalSeen(page, name) {
  const found = [];
  for (const [width, height] of [[1024, 700], [1440, 900]]) {
    await page.setViewportSize({ width, height });
    for (const p of [...(await layoutProblems(page)), ...noteProblems(await noteView(page))]) found.push(`${width}×${height} ${name}: ${p}`);
  }
  assert.deepEqual(found, []);
  await shots(page, name);
  // In the smaller window the note is read to its end by its sign.
  await page.setViewportSize({ width: 1024, height: 700 });
  let end = await noteView(page);
  for (let turn = 0; turn < 20 && Math.round(end.below) > 0; turn++) {
    const was = end.above;
    await page.locator(".qv-note-more-below").click();
    await until(`${name}: the note a page down`, async () => (end = await noteView(page)).above !== was);
  }
  assert.equal(Math.round(end.below), 0, `${name}: the note not read to its end (${JSON.stringify(end)})`);
  assert.deepEqual(noteProblems(end), []);
  if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `${name}-end-1024x700.png`), fullPage: true });
}

// Whether `piece` of the text shown in `shown` (the note, or the dialog
// that shows it whole) can be copied as printed: in sight whole (the note
// stepped by its keys to the line the piece starts on), and a drag of the
// mouse from its first character to its last selects, and the copy puts on
// the clipboard, exactly the piece. Gives one text per fault.
async function copiedAsPrinted(page, shown, piece, at) {
  const problems = [];
  const stepped = await shown.evaluate((el) => el.matches(".qv-note"));
  if (stepped) {
    await shown.focus();
    await shown.press("Home");
  }
  // The piece's first and last characters: their line in the text, where
  // they are drawn, and the band of the window that no box around them cuts.
  const place = () =>
    shown.evaluate((el, piece) => {
      const text = el.firstChild;
      const from = el.textContent.indexOf(piece);
      if (!text || text !== el.lastChild || from < 0) return null;
      const line = parseFloat(getComputedStyle(el).lineHeight);
      const box = el.getBoundingClientRect();
      const charAt = (i) => {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const r = [...range.getClientRects()].find((r) => r.width > 0);
        return { left: r.left, right: r.right, middle: (r.top + r.bottom) / 2, line: Math.floor((r.top - box.top - el.clientTop + el.scrollTop) / line) };
      };
      let band = { top: 0, bottom: innerHeight };
      for (let up = el; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowY === "visible") continue;
        const r = up.getBoundingClientRect();
        band = { top: Math.max(band.top, r.top + up.clientTop), bottom: Math.min(band.bottom, r.top + up.clientTop + up.clientHeight) };
      }
      return {
        first: charAt(from),
        last: charAt(from + piece.length - 1),
        band,
        wide: el.scrollWidth > el.clientWidth ? `${el.scrollWidth} px wide in ${el.clientWidth}` : null,
      };
    }, piece);
  let where = await place();
  if (!where) return [`${at}: ${JSON.stringify(piece)} is not in the text shown as one piece`];
  if (where.wide) problems.push(`${at}: the text runs past its box sideways, ${where.wide}`);
  if (stepped) {
    for (let i = 0; i < where.first.line; i++) await shown.press("ArrowDown");
    where = await place();
  }
  const seen = (c) => c.middle > where.band.top && c.middle < where.band.bottom;
  if (!seen(where.first) || !seen(where.last)) {
    problems.push(`${at}: ${JSON.stringify(piece)} takes lines ${where.first.line + 1} to ${where.last.line + 1}, not all in sight at once`);
    return problems;
  }
  await page.evaluate(() => getSelection().removeAllRanges());
  await page.mouse.move(where.first.left + 1, where.first.middle);
  await page.mouse.down();
  await page.mouse.move(where.last.right - 1, where.last.middle, { steps: 8 });
  await page.mouse.up();
  const selected = await page.evaluate(() => getSelection().toString());
  if (selected !== piece) problems.push(`${at}: a drag over ${JSON.stringify(piece)} selects ${JSON.stringify(selected)}`);
  await page.keyboard.press("Control+C");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  if (copied !== selected) problems.push(`${at}: the copy of ${JSON.stringify(selected)} gave ${JSON.stringify(copied)}`);
  await page.evaluate(() => getSelection().removeAllRanges());
  return problems;
}

// Every piece of the note copied as printed where the owner reads it: in the
// note while it shows every line, else in the dialog its opener shows it
// whole in, checked as drawn there at this size. Gives one text per fault.
async function noteCopied(page, pieces, at) {
  const view = await noteView(page);
  const cut = Math.round(view.above + view.below) > 0;
  const opener = page.locator(".qv-note-whole");
  if (!cut) {
    if ((await opener.count()) > 0) return [`${at}: a note shown whole offers to be read whole`];
    const found = [];
    for (const piece of pieces) found.push(...(await copiedAsPrinted(page, note(page), piece, `${at} in the note`)));
    return found;
  }
  if ((await opener.count()) !== 1) return [`${at}: a note of ${Math.round(view.above + view.shown + view.below)} lines shows ${Math.round(view.shown)} and cannot be read whole`];
  const text = await note(page).textContent();
  await opener.click();
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  const found = [];
  const shown = dialog.locator(".qv-dialog-text");
  if ((await shown.textContent()) !== text) found.push(`${at}: the dialog reads ${JSON.stringify(await shown.textContent())}`);
  for (const p of await layoutProblems(page)) found.push(`${at} with the note whole: ${p}`);
  const inSight = await dialog.evaluate((d) => {
    const r = d.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && d.scrollHeight <= d.clientHeight + 1;
  });
  if (!inSight) found.push(`${at}: the dialog with the note whole does not fit the window`);
  for (const piece of pieces) found.push(...(await copiedAsPrinted(page, shown, piece, `${at} in the dialog`)));
  const name = at.replace(/[^\w-]+/g, "-");
  if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `${name}-whole.png`) });
  await dialog.getByRole("button", { name: "Close", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
  if ((await note(page).textContent()) !== text) found.push(`${at}: the note changed when its dialog closed`);
  return found;
}

const scenarios = {
  // Every screen at the smallest and a large window, the secure-sharing
  // block with a certificate made: nothing out of sight or outside its card,
  // no wrapped button, every control in the theme. Screenshots of each.
  async screens(b, page) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await nav(page, "Server Profile");
    await page.locator("#sharing-mode-network").check();
    await until("the suggested name", async () => (await page.locator("#sharing-create-name").inputValue()) !== "");
    await button(page, "Create certificate").click();
    await noteReads(page, /^Certificate created for /);
    const found = [];
    const shots = [];
    for (const size of [sizes.small, sizes.first, sizes.large]) {
      await page.setViewportSize(size);
      for (const [item, ready] of walk) {
        // The screen before is left scrolled to its end.
        await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
        await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: item, exact: true }).click();
        await page.getByRole("heading", { level: 1, name: new RegExp(`^${item === "Voice" ? "Voice &" : item}`) }).waitFor();
        await ready(page);
        await until("the screen to load", async () => (await page.locator(".qv-spinner").count()) === 0);
        // Each screen opens at its top.
        const top = await page.locator("main").evaluate((m) => m.scrollTop);
        if (top !== 0) found.push(`${size.width}×${size.height} ${item}: opened scrolled ${top} px down`);
        for (const p of await layoutProblems(page)) found.push(`${size.width}×${size.height} ${item}: ${p}`);
        shots.push(...(await shootScreens(page, `screen-${size.width}x${size.height}-${item.toLowerCase().replace(/ /g, "-")}`)));
        if (item === "Channels") {
          // A button's tooltip, then the dialog its click opens: no tooltip over it.
          const remove = page.getByRole("list", { name: "Uncategorized" }).getByRole("listitem", { name: "lounge" }).getByRole("button", { name: "🗑" });
          await remove.hover();
          const tip = page.getByRole("tooltip");
          const shown = await until("the tooltip", async () => (await tip.count()) === 1 && (await tip.textContent()) === "Delete channel", 5000).catch(() => false);
          if (!shown) found.push(`${size.width}×${size.height} ${item}: the button's tooltip "Delete channel" did not show`);
          for (const p of await layoutProblems(page)) found.push(`${size.width}×${size.height} ${item} with a tooltip: ${p}`);
          const tipShot = `screen-${size.width}x${size.height}-channels-tooltip`;
          if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `${tipShot}.png`) });
          shots.push(`${tipShot}.png`);
          await remove.click();
          await page.getByRole("dialog").waitFor();
          const name = `screen-${size.width}x${size.height}-channels-delete-question`;
          if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `${name}.png`) });
          shots.push(`${name}.png`);
          for (const p of await layoutProblems(page)) found.push(`${size.width}×${size.height} ${item} with the dialog open: ${p}`);
          if ((await tip.count()) > 0) found.push(`${size.width}×${size.height} ${item}: a tooltip stays while the dialog is open`);
          await page.getByRole("dialog").getByRole("button", { name: "Cancel", exact: true }).click();
          await page.getByRole("dialog").waitFor({ state: "hidden" });
        }
      }
    }

    // The sidebar's note after each kind of action, at the three sizes: its
    // lines whole, a short one all in sight, a long one with its sign and
    // read to its last line with the wheel, a line a turn, its sign telling
    // the lines out of sight at every line, and the wheel over a note with
    // nothing to scroll kept from the page behind it.
    const noteSeen = async (at) => {
      const view = await noteView(page);
      for (const p of noteProblems(view)) found.push(`${at}: ${p}`);
      return view;
    };
    const noteCase = async (name) => {
      for (const size of [sizes.small, sizes.first, sizes.large]) {
        await page.setViewportSize(size);
        const at = `${size.width}×${size.height} note ${name}`;
        for (const p of await layoutProblems(page)) found.push(`${at}: ${p}`);
        const shot = async (suffix = "") => {
          const file = `note-${name}-${size.width}x${size.height}${suffix}.png`;
          if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, file) });
          shots.push(file);
        };
        await shot();
        let view = await noteSeen(`${at} at its start`);
        const more = page.locator(".qv-note-more");
        if ((await more.count()) === 0) {
          // A note hiding lines without its sign is among the problems above.
          if (await note(page).evaluate((n) => n.scrollHeight <= n.clientHeight)) await wheelKept(at);
          continue;
        }
        await note(page).hover();
        const lines = Math.round(view.above + view.shown + view.below);
        for (let turn = 1; Math.round(view.below) > 0 && turn <= lines; turn++) {
          const was = view.above;
          await page.mouse.wheel(0, view.line);
          const moved = await until(`${at} a line down`, async () => (await noteView(page)).above !== was, 5000).catch((e) => found.push(`${at}: ${e.message}`));
          if (moved !== true) break;
          view = await noteSeen(`${at} after ${turn} turns of the wheel`);
        }
        if (Math.round(view.below) > 0) {
          found.push(`${at}: not read to its end with the wheel`);
          continue;
        }
        for (const p of await layoutProblems(page)) found.push(`${at} at its end: ${p}`);
        await shot("-end");
        if (size === sizes.first) {
          // Read to its end, then a smaller window: it opens part-way,
          // signed above and below.
          await page.setViewportSize(sizes.small);
          const small = `${at} read to its end, then at ${sizes.small.width}×${sizes.small.height}`;
          for (const p of await layoutProblems(page)) found.push(`${small}: ${p}`);
          const partWay = await noteSeen(small);
          if (!(partWay.above > 0 && partWay.below > 0)) found.push(`${small}: not part-way (${JSON.stringify(partWay)})`);
          if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `note-${name}-part-way-1024x700.png`) });
          await page.setViewportSize(size);
          await noteSeen(`${at} at its end again`);
        }
        await page.locator(".qv-note-more-above").click();
        await until(`${at} back at its first line`, async () => (await noteView(page)).above === 0).catch((e) => found.push(`${at}: ${e.message}`));
        await noteSeen(`${at} back at its first line`);
      }
    };
    const wheelKept = async (at) => {
      const places = () =>
        page.evaluate(() => [
          document.scrollingElement.scrollTop,
          document.querySelector("aside").scrollTop,
          document.querySelector("main").scrollTop,
          JSON.stringify(document.querySelector(".qv-note[role=status]").getBoundingClientRect()),
        ]);
      await note(page).hover();
      const before = [await places(), await menuPlaces(page)];
      await page.evaluate(() => {
        window.__wheelKept = null;
        window.addEventListener("wheel", (e) => (window.__wheelKept = e.defaultPrevented), { once: true });
      });
      await page.mouse.wheel(0, 120);
      const kept = await until(`${at}: the wheel`, () => page.evaluate(() => (window.__wheelKept === null ? false : { kept: window.__wheelKept })));
      if (!kept.kept) found.push(`${at}: the wheel over the note went on to the page behind it`);
      for (const p of await layoutProblems(page)) found.push(`${at} after the wheel: ${p}`);
      const after = [await places(), await menuPlaces(page)];
      if (JSON.stringify(after) !== JSON.stringify(before)) found.push(`${at}: the wheel over the note moved ${JSON.stringify(before)} to ${JSON.stringify(after)}`);
    };

    await noteCase("certificate-created");

    await nav(page, "Invites");
    const managed = page.getByRole("region", { name: "Managed invites" });
    await button(page, "Create invite").click();
    const code = (await noteReads(page, /^Invite created: \S+$/)).slice("Invite created: ".length);
    await noteCase("invite-created");
    await managed.getByRole("listitem", { name: code }).getByRole("button", { name: "Revoke" }).click();
    await answerDialog(page, /^Revoke this invite\?/, "Revoke");
    await noteReads(page, "Invite revoked — it stops working immediately.");
    await noteCase("invite-revoked");

    await nav(page, "Channels");
    await page.getByPlaceholder("general").fill("briefings");
    await button(page, "Create channel").click();
    await noteReads(page, "Channel # briefings created.");
    await noteCase("channel-created");
    await page.getByRole("list", { name: "Uncategorized" }).getByRole("listitem", { name: "briefings" }).getByRole("button", { name: "🗑" }).click();
    await answerDialog(page, "Delete #briefings and its messages? This cannot be undone.", "Delete");
    await noteReads(page, "Channel deleted.");
    await noteCase("channel-deleted");

    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Voice", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: /^Voice &/ }).waitFor();
    await button(page, "Enable Voice").click();
    await noteReads(page, /\nYou can point the Advanced manual path at a livekit-server program instead\.$/, 60000);
    await noteCase("voice-enable-failed");
    // The status lines above a long note change with no resize (the host's
    // readiness turns healthy: "Host healthy" alone, or back), a line down
    // into it: it is fitted again, the same line first.
    const healthy = async (on) => {
      await page.unroute("**/__invoke");
      if (on)
        await page.route("**/__invoke", async (r) => {
          if (JSON.parse(r.request().postData() ?? "{}").cmd !== "owner_readiness") return r.fallback();
          const response = await r.fetch();
          const answer = await response.json();
          await r.fulfill({ response, json: { ...answer, value: { ...answer.value, state: "healthy" } } });
        });
      const lines = on ? ["Host healthy"] : ["Server running", "Voice not set up"];
      await until(`the status lines ${JSON.stringify(lines)}`, async () => JSON.stringify((await sidebar(page)).lines) === JSON.stringify(lines), 20000);
    };
    // Fitted at each size with the lines it opens with, then the other lines:
    // two at 1024×700 and 1440×900, one at 1120×760.
    await healthy(true);
    for (const [size, on] of [[sizes.small, false], [sizes.first, true], [sizes.large, false]]) {
      await page.setViewportSize(size);
      // The note is fitted to the new size in the page's next frame: a key
      // pressed before that steps through the note as it was, which at the
      // last size may have shown every line.
      await noteView(page);
      await note(page).press("Home");
      await note(page).press("ArrowDown");
      const text = await note(page).textContent();
      await healthy(on);
      const at = `${size.width}×${size.height} note voice-enable-failed with ${on ? "one status line" : "two status lines"} after ${on ? "two" : "one"}`;
      for (const p of await layoutProblems(page)) found.push(`${at}: ${p}`);
      const view = await noteSeen(at);
      if (view.above + view.below > 0 && Math.round(view.above) !== 1) found.push(`${at}: ${Math.round(view.above)} lines above, not the one stepped past`);
      if ((await note(page).textContent()) !== text) found.push(`${at}: the note changed`);
      if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `note-status-lines-${size.width}x${size.height}.png`) });
    }
    const manual = page.getByRole("region", { name: "Manual programs" });
    await manual.getByRole("button", { name: "Show" }).click();
    await manual.getByPlaceholder("/opt/livekit/livekit-server").fill(process.execPath);
    await manual.getByRole("button", { name: "Save voice setup" }).click();
    await noteReads(page, /^Voice setup saved\. .* started again\.$/);
    await noteCase("voice-setup-saved");
    await button(page, "Verify readiness").click();
    await noteReads(page, /^The media server did not answer: /, 60000);
    await noteCase("media-server-down");

    console.log(`screenshots: ${shots.join(" ")}`);
    assert.deepEqual(found, [], `${found.length} problems:\n${found.join("\n")}`);
  },

  // The sidebar at the three window sizes with no note, a short one and a
  // long one: every menu item in sight and in the same place, the long note
  // readable to its end inside the sidebar. Then the secure-sharing block
  // before and after a certificate: inside its card, padded, its choice
  // buttons showing which is chosen.
  async layout(b, page) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await until("the health badge", async () => (await page.locator(".qv-badges .qv-pill").nth(1).textContent()) !== "Checking…");
    const order = [sizes.first, sizes.large, sizes.small];
    const places = new Map();
    const sidebarOk = async (when) => {
      for (const size of order) {
        await page.setViewportSize(size);
        const key = `${size.width}×${size.height}`;
        const menu = (await layoutProblems(page)).filter((p) => p.startsWith("menu item") || p.startsWith("status box"));
        assert.deepEqual(menu, [], `${key} ${when}`);
        const now = await menuPlaces(page);
        if (!places.has(key)) places.set(key, now);
        assert.deepEqual(now, places.get(key), `${key} ${when}: the menu moved`);
      }
    };
    await sidebarOk("without a note");
    await nav(page, "Settings");
    await button(page, "Save access settings").click();
    await noteReads(page, "Settings saved.");
    await sidebarOk("with a short note");

    await nav(page, "Server Profile");
    await page.locator("#sharing-mode-network").check();
    const required = page.locator("#sharing-required");
    await required.waitFor();
    const create = page.getByRole("button", { name: "Create a certificate for my network" });
    const have = page.getByRole("button", { name: "I already have a certificate" });
    assert.equal(await create.getAttribute("aria-pressed"), "true");
    const look = (l) => l.evaluate((e) => { const c = getComputedStyle(e); return [c.backgroundColor, c.borderColor, c.color].join(" "); });
    assert.notEqual(await look(create), await look(have), "the chosen road looks like the other");
    for (const size of order) {
      await page.setViewportSize(size);
      const g = await page.evaluate(() => {
        const box = document.querySelector("#sharing-required").getBoundingClientRect();
        const first = document.querySelector("#sharing-required > *").getBoundingClientRect();
        const buttons = document.querySelector("#sharing-required .qv-row").getBoundingClientRect();
        const label = document.querySelector("#sharing-required .qv-field-label").getBoundingClientRect();
        return { padding: first.left - box.left, gap: label.top - buttons.bottom };
      });
      assert.ok(g.padding >= 8 && g.gap >= 6, `${size.width}×${size.height}: ${JSON.stringify(g)}`);
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} before the certificate`);
    }
    await button(page, "Create certificate").click();
    const long = await noteReads(page, /^Certificate created for /);
    await page.getByRole("region", { name: "Trust steps" }).waitFor();
    await sidebarOk("with a long note");
    for (const size of order) {
      await page.setViewportSize(size);
      await page.locator("#sharing-complete").scrollIntoViewIfNeeded();
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} with the certificate`);
      // The note steps to its last line from the keyboard, in whole lines.
      assert.deepEqual(noteProblems(await noteView(page)), [], `${size.width}×${size.height} at the note's start`);
      await note(page).press("End");
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} at the note's end`);
      assert.deepEqual(noteProblems(await noteView(page)), [], `${size.width}×${size.height} at the note's end`);
      const end = await note(page).evaluate((n) => {
        const r = n.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(n);
        const last = [...range.getClientRects()].at(-1);
        return { noteBottom: r.bottom, lastBottom: last.bottom, sidebarBottom: n.closest("aside").getBoundingClientRect().bottom };
      });
      assert.ok(end.lastBottom <= end.noteBottom + 1 && end.noteBottom <= end.sidebarBottom, JSON.stringify(end));
      assert.equal(await note(page).textContent(), long);
      if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `layout-${size.width}x${size.height}.png`) });
      await note(page).press("Home");
    }
  },


  // `npm run dev`: the dev server's page drives the bridge through the proxy,
  // and another site's request through the same proxy is refused.
  async devProxy(b, page) {
    process.env.QV_BRIDGE_URL = b.origin;
    const { createServer } = await import("vite");
    const ui = fileURLToPath(new URL("../..", import.meta.url));
    const port = await freePort();
    const dev = await createServer({
      root: ui,
      cacheDir: join(b.dir, "vite-cache"),
      logLevel: "silent",
      server: { port, hmr: false },
    });
    await dev.listen();
    try {
      const origin = `http://localhost:${port}`;
      const answered = page.waitForResponse((r) => r.url() === `${origin}/__invoke`, { timeout: 60000 });
      // The dev server answers the icon request with 404 (the bridge answers every path with a page).
      await page.route(`${origin}/favicon.ico`, (r) => r.fulfill({ status: 204 }));
      await page.goto(`${origin}/`);
      assert.equal((await answered).status(), 200);
      await page.getByRole("heading", { level: 1, name: "Server Profile" }).waitFor();
      const foreign = await fetch(`${origin}/__invoke`, {
        method: "POST",
        headers: { Origin: "http://evil.example", "Sec-Fetch-Site": "cross-site", "Content-Type": "text/plain" },
        body: JSON.stringify({ cmd: "server_status", args: {} }),
      });
      assert.equal(foreign.status, 403);
      assert.deepEqual(await foreign.json(), { ok: false, error: "the bridge does not serve other sites (Origin)" });
    } finally {
      await dev.close();
    }
  },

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
    // The host's own failure text is shown as it came, naming the file.
    const detail = page.locator("#config-unreadable .qv-alert-detail").first();
    const failure = await detail.textContent();
    assert.equal(failure, b.loadError);
    const file = join(b.root, "config", "host.config.json");
    assert.equal(failure, `config unreadable: ${file}: key must be a string at line 1 column 3`);
    assert.equal(await button(page, "Start Server").isDisabled(), true);
    await page.waitForTimeout(2500);
    assert.ok(calls.some((c) => c.cmd === "load_config"));
    assert.ok(!calls.some((c) => c.cmd === "fresh_config"), "fresh_config was called");
    await shots(page, "unreadableConfig-garbage");
    // A link to nothing in its place is named the same way, not taken for no setup.
    const gone = join(b.root, "config", "gone.json");
    unlinkSync(file);
    symlinkSync(gone, file);
    await page.reload();
    const link = `${file} is a link to ${gone}: No such file or directory`;
    await until("the link's line", async () => (await detail.count()) > 0 && (await detail.textContent()) === link);
    assert.equal(await button(page, "Start Server").isDisabled(), true);
    assert.ok(!calls.some((c) => c.cmd === "fresh_config"), "fresh_config was called");
    await shots(page, "unreadableConfig-link");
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

  // Stopped, "Show all" lists every check, the failing ones with their
  // messages and fixes; then a start shows one state everywhere from the
  // click until the health check has decided, and so does the stop.
  async startAndStop(b, page, calls) {
    await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped");
    await overviewRead(page);
    const report = await b.ok("owner_readiness");
    const failingChecks = report.items.filter((i) => !i.ok);
    assert.ok(failingChecks.length > 0 && failingChecks.length < report.items.length, JSON.stringify(report));
    // Stopped, the failing checks wait behind "Show all"; then they come
    // under "Needs attention" with their fixes, and "Healthy systems"
    // lists the passing ones alone.
    const attention = page.getByRole("region", { name: "Needs attention" });
    assert.equal(await attention.count(), 0);
    const healthy = page.getByRole("region", { name: "Healthy systems" });
    assert.equal(await healthy.locator(".qv-section-hint").textContent(), `${report.items.length - failingChecks.length} of ${report.items.length} checks passing.`);
    await healthy.getByRole("button", { name: "Show all" }).click();
    const failingList = attention.getByRole("list", { name: "Failing checks" });
    const passingList = healthy.getByRole("list", { name: "Passing checks" });
    await until("every check listed", async () =>
      (await failingList.getByRole("listitem").count()) === failingChecks.length &&
      (await passingList.getByRole("listitem").count()) === report.items.length - failingChecks.length);
    assert.equal(await attention.locator(".qv-section-hint").textContent(), "Finish these to get your server fully set up.");
    const fixLabel = { running: "Start", internet: "Fix automatically", config: "Open", voice: "Open", invite: "Open", backups: "Open", recovery: "Open" };
    for (const item of report.items) {
      const row = (item.ok ? passingList : failingList).getByRole("listitem", { name: item.label, exact: true });
      assert.equal(await row.textContent(), (item.ok ? "✓" : "!") + item.label + item.message + (item.ok ? "" : fixLabel[item.key] ?? ""), item.key);
    }
    assert.equal(await healthy.getByText("!", { exact: true }).count(), 0);
    await shots(page, "overview-stopped-all-checks");

    // The start, clicked from the stopped check's own fix button.
    const answered = page.waitForResponse((r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "start_server", { timeout: 180000 });
    const states = await recordServerStates(page);
    await failingList.getByRole("listitem", { name: "Server running", exact: true }).getByRole("button", { name: "Start" }).click();
    // The server program waits for the gate: the start stays under way
    // until the screenshots of it are taken.
    await until("the Starting badge", async () => (await badge(page).textContent()) === "Starting…");
    await shots(page, "overview-starting");
    writeFileSync(b.gate, "");
    const reply = await (await answered).json();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const startedNote = reply.value[reply.value.length - 1];
    await noteReads(page, startedNote);
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");
    const headline = page.getByRole("region", { name: "Headline" });
    await until("a readiness headline", async () =>
      /All systems go|things? to finish/.test((await headline.textContent()) ?? ""),
    );
    // Two more readiness passes of the Overview after the start.
    await answerTo(page, "owner_readiness");
    await answerTo(page, "owner_readiness");
    const during = await states();
    assertOneState(during, startedNote);
    assert.ok(during.some((r) => r.badge === "starting" && r.tile === "starting" && r.headline === "starting" && r.sidebar === "starting"), JSON.stringify(during));
    assert.ok(during.some((r) => r.badge === "running" && r.checks === "running"), JSON.stringify(during));
    assert.equal(await tile(page, "Server").textContent(), "Running");
    assert.equal(await tile(page, "Access").textContent(), "Open registration");
    await until("the uptime", async () => /^\d+s$|^\d+m \d\ds$/.test((await tile(page, "Uptime").textContent()) ?? ""));
    await until("people online", async () => /^\d+$/.test((await tile(page, "People online").textContent()) ?? ""));
    await until("recent activity", async () =>
      (await page.locator(".qv-event").count()) > 0,
    );
    assert.match(await headline.textContent(), /%ready/);
    await shots(page, "overview-running");

    // Stop Server asks first; Cancel leaves the server running.
    await button(page, "Stop Server").click();
    await answerDialog(page, stopQuestion, "Cancel", undefined, "startAndStop-stop-question");
    await answerTo(page, "server_status");
    assert.equal(await badge(page).textContent(), "Running");
    assert.ok(!calls.some((c) => c.cmd === "stop_server"), "stop_server was called");
    const stopping = await recordServerStates(page);
    await stopServer(page);
    await noteReads(page, "Server stopped.");
    assert.match(await headline.textContent(), /Server stopped/);
    await answerTo(page, "owner_readiness");
    assertOneState(await stopping(), startedNote);
  },

  // A restart from the sidebar: from the click on, the Uptime tile never
  // shows the stopped process's uptime beside the new one's state.
  async restartUptime(b, page) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await overviewRead(page);
    // Long enough up that the old uptime cannot pass for the new process's.
    await until("an uptime of 20 s", async () => (await b.ok("server_status")).uptimeSecs >= 20, 120000);
    await until("the uptime shown", async () => /^(\d+)s$/.test((await tile(page, "Uptime").textContent()) ?? "") && Number((await tile(page, "Uptime").textContent()).slice(0, -1)) >= 20);
    await page.evaluate(() => {
      const seen = (window.__uptimes = []);
      const read = () => {
        const value = (label) => [...document.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === label)?.querySelector(".qv-tile-value")?.textContent;
        const r = { server: value("Server"), uptime: value("Uptime") };
        const last = seen[seen.length - 1];
        if (!last || last.server !== r.server || last.uptime !== r.uptime) seen.push(r);
      };
      new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
      read();
    });
    const before = (await b.ok("server_status")).pid;
    await noteReads(page, await lastLineOf(page, "restart_server", () => button(page, "Restart").click()));
    const after = await b.ok("server_status");
    assert.notEqual(after.pid, before);
    // Two status passes after the restart's answer.
    await answerTo(page, "server_status");
    await answerTo(page, "server_status");
    const seen = await page.evaluate(() => window.__uptimes.slice());
    const secs = (t) => (/^(\d+)s$/.test(t) ? Number(t.slice(0, -1)) : /^(\d+)m (\d\d)s$/.test(t) ? Number(t.split("m")[0]) * 60 + Number(t.split(" ")[1].slice(0, -1)) : null);
    const firstRestarting = seen.findIndex((r) => r.server !== "Running");
    assert.ok(firstRestarting > 0, JSON.stringify(seen));
    const afterwards = seen.slice(firstRestarting).filter((r) => r.server === "Running").map((r) => secs(r.uptime));
    assert.ok(afterwards.length > 0, JSON.stringify(seen));
    // The first was read before `after`: never more than the new process's uptime.
    assert.ok(afterwards.every((u) => u !== null) && afterwards[0] <= after.uptimeSecs, JSON.stringify({ seen, after }));
    for (let i = 1; i < afterwards.length; i++) assert.ok(afterwards[i] >= afterwards[i - 1], `the uptime went back: ${JSON.stringify(seen)}`);
    await shots(page, "overview-after-restart");
  },

  // Live and restart changes in the pending banner, and Apply now.
  async pendingChanges(b, page) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");
    await nav(page, "Settings");
    await page.getByRole("combobox").first().selectOption("closed");
    await button(page, "Save access settings").click();
    await noteReads(page, "Settings saved.");
    const banner = page.getByRole("region", { name: "Pending changes" });
    await until("the live banner", async () => (await banner.count()) > 0 && (await banner.locator(".qv-pending-text").textContent()) === "1 can apply live (no restart)");
    await button(page, "Apply now").click();
    await noteReads(page, "Registration updated live.");
    await until("the banner to go", async () => (await banner.count()) === 0);
    const saved = await b.ok("load_config");
    assert.equal(saved.registration.mode, "closed");
    await b.ok("save_config", { config: { ...saved, port: await freePort() } });
    await until("the restart banner", async () => (await banner.count()) > 0 && (await banner.locator(".qv-pending-text").textContent()) === "1 change waiting · Apply & Restart");
    // Apply & Restart saves, restarts on the new port and notes the restart's last line.
    await noteReads(page, await lastLineOf(page, "restart_server", () => button(page, "Apply & Restart").click()));
    await until("the banner to go", async () => (await banner.count()) === 0);
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");

    // A name saved on Server Profile is live at once: nothing waits to apply.
    await nav(page, "Server Profile");
    await until("the loaded identity", async () => !(await button(page, "Save profile").isDisabled()));
    await page.getByRole("region", { name: "Identity" }).getByRole("textbox").nth(1).fill("Renamed Live");
    await button(page, "Save profile").click();
    await noteReads(page, "Settings saved.");
    assert.equal((await b.ok("admin_identity")).name, "Renamed Live");
    assert.deepEqual(await b.ok("pending_changes"), []);
    // Two poll answers: the second was asked for after the save.
    await answerTo(page, "pending_changes");
    await answerTo(page, "pending_changes");
    assert.equal(await banner.count(), 0);
  },

  // Visible on the network without a certificate: the blocker stops Start Server.
  async sharingBlocker(b, page, calls) {
    const blocker = page.getByRole("region", { name: "Sharing blocker" });
    await blocker.waitFor();
    // Server Profile holds the setup itself, so the blocker steps aside there.
    await nav(page, "Server Profile");
    assert.equal(await blocker.count(), 0);
    await nav(page, "Overview");
    assert.match(await blocker.textContent(), /Your server is set to be visible on your network, but secure sharing isn't set up\./);
    assert.equal(await blocker.getByRole("button").count(), 2);
    await button(page, "Start Server").click();
    await noteReads(page, "Set up secure sharing, or keep to this PC only - see the message above.");
    await until("the blocker to take focus", () => page.evaluate(() => document.activeElement?.id === "sharing-blocker"));
    assert.ok(!calls.some((c) => c.cmd === "start_server"), "start_server was called");
    // Once forced, it shows on Server Profile too.
    await nav(page, "Server Profile");
    assert.equal(await blocker.count(), 1);
    await blocker.getByRole("button", { name: "Keep to this PC only" }).click();
    await noteReads(page, "Kept to this PC only. You can start the server now.");
    assert.equal(await blocker.count(), 0);
    const saved = await b.ok("load_config");
    assert.equal(saved.bindLan, false);
    assert.equal(saved.tls, null);
  },

  // Live backup, restore refused while running, confirmed restore once stopped.
  async backups(b, page, calls) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");
    await nav(page, "Backups");
    const notes = await watchNotes(page);
    await page.getByText("No recovery points yet", { exact: true }).waitFor();
    await button(page, "Back up now").click();
    const created = await noteReads(page, /^Backup created: host-backup-\d+ \(\d+(\.\d)? [KMG]?B\)\.$/);
    const seen = await notes();
    assert.ok(seen.includes("Creating a live snapshot (the server keeps running)…"), JSON.stringify(seen));
    const id = created.match(/host-backup-\d+/)[0];
    const row = page.getByRole("group", { name: id });
    await row.waitFor();
    assert.equal(await row.getByRole("button", { name: "Restore" }).isDisabled(), true);
    await page.getByText("Stop the server to restore — a restore swaps the live data files.").waitFor();
    assert.match(await page.getByRole("heading", { name: /^Recovery points/ }).textContent(), /\(1\)/);
    // A backup the screen did not take shows without leaving it.
    const outside = await b.ok("backup_now");
    await page.getByRole("group", { name: outside.id }).waitFor();
    assert.match(await page.getByRole("heading", { name: /^Recovery points/ }).textContent(), /\(2\)/);
    await page
      .getByText(
        "A restore cut short (the Host closed, the computer lost power) is never served half done: the Host finishes it before it next starts the server, or restore the same point again.",
        { exact: true },
      )
      .waitFor();
    await shots(page, "backups");
    await stopServer(page);
    const question = /^Restore the backup from .+\? Your current data is set aside during the restore and recovered automatically if anything fails\.$/;
    await row.getByRole("button", { name: "Restore" }).click();
    await answerDialog(page, question, "Cancel");
    assert.ok(!calls.some((c) => c.cmd === "restore_backup"), "restored without asking");
    // Another program holding the folder (here one that names itself as the
    // command line's restore does, from the process that holds the lock:
    // flock runs the shell without a fork): the restore is refused in plain
    // words, naming it, and nothing changes.
    const { dataDir } = await b.ok("load_config");
    const lock = join(dataDir, "quorvane-server.lock");
    const holder = spawn("flock", ["-n", "-F", lock, "sh", "-c", `printf "%s restore 0123456789abcdef\\n" $$ > "${lock}"; echo held; exec sleep 600`], {
      stdio: ["ignore", "pipe", "inherit"],
      detached: true,
    });
    try {
      await new Promise((resolve, reject) => {
        holder.stdout.on("data", (d) => String(d).includes("held") && resolve());
        holder.once("exit", (code) => reject(new Error(`the holder ended first (${code})`)));
      });
      await row.getByRole("button", { name: "Restore" }).click();
      await answerDialog(page, question, "Restore");
      await noteReads(
        page,
        /^Restore not started: .+ is busy \(the command line's restore, process \d+, is using it\)\. Nothing in .+ was changed; restore again once that has ended\.$/,
      );
      await shots(page, "backups-restore-busy");
    } finally {
      // The shell holds the lock, and the sleep it became: the group ends.
      const ended = holder.exitCode === null && holder.signalCode === null ? once(holder, "exit") : null;
      process.kill(-holder.pid, "SIGKILL");
      await ended;
    }
    // A named pipe where a restore's mark would be: refused at once as a mark
    // that cannot be read, saying what is there and that no safety copy is.
    const mark = join(dataDir, "restore-unfinished.json");
    execFileSync("mkfifo", [mark]);
    try {
      await row.getByRole("button", { name: "Restore" }).click();
      await answerDialog(page, question, "Restore");
      await noteReads(
        page,
        `Restore not started: a restore into ${dataDir} did not finish and its mark cannot be read (${mark} is a named pipe, not a file), so the folder may be partly restored. There is no ".restore-aside-" folder in ${join(dataDir, "backups")}, so no copy of the data from before the restore is kept there.`,
      );
      await shots(page, "backups-restore-mark-unreadable");
    } finally {
      rmSync(mark, { force: true });
    }
    // The backups kept on another disk through a link: listed through it,
    // and the free space shown is that disk's.
    const backupsDir = join(dataDir, "backups");
    const elsewhere = mkdtempSync(join(writable("/dev/shm") ? "/dev/shm" : tmpdir(), "qv-backups-"));
    try {
      const kept = join(elsewhere, "kept");
      cpSync(backupsDir, kept, { recursive: true });
      rmSync(backupsDir, { recursive: true });
      symlinkSync(kept, backupsDir);
      await nav(page, "Overview");
      await nav(page, "Backups");
      await row.waitFor();
      const freeBytes = (p) => {
        const st = statfsSync(p);
        return st.bavail * st.bsize;
      };
      const [there, here] = [freeBytes(kept), freeBytes(dataDir)];
      const shown = await until("the free disk figure", async () => {
        const m = ((await page.getByText(/Free space where backups are kept: /).textContent()) ?? "").match(/Free space where backups are kept: (\d+(?:\.\d)?) (GB|MB|KB|B)\./);
        return m ? Number(m[1]) * { GB: 2 ** 30, MB: 2 ** 20, KB: 2 ** 10, B: 1 }[m[2]] : false;
      });
      // Free space moves a little between reads: the figure is the nearer one's.
      if (Math.abs(there - here) >= 2 ** 30)
        assert.ok(Math.abs(shown - there) < Math.abs(shown - here), `free disk shown ${shown}, the backups' disk ${there}, the data folder's ${here}`);
      await shots(page, "backups-linked-elsewhere");
      // A link to nothing in its place: the restore and the backup are each
      // refused with the one line, read in full in the note.
      const gone = join(elsewhere, "gone");
      unlinkSync(backupsDir);
      symlinkSync(gone, backupsDir);
      const unusable = `${backupsDir} is a link to ${gone}, which is not there: backups must be a folder, or a link to one; make the folder it names, or put a folder in the link's place`;
      // The Backups screen says the same line where its list would be.
      const refusalShown = (line) =>
        until("the backups folder's refusal on the screen", async () => {
          const shown = page.getByRole("alert");
          return (await shown.count()) === 1 && (await shown.textContent()) === `No recovery points can be listed: ${line}.`;
        });
      await row.getByRole("button", { name: "Restore" }).click();
      await answerDialog(page, question, "Restore");
      await noteReads(page, `Restore not started: ${unusable}. Nothing in ${dataDir} was changed.`);
      await refusalSeen(page, "backups-restore-link-to-nothing");
      await button(page, "Back up now").click();
      await noteReads(page, `Backup failed: ${unusable}. Nothing was kept.`);
      await refusalShown(unusable);
      await refusalSeen(page, "backups-link-to-nothing");
      // The link put right: the restore is made from the folder it names.
      unlinkSync(backupsDir);
      symlinkSync(kept, backupsDir);
      await nav(page, "Overview");
      await nav(page, "Backups");
      await row.getByRole("button", { name: "Restore" }).click();
      await answerDialog(page, question, "Restore", undefined, "backups-restore-question");
      await noteReads(page, `Restored ${id}. Start the server to use the restored data.`);
      // The folder it leads to taken by another data folder (as that one's
      // first backup there records it): none of its backups is listed as
      // this one's, and a backup is refused with the one line.
      const record = join(kept, ".data-folder-owner");
      const ours = readFileSync(record, "utf8");
      const other = join(elsewhere, "other-data");
      writeFileSync(record, `${"0123456789abcdef".repeat(2)}\n${other}\n`);
      try {
        await nav(page, "Overview");
        await nav(page, "Backups");
        await page.getByText("No recovery points yet", { exact: true }).waitFor();
        const taken = `${backupsDir} leads to ${realpathSync(kept)}, which holds the backups of another data folder (${other}): give each data folder a backups folder of its own`;
        await refusalShown(taken);
        await page.getByText("Free space where backups are kept: unknown (see Recovery points).", { exact: false }).waitFor();
        await shots(page, "backups-shared-with-another-folder-listed");
        await button(page, "Back up now").click();
        await noteReads(page, `Backup failed: ${taken}. Nothing was kept.`);
        await refusalSeen(page, "backups-shared-with-another-folder");
      } finally {
        writeFileSync(record, ours);
      }
      await nav(page, "Overview");
      await nav(page, "Backups");
      await row.waitFor();
      assert.equal(await page.getByRole("alert").count(), 0, "a refusal shown of a backups folder put right");
    } finally {
      rmSync(elsewhere, { recursive: true, force: true });
    }
  },

  // The long refusals of a start, a backup and a restore, each fed as the
  // host's own answer with the long paths of a data folder deep in a home:
  // read whole in the note at both window sizes, and every path and command
  // in them selectable and copied as printed.
  async longRefusals(b, page) {
    await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped", 60000);
    await nav(page, "Backups");
    const row = page.getByRole("group", { name: b.backupId });
    await row.waitFor();
    const data = b.config.dataDir;
    const backups = join(data, "backups");
    const backup = join(backups, b.backupId);
    const giveBack = [`sudo chown -R 'root' '${backups}'`, `sudo chown -R 'nobody' '${data}'`];
    const notRoots = `${backups} belongs to nobody, and what the host wrote there as root would be root's, which nobody's own jobs could not change`;
    const giveBackText =
      `${notRoots}; give the backups folder to root, who owns the data folder (${giveBack[0]}), ` +
      `or the data folder to nobody (${giveBack[1]}) and start the desktop host as that user`;
    const earlier =
      `${data} belongs to dup, and what the host wrote there as root would be root's, which dup's own jobs could not change; ` +
      "its name, dup, is an earlier account's, which a sign-in by that name reaches, so no desktop can be signed in to as uid 1001 " +
      "to start the desktop host in: set a data folder of your own in Server Profile › Core setup";
    const restore = async () => {
      await row.getByRole("button", { name: "Restore" }).click();
      await answerDialog(page, /^Restore the backup from /, "Restore");
    };
    const cases = [
      { name: "refusal-start-as-root", cmd: "start_server", act: () => button(page, "Start Server").click(),
        text: `Server not started: ${giveBackText}.`, pieces: [...giveBack, backups] },
      { name: "refusal-restore-as-root", cmd: "restore_backup", act: restore,
        text: `Restore not started: ${giveBackText}. Nothing in ${data} was changed.`, pieces: giveBack },
      { name: "refusal-backup-earlier-account", cmd: "backup_now", act: () => button(page, "Back up now").click(),
        text: `Backup not made: ${earlier}. Nothing was changed.`, pieces: [data, "Server Profile › Core setup"] },
      { name: "refusal-restore-unreadable-store", cmd: "restore_backup", act: restore,
        text: `Restore not started: could not read the backup (${join(backup, "auth.db")}: Permission denied). Nothing in ${data} was changed.`,
        pieces: [join(backup, "auth.db"), data] },
      { name: "refusal-restore-unreadable-backup", cmd: "restore_backup", act: restore,
        text: `Restore not started: ${backup}: Permission denied. Nothing in ${data} was changed.`, pieces: [backup] },
      { name: "refusal-restore-unusable-key", cmd: "restore_backup", act: restore,
        text: `Restore not started: ${backup} is not a whole backup: its identity.key is no key the server starts with: the server identity key file is not a usable key. Nothing in ${data} was changed.`,
        pieces: [backup] },
      // A short one is read, and copied, in the note itself.
      { name: "refusal-restore-unknown", cmd: "restore_backup", act: restore, text: "Unknown backup id.", pieces: ["Unknown backup id."] },
    ];
    const found = [];
    for (const c of cases) {
      await page.unroute("**/__invoke");
      await page.route("**/__invoke", (r) =>
        JSON.parse(r.request().postData() ?? "{}").cmd === c.cmd ? r.fulfill({ json: { ok: false, error: c.text } }) : r.fallback(),
      );
      await c.act();
      await noteReads(page, c.text);
      await refusalSeen(page, c.name);
      for (const [width, height] of [[1024, 700], [1440, 900]]) {
        await page.setViewportSize({ width, height });
        found.push(...(await noteCopied(page, c.pieces, `${width}x${height}-${c.name}`)));
      }
    }
    await page.unroute("**/__invoke");
    assert.deepEqual(found, [], `${found.length} problems:\n${found.join("\n")}`);
  },

  // Logs, Settings and Advanced against a running server.
  async hostScreens(b, page, calls) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await nav(page, "Logs");
    const output = page.getByRole("list", { name: "Server output" });
    // Markup in an output line is shown as text and never runs.
    await until("the marked-up line", async () => ((await output.textContent()) ?? "").includes("<img src=x onerror=alert(1)>"));
    assert.equal(await output.locator("img").count(), 0);
    const events = page.getByRole("list", { name: "Host events" });
    await until("the start event", async () => /Server started/.test((await events.textContent()) ?? ""));

    await nav(page, "Settings");
    const registration = page.getByRole("combobox").first();
    assert.equal(await registration.inputValue(), "open");
    await registration.selectOption("invite");
    const code = page.locator(".qv-field", { hasText: "Standing invite code" }).getByRole("textbox");
    await until("a drawn invite code", async () => (await code.count()) > 0 && /^[0-9a-f]{12}$/.test(await code.inputValue()));
    await button(page, "Show advanced settings ▾").click();
    const autostart = page.getByRole("checkbox", { name: /Open Quorvane Host when I sign in/ });
    await until("the autostart switch", async () => !(await autostart.isDisabled()));
    const before = await autostart.isChecked();
    await autostart.click();
    await noteReads(page, `Autostart is not changed while Quorvane Host runs on an isolated state root (${b.root}).`);
    assert.equal(await autostart.isChecked(), before);
    const restartAt = page.getByRole("textbox", { name: "Scheduled maintenance restart" });
    await restartAt.fill("25:00");
    await page.locator("#scheduled-restart-not-a-time").waitFor();
    await restartAt.fill("4:30");
    await page.locator("#scheduled-restart-not-a-time").waitFor({ state: "detached" });
    await page.getByPlaceholder("/home/you/Downloads/quorvane-server").fill("   ");
    await button(page, "Back Up & Update").click();
    await noteReads(page, "Point at the downloaded quorvane-server build first.");
    assert.equal(await page.getByRole("dialog").count(), 0);
    // A path: the update asks first, and Cancel updates nothing.
    await page.getByPlaceholder("/home/you/Downloads/quorvane-server").fill(join(b.dir, "new-server"));
    await button(page, "Back Up & Update").click();
    await answerDialog(
      page,
      "Back Up & Update? The server backs up, swaps to the new build, and rolls back automatically if the new build fails its health check.",
      "Cancel",
    );
    assert.ok(!calls.some((c) => c.cmd === "update_server"), "update_server was called");

    await nav(page, "Advanced");
    await button(page, "Probe /health").click();
    await noteReads(page, "Health check passed.");
    assert.equal(await page.getByRole("group", { name: "Health", exact: true }).locator(".qv-kv-value").textContent(), "Passing");
    await button(page, "Create Support Bundle").click();
    await noteReads(page, "Support bundle ready — safe to share (no codes, tokens, or secrets inside).", 60000);
    const bundle = await page.getByRole("group", { name: "Latest bundle", exact: true }).locator(".qv-kv-value").textContent();
    assert.match(bundle, /\.zip$/);
    const entries = page.getByRole("list", { name: "Audit entries" }).getByRole("listitem");
    await until("the audit entries", async () => (await entries.count()) > 0);
    assert.match(await entries.first().textContent(), /Invite created/);
    const filter = page.getByRole("combobox", { name: "Audit filter" });
    await filter.selectOption("members");
    await page.getByText("No entries in this category yet.", { exact: true }).waitFor();
    await filter.selectOption("invites");
    await until("the invite entry", async () => (await entries.count()) > 0);
  },
  // Categories and channels: create, reorder with equal positions, edit
  // forms refusing blank names, a category deleted, markup shown as text.
  async channels(b, page, calls) {
    await page.setViewportSize({ width: 1440, height: 900 });
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await nav(page, "Channels");
    const structure = page.getByRole("region", { name: "Structure" });
    await page.getByPlaceholder("Operations").fill("Operations");
    await page.getByPlaceholder("Operations").press("Enter");
    await noteReads(page, "Category Operations created.");
    await page.getByRole("region", { name: "New channel" }).getByRole("combobox").nth(1).selectOption({ label: "Operations" });
    for (const name of ["beta", "alpha"]) {
      await page.getByPlaceholder("general").fill(name);
      await button(page, "Create channel").click();
      await noteReads(page, `Channel # ${name} created.`);
    }
    const group = structure.getByRole("list", { name: "Operations" });
    const names = () => group.locator(".qv-channel-name").allTextContents();
    // On a busy machine the list can take longer than the default wait.
    await until("both channels in creation order", async () => JSON.stringify(await names()) === '["beta","alpha"]', 60000);

    // A row is one line at desktop width (every control overlaps one band)
    // with its controls, and wraps when the window is narrow.
    const row = group.getByRole("listitem", { name: "beta" });
    const lines = () =>
      row.evaluate((el) => {
        const boxes = [...el.children].map((c) => c.getBoundingClientRect());
        const oneLine = Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
        return { oneLine, height: el.getBoundingClientRect().height, tallest: Math.max(...boxes.map((b) => b.height)) };
      });
    for (const size of [sizes.large, sizes.first, sizes.small]) {
      await page.setViewportSize(size);
      const wide = await lines();
      assert.ok(wide.oneLine && wide.height < 2 * wide.tallest, `${size.width}×${size.height}: ${JSON.stringify(wide)}`);
    }
    assert.deepEqual(
      await row.locator("button, select").evaluateAll((els) => els.map((e) => e.getAttribute("title"))),
      ["Move to category", "Move up", "Move down", "Edit channel", "Delete channel"],
    );
    await page.setViewportSize({ width: 700, height: 900 });
    await until("the narrow row to wrap", async () => !(await lines()).oneLine);
    await page.setViewportSize({ width: 1440, height: 900 });
    // Both at one position: the down arrow swaps equal numbers and the
    // reloaded order follows the name.
    const listed = await b.ok("admin_channels");
    const ours = listed.channels.filter((c) => c.name === "alpha" || c.name === "beta");
    // Changed behind the screen's back: the screen reads it without being left.
    for (const c of ours) await b.ok("admin_update_channel", { id: c.id, channel: { ...c, position: 7 } });
    await until("the name order", async () => JSON.stringify(await names()) === '["alpha","beta"]');
    const sentBefore = calls.filter((c) => c.cmd === "admin_update_channel").length;
    const loadsBefore = calls.filter((c) => c.cmd === "admin_channels").length;
    await group.getByRole("listitem", { name: "alpha" }).getByRole("button", { name: "↓" }).click();
    await until("both updates", async () => calls.filter((c) => c.cmd === "admin_update_channel").length === sentBefore + 2);
    const swaps = calls.filter((c) => c.cmd === "admin_update_channel").slice(-2);
    assert.deepEqual(swaps.map((c) => c.args.channel.position), [7, 7]);
    await until("the reload", async () => calls.filter((c) => c.cmd === "admin_channels").length > loadsBefore);
    await until("the name order kept", async () => JSON.stringify(await names()) === '["alpha","beta"]');
    // Every move names itself in the note, never an earlier action.
    await noteReads(page, "Channel # alpha moved down.");
    await group.getByRole("listitem", { name: "beta" }).getByRole("combobox").selectOption({ label: "Uncategorized" });
    await noteReads(page, "Channel # beta moved to Uncategorized.");
    await until("beta uncategorized", async () =>
      (await structure.getByRole("list", { name: "Uncategorized" }).locator(".qv-channel-name").allTextContents()).includes("beta"));
    await structure.getByRole("list", { name: "Uncategorized" }).getByRole("listitem", { name: "beta" }).getByRole("combobox").selectOption({ label: "Operations" });
    await noteReads(page, "Channel # beta moved to Operations.");
    await until("beta back", async () => (await names()).includes("beta"));
    await shots(page, "channels");

    // The edit form: a blank name is refused, the topic stops at 200.
    await group.getByRole("listitem", { name: "alpha" }).getByRole("button", { name: "✎" }).click();
    const form = page.getByRole("group", { name: "Edit alpha" });
    for (const size of [sizes.small, sizes.large]) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} with the edit form open`);
    }
    await form.getByPlaceholder("name").fill("   ");
    const topic = form.getByPlaceholder("topic (optional)");
    await topic.fill("t".repeat(250));
    assert.equal((await topic.inputValue()).length, 200);
    await form.getByRole("button", { name: "Save" }).click();
    await noteReads(page, "A channel needs a name.");
    await form.getByPlaceholder("name").fill("<img src=x onerror=alert(1)>");
    await form.getByRole("button", { name: "Save" }).click();
    await noteReads(page, "Channel updated.");
    await until("the literal name", async () => (await names()).includes("<img src=x onerror=alert(1)>"));
    assert.equal(await structure.locator("img").count(), 0);

    await group.getByRole("button", { name: "✎" }).first().click();
    const rename = page.getByRole("group", { name: "Rename Operations" });
    await rename.getByRole("textbox").fill(" ");
    await rename.getByRole("button", { name: "Save" }).click();
    await noteReads(page, "A category needs a name.");
    await rename.getByRole("button", { name: "Cancel" }).click();

    // Deleting the category leaves its channels uncategorized.
    await group.getByRole("button", { name: "🗑" }).first().click();
    await answerDialog(page, "Delete the “Operations” category? Its channels become uncategorized.", "Delete");
    await noteReads(page, "Category deleted.");
    const loose = structure.getByRole("list", { name: "Uncategorized" });
    await until("the channels uncategorized", async () => {
      const shown = await loose.locator(".qv-channel-name").allTextContents();
      return shown.includes("beta") && shown.includes("<img src=x onerror=alert(1)>");
    });
  },
  // Presets with the page clock fixed, used-up and revoked invites, the
  // standing card and QR with the server stopped, then open registration.
  async invites(b, page, calls) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    const clicked = Date.UTC(2026, 5, 1, 12, 0, 0);
    await page.clock.setFixedTime(clicked);
    await nav(page, "Invites");
    const managed = page.getByRole("region", { name: "Managed invites" });
    await managed.getByText("No managed invites yet", { exact: false }).waitFor();
    await button(page, "Create invite").click();
    const friend = (await noteReads(page, /^Invite created: \S+$/)).slice("Invite created: ".length);
    await managed.getByRole("combobox").selectOption("event");
    // The longest preset reads whole beside the label's placeholder.
    for (const size of [sizes.small, sizes.first, sizes.large]) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} with the event preset`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await managed.getByPlaceholder("e.g. Saturday op guests").fill("<b>Saturday</b>");
    await button(page, "Create invite").click();
    const saturday = (await noteReads(page, new RegExp(`^Invite created: (?!${friend}$)\\S+$`))).slice("Invite created: ".length);
    const sent = calls.filter((c) => c.cmd === "admin_create_invite").map((c) => c.args);
    assert.deepEqual(sent, [
      { label: "Friend", expiresMs: null, maxUses: 1 },
      { label: "<b>Saturday</b>", expiresMs: clicked + 172800000, maxUses: 25 },
    ]);
    const rows = managed.getByRole("listitem");
    await until("both rows", async () => (await rows.count()) === 2);
    assert.equal(await managed.locator("b").count(), 0);
    await managed.getByText("<b>Saturday</b>", { exact: true }).waitFor();

    // The friend invite used once is used up; a revoked one loses Revoke.
    const r = await fetch(`http://127.0.0.1:${b.config.port}/auth/register`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        credentials: { username: "friend1", password: "correct horse battery" },
        device: { name: "d", platform: "p" },
        inviteCode: friend,
      }),
    });
    assert.equal(r.status < 300, true, await r.text());
    // The use comes from the server: the screen shows it without being left.
    const friendRow = managed.getByRole("listitem", { name: friend });
    await until("Used up", async () => (await friendRow.locator(".qv-pill").textContent()) === "Used up");
    assert.match(await friendRow.textContent(), /1\/1 used/);
    await shots(page, "invites");
    await friendRow.getByRole("button", { name: "Revoke" }).click();
    await answerDialog(page, "Revoke this invite? Anyone still holding it can no longer join. This can't be undone.", "Revoke");
    await noteReads(page, "Invite revoked — it stops working immediately.");
    await until("Revoked", async () => (await friendRow.locator(".qv-pill").textContent()) === "Revoked");
    assert.equal(await friendRow.getByRole("button", { name: "Revoke" }).count(), 0);
    // A revoked code lets nobody in: it is not offered for sending.
    const copyRevoked = friendRow.getByRole("button", { name: "Copy invite" });
    assert.equal(await copyRevoked.isDisabled(), true);
    assert.ok(!(await copyRevoked.getAttribute("title")), "a revoked invite's copy button offers itself as a tooltip");
    await shots(page, "invites-revoked");
    // A live one is.
    const saturdayRow = managed.getByRole("listitem", { name: saturday });
    assert.equal(await saturdayRow.getByRole("button", { name: "Copy invite" }).getAttribute("title"), "Copy a ready-to-send invite");
    await saturdayRow.getByRole("button", { name: "Copy invite" }).click();
    await noteReads(page, "Copied.");
    const shared = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(shared, new RegExp(`^Join .+\nAddress: http://\\S+\nInvite code: ${saturday}$`));

    // Stopped: the card and the QR stay, managed invites do not.
    await stopServer(page);
    await managed.getByText("Start the server to manage invites.", { exact: true }).first().waitFor();
    assert.equal(await rows.count(), 0);
    const card = await page.getByLabel("Invite card").textContent();
    assert.match(card, /Invite code: standing-code-1$/);
    // Kept to this PC, the server has no address a phone could open: no code.
    const qrCard = page.getByRole("region", { name: "QR invite" });
    await qrCard.getByText(/^Only this PC can reach your server, so a phone could not open a code of it\./).waitFor();
    const qr = page.getByRole("img", { name: "Invite QR code" });
    assert.equal(await qr.count(), 0);
    await qrCard.getByRole("button", { name: "Set up secure sharing" }).waitFor();
    if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, "invites-this-pc-only.png") });
    // Visible on the network with a certificate: the code carries the address members join at.
    const made = await b.ok("secure_sharing_create", { name: "den.example.org", replace: false });
    await b.ok("save_config", { config: { ...(await b.ok("load_config")), bindLan: true, tls: made.tls } });
    await page.reload();
    await nav(page, "Invites");
    await qr.waitFor();
    assert.equal(await page.locator(".qv-qr-text").textContent(), `https://den.example.org:${b.config.port}#invite=standing-code-1`);
    if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, "invites-network.png") });

    // Open registration: the two texts in place of the card and the QR.
    await nav(page, "Settings");
    await page.getByRole("combobox").first().selectOption("open");
    await nav(page, "Invites");
    await page.getByText("Registration is not invite-gated right now — switch it in Settings → Access.", { exact: true }).waitFor();
    await page.getByText("Invite-gated registration required.", { exact: true }).waitFor();
    assert.equal(await qr.count(), 0);
  },
  // Three members: the last Owner locked, roles saved with Member kept, a
  // ban, failed joins; then roles with colours and administrator.
  async membersAndRoles(b, page, calls) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await nav(page, "Members");
    const list = page.getByRole("list", { name: "Members" });
    const row = (name) => list.getByRole("listitem", { name, exact: true });
    await until("three members", async () => (await list.getByRole("listitem").count()) === 3);
    const markup = "<img src=x onerror=alert(1)>";
    await row(markup).waitFor();
    assert.equal(await list.locator("img").count(), 0);
    assert.equal(await row("alice").locator(".qv-role-badge").textContent(), "OWNER");

    await row("alice").getByRole("button", { name: "Roles" }).click();
    const panel = page.getByRole("region", { name: "Roles — alice" });
    const ownerLine = panel.locator("label", { hasText: "Owner" });
    assert.equal(await ownerLine.getByRole("checkbox").isChecked(), true);
    assert.equal(await ownerLine.getByRole("checkbox").isDisabled(), true);
    assert.match(await ownerLine.textContent(), /All permissions · last Owner$/);
    assert.equal(await ownerLine.getAttribute("title"), "At least one Owner is required");
    await row("bob").getByRole("button", { name: "Roles" }).click();
    const bobPanel = page.getByRole("region", { name: "Roles — bob" });
    // The roles panel beside the list, at the smallest window too.
    for (const size of [sizes.small, sizes.large]) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} with the roles panel open`);
    }
    assert.equal(await bobPanel.locator("label", { hasText: "Owner" }).getByRole("checkbox").isDisabled(), false);
    await button(page, "Save roles").click();
    await noteReads(page, "Roles updated for bob.");
    const saved = calls.filter((c) => c.cmd === "admin_set_member_roles").at(-1);
    assert.deepEqual(saved.args.roleIds, ["role_member"]);

    // Offline members cannot be kicked; a ban shows Disabled.
    const kick = row("bob").getByRole("button", { name: "Kick" });
    assert.equal(await kick.isDisabled(), true);
    assert.equal(await kick.getAttribute("title"), "Not connected");
    await row("bob").getByRole("button", { name: "Disable" }).click();
    await answerDialog(page, "Disable bob? They are logged out immediately and cannot log in until re-enabled. Their messages stay.", "Disable");
    await noteReads(page, "bob disabled.");
    await until("the ban badge", async () => (await row("bob").locator(".qv-pill").textContent()) === "Disabled");
    await row("bob").getByRole("button", { name: "Enable" }).waitFor();

    const failed = page.getByRole("region", { name: "Failed join attempts" });
    await until("the refusal", async () => /1 refusal since start; most recent:/.test((await failed.textContent()) ?? ""));
    assert.match(await failed.getByRole("listitem").first().textContent(), /inviteInvalid · 127\.0\.0\.1/);

    // Roles: create with a colour, then administrator keeps what was checked.
    await nav(page, "Roles");
    await button(page, "New role").click();
    const editor = page.getByRole("region", { name: "New role" });
    await editor.getByRole("textbox", { name: "Name" }).fill("  ");
    await button(page, "Create role").click();
    await noteReads(page, "Give the role a name.");
    await editor.getByRole("textbox", { name: "Name" }).fill(markup);
    await editor.getByLabel("Color").fill("#aabbcc");
    const boxes = editor.getByRole("group", { name: "Permissions" }).getByRole("checkbox");
    await until("the capabilities", async () => (await boxes.count()) > 2);
    const labels = await editor.getByRole("group", { name: "Permissions" }).locator("label").allTextContents();
    const adminAt = labels.findIndex((l) => /administrator/i.test(l));
    const other = adminAt === 0 ? 1 : 0;
    await boxes.nth(other).check();
    await boxes.nth(adminAt).check();
    const third = [0, 1, 2].find((i) => i !== adminAt && i !== other);
    assert.equal(await boxes.nth(third).isDisabled(), true);
    assert.equal(await boxes.nth(third).isChecked(), true);
    await button(page, "Create role").click();
    await noteReads(page, `Role “${markup}” created.`);
    const created = calls.filter((c) => c.cmd === "admin_create_role").at(-1).args.role;
    assert.equal(created.color, "#aabbcc");
    assert.equal(created.position, 10);
    assert.equal(created.permissions.length, 2);
    assert.ok(created.permissions.includes("administrator"));
    const roleList = page.getByRole("list", { name: "Server roles" });
    const ours = roleList.getByRole("listitem", { name: markup, exact: true });
    await ours.waitFor();
    assert.equal(await roleList.locator("img").count(), 0);
    assert.match(await ours.textContent(), /All permissions/);
    assert.equal(await roleList.getByRole("listitem", { name: "Owner" }).getByRole("button", { name: "View" }).count(), 1);
    assert.equal(await roleList.getByRole("listitem", { name: "Owner" }).getByRole("button", { name: "Delete" }).count(), 0);
    // A role made elsewhere shows without leaving the screen.
    await b.ok("admin_create_role", { role: { name: "Made outside", color: "", position: 3, permissions: [] } });
    await roleList.getByRole("listitem", { name: "Made outside", exact: true }).waitFor();
    await ours.getByRole("button", { name: "Edit" }).click();
    await button(page, "Save role").click();
    await noteReads(page, "Role updated.");
    await ours.getByRole("button", { name: "Delete" }).click();
    await answerDialog(page, `Delete the “${markup}” role? Members keep their other roles.`, "Delete");
    await noteReads(page, "Role deleted.");
  },
  // First run: the suggested name, a certificate made with the server kept
  // to this PC, its trust steps, then a start over TLS; this PC only and back.
  async sharingSetup(b, page, calls) {
    await page.getByRole("heading", { level: 1, name: "Server Profile" }).waitFor();
    await until("the sharing-setup focus", () => page.evaluate(() => document.activeElement?.id === "sharing-setup"));
    const host = hostname().split(".")[0] === hostname() ? `${hostname()}.local` : hostname();
    const name = page.locator("#sharing-create-name");
    // Identity defaults while stopped, nothing to save.
    const identity = page.getByRole("region", { name: "Identity" });
    assert.equal(await identity.getByRole("textbox").first().inputValue(), "🐆");
    assert.equal(await identity.getByRole("textbox").nth(1).inputValue(), "Quorvane Server");
    assert.equal(await button(page, "Save profile").isDisabled(), true);
    await page.getByRole("region", { name: "Channels" }).getByText("Start the server to manage channels.").waitFor();

    await page.locator("#sharing-mode-network").check();
    await until("the suggested name", async () => (await name.inputValue()).toLowerCase() === host.toLowerCase());

    // Kept to this PC with the real server program, saved and running.
    await b.saveConfig({ serverName: "Browser Den" });
    await page.reload();
    await page.getByRole("heading", { level: 1 }).waitFor();
    await nav(page, "Server Profile");
    await noteReads(page, await lastLineOf(page, "start_server", () => button(page, "Start Server").click()));
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");

    // A first set may be made while the server runs.
    await page.locator("#sharing-mode-network").check();
    await until("the suggested name again", async () => (await name.inputValue()).toLowerCase() === host.toLowerCase());
    const create = button(page, "Create certificate");
    assert.equal(await create.isDisabled(), false);
    const answered = page.waitForResponse(async (r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "secure_sharing_create");
    await create.click();
    const made = (await (await answered).json()).value;
    await noteReads(page, /^Certificate created for .+\. Save setup, then Apply & Restart/);
    const steps = page.getByRole("region", { name: "Trust steps" });
    const thisPc = await steps.getByRole("list", { name: "On this PC" }).textContent();
    assert.ok(thisPc.includes(made.caCerPath) && thisPc.includes(made.caFingerprintSha256.toLowerCase()), thisPc);
    assert.match(thisPc, /update-ca-certificates/);
    const others = await steps.getByRole("list", { name: "On every other device" }).textContent();
    assert.ok(others.includes(made.caFingerprintSha1.toUpperCase().slice(0, 8)), others);
    // Members' devices run any system: Windows' steps among them, and Linux's own.
    const onWindows = await steps.getByRole("list", { name: "On Windows" }).textContent();
    assert.match(onWindows, /^Double-click it, choose Install Certificate → Current User/);
    assert.ok(onWindows.includes(made.caFingerprintSha1.toUpperCase().slice(0, 8)), onWindows);
    const onLinux = await steps.getByRole("list", { name: "On Linux" }).textContent();
    assert.match(onLinux, /update-ca-certificates/);
    assert.ok(onLinux.includes(made.caFingerprintSha256.toLowerCase()), onLinux);
    for (const system of ["macOS", "Android", "iPhone or iPad"])
      assert.ok((await steps.getByRole("list", { name: `On ${system}` }).textContent()).includes(made.caFingerprintSha256.toLowerCase()));
    if (process.env.QV_SHOTS) await steps.screenshot({ path: join(process.env.QV_SHOTS, "sharingSetup-trust-steps.png") });
    assert.equal(await button(page, "Replace certificate…").isDisabled(), true);

    // Saved, then started again: the server now answers over TLS.
    await button(page, "Save setup").click();
    await noteReads(page, "Settings saved.");
    await stopServer(page);
    // Stopped, the certificate may be replaced, asked first: every button
    // inside its box at the smallest and a large window.
    await button(page, "Replace certificate…").click();
    const replace = button(page, "Replace now (every device must trust the new file again)");
    await replace.waitFor();
    const was = page.viewportSize();
    for (const size of [sizes.small, sizes.large]) {
      await page.setViewportSize(size);
      await replace.scrollIntoViewIfNeeded();
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} asked to replace the certificate`);
      if (process.env.QV_SHOTS) await page.screenshot({ path: join(process.env.QV_SHOTS, `sharingSetup-replace-${size.width}x${size.height}.png`) });
    }
    await page.setViewportSize(was);
    await page.locator(".qv-row", { has: replace }).getByRole("button", { name: "Cancel", exact: true }).click();
    await replace.waitFor({ state: "detached" });
    const last = await lastLineOf(page, "start_server", () => button(page, "Start Server").click());
    assert.match(last, /over TLS/);
    await noteReads(page, last);
    await until("the Running badge over TLS", async () => (await badge(page).textContent()) === "Running");
    const saved = await b.ok("load_config");
    assert.equal(saved.bindLan, true);
    assert.equal(saved.tls.certPath, made.tls.certPath);

    // This PC only drops both from the draft; the set is offered again.
    await page.locator("#sharing-mode-thispc").check();
    await page.locator("#sharing-local-address").getByText(/the certificate this Host made earlier stays in its folder/).waitFor();
    assert.equal(await page.locator("#sharing-complete").count(), 0);
    await page.locator("#sharing-mode-network").check();
    await page.locator("#sharing-existing").waitFor();
    await button(page, "Use the certificate this Host already made").click();
    await noteReads(page, /^Using the certificate this Host made earlier for /);
    await page.getByRole("region", { name: "Trust steps" }).waitFor();
    assert.equal(await button(page, "Stop Server").count(), 1);
  },

  // A partial certificate, the identity saved with the name following into
  // the configuration, image limits, template copy and apply.
  async profile(b, page, calls) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running", 60000);
    await nav(page, "Server Profile");
    await page.getByText("Secure sharing is only partly set up (certificate file, key file or public name missing). Finish it, or choose Only this PC:").waitFor();
    await page.locator("#sharing-have-cert").waitFor();
    const identity = page.getByRole("region", { name: "Identity" });
    const nameBox = identity.getByRole("textbox").nth(1);
    await until("the loaded identity", async () => !(await button(page, "Save profile").isDisabled()));
    await nameBox.fill("<img src=x onerror=alert(1)> Den");
    await button(page, "Save profile").click();
    await noteReads(page, "Settings saved.");
    const sent = calls.filter((c) => c.cmd === "admin_set_identity").at(-1).args.identity;
    assert.equal(sent.name, "<img src=x onerror=alert(1)> Den");
    assert.equal((await b.ok("load_config")).serverName, "<img src=x onerror=alert(1)> Den");
    assert.equal(await page.getByRole("region", { name: "Join preview" }).locator("img").count(), 0);

    // 50 KB of PNG is about 68,300 characters as a data URL: refused.
    await page.getByLabel("Upload…", { exact: true }).setInputFiles({ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(50 * 1024, 7) });
    await noteReads(page, "That image is 67KB — keep it under 64KB (a smaller or more compressed image).");
    await page.getByLabel("Upload…", { exact: true }).setInputFiles({ name: "small.png", mimeType: "image/png", buffer: Buffer.alloc(1024, 7) });
    await button(page, "Replace…").waitFor();

    await button(page, "Copy template").click();
    await noteReads(page, "Copied.");
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    assert.deepEqual(copied, await b.ok("admin_template"));
    const asks = "Paste a Quorvane server template (JSON):";
    await button(page, "Apply template…").click();
    await answerDialog(page, asks, "Cancel");
    await button(page, "Apply template…").click();
    await answerDialog(page, asks, "Apply template", "not json");
    await noteReads(page, "That is not valid template JSON.");
    assert.equal(calls.filter((c) => c.cmd === "admin_apply_template").length, 0);
    const applied = page.waitForResponse(async (r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "admin_apply_template");
    await button(page, "Apply template…").click();
    await answerDialog(page, asks, "Apply template", "[]");
    const reply = await (await applied).json();
    assert.deepEqual(calls.filter((c) => c.cmd === "admin_apply_template").at(-1).args, { template: [] });
    if (!reply.ok) await noteReads(page, reply.error);
    await page.getByText("Switch registration to invite-only to get an invite card.", { exact: true }).waitFor();
  },
  // The headline for a stopped server with a certificate, for one kept to
  // this PC with a certificate, and for a running one without secure sharing.
  async connectivity(b, page) {
    const tls = { certPath: join(b.dir, "cert.pem"), keyPath: join(b.dir, "key.pem"), name: "den.local" };
    const headline = page.getByRole("region", { name: "Headline" });
    const show = async (changes) => {
      await b.ok("save_config", { config: { ...b.config, ...changes } });
      await page.reload();
      await nav(page, "Connectivity");
    };
    await show({ bindLan: true, tls });
    await until("the stopped headline", async () => /Your server is stopped/.test((await headline.textContent()) ?? ""));
    assert.equal(await headline.getByRole("button").count(), 0);
    const section = page.getByRole("region", { name: "Make reachable" });
    assert.equal(await section.getByRole("button", { name: "Make Reachable" }).isDisabled(), true);
    assert.equal(await section.getByRole("button", { name: "Make Reachable" }).getAttribute("title"), "Start the server first");

    await show({ bindLan: false, tls });
    await until("the unvouched headline", async () => /No address the Host can vouch for/.test((await headline.textContent()) ?? ""));
    await page.locator("#no-vouched-address").waitFor();
    const addresses = page.getByRole("region", { name: "Addresses" });
    // The rows come with the addresses read after the headline.
    const rows = async () => addresses.locator(".qv-kv-key").allTextContents();
    await until("the address rows", async () => (await rows()).length === 2);
    assert.deepEqual(await rows(), ["Your LAN", "Internet"]);

    await show({ bindLan: false, tls: null });
    await noteReads(page, await lastLineOf(page, "start_server", () => button(page, "Start Server").click()));
    await until("the this-PC headline", async () => /Only this PC can reach your server/.test((await headline.textContent()) ?? ""));
    const glance = (label) => page.getByRole("group", { name: label }).locator(".qv-pill");
    assert.equal(await glance("Local connections").textContent(), "Ready");
    assert.equal(await glance("Your network (LAN)").textContent(), "Only this PC");
    assert.equal(await glance("Internet access").textContent(), "Not verified");
    await section.getByText("Not attempted yet in this session.").waitFor();
    await section.getByRole("button", { name: "Make Reachable" }).click();
    await until("the refusal", async () => !/^Making your server reachable/.test(await page.locator(".qv-note[role=status]").textContent()));
    await headline.getByRole("button", { name: "Set up secure sharing" }).click();
    await page.getByRole("heading", { level: 1, name: "Server Profile" }).waitFor();
    await until("the sharing-setup focus", () => page.evaluate(() => document.activeElement?.id === "sharing-setup"));
  },
  // No voice, then Enable without a component manifest: the host's text and
  // the manual hint, and the generated settings bring up the four sections.
  async voiceWithoutManifest(b, page) {
    await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped");
    await overviewRead(page);
    await until("the health badge", async () => (await sidebar(page)).badges[1] === "Offline");
    const tileBefore = await tile(page, "Voice").textContent();
    assert.equal(tileBefore, "Voice off (optional)");
    const sidebarBefore = await sidebar(page);
    assert.deepEqual(sidebarBefore.badges[0], "Stopped");
    assert.ok(sidebarBefore.lines.includes("Voice not set up"), JSON.stringify(sidebarBefore));
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Voice", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: /^Voice & TURN/ }).waitFor();
    const panel = page.getByRole("region", { name: "Voice status" });
    assert.match(await panel.textContent(), /^Voice is not set up/);
    assert.equal(await page.locator(".qv-heading .qv-pill").textContent(), "Voice off (optional)");
    await button(page, "Enable Voice").click();
    const text = await noteReads(page, /\nYou can point the Advanced manual path at a livekit-server program instead\.$/, 60000);
    const failure = text.slice(0, text.indexOf("\n"));
    assert.ok(failure.length > 0, text);

    // Nothing changed: voice is not set up on every part of the page, the
    // Enable section stays and only the manual path is offered beside it.
    const voiceState = async () => ({
      badge: await page.locator(".qv-heading .qv-pill").textContent(),
      panel: await panel.textContent(),
      sections: await page.locator("section.qv-section").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))),
      sidebar: (await sidebar(page)).lines,
    });
    assert.deepEqual(await voiceState(), {
      badge: "Voice off (optional)",
      panel: "Voice components unavailable or untrusted" + failure,
      sections: ["Add voice chat to your server", "Manual programs"],
      sidebar: sidebarBefore.lines,
    });
    await shots(page, "voice-enable-failed");
    // Nothing saved, nothing waiting, and a start gives the server no voice.
    assert.equal((await b.ok("load_config")).voice, null);
    await answerTo(page, "pending_changes");
    assert.equal(await page.getByRole("region", { name: "Pending changes" }).count(), 0);
    await noteReads(page, await lastLineOf(page, "start_server", () => button(page, "Start Server").click()));
    assert.equal((await b.ok("status_read")).voice, "off");
    assert.deepEqual(await b.ok("pending_changes"), []);
    assert.equal((await b.ok("load_config")).voice, null);

    // The manual path: no program named saves nothing; a program named
    // becomes the voice setup.
    const manual = page.getByRole("region", { name: "Manual programs" });
    await manual.getByRole("button", { name: "Show" }).click();
    await manual.getByRole("button", { name: "Save voice setup" }).click();
    await noteReads(page, "Point Voice Setup at a livekit-server program (the one download Quorvane cannot ship for you).");
    assert.equal((await b.ok("load_config")).voice, null);

    // A path that names no program is saved, but nothing is installed:
    // the panel says so, before a start and after the start failed.
    const missing = join(b.dir, "no-such", "livekit-server");
    await manual.getByPlaceholder("/opt/livekit/livekit-server").fill(missing);
    await manual.getByRole("button", { name: "Save voice setup" }).click();
    await noteReads(page, /^Voice setup saved\./);
    assert.equal((await b.ok("load_config")).voice.livekitExe, missing);
    const notInstalled = "Configured" + "Start the voice services.";
    await until("the not-installed panel", async () => (await panel.textContent()) === notInstalled);
    assert.equal(await page.locator(".qv-heading .qv-pill").textContent(), "Configured — not verified");
    await shots(page, "voice-missing-program");
    await button(page, "Start voice services").click();
    await noteReads(page, /^Voice not started: /, 60000);
    // Two reads of the programs after the failed start.
    await answerTo(page, "voice_programs");
    await answerTo(page, "voice_programs");
    assert.equal(await panel.textContent(), notInstalled);
    await shots(page, "voice-missing-program-start-failed");

    // A program that runs is installed.
    await manual.getByPlaceholder("/opt/livekit/livekit-server").fill(process.execPath);
    await manual.getByRole("button", { name: "Save voice setup" }).click();
    await noteReads(page, /^Voice setup saved\./);
    assert.equal((await b.ok("load_config")).voice.livekitExe, process.execPath);
    // Saved, it waits for a restart of the running server.
    const pending = page.getByRole("region", { name: "Pending changes" });
    await until("the restart banner", async () => (await pending.count()) > 0 && (await pending.locator(".qv-pending-text").textContent()) === "1 change waiting · Apply & Restart");
    await until("the installed panel", async () => (await panel.textContent()).startsWith("Installed — start the services"));
    const configured = await voiceState();
    assert.deepEqual(configured, {
      badge: "Configured — not verified",
      panel: "Installed — start the servicesComponents are installed and verified. Start them, then verify readiness.",
      sections: ["Voice services", "Manual programs", "Network", "Advanced"],
      sidebar: ["Server running"],
    });

    // Only a runnable file is an installed program. Each path that is not
    // one follows the runnable program, so the panel has to go back to
    // Configured for it, and comes to Installed again after.
    const plain = join(b.dir, "livekit-server-plain");
    writeFileSync(plain, "#!/bin/sh\nexit 0\n");
    chmodSync(plain, 0o644);
    const folder = join(b.dir, "livekit-server-folder");
    mkdirSync(folder);
    const saveProgram = async (path) => {
      const saved = answerTo(page, "save_config");
      await manual.getByPlaceholder("/opt/livekit/livekit-server").fill(path);
      await manual.getByRole("button", { name: "Save voice setup" }).click();
      assert.equal((await (await saved).json()).ok, true);
      assert.equal((await b.ok("load_config")).voice.livekitExe, path);
    };
    for (const [what, path] of [["missing", missing], ["not executable", plain], ["a folder", folder]]) {
      await saveProgram(path);
      await until(`Configured for a program that is ${what}`, async () => (await panel.textContent()) === notInstalled);
      assert.equal(await page.locator(".qv-heading .qv-pill").textContent(), "Configured — not verified", what);
      await saveProgram(process.execPath);
      await until(`Installed again after the program that is ${what}`, async () => (await panel.textContent()) === configured.panel);
    }
    assert.deepEqual(await voiceState(), configured);

    // Verified with the services stopped: the media server is down, and
    // every part of the page says so.
    const verdict = page.waitForResponse((r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "voice_verify", { timeout: 60000 });
    await button(page, "Verify readiness").click();
    const check = (await (await verdict).json()).value;
    assert.equal(check.verdict, "mediaDown", JSON.stringify(check));
    await noteReads(page, check.detail);
    assert.deepEqual(await voiceState(), {
      ...configured,
      badge: "Media server down",
      panel: "Media server not responding" + "Check the services below, then Verify again.",
    });
    assert.equal(await page.locator(".qv-voice-detail").textContent(), check.detail);
    await shots(page, "voice-media-server-down");
  },

  // Voice from the signed test components: enable, start both children,
  // verify, a stale media address, stop, and the log box's last lines.
  async voice(b, page) {
    await until("the Stopped badge", async () => (await badge(page).textContent()) === "Stopped");
    const openVoice = async () => {
      await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Voice", exact: true }).click();
      await page.getByRole("heading", { level: 1, name: /^Voice & TURN/ }).waitFor();
    };
    await openVoice();
    await button(page, "Enable Voice").click();
    const enabled = await noteReads(page, /^Voice credentials ready\./, 60000);
    assert.match(enabled, /LiveKit component acquired \(SHA-256 verified against the signed manifest\): /);
    assert.match(enabled, /coturn component skipped: TURN is disabled in Voice & TURN\.$/);
    const unreadable = `LiveKit component version record unreadable (no version is active): ${b.versionRecord.file} is a link to ${b.versionRecord.gone}: No such file or directory`;
    assert.ok(enabled.includes(unreadable), enabled);
    for (const title of ["Voice services", "Manual programs", "Network", "Advanced"])
      await page.getByRole("region", { name: title, exact: true }).waitFor();
    assert.equal(
      await page.getByRole("region", { name: "Voice status" }).textContent(),
      "Installed — start the servicesComponents are installed and verified. Start them, then verify readiness.",
    );
    for (const size of [sizes.small, sizes.large]) {
      await page.setViewportSize(size);
      assert.deepEqual(await layoutProblems(page), [], `${size.width}×${size.height} with voice set up`);
      await shootScreens(page, `voice-set-up-${size.width}x${size.height}`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    // The host's log says it too.
    await nav(page, "Logs");
    await page.getByRole("list", { name: "Host events" }).getByText(unreadable).waitFor();
    await shots(page, "voice-version-record-logs");

    // Ports the page does not edit: free loopback ones, with the relay on.
    const config = await b.ok("load_config");
    const relayMin = 50000 + (process.pid % 700) * 20;
    const voice = { ...config.voice, turnEnabled: true, relayMin, relayMax: relayMin + 10 };
    for (const k of ["wsPort", "tcpPort", "udpPort", "turnPort"]) voice[k] = await freePort();
    await b.ok("save_config", { config: { ...config, voice } });
    await page.reload();
    await openVoice();

    const services = page.getByRole("region", { name: "Voice services", exact: true });
    const child = (label) => services.getByRole("group", { name: label }).locator(".qv-pill");
    await button(page, "Start voice services").click();
    const started = await noteReads(page, /coturn component acquired \(SHA-256 verified against the signed manifest\)/, 60000);
    assert.doesNotMatch(started, /^Voice not started/);
    await until("both children running", async () =>
      (await child("Media server (LiveKit)").textContent()) === "Running" && (await child("TURN relay (coturn)").textContent()) === "Running");

    // "Running" is a started process: on a machine whose every core is busy
    // the relay may not answer yet, so an unanswered allocation is asked again.
    let check;
    for (let attempt = 0; attempt < 10; ++attempt) {
      const verdict = page.waitForResponse(
        (r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "voice_verify",
        { timeout: 60000 },
      );
      await button(page, "Verify readiness").click();
      check = (await (await verdict).json()).value;
      if (!(check.verdict === "turnDown" && /timed out/.test(check.detail))) break;
    }
    assert.equal(check.verdict, "ready", JSON.stringify(check));
    assert.equal(await page.locator(".qv-voice-detail").textContent(), check.detail);
    assert.equal(await page.locator(".qv-heading .qv-pill").textContent(), "Voice Services — Ready");

    // A media address chosen after the start is not what the children advertise.
    assert.equal(await page.locator("#voice-media-address-stale").count(), 0);
    await page.locator("#voice-media-address").selectOption("public");
    assert.equal(
      await page.locator("#voice-media-address-stale").textContent(),
      "The running voice services still advertise This PC's own addresses — members on my network. Save, then Stop and Start voice services to apply The router's public address — members on the internet.",
    );

    // More than a hundred lines from the media server: one per connection.
    const logs = await b.ok("voice_logs");
    const listening = logs.livekit.map((l) => l.line).find((l) => l.startsWith("listening on "));
    const [host, port] = listening.slice("listening on ".length).split(":");
    for (let i = 0; i < 130; i++) {
      await new Promise((resolve, reject) => {
        const s = connect(Number(port), host, () => s.end());
        s.once("close", resolve);
        s.once("error", reject);
      });
    }
    await until("the connection lines", async () => (await b.ok("voice_logs")).livekit.length > 130);

    await button(page, "Stop").click();
    await noteReads(page, "Voice services stopped.");
    await until("both children stopped", async () =>
      (await child("Media server (LiveKit)").textContent()) === "Stopped" && (await child("TURN relay (coturn)").textContent()) === "Stopped");
    assert.equal(await page.locator("#voice-media-address-stale").count(), 0);

    await page.getByRole("region", { name: "Advanced" }).getByRole("button", { name: "Show" }).click();
    const box = page.locator("pre[aria-label='LiveKit output']");
    await box.waitFor();
    const all = (await b.ok("voice_logs")).livekit.map((l) => l.line);
    assert.ok(all.length > 100);
    assert.equal(await box.textContent(), all.slice(-100).join("\n"));
    await page.locator("pre[aria-label='coturn output']").waitFor();
  },

  // Inside the test's namespaces behind a UPnP gateway: Make Reachable
  // proves the round trip, then the router mapping is removed.
  async reachInNamespaces(b, page) {
    await until("the Running badge", async () => (await badge(page).textContent()) === "Running");
    await nav(page, "Connectivity");
    const headline = page.getByRole("region", { name: "Headline" });
    const section = page.getByRole("region", { name: "Make reachable" });
    const internet = page.getByRole("group", { name: "Internet access" }).locator(".qv-pill");
    await until("the unchecked headline", async () => /Reachability not checked yet/.test((await headline.textContent()) ?? ""));
    await section.getByText("Not attempted yet in this session.").waitFor();

    const answered = page.waitForResponse(
      (r) => r.url().endsWith("/__invoke") && JSON.parse(r.request().postData()).cmd === "make_reachable",
      { timeout: 120000 },
    );
    await section.getByRole("button", { name: "Make Reachable" }).click();
    const report = (await (await answered).json()).value;
    assert.deepEqual(report.verdict, { verdict: "reachable", publicIp: "127.0.0.1" }, JSON.stringify(report));
    await noteReads(page, report.advice);
    await until("the ok headline", async () => /People on the internet can reach your server/.test((await headline.textContent()) ?? ""));
    assert.equal(await headline.getByRole("button").count(), 0);
    assert.equal(await internet.textContent(), "Ready — proven");
    const steps = await section.locator(".qv-step").allTextContents();
    assert.deepEqual(steps, report.steps.map((t) => `· ${t}`));
    assert.ok(report.steps.includes("Router mapping added (router reports external address 11.0.0.7)."), JSON.stringify(report.steps));

    await section.getByRole("button", { name: "Remove router mapping" }).click();
    await noteReads(page, "Router mapping removed.");
    await section.getByText("Not attempted yet in this session.").waitFor();
    assert.equal(await internet.textContent(), "Not verified");
    assert.equal(await section.getByRole("button", { name: "Remove router mapping" }).count(), 0);
    // Opened again, the screen reads the host's last report.
    await nav(page, "Overview");
    await nav(page, "Connectivity");
    assert.deepEqual(await b.ok("last_reach"), report);
    await until("the last report's steps", async () => (await section.locator(".qv-step").count()) === report.steps.length);
  },
};

// What each scenario finds saved before the page opens.
const before = {
  async unreadableConfig(b) {
    mkdirSync(join(b.root, "config"), { recursive: true });
    writeFileSync(join(b.root, "config", "host.config.json"), "{ not json");
  },
  // The server program starts once the gate file exists.
  async startAndStop(b) {
    b.gate = join(b.dir, "gate");
    const wrapper = join(b.dir, "server-behind-gate.sh");
    writeFileSync(wrapper, `#!/bin/sh\nwhile [ ! -e '${b.gate}' ]; do sleep 0.1; done\nexec '${process.env.QV_SERVER}' "$@"\n`);
    chmodSync(wrapper, 0o755);
    await b.saveConfig({ serverExe: wrapper });
  },
  async pendingChanges(b) {
    await b.saveConfig();
    await b.ok("start_server");
  },
  async restartUptime(b) {
    await b.saveConfig();
    await b.ok("start_server");
  },
  async sharingBlocker(b) {
    await b.saveConfig({ bindLan: true });
  },
  async channels(b) {
    await b.saveConfig();
    await b.ok("start_server");
  },
  async invites(b) {
    b.config = await b.saveConfig({ registration: { mode: "invite", code: "standing-code-1" } });
    await b.ok("start_server");
  },
  async screens(b) {
    b.config = await b.saveConfig({ registration: { mode: "invite", code: "standing-code-1" } });
    await b.ok("start_server");
    const ids = {};
    for (const name of ["alice", "bob", "carol"]) ids[name] = (await register(b, name, "standing-code-1")).id;
    await b.ok("admin_set_member_roles", { accountId: ids.alice, roleIds: ["role_owner", "role_member"] });
    const category = await b.ok("admin_create_category", { category: { name: "Operations", position: 0 } });
    await b.ok("admin_create_channel", { channel: { name: "briefing", kind: "text", categoryId: category.id ?? category.category?.id, topic: "Before every op", position: 0 } });
    await b.ok("admin_create_channel", { channel: { name: "lounge", kind: "text", categoryId: null, topic: "", position: 1 } });
    await b.ok("admin_create_invite", { label: "Saturday op guests", expiresMs: null, maxUses: 25 });
    await b.ok("backup_now");
  },
  async layout(b) {
    b.config = await b.saveConfig({ registration: { mode: "invite", code: "standing-code-1" } });
    await b.ok("start_server");
  },
  async membersAndRoles(b) {
    b.config = await b.saveConfig({ registration: { mode: "invite", code: "standing-code-1" } });
    await b.ok("start_server");
    const ids = {};
    for (const [name, code] of [["alice", "standing-code-1"], ["bob", "standing-code-1"], ["<img src=x onerror=alert(1)>", "standing-code-1"], ["mallory", "wrong-code"]]) {
      const r = await fetch(`http://127.0.0.1:${b.config.port}/auth/register`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          credentials: { username: name, password: "correct horse battery" },
          device: { name: "d", platform: "p" },
          inviteCode: code,
        }),
      });
      const body = await r.json();
      if (name === "mallory") assert.equal(r.status, 403);
      else ids[name] = body.userId ?? body.account?.id;
    }
    await b.ok("admin_set_member_roles", { accountId: ids.alice, roleIds: ["role_owner", "role_member"] });
  },
  // Running, then a certificate without its key file saved over the setup.
  async profile(b) {
    const config = await b.saveConfig();
    await b.ok("start_server");
    await b.ok("save_config", { config: { ...config, tls: { certPath: "/nowhere/cert.pem", keyPath: "", name: "den.local" } } });
  },
  async connectivity(b) {
    b.config = await b.saveConfig();
  },
  async voiceWithoutManifest(b) {
    await b.saveConfig();
  },
  async voice(b) {
    const config = await b.saveConfig();
    // LiveKit's version record a link to nothing: named, and the program acquired.
    const dir = join(config.dataDir, "voice", "bin", "livekit");
    mkdirSync(dir, { recursive: true });
    b.versionRecord = { file: join(dir, "current.txt"), gone: join(dir, "gone.txt") };
    symlinkSync(b.versionRecord.gone, b.versionRecord.file);
  },
  async reachInNamespaces(b) {
    const config = await b.saveConfig({ bindLan: true });
    const made = await b.ok("secure_sharing_create", { name: "club.example.org", replace: false });
    await b.ok("save_config", { config: { ...config, tls: made.tls } });
    await b.ok("start_server");
  },
  // A data folder deep in a home, with one backup, the server stopped.
  async longRefusals(b) {
    const dataDir = join(b.root, "home", "quartermaster-operations", ".local", "share", "quorvane-host", "servers", "weekend-games-den", "data");
    b.config = await b.saveConfig({ dataDir });
    await b.ok("start_server");
    b.backupId = (await b.ok("backup_now")).id;
    await b.ok("stop_server");
  },
  async backups(b) {
    await b.saveConfig();
    await b.ok("start_server");
  },
  // The server program is a child that prints a line of markup first.
  async hostScreens(b) {
    const wrapper = join(b.dir, "server-with-markup.sh");
    writeFileSync(wrapper, `#!/bin/sh\necho '<img src=x onerror=alert(1)>'\nexec '${process.env.QV_SERVER}' "$@"\n`);
    chmodSync(wrapper, 0o755);
    await b.saveConfig({ serverExe: wrapper });
    await b.ok("start_server");
    await b.ok("admin_create_invite", { label: "browser", expiresMs: null, maxUses: 2 });
  },
};

const name = process.argv[2];
const scenario = scenarios[name];
if (!scenario) {
  console.error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(", ")}`);
  process.exit(2);
}

if (name === "reachInNamespaces" && !process.env.QV_INSIDE_NAMESPACE) {
  // The exit code ctest reports as a skip (SKIP_RETURN_CODE).
  const cannot = whyNoNamespaces();
  if (cannot) {
    console.log(`${name}: skipped: ${cannot}`);
    process.exit(77);
  }
  try {
    process.exit(await runInsideNamespaces(fileURLToPath(import.meta.url), name));
  } catch (e) {
    console.error(`${name}: FAILED\n${e.stack ?? e}`);
    process.exit(1);
  }
}

const b = new Bridge();
let opened;
let components;
let stun;
let failed = false;
try {
  if (name === "unreadableConfig") await before.unreadableConfig(b);
  if (name === "voice") {
    components = await serveComponents();
    // No server runs here to confirm that revocations are enforced: the
    // guard would stop voice after its 8 s while a slow run still checks it.
    b.env = { ...components.env, QUORVANE_VOICE_ESCALATE_AFTER_MS: "600000" };
  }
  if (name === "reachInNamespaces") {
    const port = await freePort();
    stun = await startStun(b.dir, port);
    b.env = { QUORVANE_HOST_STUN_SERVERS: `127.0.0.1:${port}` };
  }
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
  // What the Host itself recorded, and its voice children's output.
  const events = await b.call("host_events").catch(() => null);
  if (events?.ok) console.error(`host events:\n${events.value.slice(-20).map((e) => `${e.kind}: ${e.message}`).join("\n")}`);
  const logs = await b.call("voice_logs").catch(() => null);
  if (logs?.ok && (logs.value.livekit?.length || logs.value.coturn?.length)) console.error(`voice logs:\n${JSON.stringify(logs.value).slice(-3000)}`);
} finally {
  if (opened) {
    if (process.env.QV_SHOTS) {
      mkdirSync(process.env.QV_SHOTS, { recursive: true });
      await opened.page.screenshot({ path: join(process.env.QV_SHOTS, `${name}.png`), fullPage: true }).catch(() => {});
    }
    await opened.context.close();
  }
  await b.call("voice_stop").catch(() => {});
  await b.stop();
  await components?.stop();
  await stun?.stop();
}
process.exit(failed ? 1 : 0);

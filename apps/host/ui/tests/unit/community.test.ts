import { describe, expect, it } from "vitest";
import { connectivityHeadline, countText, inviteQrText, kickedText, onlyThisPcQrText, qrInvite, inviteShareText, invitePresets, presetInvite, presetOptionText } from "../../src/display";
import { qrModules } from "../../src/qr";
import type { HostConfig } from "../../src/rules";

const now = 1_700_000_000_000;

describe("invite presets", () => {
  it.each([
    ["friend", "", { label: "Friend", expiresMs: null, maxUses: 1 }],
    ["friend", "  Sam  ", { label: "Sam", expiresMs: null, maxUses: 1 }],
    ["event", "", { label: "Event Guest", expiresMs: now + 172_800_000, maxUses: 25 }],
    ["member", "crew", { label: "crew", expiresMs: now + 30 * 86_400_000, maxUses: null }],
    ["open", " ", { label: "Standing link", expiresMs: null, maxUses: null }],
    ["nonsense", "", { label: "Friend", expiresMs: null, maxUses: 1 }],
  ])("%s with label %j", (key, label, sent) => expect(presetInvite(key, label, now)).toStrictEqual(sent));

  it("option texts", () => {
    expect(invitePresets.map(presetOptionText)).toStrictEqual([
      "Friend · 1 use",
      "New Member · 30d",
      "Event Guest · 25 uses · 2d",
      "Standing link",
    ]);
  });
});

describe("share and QR texts", () => {
  it.each([
    ["🛡 Ops", "https://a.lan:7", "abc", "Join 🛡 Ops\nAddress: https://a.lan:7\nInvite code: abc"],
    [null, null, "abc", "Join our Quorvane server\nInvite code: abc"],
  ])("share text of %j %j", (name, address, code, text) => expect(inviteShareText(name, address, code)).toBe(text));

  const config = (mode: string): HostConfig => ({ port: 1, bindLan: false, registration: { mode, code: "c0de" } }) as HostConfig;
  it.each([
    [config("invite"), "http://localhost:1", "http://localhost:1#invite=c0de"],
    [config("open"), "http://localhost:1", null],
    [config("invite"), null, null],
    [null, "http://localhost:1", null],
  ])("QR text %#", (c, address, text) => expect(inviteQrText(c, address)).toBe(text));

  // A code only of an address another device can open.
  const tls = { certPath: "/c.pem", keyPath: "/k.pem", name: " Den.Local " };
  const reach = (changes: Partial<HostConfig>): HostConfig =>
    ({ port: 8787, bindLan: false, tls: null, registration: { mode: "invite", code: "c0de" }, ...changes }) as HostConfig;
  it.each([
    ["this PC only", reach({}), { note: onlyThisPcQrText, thisPcOnly: true }],
    ["visible, certificate unfinished", reach({ bindLan: true, tls: { ...tls, keyPath: "" } }), { note: onlyThisPcQrText, thisPcOnly: true }],
    ["visible with a certificate", reach({ bindLan: true, tls }), { code: "https://den.local:8787#invite=c0de" }],
    ["certificate kept to this PC", reach({ tls }), { note: expect.stringMatching(/^No address the Host can vouch for/), thisPcOnly: false }],
    ["open registration", reach({ bindLan: true, tls, registration: { mode: "open" } }), { note: "Invite-gated registration required.", thisPcOnly: false }],
  ])("QR card: %s", (_, c, card) => expect(qrInvite(c)).toStrictEqual(card));
});

describe("QR modules", () => {
  it.each([
    ["", 21],
    ["a".repeat(14), 21], // version 1 at level M holds 14 bytes
    ["a".repeat(15), 25],
    ["a".repeat(2331), 177], // version 40 at level M holds 2331 bytes
  ])("%# is the smallest version", (text, size) => {
    const m = qrModules(text)!;
    expect(m.length).toBe(size);
    // The finder pattern's corner is dark and its separator light.
    expect([m[0][0], m[0][7], m[size - 1][0]]).toStrictEqual([true, false, true]);
  });

  it("too long for version 40", () => expect(qrModules("a".repeat(2332))).toBeNull());

  it("a character beyond Latin-1 takes the low eight bits of its unit", () => {
    expect(qrModules("\u0141")).toStrictEqual(qrModules("\u0041"));
  });
});

describe("counts", () => {
  it.each([
    [0, "sam kicked (0 live connections closed). They can log back in unless you disable them."],
    [1, "sam kicked (1 live connection closed). They can log back in unless you disable them."],
    [3, "sam kicked (3 live connections closed). They can log back in unless you disable them."],
  ])("kick closing %i", (n, text) => expect(kickedText("sam", n)).toBe(text));
  it.each([
    [1, "1 refusal"],
    [25, "25 refusals"],
  ])("%i refusals", (n, text) => expect(countText(n, "refusal")).toBe(text));
});

describe("connectivity headline", () => {
  const tls = { certPath: "/c", keyPath: "/k", name: "den.local" };
  const cfg = (bindLan: boolean, withTls: boolean) => ({ port: 9000, bindLan, tls: withTls ? tls : null }) as HostConfig;
  const report = (verdict: string) => ({ verdict: { verdict, publicIp: "203.0.113.9" }, advice: "", steps: [] });
  it.each([
    [cfg(false, true), true, null, "warn", "No address the Host can vouch for"],
    [cfg(true, true), true, report("reachable"), "ok", "People on the internet can reach your server"],
    [cfg(true, true), true, report("mappedUnverified"), "warn", "Only your local network can reach it — for now"],
    [cfg(true, true), true, null, "warn", "Reachability not checked yet"],
    [cfg(false, false), true, null, "muted", "Only this PC can reach your server"],
    [cfg(true, true), false, report("reachable"), "muted", "Your server is stopped"],
  ])("%#", (config, running, r, tone, headline) =>
    expect(connectivityHeadline(config, running, r)).toMatchObject({ tone, headline }),
  );
});

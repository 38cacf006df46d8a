import { describe, expect, it } from "vitest";
import {
  accentColour,
  adoptVoice,
  auditActionLabel,
  auditCategory,
  backupScheduleText,
  channelKindIcon,
  channelKindLabel,
  groupChannels,
  inviteStatus,
  invitePresets,
  memberBadge,
  memberRolesShown,
  ownerCount,
  permissionSummary,
  presetLimits,
  roleColour,
  roleRules,
  sortMembers,
  sortRoles,
  swapPositions,
  turnRelayHint,
  turnRelayState,
  voicePanelState,
  voiceReadinessBadge,
  voiceSummaryBadge,
} from "../../src/display";

describe("members", () => {
  it.each([
    [{ disabled: true, online: true }, "Disabled", "bad"],
    [{ online: true }, "Online", "ok"],
    [{}, "Offline", "muted"],
  ])("memberBadge(%j)", (m, text, tone) => expect(memberBadge(m)).toStrictEqual({ text, tone }));

  it("sortMembers puts online first, newest first within each", () => {
    const ms = [
      { accountId: "a", online: false, createdAt: "2026-01-02T00:00:00Z" },
      { accountId: "b", online: true, createdAt: "2026-01-01T00:00:00Z" },
      { accountId: "c", online: false, createdAt: "2026-03-01T00:00:00Z" },
      { accountId: "d", online: true, createdAt: "2026-02-01T00:00:00Z" },
    ];
    expect(sortMembers(ms).map((m) => m.accountId)).toStrictEqual(["d", "b", "c", "a"]);
    expect(ms[0].accountId).toBe("a");
    expect(ownerCount([{ roleIds: ["role_owner"] }, { roleIds: ["role_member"] }, {}])).toBe(1);
  });
});

describe("invites", () => {
  const now = 1_700_000_000_000;
  it.each([
    [{ revoked: true, uses: 0 }, "Revoked", "bad"],
    [{ expiresMs: now - 1, uses: 0 }, "Expired", "muted"],
    [{ maxUses: 0, uses: 0 }, "Used up", "muted"],
    [{ maxUses: 3, uses: 3 }, "Used up", "muted"],
    [{ maxUses: 3, uses: 1 }, "Active · 1/3 used", "ok"],
    [{ uses: 4 }, "Active · 4 used", "ok"],
  ])("inviteStatus(%j)", (inv, text, tone) => expect(inviteStatus(inv, now)).toStrictEqual({ text, tone }));

  it("an invite expiring now is still active and names its expiry date", () => {
    const s = inviteStatus({ expiresMs: now, uses: 0 }, now);
    expect(s.tone).toBe("ok");
    expect(s.text).toBe("Active · 0 used · expires " + new Date(now).toLocaleDateString());
  });

  it("presetLimits", () => {
    expect(invitePresets.map((p) => presetLimits(p, now))).toStrictEqual([
      { expiresMs: null, maxUses: 1 },
      { expiresMs: now + 30 * 86400000, maxUses: null },
      { expiresMs: now + 2 * 86400000, maxUses: 25 },
      { expiresMs: null, maxUses: null },
    ]);
  });
});

describe("roles", () => {
  const roles = [
    { id: "role_member", position: 0 },
    { id: "b", position: 5 },
    { id: "a", position: 5 },
    { id: "role_owner", position: 100, protected: true },
  ];
  it("sortRoles and memberRolesShown", () => {
    expect(sortRoles(roles).map((r) => r.id)).toStrictEqual(["role_owner", "a", "b", "role_member"]);
    expect(memberRolesShown(["role_member", "b", "role_owner"], roles, false).map((r) => r.id)).toStrictEqual(["role_owner", "b"]);
    expect(memberRolesShown(["role_member", "b"], roles, true).map((r) => r.id)).toStrictEqual(["b", "role_member"]);
  });
  it.each([["#A1b2C3", "#A1b2C3"], ["#abc", "var(--qv-cyan)"], ["red", "var(--qv-cyan)"], [null, "var(--qv-cyan)"]])(
    "roleColour(%j)",
    (color, want) => expect(roleColour({ id: "x", position: 0, color })).toBe(want),
  );
  it.each([
    [["administrator"], "All permissions"],
    [[], "No special permissions"],
    [["kick"], "1 permission"],
    [["kick", "ban"], "2 permissions"],
  ])("permissionSummary(%j)", (permissions, want) => expect(permissionSummary({ id: "r", position: 0, permissions })).toBe(want));
  it("roleRules", () => {
    expect(roleRules({ id: "role_owner", position: 1, protected: true })).toStrictEqual({ deletable: false, ownerLocked: true });
    expect(roleRules({ id: "x", position: 1 })).toStrictEqual({ deletable: true, ownerLocked: false });
  });
});

describe("channels", () => {
  it("groupChannels orders groups and leaves orphans out", () => {
    const cats = [
      { id: "k2", name: "B", position: 1 },
      { id: "k1", name: "A", position: 1 },
      { id: "k3", name: "Empty", position: 0 },
    ];
    const chans = [
      { id: "c1", name: "z", position: 2, categoryId: "k1" },
      { id: "c2", name: "y", position: 1, categoryId: "k1" },
      { id: "c3", name: "loose", position: 0, categoryId: null },
      { id: "c4", name: "orphan", position: 0, categoryId: "gone" },
      { id: "c5", name: "b2", position: 0, categoryId: "k2" },
    ];
    const g = groupChannels(cats, chans);
    expect(g.map((x) => [x.category?.id ?? null, x.channels.map((c) => c.id)])).toStrictEqual([
      ["k3", []],
      ["k1", ["c2", "c1"]],
      ["k2", ["c5"]],
      [null, ["c3"]],
    ]);
    expect(groupChannels(cats, []).length).toBe(3);
  });
  it("kinds and swaps", () => {
    expect(["voice", "tactical", "text", "x"].map(channelKindIcon)).toStrictEqual(["🔊", "▣", "#", "#"]);
    expect(["voice", "tactical", "text", "x"].map(channelKindLabel)).toStrictEqual(["Voice", "Tactical", "Text", "Text"]);
    const items = [
      { id: "a", name: "a", position: 10 },
      { id: "b", name: "b", position: 20 },
    ];
    expect(swapPositions(items, "a", -1)).toStrictEqual([]);
    expect(swapPositions(items, "b", 1)).toStrictEqual([]);
    expect(swapPositions(items, "zz", 1)).toStrictEqual([]);
    expect(swapPositions(items, "a", 1)).toStrictEqual([
      { id: "a", position: 20 },
      { id: "b", position: 10 },
    ]);
  });
  it("accentColour", () => {
    expect(["cyan", "blue", "purple", "green", "orange", "pink", "red", "teal"].map(accentColour)).toStrictEqual([
      "#35e0e0", "#4c9df2", "#a78bfa", "#4ade80", "#fb923c", "#f472b6", "#f87171", "#35e0e0",
    ]);
  });
});

describe("voice", () => {
  it.each([
    [false, { verdict: "ready" }, true, "Voice off (optional)", "muted"],
    [true, { verdict: "ready" }, false, "Voice needs attention", "warn"],
    [true, { verdict: "ready" }, true, "Voice Services — Ready", "ok"],
    [true, { verdict: "turnOff" }, true, "TURN relay off — not fully ready", "warn"],
    [true, { verdict: "mediaDown" }, false, "Media server down", "bad"],
    [true, { verdict: "turnDown" }, false, "TURN relay failing", "bad"],
    // What a check proved of running services does not hold once they stopped.
    [true, { verdict: "turnOff" }, false, "Configured — not verified", "warn"],
    [true, { verdict: "turnDown" }, true, "TURN relay failing", "bad"],
    [true, { verdict: "unverified" }, true, "Configured — not verified", "warn"],
    [true, null, true, "Configured — not verified", "warn"],
  ])("voiceSummaryBadge(%s, %j, %s)", (c, check, running, text, tone) =>
    expect(voiceSummaryBadge(c, check, running)).toStrictEqual({ text, tone }));

  const base = { configured: true, livekitInstalled: false, servicesRunning: false };
  it.each([
    [{ ...base, configured: false, busyKind: "enable" }, "enabling", "Installing & verifying voice components…"],
    [{ ...base, busyKind: "enable" }, "enabling", "Installing & verifying voice components…"],
    [{ ...base, busyKind: "verify" }, "verifying", "Verifying voice readiness…"],
    [{ ...base, busyKind: "start" }, "starting", "Starting voice services…"],
    [{ ...base, servicesRunning: true, verdict: "ready" }, "ready", "Voice is ready"],
    [{ ...base, servicesRunning: true, verdict: "turnOff" }, "running", "TURN relay off — voice not fully ready"],
    [{ ...base, servicesRunning: true, verdict: "mediaDown" }, "running", "Media server not responding"],
    [{ ...base, servicesRunning: true, verdict: "turnDown" }, "running", "TURN relay failing"],
    [{ ...base, servicesRunning: true }, "running", "Services running — verify to confirm"],
    [{ ...base, livekitInstalled: true }, "installed", "Installed — start the services"],
    // A service found down is down whether or not it runs, as the badge says.
    [{ ...base, verdict: "mediaDown" }, "down", "Media server not responding"],
    [{ ...base, livekitInstalled: true, verdict: "turnDown" }, "down", "TURN relay failing"],
    [{ ...base, livekitInstalled: true, verdict: "turnOff" }, "installed", "Installed — start the services"],
    [base, "installed", "Configured"],
    [{ ...base, configured: false, lastError: "bad hash" }, "untrusted", "Voice components unavailable or untrusted"],
    [{ ...base, configured: false, busyKind: "verify" }, "unconfigured", "Voice is not set up"],
  ])("voicePanelState(%j)", (input, id, label) => {
    const s = voicePanelState(input);
    expect([s.id, s.label]).toStrictEqual([id, label]);
  });

  it("turnRelayState, turnRelayHint, adoptVoice", () => {
    expect(turnRelayState(null, null)).toBe("off");
    expect(turnRelayState({ turnEnabled: false, coturnExe: "/c" }, null)).toBe("off");
    expect(turnRelayState({ turnEnabled: true, coturnExe: null }, null)).toBe("missing");
    expect(turnRelayState({ turnEnabled: true, coturnExe: "/c" }, null)).toBe("stopped");
    expect(turnRelayState({ turnEnabled: true, coturnExe: "/c" }, { state: "running" })).toBe("running");
    expect(turnRelayState({ turnEnabled: true, coturnExe: "/c" }, { state: "exited" })).toBe("exited");
    expect(turnRelayHint("missing")).toContain("coturn) is not installed yet");
    expect(turnRelayHint("exited")).toContain("its process exited");
    expect(turnRelayHint("running")).toBeNull();
    const c = { port: 1, bindLan: false, voice: null };
    expect(adoptVoice(c, { port: 2, bindLan: true, voice: { a: 1 } })).toStrictEqual({ port: 1, bindLan: false, voice: { a: 1 } });
    expect(adoptVoice(c, null)).toBe(c);
  });

  // The saved configuration decides; "verified" needs a passing check asked
  // about a configuration with voice, where voice off counts as ok.
  const off = { port: 1, bindLan: false, voice: null };
  const on = { port: 1, bindLan: false, voice: { apiKey: "k" } };
  const reading = (ok: boolean | null, voiceSaved: boolean) => ({ item: ok === null ? null : { ok }, voiceSaved });
  it.each([
    ["nothing saved", null, reading(true, false), "Voice off (optional)", "muted"],
    ["saved without voice, voice off is ok", off, reading(true, false), "Voice off (optional)", "muted"],
    ["saved with voice, no answer yet", on, null, "Configured — not verified", "warn"],
    ["saved with voice, no voice item", on, reading(null, true), "Configured — not verified", "warn"],
    ["saved with voice, answer from before voice was saved", on, reading(true, false), "Configured — not verified", "warn"],
    ["saved with voice, passing check", on, reading(true, true), "Ready (verified)", "ok"],
    ["saved with voice, failing check", on, reading(false, true), "Needs attention", "warn"],
  ])("voiceReadinessBadge: %s", (_, saved, r, text, tone) => expect(voiceReadinessBadge(saved, r)).toStrictEqual({ text, tone }));
});

describe("backups and audit", () => {
  const s = { schedule: "daily", hour: 3, weekday: 0, keepLast: 7, beforeUpdate: true };
  it.each([
    [{ ...s, schedule: "off" }, "Automatic backups are OFF"],
    [{ ...s, schedule: "hourly", keepLast: 0 }, "Every hour · keep all"],
    [s, "Nightly at 03:00 · keep 7"],
    [{ ...s, schedule: "weekly", weekday: 6, hour: 14 }, "Sundays at 14:00 · keep 7"],
    [{ ...s, schedule: "weekly", weekday: 9 }, "Mondays at 03:00 · keep 7"],
  ])("backupScheduleText(%j)", (settings, want) => expect(backupScheduleText(settings)).toBe(want));

  it.each([
    ["member.kick", "Member kicked", "members"],
    ["member.disabled", "Member enabled/disabled", "members"],
    ["invite.create", "Invite created", "invites"],
    ["invite.revoke", "Invite revoked", "invites"],
    ["registration.set", "Registration changed", "settings"],
    ["identity.set", "Server presentation changed", "settings"],
    ["template.apply", "Template applied", "settings"],
    ["backup.online", "Backup created", "backups"],
    ["role.create", "role.create", "other"],
    ["constructor", "constructor", "other"],
  ])("audit %s", (action, label, category) => {
    expect(auditActionLabel(action)).toBe(label);
    expect(auditCategory(action)).toBe(category);
  });
});

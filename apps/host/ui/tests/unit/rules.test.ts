import { describe, expect, it } from "vitest";
import {
  certificateOnThisPcOnly,
  certificateProblemHeadline,
  connectionRows,
  formatBytes,
  formatSha1,
  formatSha256,
  formatUptime,
  healthBadge,
  HostConfig,
  inviteText,
  isCertificateProblem,
  isDnsName,
  joinAddress,
  levelTone,
  lowerFirst,
  mediaAddressLabel,
  overviewHeadline,
  parseHourMinute,
  pendingBanner,
  publicAddressDisplay,
  readinessAction,
  registrationLabel,
  serverBadge,
  sharingBlocker,
  sharingChoice,
  sidebarStatusLines,
  timeAgo,
  tlsComplete,
  tlsMerged,
  trustSteps,
} from "../../src/rules";

const tls = { name: "Host.Lan ", certPath: "/c.pem", keyPath: "/k.pem" };
const base: HostConfig = { serverName: "Den", port: 8787, bindLan: false, tls: null, registration: { mode: "open", code: null } };
const cfg = (o: Partial<HostConfig>): HostConfig => ({ ...base, ...o });

describe("formatting", () => {
  it.each([
    [3725, "1h 02m"], [125, "2m 05s"], [9, "9s"], [3600, "1h 00m"], [60, "1m 00s"], [0, "0s"], [90061, "25h 01m"],
  ])("formatUptime(%d) = %s", (s, want) => expect(formatUptime(s)).toBe(want));

  it.each([
    [1536, "1.5 KB"], [1023, "1023 B"], [1048576, "1.0 MB"], [0, "0 B"], [1024, "1.0 KB"],
    [1024 * 1024 * 1024, "1.0 GB"], [5 * 1024 * 1024 * 1024 + 1024 * 1024 * 512, "5.5 GB"],
  ])("formatBytes(%d) = %s", (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [1000, 0, "just now"], [0, 59999, "just now"], [0, 60000, "1 min ago"], [0, 3599999, "59 min ago"],
    [0, 3600000, "1 h ago"], [0, 86399999, "23 h ago"], [0, 86400000, "1 d ago"], [0, 3 * 86400000, "3 d ago"],
  ])("timeAgo(%d, %d) = %s", (then, now, want) => expect(timeAgo(then, now)).toBe(want));

  it.each([["error", "bad"], ["warn", "warn"], ["info", "muted"], ["", "muted"]])("levelTone(%s)", (l, t) =>
    expect(levelTone(l)).toBe(t));

  it("formats fingerprints", () => {
    const hex = "0123456789abcdef0123456789abcdef01234567";
    expect(formatSha1(hex)).toBe("01234567 89ABCDEF 01234567 89ABCDEF 01234567");
    expect(formatSha1("abc")).toBe("ABC");
    expect(formatSha256("ABCDEF")).toBe("abcdef");
  });

  it.each([
    ["example.lan", true], [" Host.Example.COM ", true], ["a-b.c1", true], ["192.168.1.10", false], ["host", false],
    ["fe80::1", false], ["-bad.lan", false], ["bad-.lan", false], ["a..b", false], ["a_b.lan", false],
    ["1.2.3.4.5", true], ["", false],
  ])("isDnsName(%j) = %s", (t, want) => expect(isDnsName(t)).toBe(want));

  it.each([
    ["7:05", [7, 5]], ["07:5", [7, 5]], ["+7:05", [7, 5]], ["23:59", [23, 59]], [" 0:00 ", [0, 0]],
    ["24:00", null], ["7:60", null], ["7", null], ["7:30:00", null], [" :30", null], ["300:00", null], ["", null],
    ["25:00", null], ["++7:05", null], ["-1:05", null], ["7:", null],
  ])("parseHourMinute(%j)", (t, want) => expect(parseHourMinute(t)).toStrictEqual(want));

  it("lowerFirst", () => {
    expect(lowerFirst("Keep to this PC only")).toBe("keep to this PC only");
    expect(lowerFirst("")).toBe("");
  });
});

describe("status rules", () => {
  // The saved configuration decides; an unsaved copy with edits is no missing setup.
  const saved = cfg({});
  it.each([
    [null, saved, "Stopped", "muted"], [null, null, "Setup needed", "warn"], [{ state: "stopped" }, saved, "Stopped", "muted"],
    [{ state: "stopped" }, undefined, "Setup needed", "warn"],
    [{ state: "running", pid: 1, uptimeSecs: 2 }, null, "Running", "ok"], [{ state: "exited", detail: "x" }, saved, "Exited unexpectedly", "bad"],
    [{ state: "exited", detail: "x" }, null, "Exited unexpectedly", "bad"],
  ])("serverBadge(%j, %j)", (s, savedConfig, text, tone) => expect(serverBadge(s, savedConfig)).toStrictEqual({ text, tone }));

  it.each([
    ["healthy", true, "Crash loop — automatic restart paused", "bad"], ["healthy", false, "Healthy", "ok"],
    ["attention", false, "Needs attention", "warn"], ["offline", false, "Offline", "muted"], [null, false, "Checking…", "muted"],
    ["other", false, "Checking…", "muted"],
  ])("healthBadge(%s, %s)", (s, c, text, tone) => expect(healthBadge(s, c)).toStrictEqual({ text, tone }));

  it.each([
    [true, true, { score: 80, failing: 1 }, "bad", "Automatic restart paused", 80],
    [false, false, null, "warn", "Server stopped", null],
    [false, false, { score: 40, failing: 2 }, "warn", "Server stopped", 40],
    [true, false, null, "muted", "Checking…", null],
    [true, false, { score: 100, failing: 0 }, "ok", "All systems go", 100],
    [true, false, { score: 90, failing: 1 }, "warn", "1 thing to finish", 90],
    [true, false, { score: 50, failing: 3 }, "warn", "3 things to finish", 50],
  ])("overviewHeadline(%s, %s, %j)", (running, crash, summary, tone, headline, score) => {
    const h = overviewHeadline(running, crash, summary);
    expect([h.tone, h.headline, h.score]).toStrictEqual([tone, headline, score]);
  });

  it("overviewHeadline subs", () => {
    expect(overviewHeadline(false, false, null).sub).toBe("Start the server so members can connect.");
    expect(overviewHeadline(true, false, { score: 1, failing: 2 }).sub).toBe("Fix the items below to get your server fully set up.");
  });

  const withVoice = cfg({ voice: { apiKey: "k" } });
  it.each([
    ["healthy", true, false, withVoice, ["Host healthy"]],
    ["healthy", true, false, saved, ["Host healthy"]],
    ["healthy", false, false, withVoice, ["Server stopped"]],
    ["attention", true, true, saved, ["Crash loop — restart paused", "Server running", "Voice not set up"]],
    [null, false, false, saved, ["Server stopped", "Voice not set up"]],
    [null, false, false, cfg({ voice: null }), ["Server stopped", "Voice not set up"]],
    [null, false, false, null, ["Server stopped", "Voice not set up"]],
  ])("sidebarStatusLines(%s, %s, %s, %j)", (h, r, c, savedConfig, want) =>
    expect(sidebarStatusLines(h, r, c, savedConfig).map((l) => l.text)).toStrictEqual(want));

  it.each([
    [[], false, ""],
    [[{ label: "Port", apply: "restart" }], true, "1 change waiting · Apply & Restart"],
    [[{ label: "a", apply: "restart" }, { label: "b", apply: "restart" }], true, "2 changes waiting · Apply & Restart"],
    [[{ label: "Registration", apply: "live" }], true, "1 can apply live (no restart)"],
    [
      [{ label: "a", apply: "live" }, { label: "b", apply: "restart" }, { label: "c", apply: "live" }],
      true,
      "1 change waiting · Apply & Restart — 2 can apply live (no restart)",
    ],
  ])("pendingBanner(%j)", (changes, shown, text) => {
    const b = pendingBanner(changes);
    expect([b.shown, b.text]).toStrictEqual([shown, text]);
  });

  it("registrationLabel and readinessAction", () => {
    expect(registrationLabel(null)).toBe("—");
    expect(registrationLabel(cfg({ registration: { mode: "open" } }))).toBe("Open registration");
    expect(registrationLabel(cfg({ registration: { mode: "closed" } }))).toBe("Registration closed");
    expect(registrationLabel(cfg({ registration: { mode: "invite", code: "x" } }))).toBe("Invite only");
    expect(
      ["running", "config", "internet", "voice", "invite", "backups", "recovery", "disk", "toString"].map(readinessAction),
    ).toStrictEqual(["start", "goProfile", "makeReachable", "goVoice", "goInvites", "goBackups", "goSettings", null, null]);
  });
});

describe("configuration and secure sharing", () => {
  it("tlsComplete and tlsMerged", () => {
    expect(tlsComplete(tls)).toBe(true);
    expect(tlsComplete({ ...tls, keyPath: "  " })).toBe(false);
    expect(tlsComplete(null)).toBe(false);
    expect(tlsMerged(null, { name: "a" })).toStrictEqual({ name: "a", certPath: "", keyPath: "" });
    expect(tlsMerged(tls, { certPath: "/n.pem" })).toStrictEqual({ ...tls, certPath: "/n.pem" });
    expect(tlsMerged({ name: " " }, { keyPath: "" })).toBeNull();
  });

  it.each([
    [cfg({}), "http://localhost:8787"],
    [cfg({ bindLan: true }), "http://localhost:8787"],
    [cfg({ bindLan: true, tls }), "https://host.lan:8787"],
    [cfg({ bindLan: false, tls }), null],
  ])("joinAddress(%j)", (c, want) => expect(joinAddress(c)).toBe(want));

  it("certificateOnThisPcOnly and sharingChoice", () => {
    expect(certificateOnThisPcOnly(cfg({ tls }))).toBe(true);
    expect(certificateOnThisPcOnly(cfg({ tls, bindLan: true }))).toBe(false);
    expect(certificateOnThisPcOnly(null)).toBe(false);
    expect(sharingChoice(cfg({}))).toBe("thisPc");
    expect(sharingChoice(cfg({ bindLan: true }))).toBe("network");
    expect(sharingChoice(cfg({ tls: { name: "a" } }))).toBe("network");
  });

  it.each([
    [cfg({}), null, null],
    [cfg({ bindLan: true, tls }), null, null],
    [cfg({ bindLan: true }), "Your server is set to be visible on your network, but secure sharing isn't set up.", "setupSecureSharing"],
    [cfg({ bindLan: true, tls: { name: "x" } }), "Your server is set to be visible on your network, but secure sharing isn't set up.", "setupSecureSharing"],
    [
      cfg({ tls: { name: "x", certPath: "" } }),
      "Secure sharing is only partly set up (certificate file, key file or public name missing), so the server cannot start.",
      "setupSecureSharing",
    ],
    [cfg({ tls }), "A certificate is configured, but the server is set to this PC only - where it cannot be used.", "makeVisible"],
  ])("sharingBlocker(%j)", (c, headline, first) => {
    const b = sharingBlocker(c);
    expect(b?.headline ?? null).toBe(headline);
    expect(b?.actions[0].key ?? null).toBe(first);
    if (b) expect(b.actions[1]).toStrictEqual({ key: "keepThisPcOnly", label: "Keep to this PC only" });
  });

  it.each([
    ["secure sharing: the key file is missing", true], ["Start refused. Secure Sharing: no name", true],
    ["the certificate did not validate", true], ["insecure sharing: x", false], ["port in use", false],
  ])("isCertificateProblem(%j)", (t, want) => expect(isCertificateProblem(t)).toBe(want));

  it.each([
    ["saved", "", "Visible on your network is saved, but the configured certificate cannot be used yet."],
    ["restart", "Certificate has expired (or is not valid yet)", "The configured certificate did not validate at the restart, so the server was stopped and did not come back."],
    ["restart", "secure sharing: missing", "The configured certificate could not be used, so the restart was refused; the running server was not stopped and kept running as it started."],
    ["start", "x", "The configured certificate could not be used, so the server did not start."],
  ])("certificateProblemHeadline(%s, %j)", (cause, msg, want) => expect(certificateProblemHeadline(cause, msg)).toBe(want));

  it("trustSteps", () => {
    const s = trustSteps({
      name: " Host.LAN ",
      port: 8443,
      caCerPath: "/state/ca.cer",
      caFingerprintSha1: "0123456789abcdef0123456789abcdef01234567",
      caFingerprintSha256: "AB12",
      lanIps: ["192.168.1.5", " ", "10.0.0.2 "],
    });
    expect(s.address).toBe("https://host.lan:8443");
    expect(s.thisPc).toStrictEqual([
      "Install the same certificate here too - this PC's own Quorvane app connects to https://host.lan:8443 like everyone else: turn it into PEM with openssl x509 -inform der -in /state/ca.cer -out /usr/local/share/ca-certificates/quorvane-host-ca.crt, run update-ca-certificates as root, and accept it only if its SHA-256 fingerprint is ab12.",
    ]);
    // A Linux host: members' devices run any system, Windows among them.
    expect(s.otherDevices).toHaveLength(3);
    expect(s.otherDevices[0]).toContain("Copy ONLY the file /state/ca.cer to the device");
    expect(s.otherDevices[1]).toBe("Make the device trust it as a certificate authority, with the steps for the system it runs:");
    expect(s.devices.map((d) => d.platform)).toStrictEqual(["Windows", "macOS", "Linux", "Android", "iPhone or iPad"]);
    const windows = s.devices[0].steps;
    expect(windows[0]).toBe(
      "Double-click it, choose Install Certificate → Current User → Place all certificates in the following store → Trusted Root Certification Authorities → Finish.",
    );
    expect(windows[1]).toContain("accept only if it reads 01234567 89ABCDEF 01234567 89ABCDEF 01234567 (");
    expect(windows[1]).toContain("SHA256, is ab12).");
    const linux = s.devices[2].steps.join(" ");
    expect(linux).toContain("openssl x509 -inform der -in ca.cer -out /usr/local/share/ca-certificates/quorvane-host-ca.crt");
    expect(linux).toContain("update-ca-certificates");
    // Every other system is told the SHA-256 to compare, in the page's form.
    for (const d of s.devices.slice(1)) expect(d.steps.join(" ")).toContain("ab12");
    expect(s.otherDevices[2]).toBe(
      "In Quorvane, join at https://host.lan:8443 (an invite from this Host already carries that address). If a device cannot resolve the name, https://192.168.1.5:8443 or https://10.0.0.2:8443 works too while this PC keeps that address - it is in the certificate.",
    );
    const noIps = trustSteps({ name: "a.b", port: 1, caCerPath: "c", caFingerprintSha1: "", caFingerprintSha256: "", lanIps: [] });
    expect(noIps.otherDevices[noIps.otherDevices.length - 1]).toBe("In Quorvane, join at https://a.b:1 (an invite from this Host already carries that address).");
  });

  it("inviteText", () => {
    const invite = cfg({ registration: { mode: "invite", code: "K7Q2" } });
    expect(inviteText(invite)).toBe(
      "Join Den on Quorvane:\n1. Install the Quorvane app\n2. Server address: http://localhost:8787\n3. Invite code: K7Q2",
    );
    expect(inviteText(invite, "https://x.lan:1", "Other")).toContain("Join Other on Quorvane:\n");
    expect(inviteText(invite, "https://x.lan:1")).toContain("2. Server address: https://x.lan:1\n");
    expect(inviteText(cfg({}))).toBeNull();
    expect(inviteText({ ...invite, tls })).toBeNull();
  });

  const info = { port: 8787, localUrl: "http://localhost:8787", lanUrl: "http://192.168.1.5:8787", lanIp: "192.168.1.5", healthUrl: "http://localhost:8787/health" };
  it.each([
    [null, cfg({}), []],
    [info, cfg({}), [["local", "http://localhost:8787", true], ["lan", "Only this PC", false], ["health", "http://localhost:8787/health", true], ["internet", "Not verified yet — use Make Reachable", false]]],
    [info, cfg({ bindLan: true }), [["local", "http://localhost:8787", true], ["lan", "http://192.168.1.5:8787", true], ["health", "http://localhost:8787/health", true], ["internet", "Not verified yet — use Make Reachable", false]]],
    [{ ...info, lanUrl: null }, null, [["local", "http://localhost:8787", true], ["lan", "No LAN address detected", false], ["health", "http://localhost:8787/health", true], ["internet", "Not verified yet — use Make Reachable", false]]],
    [info, cfg({ tls }), [["lan", "Only this PC", false], ["internet", "Not verified yet — use Make Reachable", false]]],
  ])("connectionRows(%j, %j)", (i, c, want) =>
    expect(connectionRows(i, c).map((r) => [r.key, r.value, r.copyable])).toStrictEqual(want));

  it.each([
    [null, "Not verified yet — use Make Reachable", false, "muted"],
    [{ verdict: "reachable", publicIp: "203.0.113.9" }, "http://203.0.113.9:8787", true, "ok"],
    [{ verdict: "mappedUnverified", publicIp: "203.0.113.9" }, "http://203.0.113.9:8787 (mapped, unverified — test from cellular)", true, "warn"],
    [{ verdict: "doubleNat", routerExternal: "10.1.1.1", observedPublic: null }, "Double NAT detected (router external 10.1.1.1)", false, "bad"],
    [{ verdict: "cgnatLikely", observedPublic: "100.64.0.1" }, "Carrier-grade NAT likely (100.64.0.1) — port forwarding cannot help", false, "bad"],
    [{ verdict: "manualNeeded", reason: "r" }, "Manual setup needed — see the advice below", false, "warn"],
  ])("publicAddressDisplay(%j)", (v, value, copyable, tone) =>
    expect(publicAddressDisplay(v as never, 8787)).toStrictEqual({ value, copyable, tone }));
});

it("mediaAddressLabel", () => {
  expect(mediaAddressLabel("local")).toBe("This PC's own addresses — members on my network");
  expect(mediaAddressLabel("public")).toBe("The router's public address — members on the internet");
  expect(mediaAddressLabel("lan")).toBe('unknown media address "lan"');
});

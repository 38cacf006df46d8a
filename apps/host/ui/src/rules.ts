// Display and formatting rules shared by the screens.
import { platformTexts, type DeviceSteps } from "./platform";

export type Tone = "ok" | "warn" | "bad" | "muted";

export interface Tls {
  name?: string;
  certPath?: string;
  keyPath?: string;
}

export interface HostConfig {
  serverName?: string;
  port: number;
  bindLan: boolean;
  tls?: Tls | null;
  registration?: { mode: string; code?: string | null };
  voice?: unknown;
  [key: string]: unknown;
}

export interface ServerStatus {
  state: string;
  [key: string]: unknown;
}

export interface LiveChange {
  apply: string;
  [key: string]: unknown;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatUptime(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${pad2(m)}m`;
  if (m > 0) return `${m}m ${pad2(s)}s`;
  return `${s}s`;
}

export function formatBytes(n: number): string {
  const kb = 1024;
  const mb = kb * 1024;
  const gb = mb * 1024;
  if (n >= gb) return `${(n / gb).toFixed(1)} GB`;
  if (n >= mb) return `${(n / mb).toFixed(1)} MB`;
  if (n >= kb) return `${(n / kb).toFixed(1)} KB`;
  return `${Math.floor(n)} B`;
}

export function timeAgo(then: number, now: number): string {
  const d = Math.max(0, now - then);
  if (d < 60000) return "just now";
  if (d < 3600000) return `${Math.floor(d / 60000)} min ago`;
  if (d < 86400000) return `${Math.floor(d / 3600000)} h ago`;
  return `${Math.floor(d / 86400000)} d ago`;
}

export function levelTone(level: string): Tone {
  if (level === "error") return "bad";
  if (level === "warn") return "warn";
  return "muted";
}

export function formatSha1(hex: string): string {
  const up = hex.toUpperCase();
  const groups: string[] = [];
  for (let i = 0; i < up.length; i += 8) groups.push(up.slice(i, i + 8));
  return groups.join(" ");
}

export function formatSha256(hex: string): string {
  return hex.toLowerCase();
}

export function isDnsName(text: string): boolean {
  const t = text.trim().toLowerCase();
  if (!t.includes(".") || t.includes(":")) return false;
  if (/^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(t)) return false;
  const labels = t.split(".");
  return labels.length >= 2 && labels.every((l) => /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/.test(l));
}

export function parseHourMinute(text: string): [number, number] | null {
  const t = text.trim();
  const colon = t.indexOf(":");
  if (colon < 0) return null;
  const part = (p: string): number | null => {
    if (!/^\+?\d+$/.test(p)) return null;
    const v = Number(p.replace(/^\+/, ""));
    return v <= 255 ? v : null;
  };
  const hour = part(t.slice(0, colon));
  const minute = part(t.slice(colon + 1));
  if (hour === null || minute === null || hour >= 24 || minute >= 60) return null;
  return [hour, minute];
}

export interface Badge {
  text: string;
  tone: Tone;
}

// A start, restart or stop the page has asked for and the host has not
// answered yet: until it does, every part of the page shows this instead of
// the last status, which no longer holds.
export type ServerPhase = "starting" | "restarting" | "stopping" | null;

const phaseTexts = {
  starting: { badge: "Starting…", line: "Server starting…", sub: "Waiting for the server's health check." },
  restarting: { badge: "Restarting…", line: "Server restarting…", sub: "Waiting for the server's health check." },
  stopping: { badge: "Stopping…", line: "Server stopping…", sub: "Waiting for the server to stop." },
} as const;

// The Server tile's value.
export function serverStateText(running: boolean, phase: ServerPhase = null): string {
  if (phase) return phaseTexts[phase].badge;
  return running ? "Running" : "Stopped";
}

// The sidebar describes the saved configuration (the last one loaded or saved):
// edits not yet saved in the page's copy are not missing setup.
export function serverBadge(
  status: ServerStatus | null | undefined,
  savedConfig: HostConfig | null | undefined,
  phase: ServerPhase = null,
): Badge {
  if (phase) return { text: phaseTexts[phase].badge, tone: "warn" };
  if (!status || status.state === "stopped")
    return savedConfig ? { text: "Stopped", tone: "muted" } : { text: "Setup needed", tone: "warn" };
  if (status.state === "running") return { text: "Running", tone: "ok" };
  return { text: "Exited unexpectedly", tone: "bad" };
}

export function healthBadge(state: string | null | undefined, crashLooped: boolean, phase: ServerPhase = null): Badge {
  if (phase) return { text: "Checking…", tone: "muted" };
  if (crashLooped) return { text: "Crash loop — automatic restart paused", tone: "bad" };
  if (state === "healthy") return { text: "Healthy", tone: "ok" };
  if (state === "attention") return { text: "Needs attention", tone: "warn" };
  if (state === "offline") return { text: "Offline", tone: "muted" };
  return { text: "Checking…", tone: "muted" };
}

export interface Headline {
  tone: Tone;
  headline: string;
  sub: string;
  score: number | null;
}

export function overviewHeadline(
  running: boolean,
  crashLooped: boolean,
  summary: { score: number; failing: number } | null,
  phase: ServerPhase = null,
): Headline {
  if (phase) return { tone: "muted", headline: phaseTexts[phase].badge, sub: phaseTexts[phase].sub, score: null };
  const score = summary ? summary.score : null;
  if (crashLooped)
    return {
      tone: "bad",
      headline: "Automatic restart paused",
      sub: "Your server crashed repeatedly. Check Logs for the cause, then Start Server to re-arm recovery.",
      score,
    };
  if (!running) return { tone: "warn", headline: "Server stopped", sub: "Start the server so members can connect.", score };
  if (!summary) return { tone: "muted", headline: "Checking…", sub: "Reading server health.", score: null };
  if (summary.failing === 0)
    return { tone: "ok", headline: "All systems go", sub: "Your server is running and every readiness check passes.", score };
  return {
    tone: "warn",
    headline: `${summary.failing} ${summary.failing === 1 ? "thing" : "things"} to finish`,
    sub: "Fix the items below to get your server fully set up.",
    score,
  };
}

export function sidebarStatusLines(
  healthState: string | null | undefined,
  running: boolean,
  crashLooped: boolean,
  savedConfig: HostConfig | null | undefined,
  phase: ServerPhase = null,
): Badge[] {
  if (!phase && healthState === "healthy" && running && !crashLooped) return [{ text: "Host healthy", tone: "ok" }];
  const lines: Badge[] = [];
  if (crashLooped) lines.push({ text: "Crash loop — restart paused", tone: "bad" });
  if (phase) lines.push({ text: phaseTexts[phase].line, tone: "warn" });
  else lines.push(running ? { text: "Server running", tone: "ok" } : { text: "Server stopped", tone: "muted" });
  if (savedConfig?.voice == null) lines.push({ text: "Voice not set up", tone: "muted" });
  return lines;
}

export interface PendingBanner {
  shown: boolean;
  text: string;
  live: number;
  restart: number;
}

export function pendingBanner(changes: LiveChange[]): PendingBanner {
  const live = changes.filter((c) => c.apply === "live").length;
  const restart = changes.filter((c) => c.apply === "restart").length;
  if (changes.length === 0) return { shown: false, text: "", live: 0, restart: 0 };
  const parts: string[] = [];
  if (restart > 0) parts.push(`${restart} ${restart === 1 ? "change" : "changes"} waiting · Apply & Restart`);
  if (live > 0) parts.push(`${live} can apply live (no restart)`);
  return { shown: true, text: parts.join(" — "), live, restart };
}

export function registrationLabel(config: HostConfig | null | undefined): string {
  if (!config) return "—";
  switch (config.registration?.mode) {
    case "open":
      return "Open registration";
    case "closed":
      return "Registration closed";
    case "invite":
      return "Invite only";
    default:
      return "—";
  }
}

export type ReadinessAction =
  | "start"
  | "goProfile"
  | "makeReachable"
  | "goVoice"
  | "goInvites"
  | "goBackups"
  | "goSettings"
  | null;

export function readinessAction(key: string): ReadinessAction {
  const actions: Record<string, ReadinessAction> = {
    running: "start",
    config: "goProfile",
    internet: "makeReachable",
    voice: "goVoice",
    invite: "goInvites",
    backups: "goBackups",
    recovery: "goSettings",
  };
  return Object.prototype.hasOwnProperty.call(actions, key) ? actions[key] : null;
}

const blank = (s: string | undefined | null) => !s || s.trim() === "";

export function tlsComplete(tls: Tls | null | undefined): boolean {
  return !!tls && !blank(tls.name) && !blank(tls.certPath) && !blank(tls.keyPath);
}

export function tlsMerged(tls: Tls | null | undefined, edits: Tls): Tls | null {
  const merged = {
    name: edits.name ?? tls?.name ?? "",
    certPath: edits.certPath ?? tls?.certPath ?? "",
    keyPath: edits.keyPath ?? tls?.keyPath ?? "",
  };
  return blank(merged.name) && blank(merged.certPath) && blank(merged.keyPath) ? null : merged;
}

export function joinAddress(config: HostConfig): string | null {
  if (tlsComplete(config.tls)) return config.bindLan ? `https://${config.tls!.name!.trim().toLowerCase()}:${config.port}` : null;
  return `http://localhost:${config.port}`;
}

export function certificateOnThisPcOnly(config: HostConfig | null | undefined): boolean {
  return !!config && !config.bindLan && tlsComplete(config.tls);
}

export const noVouchedAddressText =
  "No address the Host can vouch for: the certificate is for your name on the network, and a server kept to this PC does not listen there. Use Make it visible on my network or Keep to this PC only in the message at the top, or change Who can connect? under Server Profile.";

export function sharingChoice(config: HostConfig): "network" | "thisPc" {
  return config.bindLan || !!config.tls ? "network" : "thisPc";
}

export interface SharingAction {
  key: "setupSecureSharing" | "keepThisPcOnly" | "makeVisible";
  label: string;
}

export interface SharingBlocker {
  headline: string;
  detail: string;
  actions: [SharingAction, SharingAction];
}

const sharedDetail =
  "Without a complete certificate the Host would serve unencrypted connections, which Quorvane allows only on this PC. Finish secure sharing, or keep the server to this PC only (any half-typed certificate is then dropped).";

export function sharingBlocker(config: HostConfig | null | undefined): SharingBlocker | null {
  if (!config) return null;
  const complete = tlsComplete(config.tls);
  const setupActions: [SharingAction, SharingAction] = [
    { key: "setupSecureSharing", label: "Set up secure sharing" },
    { key: "keepThisPcOnly", label: "Keep to this PC only" },
  ];
  if (config.bindLan && !complete)
    return {
      headline: "Your server is set to be visible on your network, but secure sharing isn't set up.",
      detail: sharedDetail,
      actions: setupActions,
    };
  if (!config.bindLan && config.tls && !complete)
    return {
      headline:
        "Secure sharing is only partly set up (certificate file, key file or public name missing), so the server cannot start.",
      detail: sharedDetail,
      actions: setupActions,
    };
  if (!config.bindLan && complete)
    return {
      headline: "A certificate is configured, but the server is set to this PC only - where it cannot be used.",
      detail:
        "The certificate is for your name on the network; a server kept to this PC does not listen there, and this PC's own app needs no certificate. Make the server visible on your network, or keep it to this PC only without the certificate (a certificate this Host made stays in its folder and can be used again later).",
      actions: [
        { key: "makeVisible", label: "Make it visible on my network" },
        { key: "keepThisPcOnly", label: "Keep to this PC only" },
      ],
    };
  return null;
}

export function lowerFirst(text: string): string {
  return text.length === 0 ? text : text[0].toLowerCase() + text.slice(1);
}

export function isCertificateProblem(text: string): boolean {
  const t = text.toLowerCase();
  return /(^|\s)secure sharing:/.test(t) || t.includes("certificate did not validate");
}

export function certificateProblemHeadline(cause: string, message: string): string {
  if (cause === "saved") return "Visible on your network is saved, but the configured certificate cannot be used yet.";
  if (cause === "restart") {
    const m = message.toLowerCase();
    return m.includes("certificate did not validate") || m.includes("certificate has expired (or is not valid yet)")
      ? "The configured certificate did not validate at the restart, so the server was stopped and did not come back."
      : "The configured certificate could not be used, so the restart was refused; the running server was not stopped and kept running as it started.";
  }
  return "The configured certificate could not be used, so the server did not start.";
}

export interface TrustInfo {
  name: string;
  port: number;
  caCerPath: string;
  caFingerprintSha1: string;
  caFingerprintSha256: string;
  lanIps: string[];
}

// devices, when there are any, are the per-system steps of the last step
// before joining (otherDevices' second to last).
export function trustSteps(info: TrustInfo): { address: string; thisPc: string[]; otherDevices: string[]; devices: DeviceSteps[] } {
  const address = `https://${info.name.trim().toLowerCase()}:${info.port}`;
  const sha1 = formatSha1(info.caFingerprintSha1);
  const sha256 = formatSha256(info.caFingerprintSha256);
  const ips = info.lanIps.map((ip) => ip.trim()).filter((ip) => ip !== "");
  let join = "In Quorvane, join at " + address + " (an invite from this Host already carries that address).";
  if (ips.length > 0)
    join +=
      " If a device cannot resolve the name, " +
      ips.map((ip) => `https://${ip}:${info.port}`).join(" or ") +
      " works too while this PC keeps that address - it is in the certificate.";
  const install = platformTexts.deviceSteps(info.caCerPath, sha1, sha256);
  return {
    address,
    thisPc: [platformTexts.thisPcStep(address, info.caCerPath, sha1, sha256)],
    otherDevices: [
      "Copy ONLY the file " + info.caCerPath +
        " to the device (USB stick, chat, shared folder - it is a public certificate, not a secret). Never copy key.pem from the same folder: that is the server's private key.",
      ...install.steps,
      join,
    ],
    devices: install.devices,
  };
}

export function inviteText(config: HostConfig, address?: string | null, name?: string | null): string | null {
  if (config.registration?.mode !== "invite") return null;
  const addr = address || joinAddress(config);
  if (!addr) return null;
  return [
    "Join " + (name || config.serverName || "") + " on Quorvane:",
    "1. Install the Quorvane app",
    "2. Server address: " + addr,
    "3. Invite code: " + (config.registration.code ?? ""),
  ].join("\n");
}

export interface ConnectionInfo {
  localUrl: string;
  lanUrl?: string | null;
  healthUrl: string;
  [key: string]: unknown;
}

export interface ConnectionRow {
  key: string;
  label: string;
  value: string;
  copyable: boolean;
}

export function connectionRows(info: ConnectionInfo | null | undefined, config: HostConfig | null | undefined): ConnectionRow[] {
  if (!info) return [];
  const lanValue = config && !config.bindLan ? "Only this PC" : info.lanUrl ?? "No LAN address detected";
  const lan: ConnectionRow = { key: "lan", label: "Your LAN", value: lanValue, copyable: !!info.lanUrl && lanValue === info.lanUrl };
  const internet: ConnectionRow = { key: "internet", label: "Internet", value: "Not verified yet — use Make Reachable", copyable: false };
  if (certificateOnThisPcOnly(config)) return [lan, internet];
  return [
    { key: "local", label: "This PC", value: info.localUrl, copyable: true },
    lan,
    { key: "health", label: "Health URL", value: info.healthUrl, copyable: true },
    internet,
  ];
}

export interface ReachVerdict {
  verdict: string;
  publicIp?: string;
  routerExternal?: string;
  observedPublic?: string;
  [key: string]: unknown;
}

export function publicAddressDisplay(
  verdict: ReachVerdict | null | undefined,
  port: number,
): { value: string; copyable: boolean; tone: Tone } {
  if (!verdict) return { value: "Not verified yet — use Make Reachable", copyable: false, tone: "muted" };
  const address = `http://${verdict.publicIp}:${port}`;
  switch (verdict.verdict) {
    case "reachable":
      return { value: address, copyable: true, tone: "ok" };
    case "mappedUnverified":
      return { value: address + " (mapped, unverified — test from cellular)", copyable: true, tone: "warn" };
    case "doubleNat":
      return { value: `Double NAT detected (router external ${verdict.routerExternal})`, copyable: false, tone: "bad" };
    case "cgnatLikely":
      return {
        value: `Carrier-grade NAT likely (${verdict.observedPublic}) — port forwarding cannot help`,
        copyable: false,
        tone: "bad",
      };
    default:
      return { value: "Manual setup needed — see the advice below", copyable: false, tone: "warn" };
  }
}

export const mediaAddressOptions = [
  {
    value: "local",
    label: "This PC's own addresses — members on my network",
    hint: "The LAN address (and any VPN/tailnet address) of this PC. The right choice for a home or LAN party Host; not reliable for members on the internet — choose the router's public address for them.",
  },
  {
    value: "public",
    label: "The router's public address — members on the internet",
    hint: "Needs the voice ports opened on the router (Open voice ports automatically below, or a manual forward). Members on the same network as this PC then depend on the router's NAT loopback (the TURN relay advertises the same public address, so it does not help them).",
  },
];

export function mediaAddressLabel(value: unknown): string {
  const option = mediaAddressOptions.find((o) => o.value === value);
  return option ? option.label : `unknown media address "${String(value)}"`;
}

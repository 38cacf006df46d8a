// Display rules of the community, voice, backup and audit screens.
import {
  certificateOnThisPcOnly,
  joinAddress,
  noVouchedAddressText,
  publicAddressDisplay,
  tlsComplete,
  type Badge,
  type HostConfig,
  type ReachVerdict,
  type Tone,
} from "./rules";

export const ownerRoleId = "role_owner";
export const memberRoleId = "role_member";
export const channelKinds = ["text", "voice", "tactical"] as const;
export const accentNames = ["cyan", "blue", "purple", "green", "orange", "pink", "red"] as const;

export interface InvitePreset {
  key: string;
  label: string;
  days: number | null;
  uses: number | null;
}

export const invitePresets: InvitePreset[] = [
  { key: "friend", label: "Friend", days: null, uses: 1 },
  { key: "member", label: "New Member", days: 30, uses: null },
  { key: "event", label: "Event Guest", days: 2, uses: 25 },
  { key: "open", label: "Standing link", days: null, uses: null },
];

const auditLabels: Record<string, string> = {
  "member.kick": "Member kicked",
  "member.disabled": "Member enabled/disabled",
  "invite.create": "Invite created",
  "invite.revoke": "Invite revoked",
  "registration.set": "Registration changed",
  "identity.set": "Server presentation changed",
  "template.apply": "Template applied",
  "backup.online": "Backup created",
};

export function auditActionLabel(action: string): string {
  return Object.prototype.hasOwnProperty.call(auditLabels, action) ? auditLabels[action] : action;
}

export function auditCategory(action: string): string {
  if (action.startsWith("member.")) return "members";
  if (action.startsWith("invite.")) return "invites";
  if (action.startsWith("registration.") || action.startsWith("identity.") || action.startsWith("template."))
    return "settings";
  if (action.startsWith("backup.")) return "backups";
  return "other";
}

export interface Member {
  accountId?: string;
  disabled?: boolean;
  online?: boolean;
  createdAt?: string;
  roleIds?: string[];
  [key: string]: unknown;
}

export function memberBadge(m: Member): Badge {
  if (m.disabled) return { text: "Disabled", tone: "bad" };
  if (m.online) return { text: "Online", tone: "ok" };
  return { text: "Offline", tone: "muted" };
}

const textOrder = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function sortMembers<T extends Member>(members: T[]): T[] {
  return [...members].sort(
    (a, b) => Number(!!b.online) - Number(!!a.online) || textOrder(b.createdAt ?? "", a.createdAt ?? ""),
  );
}

export function ownerCount(members: Member[]): number {
  return members.filter((m) => (m.roleIds ?? []).includes(ownerRoleId)).length;
}

export interface Invite {
  revoked?: boolean;
  expiresMs?: number | null;
  maxUses?: number | null;
  uses: number;
  [key: string]: unknown;
}

export function inviteStatus(invite: Invite, now: number): Badge {
  if (invite.revoked) return { text: "Revoked", tone: "bad" };
  if (invite.expiresMs != null && invite.expiresMs < now) return { text: "Expired", tone: "muted" };
  if (invite.maxUses != null && invite.maxUses <= invite.uses) return { text: "Used up", tone: "muted" };
  let text = "Active · " + (invite.maxUses != null ? `${invite.uses}/${invite.maxUses} used` : `${invite.uses} used`);
  if (invite.expiresMs != null) text += " · expires " + new Date(invite.expiresMs).toLocaleDateString();
  return { text, tone: "ok" };
}

export function presetLimits(preset: InvitePreset, now: number): { expiresMs: number | null; maxUses: number | null } {
  return { expiresMs: preset.days === null ? null : now + preset.days * 86400000, maxUses: preset.uses };
}

export interface Role {
  id: string;
  position: number;
  color?: string | null;
  permissions?: string[];
  protected?: boolean;
  [key: string]: unknown;
}

export function sortRoles<T extends Role>(roles: T[]): T[] {
  return [...roles].sort((a, b) => b.position - a.position || textOrder(a.id, b.id));
}

export function roleColour(role: Role): string {
  return typeof role.color === "string" && /^#[0-9a-fA-F]{6}$/.test(role.color) ? role.color : "var(--qv-cyan)";
}

export function permissionSummary(role: Role): string {
  const p = role.permissions ?? [];
  if (p.includes("administrator")) return "All permissions";
  if (p.length === 0) return "No special permissions";
  return `${p.length} ${p.length === 1 ? "permission" : "permissions"}`;
}

export function roleRules(role: Role): { deletable: boolean; ownerLocked: boolean } {
  return { deletable: !role.protected, ownerLocked: role.id === ownerRoleId };
}

export function memberRolesShown<T extends Role>(roleIds: string[], roles: T[], withMember: boolean): T[] {
  return sortRoles(roles.filter((r) => roleIds.includes(r.id) && (withMember || r.id !== memberRoleId)));
}

export interface Positioned {
  id: string;
  name: string;
  position: number;
  categoryId?: string | null;
  [key: string]: unknown;
}

const byPositionThenName = (a: Positioned, b: Positioned) => a.position - b.position || textOrder(a.name, b.name);

export function groupChannels<C extends Positioned, K extends Positioned>(
  categories: K[],
  channels: C[],
): { category: K | null; channels: C[] }[] {
  const groups: { category: K | null; channels: C[] }[] = [...categories]
    .sort(byPositionThenName)
    .map((category) => ({ category, channels: channels.filter((c) => c.categoryId === category.id).sort(byPositionThenName) }));
  const loose = channels.filter((c) => c.categoryId == null).sort(byPositionThenName);
  if (loose.length > 0) groups.push({ category: null, channels: loose });
  return groups;
}

export function channelKindIcon(kind: string): string {
  return kind === "voice" ? "🔊" : kind === "tactical" ? "▣" : "#";
}

export function channelKindLabel(kind: string): string {
  return kind === "voice" ? "Voice" : kind === "tactical" ? "Tactical" : "Text";
}

export function swapPositions(items: Positioned[], id: string, step: number): { id: string; position: number }[] {
  const i = items.findIndex((it) => it.id === id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= items.length) return [];
  return [
    { id: items[i].id, position: items[j].position },
    { id: items[j].id, position: items[i].position },
  ];
}

export function accentColour(name: string): string {
  const colours: Record<string, string> = {
    blue: "#4c9df2",
    purple: "#a78bfa",
    green: "#4ade80",
    orange: "#fb923c",
    pink: "#f472b6",
    red: "#f87171",
  };
  return Object.prototype.hasOwnProperty.call(colours, name) ? colours[name] : "#35e0e0";
}

export interface VoiceCheck {
  verdict: string;
  detail?: string;
}

// Whether a check still describes the services: a service found down stays
// down, while what a check proved of running services no longer holds once
// they stopped. The badge, the panel and the check's detail all go by this.
export function checkHolds(verdict: string | null | undefined, servicesRunning: boolean): boolean {
  if (!verdict) return false;
  return servicesRunning || verdict === "mediaDown" || verdict === "turnDown";
}

export function voiceSummaryBadge(configured: boolean, check: VoiceCheck | null | undefined, servicesRunning: boolean): Badge {
  if (!configured) return { text: "Voice off (optional)", tone: "muted" };
  if (check?.verdict === "ready" && !servicesRunning) return { text: "Voice needs attention", tone: "warn" };
  switch (checkHolds(check?.verdict, servicesRunning) ? check?.verdict : null) {
    case "ready":
      return { text: "Voice Services — Ready", tone: "ok" };
    case "turnOff":
      return { text: "TURN relay off — not fully ready", tone: "warn" };
    case "mediaDown":
      return { text: "Media server down", tone: "bad" };
    case "turnDown":
      return { text: "TURN relay failing", tone: "bad" };
    default:
      return { text: "Configured — not verified", tone: "warn" };
  }
}

export interface VoicePanelInput {
  configured: boolean;
  busyKind?: string | null;
  livekitInstalled: boolean;
  servicesRunning: boolean;
  verdict?: string | null;
  lastError?: string | null;
}

export interface VoicePanelState {
  id: string;
  label: string;
  tone: Tone;
  hint: string;
}

export function voicePanelState(s: VoicePanelInput): VoicePanelState {
  if (s.busyKind === "enable")
    return {
      id: "enabling",
      label: "Installing & verifying voice components…",
      tone: "warn",
      hint: "Securely acquiring the media server and checking its integrity before anything runs.",
    };
  if (s.configured && s.busyKind === "verify")
    return {
      id: "verifying",
      label: "Verifying voice readiness…",
      tone: "warn",
      hint: "Proving a real media answer and TURN relay allocation (a running process is not proof).",
    };
  if (s.configured && s.busyKind === "start")
    return { id: "starting", label: "Starting voice services…", tone: "warn", hint: "Launching the media server (and TURN relay) on this machine." };
  if (s.configured && !s.servicesRunning && checkHolds(s.verdict, false))
    return {
      id: "down",
      label: s.verdict === "mediaDown" ? "Media server not responding" : "TURN relay failing",
      tone: "bad",
      hint: "Check the services below, then Verify again.",
    };
  if (s.configured && s.servicesRunning) {
    switch (s.verdict) {
      case "ready":
        return { id: "ready", label: "Voice is ready", tone: "ok", hint: "Media server and TURN relay verified — members can talk." };
      case "turnOff":
        return {
          id: "running",
          label: "TURN relay off — voice not fully ready",
          tone: "warn",
          hint: "The media server is up, but the TURN relay is off. Turn TURN on in the setup below, then Verify readiness so members behind strict NATs can connect.",
        };
      case "mediaDown":
      case "turnDown":
        return {
          id: "running",
          label: s.verdict === "mediaDown" ? "Media server not responding" : "TURN relay failing",
          tone: "bad",
          hint: "Check the services below, then Verify again.",
        };
      default:
        return {
          id: "running",
          label: "Services running — verify to confirm",
          tone: "warn",
          hint: "The processes are up; run Verify readiness to prove real voice + TURN.",
        };
    }
  }
  if (s.configured && s.livekitInstalled)
    return { id: "installed", label: "Installed — start the services", tone: "muted", hint: "Components are installed and verified. Start them, then verify readiness." };
  if (s.configured) return { id: "installed", label: "Configured", tone: "muted", hint: "Start the voice services." };
  if (s.lastError) return { id: "untrusted", label: "Voice components unavailable or untrusted", tone: "bad", hint: s.lastError };
  return {
    id: "unconfigured",
    label: "Voice is not set up",
    tone: "muted",
    hint: "Optional — chat and tactical work without it. One click installs and verifies the media server.",
  };
}

export interface VoiceSetup {
  turnEnabled?: boolean;
  coturnExe?: string | null;
  [key: string]: unknown;
}

export function turnRelayState(
  voice: VoiceSetup | null | undefined,
  relayStatus: { state: string } | null | undefined,
): "off" | "missing" | "stopped" | "running" | "exited" {
  if (!voice || !voice.turnEnabled) return "off";
  if (!voice.coturnExe) return "missing";
  if (!relayStatus || relayStatus.state === "stopped") return "stopped";
  return relayStatus.state === "running" ? "running" : "exited";
}

export function turnRelayHint(state: string): string | null {
  if (state === "missing")
    return "TURN is on but the relay program (coturn) is not installed yet, so voice is not ready. Start voice services will download and verify it automatically; if that fails, the reason appears here and in Logs.";
  if (state === "exited")
    return "The TURN relay (coturn) is installed but its process exited. Check the coturn output under Advanced, then Start voice services again.";
  return null;
}

export function adoptVoice(config: HostConfig | null | undefined, loaded: HostConfig | null | undefined) {
  return config && loaded ? { ...config, voice: loaded.voice } : config;
}

// One owner_readiness answer's voice item, with whether the saved
// configuration held voice settings when it was asked.
export interface VoiceReading {
  item: { ok: boolean } | null;
  voiceSaved: boolean;
}

// Describes the saved configuration only: an answer given while it had no
// voice (where voice off counts as ok) says nothing about its voice.
export function voiceReadinessBadge(savedConfig: HostConfig | null | undefined, reading: VoiceReading | null | undefined): Badge {
  if (savedConfig?.voice == null) return { text: "Voice off (optional)", tone: "muted" };
  const item = reading?.voiceSaved ? reading.item : null;
  if (!item) return { text: "Configured — not verified", tone: "warn" };
  return item.ok ? { text: "Ready (verified)", tone: "ok" } : { text: "Needs attention", tone: "warn" };
}

export interface BackupSettings {
  schedule: string;
  hour: number;
  weekday: number;
  keepLast: number;
  beforeUpdate: boolean;
  minFreeMb?: number;
}

const weekdays = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

export function backupScheduleText(s: BackupSettings): string {
  const time = `${String(s.hour).padStart(2, "0")}:00`;
  const count = s.keepLast === 0 ? "all" : String(s.keepLast);
  switch (s.schedule) {
    case "off":
      return "Automatic backups are OFF";
    case "hourly":
      return `Every hour · keep ${count}`;
    case "weekly":
      return `${weekdays[s.weekday] ?? "Monday"}s at ${time} · keep ${count}`;
    default:
      return `Nightly at ${time} · keep ${count}`;
  }
}

// The option text of a preset: its label, then its use limit and lifetime.
export function presetOptionText(p: InvitePreset): string {
  let text = p.label;
  if (p.uses !== null) text += ` · ${p.uses} ${p.uses === 1 ? "use" : "uses"}`;
  if (p.days !== null) text += ` · ${p.days}d`;
  return text;
}

// What "Create invite" sends for a preset and a typed label at `now`.
export function presetInvite(key: string, typedLabel: string, now: number) {
  const preset = invitePresets.find((p) => p.key === key) ?? invitePresets[0];
  const label = typedLabel.trim() || preset.label;
  return { label, ...presetLimits(preset, now) };
}

export function inviteShareText(displayName: string | null, address: string | null, code: string): string {
  const lines = ["Join " + (displayName ?? "our Quorvane server")];
  if (address) lines.push("Address: " + address);
  lines.push("Invite code: " + code);
  return lines.join("\n");
}

// The text a phone scans: the address and the standing code, for an
// invite-only server with an address.
export function inviteQrText(config: HostConfig | null | undefined, address: string | null): string | null {
  if (!config || config.registration?.mode !== "invite" || !address) return null;
  return address + "#invite=" + (config.registration.code ?? "");
}

export const onlyThisPcQrText =
  "Only this PC can reach your server, so a phone could not open a code of it. To let members scan one, choose \"Other devices on my network or the internet\" under Server Profile › Who can connect? and create or select a certificate there.";

// What the QR card shows: a code of the address members join at, or why
// there is none. A server that listens only on this PC has no address a
// phone can open, so it gets no code.
export function qrInvite(config: HostConfig | null | undefined): { code: string } | { note: string; thisPcOnly: boolean } {
  if (!config || config.registration?.mode !== "invite") return { note: "Invite-gated registration required.", thisPcOnly: false };
  if (certificateOnThisPcOnly(config)) return { note: noVouchedAddressText, thisPcOnly: false };
  const code = config.bindLan === true && tlsComplete(config.tls) ? inviteQrText(config, joinAddress(config)) : null;
  return code !== null ? { code } : { note: onlyThisPcQrText, thisPcOnly: true };
}

export const countText = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// The status line after a kick, from the reply's count of closed connections.
export const kickedText = (username: string, connections: number) =>
  `${username} kicked (${countText(connections, "live connection")} closed). They can log back in unless you disable them.`;

export const iconImageLimit = 64 * 1024;
export const bannerImageLimit = 256 * 1024;

// Why a picked file's data URL is refused, or null when it is taken; the
// length is counted in UTF-16 units of the data-URL text.
export function imageRefusal(dataUrl: string, limit: number): string | null {
  if (!dataUrl.startsWith("data:image/")) return "That file is not an image.";
  if (dataUrl.length > limit)
    return `That image is ${Math.round(dataUrl.length / 1024)}KB — keep it under ${Math.round(limit / 1024)}KB (a smaller or more compressed image).`;
  return null;
}

export interface Identity {
  name: string;
  description: string;
  icon: string;
  accent: string;
  welcome: string;
  rules: string;
  landingChannelId: string;
  iconImage: string;
  bannerImage: string;
}

export const identityDefaults: Identity = {
  name: "Quorvane Server",
  description: "",
  icon: "🐆",
  accent: "",
  welcome: "",
  rules: "",
  landingChannelId: "",
  iconImage: "",
  bannerImage: "",
};

// A reply laid over the defaults field by field; a missing or null field keeps its default.
export function identityFrom(reply: Record<string, unknown> | null | undefined): Identity {
  const out = { ...identityDefaults };
  for (const k of Object.keys(out) as (keyof Identity)[]) {
    const v = reply?.[k];
    if (typeof v === "string") out[k] = v;
  }
  return out;
}

// The port typed, or 8787 for anything that is not a non-zero number.
export const portFrom = (text: string): number => {
  const n = Number(text);
  return text.trim() !== "" && Number.isFinite(n) && n !== 0 ? n : 8787;
};

// The member limit typed; blank, zero or not a number means none.
export const maxUsersFrom = (text: string): number | null => {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) || n === 0 ? null : n;
};

export interface ReachReport {
  verdict: ReachVerdict;
  advice: string;
  steps: string[];
}

const onlyThisPcSub =
  'Without secure sharing this Host serves plain (unencrypted) HTTP, which Quorvane allows only on this PC. To let others join, choose "Other devices on my network or the internet" under Server Profile › Who can connect? and create or select a certificate there.';

export function connectivityHeadline(
  config: HostConfig | null,
  running: boolean,
  report: ReachReport | null,
): { tone: Tone; headline: string; sub: string } {
  const port = config?.port ?? 8787;
  const networkSharing = config?.bindLan === true && tlsComplete(config.tls);
  const display = publicAddressDisplay(report?.verdict ?? null, port);
  if (certificateOnThisPcOnly(config)) return { tone: "warn", headline: "No address the Host can vouch for", sub: noVouchedAddressText };
  if (running && networkSharing && display.tone === "ok")
    return {
      tone: "ok",
      headline: "People on the internet can reach your server",
      sub: "Verified from outside your network. Share an invite and you're set.",
    };
  if (running && networkSharing && report)
    return {
      tone: "warn",
      headline: "Only your local network can reach it — for now",
      sub: "Run “Make reachable” to open your router and firewall for outside joiners.",
    };
  if (running && networkSharing)
    return { tone: "warn", headline: "Reachability not checked yet", sub: "Run “Make reachable” to test and set up outside access." };
  if (running) return { tone: "muted", headline: "Only this PC can reach your server", sub: onlyThisPcSub };
  return { tone: "muted", headline: "Your server is stopped", sub: "Start it, then check reachability." };
}


import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { api, voiceApi } from "../commands";
import { Button, EmptyNote, Field, Pill, Section, Select, TextInput, toneColour } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import {
  adoptVoice,
  checkHolds,
  turnRelayHint,
  turnRelayState,
  voicePanelState,
  voiceSummaryBadge,
  type VoiceCheck,
} from "../display";
import { mediaAddressLabel, mediaAddressOptions, type Badge, type HostConfig } from "../rules";
import { platformTexts } from "../platform";
import { useLatest, usePoll } from "./use_poll";

interface Voice {
  livekitExe?: string | null;
  coturnExe?: string | null;
  turnEnabled?: boolean;
  mediaAddress?: string;
  wsPort?: number;
  tcpPort?: number;
  udpPort?: number;
  turnPort?: number;
  relayMin?: number;
  relayMax?: number;
  apiKey?: string;
  urlOverride?: string | null;
  [key: string]: unknown;
}

interface ChildStatus {
  state: string;
}

interface VoiceStatus {
  livekit?: ChildStatus;
  coturn?: ChildStatus;
}

interface LogLine {
  line: string;
}

// The last lines of a child shown under Advanced.
export const shownLogLines = 100;

const childBadge = (s: ChildStatus | undefined): Badge =>
  !s || s.state === "stopped"
    ? { text: "Stopped", tone: "muted" }
    : s.state === "running"
      ? { text: "Running", tone: "ok" }
      : { text: "Exited", tone: "bad" };

function LogBox(props: { title: string; lines: LogLine[] }) {
  return (
    <>
      <h3>{props.title}</h3>
      {props.lines.length === 0 ? (
        <EmptyNote>Nothing yet.</EmptyNote>
      ) : (
        <pre class="qv-log-box" aria-label={props.title}>
          {props.lines
            .slice(-shownLogLines)
            .map((l) => l.line)
            .join("\n")}
        </pre>
      )}
    </>
  );
}

export function VoiceScreen({ ctx }: { ctx: ScreenContext }) {
  const [check, setCheck] = useState<VoiceCheck | null>(null);
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  // Whether the saved media-server program is there and runnable, as the host last saw it.
  const [livekitRunnable, setLivekitRunnable] = useState(false);
  const [logs, setLogs] = useState<{ livekit: LogLine[]; coturn: LogLine[] } | null>(null);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [manualOpen, setManualOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [busyKind, setBusyKind] = useState<string | null>(null);
  const [lastError, setLastError] = useState<string | null>(null);
  const [startedAddress, setStartedAddress] = useState<string | null>(null);
  // Settings drawn after a failed enable for the manual path, kept on this
  // screen only: nothing of them is saved until a program is named.
  const [draft, setDraft] = useState<Voice | null>(null);

  const latest = useLatest();
  const refresh = async () => {
    const current = latest();
    const s = (await voiceApi.state().catch(() => null)) as VoiceStatus | null;
    if (!alive.current) return;
    setStatus(s);
    const p = (await voiceApi.programs().catch(() => null)) as { livekit?: boolean } | null;
    if (!alive.current) return;
    if (current()) setLivekitRunnable(p?.livekit === true);
    if (advancedOpen) {
      const l = (await voiceApi.logs().catch(() => null)) as { livekit: LogLine[]; coturn: LogLine[] } | null;
      if (alive.current) setLogs(l);
    }
  };
  // A newly saved program path is looked at again at once.
  const alive = usePoll(refresh, 3000, [advancedOpen, (ctx.savedConfig?.voice as Voice | null | undefined)?.livekitExe]);

  // Voice is set up when the saved configuration says so: the host runs
  // what is saved, and the sidebar and Overview read the same. The forms
  // edit the page's copy.
  const savedVoice = (ctx.savedConfig?.voice ?? null) as Voice | null;
  const voice = savedVoice ? ((ctx.config?.voice ?? savedVoice) as Voice) : null;
  const servicesRunning =
    status?.livekit?.state === "running" && (!savedVoice || savedVoice.turnEnabled !== true || status?.coturn?.state === "running");
  const badge = voiceSummaryBadge(!!savedVoice, check, servicesRunning);
  const panel = voicePanelState({
    configured: !!savedVoice,
    busyKind,
    livekitInstalled: !!savedVoice?.livekitExe && livekitRunnable,
    servicesRunning,
    verdict: check?.verdict ?? null,
    lastError,
  });
  const relayHint = turnRelayHint(turnRelayState(voice, status?.coturn ?? null));

  const takeBack = async () => {
    const loaded = (await api.loadConfig().catch(() => null)) as HostConfig | null;
    if (loaded && ctx.config) ctx.adopt({ voice: adoptVoice(ctx.config, loaded)!.voice });
  };
  const edit = (changes: Partial<Voice>) => {
    if (voice) ctx.patch({ voice: { ...voice, ...changes } });
  };
  const run = async (kind: string | null, body: () => Promise<void>) => {
    setBusy(true);
    setBusyKind(kind);
    try {
      await body();
    } finally {
      if (alive.current) {
        setBusy(false);
        setBusyKind(null);
      }
    }
  };

  const enable = () =>
    run("enable", async () => {
      setLastError(null);
      ctx.note("Enabling voice — generating credentials and securely acquiring the media server…");
      try {
        const texts = (await voiceApi.enable()) as string[];
        ctx.note((texts ?? []).join("  •  "));
        await takeBack();
      } catch (e) {
        const f = failureText(e);
        setLastError(f);
        const generated = (await voiceApi.generate().catch(() => null)) as Voice | null;
        if (alive.current && generated) setDraft(generated);
        ctx.note(f + "\nYou can point the Advanced manual path at a livekit-server program instead.");
      }
    });

  const start = async () => {
    if (!ctx.saved && !(await ctx.save())) return;
    const address = voice?.mediaAddress ?? null;
    await run("start", async () => {
      setCheck(null);
      ctx.note("Starting voice services…");
      try {
        const texts = (await voiceApi.start()) as string[];
        setStartedAddress(address);
        ctx.note((texts ?? []).join(" "));
      } catch (e) {
        ctx.note(failureText(e));
      }
    });
    await takeBack();
    await refresh();
  };

  const stop = async () => {
    await run(null, async () => {
      setCheck(null);
      try {
        await voiceApi.stop();
        ctx.note("Voice services stopped.");
      } catch (e) {
        ctx.note(failureText(e));
      }
    });
    await refresh();
  };

  const verify = () =>
    run("verify", async () => {
      ctx.note("Verifying voice — media answer + a real TURN relay allocation…");
      try {
        const r = (await voiceApi.verify()) as VoiceCheck;
        if (alive.current) setCheck(r);
        ctx.note(r.detail ?? "");
      } catch (e) {
        ctx.note(failureText(e));
      }
    });

  // The manual path: the drawn settings with a program named become the
  // voice setup.
  const saveDraft = async () => {
    if (!draft) return;
    if (!draft.livekitExe?.trim())
      return ctx.note("Point Voice Setup at a livekit-server program (the one download Quorvane cannot ship for you).");
    ctx.patch({ voice: { ...draft, livekitExe: draft.livekitExe.trim() } });
    if (await saveSetup() && alive.current) {
      setDraft(null);
      setLastError(null);
    }
  };

  const saveSetup = async (): Promise<boolean> => {
    if (!(await ctx.save())) return false;
    ctx.note(
      "Voice setup saved. Ports, TURN and URL changes apply at the next server restart (the banner offers it when one is needed); the media address applies when the voice services are started again.",
    );
    return true;
  };

  const turnOff = async () => {
    const question = "Turn voice off? Members lose voice until you enable it again. Your credentials and downloaded media server are kept.";
    if (!(await ask({ text: question, confirm: "Turn voice off", kind: "danger" })))
      return;
    ctx.patch({ voice: null });
    void ctx.save();
    ctx.note("Voice turned off.");
  };

  const startOnLaunch = ctx.config?.startOnLaunch === true;
  const setVoiceStartOnLaunch = async (checked: boolean) => {
    ctx.patch({ voiceStartOnLaunch: checked });
    if (await ctx.save())
      ctx.note(checked ? "Voice will start with the server when the Host opens." : "Voice will not start automatically; use Start voice services.");
  };

  const chooseAddress = (value: string) => {
    edit({ mediaAddress: value });
    ctx.note(`Media address: ${mediaAddressLabel(value)}. Click Save voice setup below, then Stop and Start voice services for it to apply.`);
  };

  const openPorts = async () => {
    ctx.note("Opening voice ports (firewall + router)…");
    try {
      ctx.note(((await voiceApi.makeReachable()) as string[]).join(" "));
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const chosen = voice?.mediaAddress ?? "";
  const option = mediaAddressOptions.find((o) => o.value === chosen);
  const stale = startedAddress !== null && servicesRunning && chosen !== startedAddress;
  const turnOn = voice?.turnEnabled === true;

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">
        Voice & TURN <Pill tone={badge.tone}>{badge.text}</Pill>
      </h1>
      <div class="qv-voice-panel qv-panel" role="region" aria-label="Voice status" style={{ borderLeft: `3px solid ${toneColour(panel.tone)}` }}>
        <div class="qv-row">
          <span class="qv-dot" style={{ background: toneColour(panel.tone) }} />
          <span class="qv-voice-label">{panel.label}</span>
        </div>
        <div class="qv-voice-hint">{panel.hint}</div>
      </div>
      {!voice ? (
        <Section title="Add voice chat to your server" hint="Optional — chat and tactical work fully without it.">
          <p>
            One click and Quorvane does the rest: it generates the credentials, securely downloads the compatible media server,
            verifies its integrity before running it, configures everything, and checks that voice actually works — then reports
            Ready. No websites, no files to find, no paths to paste.
          </p>
          <Button kind="primary" disabled={busy} onClick={() => void enable()}>
            {busy ? "Enabling…" : "Enable Voice"}
          </Button>
        </Section>
      ) : null}
      {!voice && draft && (
        <ManualPrograms open={manualOpen} toggle={() => setManualOpen(!manualOpen)}>
          <ProgramFields voice={draft} edit={(changes) => setDraft({ ...draft, ...changes })} />
          <Button kind="primary" onClick={() => void saveDraft()}>
            Save voice setup
          </Button>
        </ManualPrograms>
      )}
      {voice && (
        <>
          <Section
            title="Voice services"
            hint="Start runs them on this PC; Verify proves they actually work (a running process is not proof)."
            actions={
              <>
                <Button kind="primary" disabled={busy} onClick={() => void start()}>
                  Start voice services
                </Button>
                <Button disabled={busy} onClick={() => void stop()}>
                  Stop
                </Button>
                <Button disabled={busy} onClick={() => void verify()}>
                  Verify readiness
                </Button>
              </>
            }
          >
            <div class="qv-kv" role="group" aria-label="Media server (LiveKit)">
              <span class="qv-kv-key">Media server (LiveKit)</span>
              <Pill tone={childBadge(status?.livekit).tone}>{childBadge(status?.livekit).text}</Pill>
            </div>
            <div class="qv-kv" role="group" aria-label="TURN relay (coturn)">
              <span class="qv-kv-key">TURN relay (coturn)</span>
              {turnOn ? (
                <Pill tone={childBadge(status?.coturn).tone}>{childBadge(status?.coturn).text}</Pill>
              ) : (
                <Pill tone="muted">Off</Pill>
              )}
            </div>
            <label class="qv-check-label">
              <input
                type="checkbox"
                id="voice-start-on-launch"
                checked={ctx.config?.voiceStartOnLaunch === true}
                disabled={!startOnLaunch}
                onChange={(e) => void setVoiceStartOnLaunch(e.currentTarget.checked)}
              />
              Start voice automatically when the server starts on launch
            </label>
            <p class="qv-fine">
              {startOnLaunch
                ? "Off by default. If voice was stopped to enforce a revocation, it stays off until enforcement is confirmed — this setting cannot override that."
                : "Turn on “Start the server when the Host opens” (Settings → Lifecycle) first."}
            </p>
            {relayHint && <div class="qv-warning-line">{relayHint}</div>}
            {check && checkHolds(check.verdict, servicesRunning) && (
              <div class="qv-voice-detail" style={{ color: toneColour(check.verdict === "ready" ? "ok" : "warn") }}>
                {check.detail}
              </div>
            )}
          </Section>
          <ManualPrograms open={manualOpen} toggle={() => setManualOpen(!manualOpen)}>
            <ProgramFields voice={voice} edit={edit} />
            <div class="qv-row">
              <Button kind="primary" onClick={() => void saveSetup()}>
                Save voice setup
              </Button>
              <Button kind="danger" onClick={() => void turnOff()}>
                Turn voice off
              </Button>
            </div>
          </ManualPrograms>
          <Section title="Network" hint="Which address members send voice to, and the ports it needs reachable.">
            <Field label="Media address members connect to" hint={option ? option.hint : mediaAddressLabel(chosen)}>
              <Select
                id="voice-media-address"
                aria-label="Media address members connect to"
                value={chosen}
                onChange={(e) => chooseAddress(e.currentTarget.value)}
              >
                {mediaAddressOptions.map((o) => (
                  <option value={o.value}>{o.label}</option>
                ))}
              </Select>
            </Field>
            {stale && (
              <div class="qv-warning-line" id="voice-media-address-stale" role="alert">
                The running voice services still advertise {mediaAddressLabel(startedAddress)}. Save, then Stop and Start voice services
                to apply {mediaAddressLabel(chosen)}.
              </div>
            )}
            <Button kind="primary" disabled={ctx.saved} onClick={() => void saveSetup()}>
              Save voice setup
            </Button>
            <p class="qv-fine">
              Voice needs its own ports reachable — one click attempts firewall + router setup. For members on the internet, open
              the ports and choose the public address above.
            </p>
            <Button onClick={() => void openPorts()}>Open voice ports automatically</Button>
          </Section>
          <Section
            title="Advanced"
            actions={
              <Button kind="ghost" onClick={() => setAdvancedOpen(!advancedOpen)}>
                {advancedOpen ? "Hide" : "Show"}
              </Button>
            }
          >
            {!advancedOpen ? (
              <EmptyNote>Ports, credentials state, and service logs.</EmptyNote>
            ) : (
              <>
                <div class="qv-grid2">
                  <span>Signaling (ws)</span>
                  <code>tcp {voice.wsPort}</code>
                  <span>Media TCP fallback</span>
                  <code>tcp {voice.tcpPort}</code>
                  <span>Media UDP (single-port)</span>
                  <code>udp {voice.udpPort}</code>
                  {turnOn && (
                    <>
                      <span>TURN control</span>
                      <code>udp+tcp {voice.turnPort}</code>
                      <span>TURN relay range</span>
                      <code>
                        udp {voice.relayMin}-{voice.relayMax}
                      </code>
                    </>
                  )}
                  <span>API key</span>
                  <code>{voice.apiKey}</code>
                  <span>Secrets</span>
                  <code>generated · stored in the Host config only</code>
                </div>
                <Field label="Client URL override" hint="Leave empty to use your LAN address; set wss://… when fronted by TLS.">
                  <TextInput value={voice.urlOverride ?? ""} onInput={(e) => edit({ urlOverride: e.currentTarget.value })} />
                </Field>
                {logs && (
                  <>
                    <LogBox title="LiveKit output" lines={logs.livekit ?? []} />
                    {turnOn && <LogBox title="coturn output" lines={logs.coturn ?? []} />}
                  </>
                )}
              </>
            )}
          </Section>
        </>
      )}
    </div>
  );
}

// Where the programs are named by hand: shut, it only says that nothing
// needs doing there.
function ManualPrograms(props: { open: boolean; toggle: () => void; children: ComponentChildren }) {
  return (
    <Section
      title="Manual programs"
      hint="Enable Voice already acquires and verifies these for you — only open this to supply your own builds."
      actions={
        <Button kind="ghost" onClick={props.toggle}>
          {props.open ? "Hide" : "Show"}
        </Button>
      }
    >
      {!props.open ? <p class="qv-fine">Everything here is handled automatically. Open only for manual overrides.</p> : props.children}
    </Section>
  );
}

// The program paths and the relay switch of the manual path.
function ProgramFields({ voice, edit }: { voice: Voice; edit: (changes: Partial<Voice>) => void }) {
  const turnOn = voice.turnEnabled === true;
  return (
    <>
      <Field label="livekit-server program" hint="Optional override — paste a full path to use your own build.">
        <TextInput
          value={voice.livekitExe ?? ""}
          placeholder={platformPlaceholder("livekit")}
          onInput={(e) => edit({ livekitExe: e.currentTarget.value || null })}
        />
      </Field>
      <label class="qv-check-label">
        <input type="checkbox" checked={turnOn} onChange={(e) => edit({ turnEnabled: e.currentTarget.checked })} />
        TURN relay (helps strict NATs; LAN parties and most home setups work without it)
      </label>
      {turnOn && (
        <Field label="coturn turnserver program">
          <TextInput
            value={voice.coturnExe ?? ""}
            placeholder={platformPlaceholder("coturn")}
            onInput={(e) => edit({ coturnExe: e.currentTarget.value || null })}
          />
        </Field>
      )}
    </>
  );
}

const platformPlaceholder = (which: "livekit" | "coturn") => platformTexts[which === "livekit" ? "livekitPlaceholder" : "coturnPlaceholder"];

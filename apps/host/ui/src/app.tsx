// The frame around the screens: navigation, server controls and status,
// banners, polling, and the context each screen receives.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { api } from "./commands";
import { Button, Dot, Pill, toneColour } from "./components";
import { failureText, lastText, type ScreenContext } from "./context";
import { ask, DialogHost } from "./dialog";
import { SidebarNote } from "./note";
import {
  certificateProblemHeadline,
  healthBadge,
  isCertificateProblem,
  lowerFirst,
  pendingBanner,
  serverBadge,
  sharingBlocker,
  sidebarStatusLines,
  type HostConfig,
  type LiveChange,
  type ServerPhase,
  type ServerStatus,
  type Tls,
} from "./rules";
import { screens } from "./screens";
import { latestGate } from "./screens/use_poll";

export const statusPollMs = 2000;
export const stopQuestion = "Stop the server? Everyone connected is disconnected, and nobody can join until you start it again.";
const healthPollMs = 5000;

export const navGroups: { label: string; items: { label: string; key: string }[] }[] = [
  { label: "Home", items: [{ label: "Overview", key: "overview" }] },
  {
    label: "Community",
    items: [
      { label: "Server Profile", key: "profile" },
      { label: "Channels", key: "channels" },
      { label: "Members", key: "members" },
      { label: "Roles", key: "roles" },
      { label: "Invites", key: "invites" },
    ],
  },
  { label: "Services", items: [{ label: "Voice", key: "voice" }, { label: "Connectivity", key: "connectivity" }] },
  {
    label: "Host",
    items: [
      { label: "Backups", key: "backups" },
      { label: "Logs", key: "logs" },
      { label: "Settings", key: "settings" },
      { label: "Advanced", key: "advanced" },
    ],
  },
];

interface CertificateProblem {
  message: string;
  cause: "saved" | "start" | "restart";
  tlsKey: string;
}

interface ShellState {
  screen: string;
  focusTarget: { id: string; seq: number } | null;
  config: HostConfig | null;
  saved: boolean;
  savedConfig: HostConfig | null;
  configReadError: string | null;
  status: ServerStatus | null;
  phase: ServerPhase;
  serverInfo: any;
  crashLooped: boolean;
  healthState: string | null;
  pending: LiveChange[];
  note: string;
  busy: boolean;
  blockerForced: boolean;
  blockerFocusCount: number;
  certificateProblem: CertificateProblem | null;
}

const initial: ShellState = {
  screen: "overview",
  focusTarget: null,
  config: null,
  saved: false,
  savedConfig: null,
  configReadError: null,
  status: null,
  phase: null,
  serverInfo: null,
  crashLooped: false,
  healthState: null,
  pending: [],
  note: "",
  busy: false,
  blockerForced: false,
  blockerFocusCount: 0,
  certificateProblem: null,
};

const tlsText = (tls: Tls | null | undefined) => JSON.stringify(tls ?? null);

function focusElement(id: string, scroll: boolean): void {
  const el = document.getElementById(id);
  if (!el) return;
  if (scroll) el.scrollIntoView({ block: "start" });
  el.focus();
}

export function App() {
  // The state lives in a ref so the actions always read the current values.
  const state = useRef<ShellState>(initial);
  const [, rerender] = useState(0);
  const set = useCallback((fields: Partial<ShellState>) => {
    const next = { ...state.current, ...fields };
    const p = next.certificateProblem;
    if (p && tlsText(next.config?.tls) !== p.tlsKey) next.certificateProblem = null;
    if (!sharingBlocker(next.config)) next.blockerForced = false;
    state.current = next;
    rerender((n) => n + 1);
  }, []);
  const s = state.current;
  const running = s.status?.state === "running";

  const note = useCallback((text: string) => set({ note: text }), [set]);

  // Status and health as the host answers them now. A reply asked for
  // before a later one, or while a start, restart or stop is under way,
  // gives undefined: it may describe the server as it was before.
  const statusGate = useRef(latestGate()).current;
  const healthGate = useRef(latestGate()).current;
  const readStatus = async (): Promise<ServerStatus | null | undefined> => {
    if (state.current.phase) return undefined;
    const current = statusGate();
    const status = (await api.status().catch(() => null)) as ServerStatus | null;
    return current() && state.current.phase === null ? status : undefined;
  };
  const readHealth = async (): Promise<string | null | undefined> => {
    if (state.current.phase) return undefined;
    const current = healthGate();
    const r = (await api.ownerReadiness().catch(() => null)) as { state?: string } | null;
    return current() && state.current.phase === null ? (r?.state ?? null) : undefined;
  };

  // Runs a start, restart or stop: until the host has answered it, and the
  // status and health it leaves have been read, every part of the page
  // shows the phase; then the outcome (`act`'s fields with its note, or a
  // function that notes a failure) and the new status come in one render.
  const inPhase = async (phase: Exclude<ServerPhase, null>, act: () => Promise<Partial<ShellState> | (() => void)>) => {
    set({ phase });
    let outcome: Partial<ShellState> | (() => void) = {};
    try {
      outcome = await act();
    } finally {
      // Newer than any poll reply still on its way, which is then dropped.
      statusGate();
      healthGate();
      const status = (await api.status().catch(() => null)) as ServerStatus | null;
      const health = (await api.ownerReadiness().catch(() => null)) as { state?: string } | null;
      const crashLooped = ((await api.crashLooped().catch(() => false)) as boolean) === true;
      // The figures of the process that was stopped are not shown beside the new one's.
      const serverInfo = status?.state === "running" ? await api.statusRead().catch(() => null) : null;
      if (typeof outcome === "function") outcome();
      set({
        ...(typeof outcome === "function" ? {} : outcome),
        status,
        healthState: health?.state ?? null,
        crashLooped,
        serverInfo,
        phase: null,
      });
    }
  };
  const recordProblem = (message: string, cause: CertificateProblem["cause"], tls?: Tls | null) =>
    set({ certificateProblem: { message, cause, tlsKey: tlsText(tls !== undefined ? tls : state.current.config?.tls) } });

  // A failed start or restart: its text is the note, and a certificate text
  // also raises the certificate-problem banner.
  const noteFailure = (e: unknown, cause: CertificateProblem["cause"] | null) => {
    const text = failureText(e);
    if (cause && isCertificateProblem(text)) recordProblem(text, cause);
    note(text);
  };

  const goto = useCallback(
    (screen: string, target?: string) =>
      set({
        screen,
        focusTarget: target ? { id: target, seq: (state.current.focusTarget?.seq ?? 0) + 1 } : state.current.focusTarget,
      }),
    [set],
  );

  const save = async (): Promise<boolean> => {
    const config = state.current.config;
    if (!config) return false;
    try {
      await api.saveConfig(config);
      set({ saved: true, savedConfig: config, note: "Settings saved." });
      return true;
    } catch (e) {
      set({ note: failureText(e) });
      return false;
    }
  };

  const forceBlocker = () =>
    set({ blockerForced: true, blockerFocusCount: state.current.blockerFocusCount + 1 });

  const start = async () => {
    if (state.current.busy) return;
    const blocker = sharingBlocker(state.current.config);
    if (blocker) {
      forceBlocker();
      note(`${blocker.actions[0].label}, or ${lowerFirst(blocker.actions[1].label)} - see the message above.`);
      return;
    }
    set({ busy: true, note: "Starting server…" });
    try {
      if (!state.current.saved && !(await save())) return;
      await inPhase("starting", async () => {
        try {
          const texts = await api.start();
          return { blockerForced: false, certificateProblem: null, note: lastText(texts) ?? "Server started." };
        } catch (e) {
          return () => noteFailure(e, "start");
        }
      });
    } finally {
      set({ busy: false });
    }
  };

  const stop = async () => {
    set({ busy: true, note: "Stopping server…" });
    try {
      await inPhase("stopping", async () => {
        try {
          await api.stop();
          return { note: "Server stopped." };
        } catch (e) {
          return { note: failureText(e) };
        }
      });
    } finally {
      set({ busy: false });
    }
  };

  // The sidebar's Stop Server: a live server is stopped only on a second,
  // deliberate click.
  const askThenStop = async () => {
    if (await ask({ text: stopQuestion, confirm: "Stop Server", kind: "danger" })) await stop();
  };

  const restartRefused = (): boolean => {
    const blocker = sharingBlocker(state.current.config);
    if (!blocker) return false;
    forceBlocker();
    note(
      "Restart refused before anything stopped: the Host will not start the setup shown here - " +
        lowerFirst(blocker.actions[0].label) + ", or " + lowerFirst(blocker.actions[1].label) +
        " (see the message above). The server keeps running as it was.",
    );
    return true;
  };

  const restartSrv = async () => {
    if (restartRefused()) return;
    set({ busy: true, note: "Restarting server…" });
    try {
      if (!state.current.saved && !(await save())) {
        note(state.current.note + " Nothing was restarted; the server keeps running as it was.");
        return;
      }
      await inPhase("restarting", async () => {
        try {
          const texts = await api.restart();
          return { certificateProblem: null, note: lastText(texts) ?? "Server restarted." };
        } catch (e) {
          return () => noteFailure(e, "restart");
        }
      });
    } finally {
      set({ busy: false });
    }
  };

  const apply = async () => {
    const withRestart = pendingBanner(state.current.pending).restart > 0;
    if (withRestart && restartRefused()) return;
    set({ busy: true, note: "Applying changes…" });
    try {
      if (!(await save())) {
        if (state.current.status?.state === "running")
          note(state.current.note + " Nothing was applied; the server keeps running as it was.");
        return;
      }
      try {
        if (withRestart) {
          const live = ((await api.applyLiveChanges().catch(() => [])) ?? []) as string[];
          let failure: unknown = null;
          await inPhase("restarting", async () => {
            try {
              const texts = await api.restart();
              return { certificateProblem: null, note: [...live, lastText(texts) ?? "Restarted."].join(" ") };
            } catch (e) {
              failure = e;
              return {};
            }
          });
          if (failure !== null) throw failure;
        } else {
          const live = ((await api.applyLiveChanges()) ?? []) as string[];
          note(live.length > 0 ? live.join(" ") : "Changes applied.");
        }
        set({ pending: ((await api.pendingChanges().catch(() => [])) ?? []) as LiveChange[] });
      } catch (e) {
        noteFailure(e, withRestart ? "restart" : null);
      }
    } finally {
      set({ busy: false });
    }
  };

  const keepThisPcOnly = async (mode: "kept" | "removed") => {
    const config = state.current.config;
    if (!config) return;
    set({ busy: true });
    try {
      const copy: HostConfig = { ...config, bindLan: false, tls: null };
      await api.saveConfig(copy);
      const isRunning = state.current.status?.state === "running";
      set({
        config: copy,
        saved: true,
        savedConfig: copy,
        blockerForced: false,
        certificateProblem: null,
        note:
          (mode === "removed" ? "Certificate removed from the setup and the server kept to this PC only." : "Kept to this PC only.") +
          (isRunning
            ? " The server keeps running as it was; if the banner above lists waiting changes, Apply & Restart applies them."
            : " You can start the server now."),
      });
    } catch (e) {
      note(failureText(e));
    } finally {
      set({ busy: false });
    }
  };

  const makeVisible = async () => {
    const config = state.current.config;
    if (!config) return;
    set({ busy: true });
    try {
      const copy: HostConfig = { ...config, bindLan: true };
      await api.saveConfig(copy);
      set({ config: copy, saved: true, savedConfig: copy, blockerForced: false });
      const report = (await api.readiness().catch(() => null)) as { items?: { key: string; ok: boolean; message: string }[] } | null;
      const item = report?.items?.find((i) => i.key === "config");
      if (item && !item.ok) {
        recordProblem(item.message, "saved", copy.tls);
        note("Visible on your network is saved, but the certificate cannot be used yet - see the message above.");
      } else if (state.current.status?.state === "running") {
        note("Visible on your network once the waiting changes are applied (Apply & Restart in the banner above).");
      } else {
        note("Visible on your network. You can start the server now.");
      }
    } catch (e) {
      note(failureText(e));
    } finally {
      set({ busy: false });
    }
  };

  const blockerAction = (key: string) => {
    if (key === "setupSecureSharing") goto("profile", "sharing-setup");
    else if (key === "makeVisible") void makeVisible();
    else void keepThisPcOnly("kept");
  };

  // First load.
  useEffect(() => {
    (async () => {
      let config: HostConfig | null;
      try {
        config = (await api.loadConfig()) as HostConfig | null;
      } catch (e) {
        set({ configReadError: failureText(e) });
        return;
      }
      if (config) {
        set({ config, saved: true, savedConfig: config });
        if (!sharingBlocker(config)) {
          const report = (await api.readiness().catch(() => null)) as { items?: { key: string; ok: boolean; message: string }[] } | null;
          const item = report?.items?.find((i) => i.key === "config");
          if (item && !item.ok && isCertificateProblem(item.message)) recordProblem(item.message, "saved", config.tls);
        }
      } else {
        const fresh = (await api.freshConfig("").catch(() => null)) as HostConfig | null;
        set({ config: fresh });
        goto("profile", "sharing-setup");
      }
    })();
  }, []);

  // Polling: passes start on time whether or not the previous one finished.
  useEffect(() => {
    const statusPass = async () => {
      const status = await readStatus();
      if (status === undefined) return;
      set({ status });
      const serverInfo = status?.state === "running" ? await api.statusRead().catch(() => null) : null;
      set({ serverInfo });
      set({ crashLooped: ((await api.crashLooped().catch(() => false)) as boolean) === true });
      set({ pending: ((await api.pendingChanges().catch(() => [])) ?? []) as LiveChange[] });
    };
    const healthPass = async () => {
      const healthState = await readHealth();
      if (healthState !== undefined) set({ healthState });
    };
    void statusPass();
    void healthPass();
    const a = setInterval(statusPass, statusPollMs);
    const b = setInterval(healthPass, healthPollMs);
    return () => {
      clearInterval(a);
      clearInterval(b);
    };
  }, []);

  // Every screen opens at its top; a focus target asked for with it scrolls
  // into view after this.
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    main.current?.scrollTo(0, 0);
  }, [s.screen]);
  useEffect(() => {
    if (s.focusTarget) focusElement(s.focusTarget.id, true);
  }, [s.focusTarget?.seq]);
  useEffect(() => {
    if (s.blockerFocusCount > 0) focusElement("sharing-blocker", false);
  }, [s.blockerFocusCount]);
  useEffect(() => {
    if (s.certificateProblem) focusElement("certificate-problem", false);
  }, [s.certificateProblem]);

  const ctx: ScreenContext = {
    config: s.config,
    saved: s.saved,
    savedConfig: s.savedConfig,
    running,
    phase: s.phase,
    status: s.status,
    serverInfo: s.serverInfo,
    busy: s.busy,
    crashLooped: s.crashLooped,
    note,
    patch: (fields) => set({ config: state.current.config ? { ...state.current.config, ...fields } : null, saved: false }),
    // The host has stored these values, so the saved configuration holds them too.
    adopt: (fields) => {
      const { config, savedConfig } = state.current;
      set({ config: config ? { ...config, ...fields } : null, savedConfig: savedConfig ? { ...savedConfig, ...fields } : null });
    },
    save,
    start,
    stop,
    restartSrv,
    goto,
  };

  const sharing = sharingBlocker(s.config);
  const blockerVisible = !!sharing && (s.screen !== "profile" || s.blockerForced);
  const banner = pendingBanner(s.pending);
  const badge = serverBadge(s.status, s.savedConfig, s.phase);
  const health = healthBadge(s.healthState, s.crashLooped, s.phase);
  const Screen = screens[s.screen] ?? screens.overview;
  const statusLines = sidebarStatusLines(s.healthState, running, s.crashLooped, s.savedConfig, s.phase);

  return (
    <div class="qv-shell">
      <aside class="qv-sidebar">
        <div class="qv-brand">
          Quorvane <span class="qv-brand-host">Host</span>
        </div>
        <div class="qv-badges">
          <Pill tone={badge.tone}>{badge.text}</Pill>
          <Pill tone={health.tone}>{health.text}</Pill>
        </div>
        <nav class="qv-nav qv-scroll" aria-label="Screens">
          {navGroups.map((g) => (
            <div class="qv-nav-group" key={g.label}>
              <div class="qv-nav-label">{g.label}</div>
              {g.items.map((item) => (
                <button
                  type="button"
                  key={item.key}
                  class={`qv-nav-item${s.screen === item.key ? " qv-nav-current" : ""}`}
                  aria-current={s.screen === item.key ? "page" : undefined}
                  onClick={() => goto(item.key)}
                >
                  {item.label}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div class="qv-controls">
          {running ? (
            <Button kind="danger" disabled={s.busy} onClick={() => void askThenStop()}>
              Stop Server
            </Button>
          ) : (
            <Button kind="primary" disabled={s.busy || !s.config} onClick={start}>
              Start Server
            </Button>
          )}
          <Button disabled={s.busy || !running} onClick={restartSrv}>
            Restart
          </Button>
        </div>
        <div class="qv-statusbox">
          {statusLines.map((l) => (
            <div class="qv-statusline" key={l.text}>
              <Dot colour={toneColour(l.tone)} />
              {l.text}
            </div>
          ))}
          {s.note !== "" && <SidebarNote text={s.note} above={statusLines.map((l) => l.text).join("\n")} />}
        </div>
      </aside>
      <main class="qv-main qv-scroll" ref={main}>
        {s.configReadError !== null && (
          <div class="qv-alert" id="config-unreadable" role="alert">
            <div class="qv-alert-head">
              The Host's configuration file host.config.json could not be read, so the setup is not shown and nothing is saved over it.
            </div>
            <div class="qv-alert-detail">{s.configReadError}</div>
            <div class="qv-alert-detail">
              Fix or move the file, then start the Host again. Start Server and Save setup stay disabled until then.
            </div>
          </div>
        )}
        {blockerVisible && sharing && (
          <div class="qv-alert" id="sharing-blocker" tabIndex={-1} role="region" aria-label="Sharing blocker">
            <div class="qv-alert-head">{sharing.headline}</div>
            <div class="qv-alert-detail">{sharing.detail}</div>
            <div class="qv-alert-actions">
              <Button kind="primary" disabled={s.busy} onClick={() => blockerAction(sharing.actions[0].key)}>
                {sharing.actions[0].label}
              </Button>
              <Button disabled={s.busy} onClick={() => blockerAction(sharing.actions[1].key)}>
                {sharing.actions[1].label}
              </Button>
            </div>
          </div>
        )}
        {s.certificateProblem && !blockerVisible && (
          <div class="qv-alert" id="certificate-problem" tabIndex={-1} role="region" aria-label="Certificate problem">
            <div class="qv-alert-head">
              {certificateProblemHeadline(s.certificateProblem.cause, s.certificateProblem.message)}
            </div>
            <div class="qv-alert-detail">{s.certificateProblem.message}</div>
            <div class="qv-alert-actions">
              <Button kind="primary" disabled={s.busy} onClick={() => goto("profile", "sharing-setup")}>
                Fix the certificate
              </Button>
              <Button disabled={s.busy} onClick={() => void keepThisPcOnly("removed")}>
                Remove the certificate (this PC only)
              </Button>
            </div>
          </div>
        )}
        {banner.shown && (
          <div class="qv-pending" role="region" aria-label="Pending changes">
            <span class="qv-pending-text">{banner.text}</span>
            <Button kind="primary" disabled={s.busy} onClick={apply}>
              {banner.restart > 0 ? "Apply & Restart" : "Apply now"}
            </Button>
          </div>
        )}
        <Screen key={s.screen} ctx={ctx} />
      </main>
      <DialogHost />
    </div>
  );
}

import { useRef, useState } from "preact/hooks";
import { api, reachApi } from "../commands";
import { Button, EmptyNote, HeadlinePanel, Section, StatTile, toneColour } from "../components";
import { failureText, type ScreenContext } from "../context";
import { voiceReadinessBadge } from "../display";
import {
  formatUptime,
  overviewHeadline,
  readinessAction,
  registrationLabel,
  serverStateText,
  timeAgo,
  type HostConfig,
} from "../rules";
import { useLatest, usePoll } from "./use_poll";

interface Item {
  key: string;
  label: string;
  ok: boolean;
  message: string;
}
interface HostEvent {
  atMs: number;
  kind: string;
  message: string;
}

export function Overview({ ctx }: { ctx: ScreenContext }) {
  const [readiness, setReadiness] = useState<{ score: number; state: string; items: Item[] } | null>(null);
  // Whether the saved configuration held voice when the last report was asked for.
  const [voiceAsked, setVoiceAsked] = useState(false);
  const saved = useRef<HostConfig | null>(ctx.savedConfig);
  saved.current = ctx.savedConfig;
  const [events, setEvents] = useState<HostEvent[]>([]);
  const [lastBackupMs, setLastBackupMs] = useState<number | null>(null);
  const [reachBusy, setReachBusy] = useState(false);
  const [showAllHealthy, setShowAllHealthy] = useState(false);

  // A start, stop or restart makes the last report describe another server:
  // it is dropped and asked again at once, and a reply asked for before is
  // not shown.
  const latest = useLatest();
  const alive = usePoll(async () => {
    const current = latest();
    if (ctx.phase) return setReadiness(null);
    const asked = saved.current?.voice != null;
    const r = await api.ownerReadiness().catch(() => null);
    if (alive.current && current()) {
      setReadiness(r);
      setVoiceAsked(asked);
    }
    const e = await api.events().catch(() => []);
    if (alive.current) setEvents(Array.isArray(e) ? e : []);
    const b = await api.backupsOverview().catch(() => null);
    if (alive.current) setLastBackupMs(b?.lastBackupMs ?? null);
  }, 5000, [ctx.phase, ctx.running]);

  const now = Date.now();
  // The report's own "running" check must agree with the status the page
  // shows; until a report does, none is shown.
  const runningItem = readiness?.items?.find((i) => i.key === "running");
  const report = ctx.phase || (runningItem && runningItem.ok !== ctx.running) ? null : readiness;
  const items = report?.items ?? [];
  const failing = items.filter((i) => !i.ok);
  const passing = items.filter((i) => i.ok);
  const voiceItem = items.find((i) => i.key === "voice") ?? null;
  const voiceBadge = voiceReadinessBadge(ctx.savedConfig, { item: voiceItem, voiceSaved: voiceAsked });
  const headline = overviewHeadline(
    ctx.running,
    ctx.crashLooped,
    report ? { score: report.score, failing: failing.length } : null,
    ctx.phase,
  );
  const accent = toneColour(headline.tone);

  const makeReachable = async () => {
    setReachBusy(true);
    ctx.note("Making your server reachable — firewall, router, and outside verification (10-20s)…");
    try {
      const advice = await reachApi.makeReachable();
      ctx.note(String(advice?.advice ?? ""));
    } catch (e) {
      ctx.note(failureText(e));
    } finally {
      if (alive.current) setReachBusy(false);
    }
  };

  const runAction = (key: string) => {
    switch (readinessAction(key)) {
      case "start":
        return void ctx.start();
      case "makeReachable":
        return void makeReachable();
      case "goVoice":
        return ctx.goto("voice");
      case "goInvites":
        return ctx.goto("invites");
      case "goBackups":
        return ctx.goto("backups");
      case "goSettings":
        return ctx.goto("settings");
      case "goProfile":
        return ctx.goto("profile", "sharing-setup");
    }
  };

  const headlineButton = () => {
    if (ctx.phase) return null;
    if (!ctx.running)
      return (
        <Button kind="primary" disabled={ctx.busy || !ctx.config} onClick={() => void ctx.start()}>
          Start server
        </Button>
      );
    const first = failing[0];
    if (first && readinessAction(first.key)) {
      const label =
        first.key === "internet" ? (reachBusy ? "Checking…" : "Fix reachability") : first.key === "running" ? "Start" : "Fix: " + first.label;
      return (
        <Button kind="primary" disabled={first.key === "internet" && reachBusy} onClick={() => runAction(first.key)}>
          {label}
        </Button>
      );
    }
    if (failing.length === 0)
      return <Button onClick={() => ctx.goto("invites")}>Invite people</Button>;
    return null;
  };

  // Failing checks are listed under "Needs attention" while the server runs;
  // for a stopped server "Show all" brings that list in too. "Healthy
  // systems" holds the passing checks only.
  const attention = failing.length > 0 && (ctx.running || showAllHealthy);
  const checkRow = (i: Item) => (
    <div class="qv-check" key={i.key} role="listitem" aria-label={i.label}>
      {i.ok ? <span style={{ color: "var(--qv-success)" }}>✓</span> : <span style={{ color: "var(--qv-warning)" }}>!</span>}
      <div class="qv-check-text">
        <div class="qv-strong">{i.label}</div>
        <div class="qv-small">{i.message}</div>
      </div>
      {!i.ok && readinessAction(i.key) && (
        <Button
          title="Fix automatically or jump to the right place"
          disabled={i.key === "internet" && reachBusy}
          onClick={() => runAction(i.key)}
        >
          {i.key === "internet" ? (reachBusy ? "Checking…" : "Fix automatically") : i.key === "running" ? "Start" : "Open"}
        </Button>
      )}
    </div>
  );

  const connected = ctx.serverInfo?.connectedClients;
  const maxUsers = ctx.config?.maxUsers as number | undefined;
  const people =
    typeof connected === "number" && !ctx.phase ? String(connected) + (maxUsers ? " / " + String(maxUsers) : "") : "—";
  const lastBackup = lastBackupMs ? timeAgo(lastBackupMs, now) : "never";

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Overview</h1>
      <HeadlinePanel
        label="Headline"
        colour={accent}
        title={headline.headline}
        sub={headline.sub}
        actions={headlineButton()}
        aside={
          headline.score !== null && (
            <div class="qv-score">
              <div class="qv-score-value" style={{ color: accent }}>
                {headline.score}%
              </div>
              <div class="qv-score-caption">ready</div>
              <div class="qv-score-bar">
                <div style={{ width: `${headline.score}%`, background: accent }} />
              </div>
            </div>
          )
        }
      />
      <div class="qv-tiles">
        <StatTile label="Server" value={serverStateText(ctx.running, ctx.phase)} tone={ctx.phase ? "warn" : ctx.running ? "ok" : "muted"} />
        <StatTile label="People online" value={people} />
        <StatTile
          label="Uptime"
          value={ctx.status?.state === "running" && !ctx.phase ? formatUptime(Number(ctx.status.uptimeSecs ?? 0)) : "—"}
        />
        <StatTile label="Access" value={registrationLabel(ctx.config)} />
        <StatTile label="Voice" value={voiceBadge.text} tone={voiceBadge.tone} />
        <StatTile label="Last backup" value={lastBackup} tone={lastBackup === "never" ? "warn" : undefined} />
      </div>
      {attention && (
        <Section title="Needs attention" hint="Finish these to get your server fully set up.">
          <div role="list" aria-label="Failing checks">
            {failing.map(checkRow)}
          </div>
        </Section>
      )}
      {passing.length > 0 && (
        <Section
          title="Healthy systems"
          hint={`${passing.length} of ${items.length} checks passing.`}
          actions={
            <Button kind="ghost" onClick={() => setShowAllHealthy(!showAllHealthy)}>
              {showAllHealthy ? "Hide" : "Show all"}
            </Button>
          }
        >
          {showAllHealthy ? (
            <div role="list" aria-label="Passing checks">
              {passing.map(checkRow)}
            </div>
          ) : (
            <p style={{ color: "var(--qv-success)" }}>{"✓ " + passing.map((i) => i.label).join(" · ")}</p>
          )}
        </Section>
      )}
      <Section title="Recent activity" hint="What the Host did on your behalf (crashes, recoveries, backups).">
        {events.length === 0 ? (
          <EmptyNote>Nothing yet — a quiet server is a healthy server.</EmptyNote>
        ) : (
          [...events]
            .sort((a, b) => b.atMs - a.atMs)
            .slice(0, 12)
            .map((e, n) => (
              <div class="qv-event" key={n}>
                <span class="qv-event-when">{timeAgo(e.atMs, now)}</span>
                <span class="qv-muted">{e.message}</span>
              </div>
            ))
        )}
      </Section>
    </div>
  );
}

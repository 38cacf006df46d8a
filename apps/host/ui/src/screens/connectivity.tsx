import { useState } from "preact/hooks";
import { api, reachApi } from "../commands";
import { Button, copyText, EmptyNote, HeadlinePanel, KeyValueRow, Pill, Section, toneColour } from "../components";
import { failureText, type ScreenContext } from "../context";
import { platformTexts } from "../platform";
import {
  certificateOnThisPcOnly,
  connectionRows,
  noVouchedAddressText,
  publicAddressDisplay,
  tlsComplete,
  type ConnectionInfo,
  type HostConfig,
  type ReachVerdict,
  type Tone,
} from "../rules";
import { connectivityHeadline, type ReachReport } from "../display";
import { usePoll } from "./use_poll";

export function Connectivity({ ctx }: { ctx: ScreenContext }) {
  const [info, setInfo] = useState<ConnectionInfo | null>(null);
  const [report, setReport] = useState<ReachReport | null>(null);
  const [checking, setChecking] = useState(false);

  const alive = usePoll(async () => {
    try {
      const i = (await api.connectionInfo()) as ConnectionInfo;
      if (alive.current) setInfo(i);
    } catch {
      // No address rows then.
    }
    try {
      const r = (await reachApi.last()) as ReachReport | null;
      if (alive.current && r) setReport(r);
    } catch {
      // No report then.
    }
  }, null);

  const config = ctx.config;
  const running = ctx.running;
  const port = config?.port ?? 8787;
  const display = publicAddressDisplay(report?.verdict ?? null, port);
  const networkSharing = config?.bindLan === true && tlsComplete(config.tls);
  const thisPcOnly = certificateOnThisPcOnly(config);
  const lanReady = running && !!info?.lanUrl;
  const keptLocal = config?.bindLan === false;
  const head = connectivityHeadline(config, running, report);

  const makeReachable = async () => {
    if (!running) return ctx.note("Start the server first — verification needs it answering.");
    setChecking(true);
    ctx.note("Making your server reachable — firewall, router, and outside verification (10-20s)…");
    try {
      const r = (await reachApi.makeReachable()) as ReachReport;
      if (alive.current) setReport(r);
      ctx.note(r.advice);
    } catch (e) {
      ctx.note(failureText(e));
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  const removeMapping = async () => {
    try {
      await reachApi.removeMapping();
      if (alive.current) setReport(null);
      ctx.note("Router mapping removed.");
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const reachButton = (label: string) => (
    <Button
      kind="primary"
      disabled={checking || !running}
      title={running ? undefined : "Start the server first"}
      onClick={() => void makeReachable()}
    >
      {checking ? "Checking…" : label}
    </Button>
  );

  const glance: [string, Tone, string][] = [
    ["Local connections", running ? "ok" : "muted", running ? "Ready" : "Server stopped"],
    [
      "Your network (LAN)",
      lanReady ? "ok" : running && keptLocal ? "muted" : "warn",
      lanReady ? "Ready" : running && keptLocal ? "Only this PC" : running ? "No LAN address" : "Server stopped",
    ],
    ["Internet access", display.tone, report ? (display.tone === "ok" ? "Ready — proven" : "Needs attention") : "Not verified"],
  ];
  const verdict = report?.verdict?.verdict;

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Connectivity</h1>
      <HeadlinePanel
        label="Headline"
        colour={toneColour(head.tone)}
        title={head.headline}
        sub={head.sub}
        actions={
          <>
            {running && head.tone !== "ok" && networkSharing && reachButton("Make reachable")}
            {running && !networkSharing && !thisPcOnly && (
              <Button kind="primary" onClick={() => ctx.goto("profile", "sharing-setup")}>
                Set up secure sharing
              </Button>
            )}
          </>
        }
      />
      <Section title="At a glance">
        {glance.map(([label, tone, text]) => (
          <div class="qv-kv" role="group" aria-label={label}>
            <span class="qv-kv-key">{label}</span>
            <Pill tone={tone}>{text}</Pill>
            {label === "Internet access" && <span class="qv-fine qv-one-line">{display.value}</span>}
          </div>
        ))}
      </Section>
      <Section
        title="Make reachable"
        hint={platformTexts.makeReachableHint}
        actions={
          <>
            {reachButton("Make Reachable")}
            {(verdict === "reachable" || verdict === "mappedUnverified") && (
              <Button onClick={() => void removeMapping()}>Remove router mapping</Button>
            )}
          </>
        }
      >
        {!report ? (
          <EmptyNote>Not attempted yet in this session.</EmptyNote>
        ) : (
          <>
            {(report.steps ?? []).map((s) => (
              <div class="qv-step">· {s}</div>
            ))}
            <p>{report.advice}</p>
          </>
        )}
      </Section>
      <Section title="Addresses" hint="What to give people, depending on where they are.">
        {thisPcOnly && <p id="no-vouched-address">{noVouchedAddressText}</p>}
        {connectionRows(info, config).map((row) =>
          row.key === "internet" ? (
            <KeyValueRow
              k="Internet"
              value={display.value}
              copy={display.copyable ? () => void copyText(display.value.split(" ")[0], ctx.note) : undefined}
            />
          ) : (
            <KeyValueRow k={row.label} value={row.value} copy={row.copyable ? () => void copyText(row.value, ctx.note) : undefined} />
          ),
        )}
      </Section>
      <Section title="When automatic setup cannot help" hint="Honest fallbacks, in order of effort.">
        <p>
          <b>Manual port forward:</b> forward TCP port {port} to this PC in your router's settings, then run Make Reachable again
          to verify.
        </p>
        <p>
          <b>Double NAT:</b> the forward must happen on the OUTER device (often the ISP box) — or put your router in its DMZ/bridge
          mode.
        </p>
        <p>
          <b>Carrier-grade NAT:</b> port forwarding cannot help; ask your ISP for a public IP, or use a tunnel (Tailscale,
          Cloudflare Tunnel) — both work well with Quorvane.
        </p>
      </Section>
    </div>
  );
}

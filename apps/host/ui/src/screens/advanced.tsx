import { useState } from "preact/hooks";
import { api, adminApi } from "../commands";
import { Button, copyText, EmptyNote, KeyValueRow, Section, Select } from "../components";
import { failureText, type ScreenContext } from "../context";
import { auditActionLabel, auditCategory } from "../display";
import { certificateOnThisPcOnly, noVouchedAddressText, timeAgo } from "../rules";
import { usePoll } from "./use_poll";

interface AuditEntry {
  atMs: number;
  action: string;
  detail: unknown;
}

// The admin plane answers {entries: […]}; a bare list is taken as it is.
const auditEntries = (reply: any): AuditEntry[] | null =>
  Array.isArray(reply) ? reply : Array.isArray(reply?.entries) ? reply.entries : null;

export function Advanced({ ctx }: { ctx: ScreenContext }) {
  const [paths, setPaths] = useState<{ configPath: string; dataDir: string; backupsDir: string } | null>(null);
  const [connection, setConnection] = useState<{ lanIp: string | null; healthUrl: string } | null>(null);
  const [audit, setAudit] = useState<AuditEntry[]>([]);
  const [filter, setFilter] = useState("all");
  const [statusDoc, setStatusDoc] = useState<any>(null);
  const [health, setHealth] = useState<"ok" | "fail" | null>(null);
  const [bundlePath, setBundlePath] = useState<string | null>(null);

  const alive = usePoll(
    async () => {
      const p = await api.dataPaths().catch(() => null);
      if (!alive.current) return;
      setPaths(p);
      const c = await api.connectionInfo().catch(() => null);
      if (!alive.current) return;
      setConnection(c);
      if (ctx.running) {
        const a = await adminApi.audit(200).then(auditEntries, () => null);
        if (alive.current && a) setAudit(a);
        const d = await api.statusRead().catch(() => null);
        if (alive.current) setStatusDoc(d);
      } else {
        setStatusDoc(null);
      }
    },
    null,
    [ctx.running],
  );

  const probe = async () => {
    try {
      await api.healthCheck();
      setHealth("ok");
      ctx.note("Health check passed.");
    } catch (e) {
      setHealth("fail");
      ctx.note(failureText(e));
    }
  };
  const refreshStatus = async () => {
    try {
      setStatusDoc(await api.statusRead());
      ctx.note("Read /status.");
    } catch (e) {
      ctx.note(failureText(e));
    }
  };
  const bundle = async () => {
    ctx.note("Building the support bundle (secrets are stripped)…");
    try {
      setBundlePath(String(await api.createSupportBundle()));
      ctx.note("Support bundle ready — safe to share (no codes, tokens, or secrets inside).");
    } catch (e) {
      ctx.note(failureText(e));
    }
  };
  const openDataFolder = async () => {
    try {
      await api.openDataFolder();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const config = ctx.config;
  const thisPcOnly = certificateOnThisPcOnly(config);
  const version = statusDoc?.version ?? ctx.serverInfo?.version ?? "—";
  const protocol = statusDoc?.protocol ?? "—";
  const shown = filter === "all" ? audit : audit.filter((e) => auditCategory(e.action) === filter);
  const adminPort = (config?.adminPort as number | undefined) ?? (config ? config.port + 1 : 0);
  const now = Date.now();

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Advanced</h1>
      <Section
        title="System"
        hint="Versions and a live health check — the first things to quote in a bug report."
        actions={<Button onClick={() => ctx.goto("logs")}>Open logs</Button>}
      >
        <KeyValueRow k="Server" value={ctx.running ? "Running" : "Stopped"} />
        <KeyValueRow k="Server version" value={String(version)} />
        <KeyValueRow k="Protocol" value={String(protocol)} />
        <KeyValueRow k="Health" value={health === "ok" ? "Passing" : health === "fail" ? "Failing" : "Not checked"} />
        <div class="qv-row">
          <Button onClick={() => void probe()}>Probe /health</Button>
          <Button onClick={() => void refreshStatus()}>Refresh /status</Button>
        </div>
      </Section>
      <Section
        title="Support bundle"
        hint="One ZIP for beta support: versions, sanitized config, logs, events, network verdicts. Invite codes, tokens, and every secret are stripped — and that stripping is contract-tested."
        actions={
          <Button kind="primary" onClick={() => void bundle()}>
            Create Support Bundle
          </Button>
        }
      >
        {bundlePath !== null ? (
          <KeyValueRow k="Latest bundle" value={bundlePath} copy={() => void copyText(bundlePath, ctx.note)} />
        ) : (
          <EmptyNote>The bundle folder opens automatically when it is ready.</EmptyNote>
        )}
      </Section>
      <Section title="Network detail">
        <KeyValueRow k="Bind" value={config ? (config.bindLan ? "0.0.0.0:" : "127.0.0.1:") + config.port : "—"} />
        <KeyValueRow k="Admin channel" value={config ? `127.0.0.1:${adminPort} (localhost-only)` : "—"} />
        <KeyValueRow k="LAN IP" value={connection?.lanIp ?? "not detected"} />
        <KeyValueRow
          k="Health URL"
          value={thisPcOnly ? "—" : connection?.healthUrl ?? "—"}
          copy={!thisPcOnly && connection ? () => void copyText(connection.healthUrl, ctx.note) : undefined}
        />
        {thisPcOnly && (
          <p class="qv-fine" id="no-vouched-address">
            {noVouchedAddressText}
          </p>
        )}
      </Section>
      <Section title="Paths">
        <KeyValueRow k="Host config" value={paths?.configPath ?? "—"} copy={paths ? () => void copyText(paths.configPath, ctx.note) : undefined} />
        <KeyValueRow k="Server data" value={paths?.dataDir ?? "—"} copy={paths ? () => void copyText(paths.dataDir, ctx.note) : undefined} />
        <KeyValueRow k="Backups" value={paths?.backupsDir ?? "—"} />
        <Button onClick={() => void openDataFolder()}>Open data folder</Button>
      </Section>
      <Section
        title="Audit log"
        hint="Every administrative action, with actor context — filterable."
        actions={
          <Select aria-label="Audit filter" extraClass="qv-w9" value={filter} onChange={(e) => setFilter(e.currentTarget.value)}>
            <option value="all">Everything</option>
            <option value="members">Members</option>
            <option value="invites">Invites</option>
            <option value="settings">Settings</option>
            <option value="backups">Backups</option>
          </Select>
        }
      >
        {!ctx.running && <EmptyNote>Start the server to read the audit log.</EmptyNote>}
        {ctx.running && shown.length === 0 && (
          <EmptyNote>{"No entries" + (filter === "all" ? "" : " in this category") + " yet."}</EmptyNote>
        )}
        <div role="list" aria-label="Audit entries">
          {shown.slice(0, 60).map((e, n) => (
            <div class="qv-audit" role="listitem" key={n}>
              <span class="qv-event-when">{timeAgo(e.atMs, now)}</span>
              <span class="qv-audit-action">{auditActionLabel(e.action)}</span>
              <span class="qv-audit-detail" title={JSON.stringify(e.detail ?? null)}>
                {JSON.stringify(e.detail ?? null)}
              </span>
            </div>
          ))}
        </div>
      </Section>
    </div>
  );
}

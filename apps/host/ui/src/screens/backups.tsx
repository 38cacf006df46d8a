import { useState } from "preact/hooks";
import { api } from "../commands";
import { Button, EmptyNote, Field, HeadlinePanel, Section, Select, TextInput, UnlabelledField } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import { backupScheduleText, type BackupSettings } from "../display";
import { formatBytes, timeAgo } from "../rules";
import { listPollMs, useLatest, usePoll } from "./use_poll";

interface BackupInfo {
  id: string;
  atMs: number;
  bytes: number;
}

const stopToRestore = "Stop the server to restore — a restore swaps the live data files.";
const cutShort =
  "A restore cut short (the Host closed, the computer lost power) is never served half done: the Host finishes it " +
  "before it next starts the server, or restore the same point again.";
const localDateTime = (ms: number) => new Date(ms).toLocaleString();
const asNumber = (text: string) => {
  const n = Number(text);
  return Number.isFinite(n) && text.trim() !== "" ? Math.trunc(n) : 0;
};

export function Backups({ ctx }: { ctx: ScreenContext }) {
  const [backups, setBackups] = useState<BackupInfo[]>([]);
  const [freeBytes, setFreeBytes] = useState<number | null>(null);
  const [lastBackupMs, setLastBackupMs] = useState<number | null>(null);
  // Why the backups folder cannot be used, in the Host's one line; none while it can.
  const [refused, setRefused] = useState<string | null>(null);
  const [backingUp, setBackingUp] = useState(false);
  const settings = (ctx.config?.backups as BackupSettings | undefined) ?? null;

  // Read again after every action and on a timer: the Host makes its
  // automatic backups and prunes old ones on its own.
  const latest = useLatest();
  const reload = async () => {
    const current = latest();
    const list = await api.listBackups().catch(() => []);
    if (!alive.current || !current()) return;
    setBackups(Array.isArray(list) ? list : []);
    const o = await api.backupsOverview().catch(() => null);
    if (!alive.current || !current()) return;
    setFreeBytes(o?.freeBytes ?? null);
    setLastBackupMs(o?.lastBackupMs ?? null);
    setRefused(typeof o?.backupsRefused === "string" ? o.backupsRefused : null);
  };
  const alive = usePoll(reload, listPollMs);

  const change = (fields: Partial<BackupSettings>) => {
    if (ctx.config && settings) ctx.patch({ backups: { ...settings, ...fields } });
  };

  const backUpNow = async () => {
    setBackingUp(true);
    ctx.note(ctx.running ? "Creating a live snapshot (the server keeps running)…" : "Creating a backup…");
    try {
      const b = (await api.backupNow()) as BackupInfo;
      ctx.note(`Backup created: ${b.id} (${formatBytes(b.bytes)}).`);
      await reload();
    } catch (e) {
      ctx.note(failureText(e));
    } finally {
      if (alive.current) setBackingUp(false);
    }
  };

  const restore = async (b: BackupInfo) => {
    if (ctx.running) return ctx.note(stopToRestore);
    const question =
      "Restore the backup from " + localDateTime(b.atMs) +
      "? Your current data is set aside during the restore and recovered automatically if anything fails.";
    if (!(await ask({ text: question, confirm: "Restore" }))) return;
    try {
      await api.restoreBackup(b.id);
      ctx.note(`Restored ${b.id}. Start the server to use the restored data.`);
      await reload();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const now = Date.now();
  const tone = lastBackupMs != null ? "var(--qv-success)" : "var(--qv-warning)";
  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Backups</h1>
      <HeadlinePanel
        label="Summary"
        colour={tone}
        small
        title={lastBackupMs != null ? "Last recovery point " + timeAgo(lastBackupMs, now) : "No recovery points yet"}
        sub={
          refused != null
            ? "The folder that backups are kept in cannot be used: no backup is made or listed until it is put right."
            : backups.length > 0
              ? `${backups.length} recovery point${backups.length === 1 ? "" : "s"} you can restore to. ` +
                (settings ? backupScheduleText(settings) : "")
              : "Make one now, or let the automatic schedule create the first one — you can restore to any point in seconds."
        }
        actions={
          <Button kind="primary" disabled={backingUp} onClick={backUpNow}>
            {backingUp ? "Backing up…" : "Back up now"}
          </Button>
        }
      />
      <Section title="Automatic backups" hint={settings ? backupScheduleText(settings) : "…"}>
        {settings && (
          <div class="qv-form-row">
            <Field label="Schedule">
              <Select value={settings.schedule} onChange={(e) => change({ schedule: e.currentTarget.value })}>
                <option value="daily">Nightly</option>
                <option value="hourly">Hourly</option>
                <option value="weekly">Weekly</option>
                <option value="off">Off</option>
              </Select>
            </Field>
            {settings.schedule !== "hourly" && settings.schedule !== "off" && (
              <Field label="At hour (0-23)">
                <TextInput
                  inputMode="numeric"
                  value={String(settings.hour)}
                  onInput={(e) => change({ hour: Math.min(23, Math.max(0, asNumber(e.currentTarget.value))) })}
                />
              </Field>
            )}
            <Field label="Keep last" hint="0 = keep all">
              <TextInput
                inputMode="numeric"
                value={String(settings.keepLast)}
                onInput={(e) => change({ keepLast: Math.max(0, asNumber(e.currentTarget.value)) })}
              />
            </Field>
            <UnlabelledField>
              <label class="qv-check-label qv-check-inline">
                <input
                  type="checkbox"
                  checked={settings.beforeUpdate}
                  onChange={(e) => change({ beforeUpdate: e.currentTarget.checked })}
                />
                Back up before updates
              </label>
            </UnlabelledField>
            <UnlabelledField>
              <Button onClick={() => void ctx.save()}>Save backup settings</Button>
            </UnlabelledField>
          </div>
        )}
        <p class="qv-fine">
          Scheduled backups run live — the server is never stopped for them. Free space where backups are kept:{" "}
          {freeBytes != null ? formatBytes(freeBytes) : refused != null ? "unknown (see Recovery points)" : "unknown"}.
        </p>
      </Section>
      <Section
        title={`Recovery points (${backups.length})`}
        hint="Restores are rollback-safe: your current data is set aside and recovered if anything fails."
      >
        {refused != null && (
          <div class="qv-warning-line" role="alert">
            No recovery points can be listed: {refused}.
          </div>
        )}
        {refused == null && backups.length === 0 && (
          <EmptyNote>
            No recovery points yet — the first scheduled one lands per your schedule, or press Back up now above.
          </EmptyNote>
        )}
        {ctx.running && backups.length > 0 && <p class="qv-fine">{stopToRestore}</p>}
        {backups.length > 0 && <p class="qv-fine">{cutShort}</p>}
        {backups.map((b) => (
          <div class="qv-backup" key={b.id} role="group" aria-label={b.id}>
            <div class="qv-grow">
              <div class="qv-strong">{timeAgo(b.atMs, now)}</div>
              <div class="qv-small">{localDateTime(b.atMs)}</div>
            </div>
            <span class="qv-size">{formatBytes(b.bytes)}</span>
            <Button
              disabled={ctx.running}
              title={ctx.running ? "Stop the server to restore" : "Restore to this point"}
              onClick={() => void restore(b)}
            >
              Restore
            </Button>
          </div>
        ))}
      </Section>
    </div>
  );
}

import { useState } from "preact/hooks";
import { api } from "../commands";
import { Button, Field, Section, Select, TextInput } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import { platformTexts } from "../platform";
import { parseHourMinute } from "../rules";
import { usePoll } from "./use_poll";

const outcomes: Record<string, string> = {
  updated: "Update complete.",
  rolledBack: "Update rolled back — previous version running.",
};

export function Settings({ ctx }: { ctx: ScreenContext }) {
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [newExePath, setNewExePath] = useState("");
  const [updating, setUpdating] = useState(false);
  const [showAdvanced, setShowAdvanced] = useState(false);

  const alive = usePoll(async () => {
    const a = await api.autostartGet().catch(() => null);
    if (alive.current) setAutostart(typeof a === "boolean" ? a : null);
  }, null);

  const config = ctx.config;
  const registration = (config?.registration ?? null) as { mode: string; code?: string | null } | null;
  const mode = registration?.mode ?? "invite";
  const scheduledRestart = (config?.scheduledRestart as string | undefined) ?? "";
  const notATime = scheduledRestart.trim() !== "" && parseHourMinute(scheduledRestart) === null;

  const drawInvite = async (): Promise<boolean> => {
    try {
      const code = (await api.generateInvite()) as string;
      ctx.patch({ registration: { mode: "invite", code } });
      return true;
    } catch {
      return false;
    }
  };

  const chooseMode = (value: string) => {
    if (value === "invite") void drawInvite();
    else ctx.patch({ registration: { mode: value } });
  };

  const rotate = async () => {
    if (await drawInvite())
      ctx.note(
        "New invite code drafted — Save (or the Apply banner) makes it live; the old code stops working the moment it applies.",
      );
  };

  const setAutostartTo = async (enabled: boolean, box: HTMLInputElement) => {
    try {
      await api.autostartSet(enabled);
      setAutostart(enabled);
    } catch (e) {
      box.checked = autostart === true;
      ctx.note(failureText(e));
    }
  };

  const update = async () => {
    const path = newExePath.trim();
    if (path === "") return ctx.note("Point at the downloaded quorvane-server build first.");
    const question =
      "Back Up & Update? The server backs up, swaps to the new build, and rolls back automatically if the new build fails its health check.";
    if (!(await ask({ text: question, confirm: "Back Up & Update" }))) return;
    setUpdating(true);
    ctx.note("Updating — backup, swap, health check…");
    try {
      const r = (await api.updateServer(path)) as { outcome: string; steps: string[] };
      ctx.note((outcomes[r.outcome] ?? "Update failed.") + " " + (r.steps ?? []).join(" "));
    } catch (e) {
      ctx.note(failureText(e));
    } finally {
      if (alive.current) setUpdating(false);
    }
  };

  const saveButton = (label: string) => (
    <Button kind="primary" onClick={() => void ctx.save()}>
      {label}
    </Button>
  );

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Settings</h1>
      <Section title="Access" hint="Who can create an account. Changes apply live via the banner — no restart.">
        <Field label="Registration">
          <Select value={mode} onChange={(e) => chooseMode(e.currentTarget.value)}>
            <option value="invite">Invite only (recommended)</option>
            <option value="open">Open — anyone who finds the address can join</option>
            <option value="closed">Closed — no new accounts</option>
          </Select>
        </Field>
        {mode === "invite" && (
          <Field label="Standing invite code" hint="Rotate if it leaked; managed invites (Invites tab) are unaffected.">
            <div class="qv-row">
              <TextInput
                value={registration?.code ?? ""}
                onInput={(e) => ctx.patch({ registration: { mode: "invite", code: e.currentTarget.value } })}
              />
              <Button onClick={() => void rotate()}>Rotate</Button>
            </div>
          </Field>
        )}
        {saveButton("Save access settings")}
      </Section>
      <Section title="Lifecycle" hint="Keep the server alive without you.">
        <label class="qv-check-label">
          <input
            type="checkbox"
            checked={config?.autoRestart !== false}
            onChange={(e) => ctx.patch({ autoRestart: e.currentTarget.checked })}
          />
          Restart the server automatically after a crash (pauses after repeated crashes)
        </label>
        <label class="qv-check-label">
          <input
            type="checkbox"
            checked={config?.startOnLaunch === true}
            onChange={(e) => ctx.patch({ startOnLaunch: e.currentTarget.checked })}
          />
          Start the server when the Host opens
        </label>
        <p class="qv-fine">Closing this window keeps the server running in the tray; tray → Quit stops everything cleanly.</p>
        {saveButton("Save lifecycle settings")}
      </Section>
      <Button kind="ghost" onClick={() => setShowAdvanced(!showAdvanced)}>
        {showAdvanced ? "Hide advanced settings ▲" : "Show advanced settings ▾"}
      </Button>
      {showAdvanced && (
        <>
          <Section title="Advanced lifecycle" hint={platformTexts.integrationHint}>
            <label class="qv-check-label">
              <input
                type="checkbox"
                checked={autostart === true}
                disabled={autostart === null}
                onChange={(e) => void setAutostartTo(e.currentTarget.checked, e.currentTarget)}
              />
              {platformTexts.autostartLabel + (autostart === null ? " (unavailable)" : "")}
            </label>
            <Field
              label="Scheduled maintenance restart"
              hint={'Daily at or shortly after this local time, 24h clock, e.g. "04:30". Empty = off.'}
            >
              <TextInput
                aria-label="Scheduled maintenance restart"
                placeholder="04:30"
                value={scheduledRestart}
                onInput={(e) => ctx.patch({ scheduledRestart: e.currentTarget.value })}
              />
            </Field>
            {notATime && (
              <div class="qv-warning-line" id="scheduled-restart-not-a-time" role="alert">
                Not a time: use HH:MM, 24-hour (for example 04:30). Saved like this, no scheduled restart runs.
              </div>
            )}
            {saveButton("Save lifecycle settings")}
          </Section>
          <Section
            title="Update the server"
            hint="Download a new quorvane-server build, point at it, and let the Host do the careful part: back up → swap → health-verify → roll back automatically if the new build cannot start."
          >
            <Field label="New server build (full path)">
              <TextInput
                placeholder={platformTexts.updatePathPlaceholder}
                value={newExePath}
                onInput={(e) => setNewExePath(e.currentTarget.value)}
              />
            </Field>
            <Button kind="primary" disabled={updating} onClick={() => void update()}>
              {updating ? "Updating…" : "Back Up & Update"}
            </Button>
            <p class="qv-fine">
              Automatic update checks arrive with release signing (the one piece of infrastructure that has to exist outside
              this app). Host app updates ship through the installer.
            </p>
          </Section>
        </>
      )}
    </div>
  );
}

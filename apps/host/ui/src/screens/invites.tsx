import { useState } from "preact/hooks";
import { adminApi, readLanUrl } from "../commands";
import { Button, copyText, EmptyNote, Field, Pill, Section, Select, TextInput, UnlabelledField } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import {
  qrInvite,
  inviteShareText,
  inviteStatus,
  invitePresets,
  presetInvite,
  presetOptionText,
  type Invite,
} from "../display";
import { QrImage } from "../qr";
import { certificateOnThisPcOnly, inviteText, joinAddress, noVouchedAddressText } from "../rules";
import { listPollMs, useLatest, usePoll } from "./use_poll";

interface ManagedInvite extends Invite {
  code: string;
  label: string;
  createdAt: string;
}

export function Invites({ ctx }: { ctx: ScreenContext }) {
  const [invites, setInvites] = useState<ManagedInvite[]>([]);
  const [label, setLabel] = useState("");
  const [preset, setPreset] = useState("friend");
  const [lanUrl, setLanUrl] = useState<string | null>(null);
  const [displayName, setDisplayName] = useState<string | null>(null);

  // The list is read again after every action and on a timer, as uses
  // come in from the server; the name and address once per start.
  const latest = useLatest();
  const load = async () => {
    if (!ctx.running) return;
    const current = latest();
    try {
      const r = (await adminApi.invites()) as { invites: ManagedInvite[] };
      if (alive.current && current()) setInvites(r.invites ?? []);
    } catch {
      // Load failures are silent.
    }
  };
  const alive = usePoll(load, listPollMs, [ctx.running]);
  usePoll(async () => {
    if (ctx.running) {
      try {
        const id = (await adminApi.identity()) as { icon?: string; name?: string };
        if (alive.current) setDisplayName(`${id.icon ?? ""} ${id.name ?? ""}`);
      } catch {
        // Silent as well.
      }
    }
    const lan = await readLanUrl();
    if (alive.current) setLanUrl(lan);
  }, null, [ctx.running]);

  const config = ctx.config;
  const mode = config?.registration?.mode;
  const address = lanUrl ?? (config ? joinAddress(config) : null);
  const card = config ? inviteText(config, lanUrl, displayName) : null;
  const qr = qrInvite(config);
  const noVouched = certificateOnThisPcOnly(config) && mode === "invite";
  const now = Date.now();

  const create = async () => {
    const body = presetInvite(preset, label, Date.now());
    try {
      const r = (await adminApi.createInvite(body.label, body.expiresMs, body.maxUses)) as { code: string };
      ctx.note("Invite created: " + r.code);
      setLabel("");
      await load();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const revoke = async (code: string) => {
    const text = "Revoke this invite? Anyone still holding it can no longer join. This can't be undone.";
    if (!(await ask({ text, confirm: "Revoke", kind: "danger" }))) return;
    try {
      await adminApi.revokeInvite(code);
      ctx.note("Invite revoked — it stops working immediately.");
      await load();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const usesText = (inv: ManagedInvite) => (inv.maxUses != null ? `${inv.uses}/${inv.maxUses} used` : `${inv.uses} used`);

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Invites</h1>
      <div class="qv-columns">
        <div>
          <Section
            title="Your standing invite"
            hint="The always-valid code baked into the server's start settings. Rotate it in Settings if it leaks."
          >
            {card !== null ? (
              <>
                <pre class="qv-card" aria-label="Invite card">
                  {card}
                </pre>
                <div class="qv-row">
                  <Button kind="primary" onClick={() => void copyText(card, ctx.note)}>
                    Copy invite card
                  </Button>
                  {mode === "invite" && (
                    <Button onClick={() => void copyText(config?.registration?.code ?? "", ctx.note)}>Copy code only</Button>
                  )}
                </div>
              </>
            ) : noVouched ? (
              <EmptyNote>{noVouchedAddressText}</EmptyNote>
            ) : (
              <EmptyNote>Registration is not invite-gated right now — switch it in Settings → Access.</EmptyNote>
            )}
          </Section>
          <Section
            title="Managed invites"
            hint={
              ctx.running
                ? "Expire, limit, and revoke without touching the standing code. Applied instantly."
                : "Start the server to manage invites."
            }
          >
            {!ctx.running ? (
              <EmptyNote>Start the server to manage invites.</EmptyNote>
            ) : (
              <>
                <div class="qv-form-row">
                  <Field label="Preset" fit>
                    <Select value={preset} onChange={(e) => setPreset(e.currentTarget.value)}>
                      {invitePresets.map((p) => (
                        <option value={p.key}>{presetOptionText(p)}</option>
                      ))}
                    </Select>
                  </Field>
                  <Field label="Label (for you)" wide roomy>
                    <TextInput
                      placeholder="e.g. Saturday op guests"
                      value={label}
                      onInput={(e) => setLabel(e.currentTarget.value)}
                    />
                  </Field>
                  <UnlabelledField>
                    <Button kind="primary" onClick={() => void create()}>
                      Create invite
                    </Button>
                  </UnlabelledField>
                </div>
                {invites.length === 0 ? (
                  <EmptyNote>
                    No managed invites yet — create a labelled, expiring one above for a specific group or event.
                  </EmptyNote>
                ) : (
                  <div role="list" aria-label="Managed invites">
                    {invites.map((inv) => {
                      const status = inviteStatus(inv, now);
                      return (
                        <div class="qv-list-row" role="listitem" aria-label={inv.code}>
                          <div class="qv-list-row-main">
                            <span class="qv-mono">{inv.code}</span>
                            <span class="qv-invite-label">{inv.label || "—"}</span>
                            <span class="qv-fine">
                              {usesText(inv)} · created {new Date(inv.createdAt).toLocaleDateString()}
                            </span>
                            <Pill tone={status.tone}>{status.text}</Pill>
                          </div>
                          <div class="qv-list-row-actions">
                          {/* A revoked code no longer lets anyone in: it is not offered for sending. */}
                          <Button
                            kind="ghost"
                            title={inv.revoked ? undefined : "Copy a ready-to-send invite"}
                            disabled={inv.revoked}
                            onClick={() => void copyText(inviteShareText(displayName, address, inv.code), ctx.note)}
                          >
                            Copy invite
                          </Button>
                          {!inv.revoked && (
                            <Button kind="danger" onClick={() => void revoke(inv.code)}>
                              Revoke
                            </Button>
                          )}
                          </div>
                        </div>
                      );
                    })}
                  </div>
                )}
              </>
            )}
          </Section>
        </div>
        <Section title="QR invite" hint="Scan on a phone — carries the address and code.">
          {"code" in qr ? (
            <QrImage text={qr.code} />
          ) : (
            <>
              <EmptyNote>{qr.note}</EmptyNote>
              {qr.thisPcOnly && (
                <Button kind="primary" onClick={() => ctx.goto("profile", "sharing-setup")}>
                  Set up secure sharing
                </Button>
              )}
            </>
          )}
        </Section>
      </div>
    </div>
  );
}

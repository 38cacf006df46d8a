import { useRef, useState } from "preact/hooks";
import { adminApi, readLanUrl } from "../commands";
import { Button, copyText, EmptyNote, Field, Section, Select, TextArea, TextInput } from "../components";
import { failureText, type ScreenContext } from "../context";
import { askText } from "../dialog";
import {
  accentColour,
  accentNames,
  bannerImageLimit,
  iconImageLimit,
  identityFrom,
  imageRefusal,
  maxUsersFrom,
  portFrom,
  type Identity,
} from "../display";
import { certificateOnThisPcOnly, inviteText, noVouchedAddressText } from "../rules";
import { SharingSetup } from "./sharing";
import { useLatest, usePoll } from "./use_poll";

// An image button with its own hidden file input: the data URL of the chosen
// file fills the field, refusals go to the status line and leave it as it was.
function ImagePicker(props: { label: string; limit: number; take: (dataUrl: string) => void; note: (t: string) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const chosen = () => {
    const box = input.current!;
    const file = box.files?.[0];
    box.value = "";
    if (!file) return;
    const reader = new FileReader();
    reader.onerror = () => props.note("Could not read that image.");
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const refusal = imageRefusal(url, props.limit);
      if (refusal) props.note(refusal);
      else props.take(url);
    };
    reader.readAsDataURL(file);
  };
  return (
    <>
      <input ref={input} type="file" hidden aria-label={props.label} accept="image/png,image/jpeg,image/webp,image/gif" onChange={chosen} />
      <Button onClick={() => input.current?.click()}>{props.label}</Button>
    </>
  );
}

export function setAccentTheme(accent: string): void {
  document.documentElement.setAttribute("data-accent", accent || "cyan");
}

export function Profile({ ctx }: { ctx: ScreenContext }) {
  const [identity, setIdentity] = useState<Identity>(identityFrom(null));
  const [identityLoaded, setIdentityLoaded] = useState(false);
  const [templateChannels, setTemplateChannels] = useState<string[]>([]);
  const [channels, setChannels] = useState<{ id: string; name: string }[]>([]);
  const [lanUrl, setLanUrl] = useState<string | null>(null);
  const [newChannel, setNewChannel] = useState("");

  const latest = useLatest();
  const load = async () => {
    if (ctx.running) {
      const current = latest();
      try {
        const r = (await adminApi.identity()) as Record<string, unknown>;
        if (!alive.current || !current()) return;
        setIdentity(identityFrom(r));
        setIdentityLoaded(true);
      } catch {
        // Keeps what it had.
      }
      try {
        const t = (await adminApi.template()) as { channels?: unknown };
        if (alive.current && current() && Array.isArray(t?.channels)) setTemplateChannels(t.channels.map(String));
      } catch {
        // Keeps what it had.
      }
      try {
        const c = (await adminApi.channels()) as { channels?: { id: string; name: string }[] };
        if (alive.current && current() && Array.isArray(c?.channels)) setChannels(c.channels);
      } catch {
        // Keeps what it had.
      }
    }
    const lan = await readLanUrl();
    if (alive.current) setLanUrl(lan);
  };
  const alive = usePoll(load, null, [ctx.running]);

  const config = ctx.config;
  const set = (fields: Partial<Identity>) => setIdentity({ ...identity, ...fields });

  const saveProfile = async () => {
    if (!ctx.running) return ctx.note("Start the server to save its presentation (it lives with the server's data).");
    try {
      const r = identityFrom((await adminApi.setIdentity(identity)) as Record<string, unknown>);
      setIdentity(r);
      setAccentTheme(r.accent);
      ctx.note("Server profile saved — members see it immediately.");
      if (ctx.config && ctx.config.serverName !== r.name) {
        ctx.patch({ serverName: r.name });
        await ctx.save();
      }
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const addChannel = async () => {
    const name = newChannel.trim();
    if (name === "") return;
    try {
      await adminApi.applyTemplate({ channels: [name] });
      setNewChannel("");
      ctx.note(`Channel #${name} created.`);
      await load();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const copyTemplate = async () => {
    try {
      const t = await adminApi.template();
      await copyText(JSON.stringify(t, null, 2), ctx.note);
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const applyTemplate = async () => {
    const answer = await askText({ text: "Paste a Quorvane server template (JSON):", confirm: "Apply template" });
    if (!answer) return;
    let template: unknown;
    try {
      template = JSON.parse(answer);
    } catch {
      return ctx.note("That is not valid template JSON.");
    }
    try {
      const r = (await adminApi.applyTemplate(template)) as { createdChannels?: unknown[] };
      ctx.note(`Template applied (${Array.isArray(r?.createdChannels) ? r.createdChannels.length : 0} channels created).`);
      await load();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const displayName = identityLoaded ? `${identity.icon} ${identity.name}` : null;
  const card = config ? inviteText(config, lanUrl, displayName) : null;
  const landing = channels.find((c) => c.id === identity.landingChannelId);
  const iconPreview = identity.iconImage ? (
    <img class="qv-icon-image" src={identity.iconImage} alt="" width={48} height={48} />
  ) : (
    <span class="qv-icon-emoji qv-panel">{identity.icon}</span>
  );

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Server Profile</h1>
      <div class="qv-columns">
        <div>
          <Section
            title="Identity"
            hint={ctx.running ? "What members and invitees see. Applies live." : "Start the server to edit its profile."}
            actions={
              // Saving before the identity has loaded would send the defaults over the server's own.
              <Button kind="primary" disabled={!ctx.running || !identityLoaded} onClick={() => void saveProfile()}>
                Save profile
              </Button>
            }
          >
            <Field label="Icon (emoji)" hint="Always-present fallback.">
              <TextInput maxLength={8} value={identity.icon} onInput={(e) => set({ icon: e.currentTarget.value })} />
            </Field>
            <Field label="Server name">
              <TextInput maxLength={60} value={identity.name} onInput={(e) => set({ name: e.currentTarget.value })} />
            </Field>
            <Field label="Icon image" hint="Optional square logo (PNG/JPG/WebP, under 64KB). Overrides the emoji.">
              <div class="qv-row">
                {iconPreview}
                <ImagePicker
                  label={identity.iconImage ? "Replace…" : "Upload…"}
                  limit={iconImageLimit}
                  take={(url) => set({ iconImage: url })}
                  note={ctx.note}
                />
                {identity.iconImage && <Button onClick={() => set({ iconImage: "" })}>Remove</Button>}
              </div>
            </Field>
            <Field label="Banner image" hint="Optional wide header for the join screen (under 256KB).">
              {identity.bannerImage && <img class="qv-banner-image" src={identity.bannerImage} alt="" />}
              <div class="qv-row">
                <ImagePicker
                  label={identity.bannerImage ? "Replace banner…" : "Upload banner…"}
                  limit={bannerImageLimit}
                  take={(url) => set({ bannerImage: url })}
                  note={ctx.note}
                />
                {identity.bannerImage && <Button onClick={() => set({ bannerImage: "" })}>Remove</Button>}
              </div>
            </Field>
            <Field label="Description" hint="One line, shown to people before they join.">
              <TextInput maxLength={300} value={identity.description} onInput={(e) => set({ description: e.currentTarget.value })} />
            </Field>
            <Field label="Rules" hint="Community rules shown on the join screen (public).">
              <TextArea rows={4} maxLength={4000} value={identity.rules} onInput={(e) => set({ rules: e.currentTarget.value })} />
            </Field>
            <Field label="Landing channel" hint="Where a new member starts. Optional.">
              <Select
                disabled={!ctx.running}
                value={identity.landingChannelId}
                onChange={(e) => set({ landingChannelId: e.currentTarget.value })}
              >
                <option value="">Let the client decide</option>
                {channels.map((c) => (
                  <option value={c.id}>#{c.name}</option>
                ))}
              </Select>
            </Field>
            <Field label="Accent color" hint="The highlight color across Quorvane surfaces.">
              <div class="qv-row" role="group" aria-label="Accent color">
                {accentNames.map((a) => {
                  const chosen = identity.accent === a || (a === "cyan" && identity.accent === "");
                  return (
                    <button
                      type="button"
                      class={`qv-swatch${chosen ? " qv-swatch-chosen" : ""}`}
                      title={a}
                      aria-pressed={chosen}
                      style={{ background: accentColour(a) }}
                      onClick={() => set({ accent: a })}
                    />
                  );
                })}
              </div>
            </Field>
            <Field label="Welcome message" hint="Members see this after joining (never shown publicly).">
              <TextArea rows={3} maxLength={1000} value={identity.welcome} onInput={(e) => set({ welcome: e.currentTarget.value })} />
            </Field>
          </Section>
          <Section title="Channels" hint="Text channels members can talk in.">
            {!ctx.running ? (
              <EmptyNote>Start the server to manage channels.</EmptyNote>
            ) : (
              <>
                {templateChannels.length === 0 ? (
                  <EmptyNote>No channels yet — add the first one.</EmptyNote>
                ) : (
                  <ul class="qv-list" aria-label="Template channels">
                    {templateChannels.map((c) => (
                      <li>#{c}</li>
                    ))}
                  </ul>
                )}
                <div class="qv-row">
                  <TextInput
                    placeholder="new-channel"
                    value={newChannel}
                    onInput={(e) => setNewChannel(e.currentTarget.value)}
                    onKeyDown={(e) => e.key === "Enter" && void addChannel()}
                  />
                  <Button kind="primary" onClick={() => void addChannel()}>
                    Add
                  </Button>
                </div>
                <p class="qv-fine">
                  For categories, kinds, ordering and editing, use the dedicated{" "}
                  <button type="button" class="qv-link" onClick={() => ctx.goto("channels")}>
                    Channels
                  </button>{" "}
                  page.
                </p>
              </>
            )}
          </Section>
          <Section title="Core setup" hint="These need a restart to change (the banner above will offer it).">
            <Field label="Port">
              <TextInput
                type="number"
                value={String(config?.port ?? 8787)}
                onInput={(e) => ctx.patch({ port: portFrom(e.currentTarget.value) })}
              />
            </Field>
            <SharingSetup ctx={ctx} />
            <Field label="Member limit" hint="Blank = unlimited. A cap never locks out existing members.">
              <TextInput
                type="number"
                value={config?.maxUsers == null ? "" : String(config.maxUsers)}
                onInput={(e) => ctx.patch({ maxUsers: maxUsersFrom(e.currentTarget.value) })}
              />
            </Field>
            <Field label="Data folder">
              <TextInput value={String(config?.dataDir ?? "")} onInput={(e) => ctx.patch({ dataDir: e.currentTarget.value })} />
            </Field>
            <div class="qv-row">
              <Button kind="primary" disabled={!config} onClick={() => void ctx.save()}>
                Save setup
              </Button>
              {!ctx.saved && <span class="qv-warning-line">Not saved yet</span>}
            </div>
          </Section>
        </div>
        <div>
          <Section title="What joiners see" hint="Live preview of the join screen.">
            <div class="qv-join-card" role="region" aria-label="Join preview">
              {identity.bannerImage && <img class="qv-banner-image" src={identity.bannerImage} alt="" />}
              <div class="qv-row">
                {iconPreview}
                <strong>{identity.name}</strong>
              </div>
              {identity.description && <p>{identity.description}</p>}
              {identity.rules && (
                <>
                  <h3>Rules</h3>
                  <p class="qv-card">{identity.rules}</p>
                </>
              )}
              {landing && <p class="qv-fine">New members land in #{landing.name}</p>}
            </div>
            {card !== null ? (
              <>
                <pre class="qv-card" aria-label="Invite card">
                  {card}
                </pre>
                <Button kind="primary" onClick={() => void copyText(card, ctx.note)}>
                  Copy invite card
                </Button>
              </>
            ) : certificateOnThisPcOnly(config) && config?.registration?.mode === "invite" ? (
              <EmptyNote>{noVouchedAddressText}</EmptyNote>
            ) : (
              <EmptyNote>Switch registration to invite-only to get an invite card.</EmptyNote>
            )}
          </Section>
          <Section title="Templates" hint="Duplicate or share this server's structure — no members, no secrets.">
            <div class="qv-row">
              <Button disabled={!ctx.running} onClick={() => void copyTemplate()}>
                Copy template
              </Button>
              <Button disabled={!ctx.running} onClick={() => void applyTemplate()}>
                Apply template…
              </Button>
            </div>
          </Section>
        </div>
      </div>
    </div>
  );
}

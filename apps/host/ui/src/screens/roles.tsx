import { useState } from "preact/hooks";
import { adminApi } from "../commands";
import { Button, Dot, EmptyNote, Field, Section, TextInput } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import { ownerRoleId, permissionSummary, roleColour, sortRoles } from "../display";
import type { ServerRole } from "./members";
import { listPollMs, useLatest, usePoll } from "./use_poll";

interface Capability {
  token: string;
  label: string;
}

interface Draft {
  id: string;
  name: string;
  color: string;
  position: number;
  protected: boolean;
  permissions: string[];
}

const defaultColour = "#35e0e0";
const newDraft = (): Draft => ({ id: "", name: "", color: defaultColour, position: 10, protected: false, permissions: [] });

export function Roles({ ctx }: { ctx: ScreenContext }) {
  const [roles, setRoles] = useState<ServerRole[]>([]);
  const [capabilities, setCapabilities] = useState<Capability[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);

  const latest = useLatest();
  const load = async () => {
    if (!ctx.running) return;
    const current = latest();
    try {
      const r = (await adminApi.roles()) as { roles: ServerRole[] };
      if (alive.current && current()) setRoles(sortRoles(r.roles ?? []));
    } catch {
      // Silent: the old list stays.
    }
    try {
      const c = (await adminApi.capabilities()) as { capabilities: Capability[] };
      if (alive.current && current()) setCapabilities(c.capabilities ?? []);
    } catch {
      // Silent as well.
    }
  };
  const alive = usePoll(load, listPollMs, [ctx.running]);

  const open = (role: ServerRole) =>
    setDraft({
      id: role.id,
      name: role.name,
      color: role.color || defaultColour,
      position: role.position,
      protected: !!role.protected,
      permissions: [...(role.permissions ?? [])],
    });

  const save = async () => {
    if (!draft) return;
    const name = draft.name.trim();
    if (name === "") return ctx.note("Give the role a name.");
    const body = { name, color: draft.color, position: draft.position, permissions: draft.permissions };
    try {
      if (draft.id) await adminApi.updateRole(draft.id, body);
      else await adminApi.createRole(body);
      ctx.note(draft.id ? "Role updated." : `Role “${name}” created.`);
      setDraft(null);
      await load();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const remove = async (role: ServerRole) => {
    if (!(await ask({ text: `Delete the “${role.name}” role? Members keep their other roles.`, confirm: "Delete", kind: "danger" }))) return;
    try {
      await adminApi.deleteRole(role.id);
      ctx.note("Role deleted.");
      await load();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  if (!ctx.running)
    return (
      <div class="qv-screen">
        <h1 class="qv-heading">Roles</h1>
        <EmptyNote>Start the server to manage roles.</EmptyNote>
      </div>
    );

  const editor = (d: Draft) => {
    const isOwner = d.id === ownerRoleId;
    const admin = d.permissions.includes("administrator");
    const toggle = (token: string) =>
      setDraft({
        ...d,
        permissions: d.permissions.includes(token) ? d.permissions.filter((p) => p !== token) : [...d.permissions, token],
      });
    return (
      <Section
        title={d.id ? `Edit ${d.name || "role"}` : "New role"}
        actions={
          <Button kind="ghost" onClick={() => setDraft(null)}>
            Close
          </Button>
        }
      >
        <Field label="Name">
          <TextInput
            maxLength={40}
            disabled={isOwner}
            value={d.name}
            onInput={(e) => setDraft({ ...d, name: e.currentTarget.value })}
          />
        </Field>
        <Field label="Color">
          <div class="qv-row">
            <input type="color" aria-label="Color" value={d.color} onInput={(e) => setDraft({ ...d, color: e.currentTarget.value })} />
            <code>{d.color}</code>
          </div>
        </Field>
        <Field label="Permissions" hint={isOwner ? "The Owner role always has every permission." : "Administrator implies all."}>
          <div role="group" aria-label="Permissions">
            {capabilities.map((c) => {
              const implied = admin && c.token !== "administrator";
              return (
                <label class="qv-check-label">
                  <input
                    type="checkbox"
                    checked={implied || d.permissions.includes(c.token)}
                    disabled={isOwner || implied}
                    onChange={() => toggle(c.token)}
                  />
                  <span class={c.token === "administrator" ? "qv-accent" : undefined}>{c.label}</span>
                </label>
              );
            })}
          </div>
        </Field>
        {!isOwner && (
          <Button kind="primary" onClick={() => void save()}>
            {d.id ? "Save role" : "Create role"}
          </Button>
        )}
      </Section>
    );
  };

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Roles</h1>
      <div class="qv-columns">
        <div>
          <Section
            title="Server roles"
            hint="Community administration & access. The Owner role always keeps all permissions."
            actions={<Button onClick={() => setDraft(newDraft())}>New role</Button>}
          >
            <div role="list" aria-label="Server roles">
              {roles.map((r) => (
                <div class="qv-list-row" role="listitem" aria-label={r.name}>
                  <div class="qv-list-row-main">
                    <Dot colour={roleColour(r)} />
                    <span class="qv-role-name" style={r.color ? { color: r.color } : undefined}>
                      {r.name}
                    </span>
                    {r.protected && <span class="qv-fine">built-in</span>}
                    <span class="qv-fine">{permissionSummary(r)}</span>
                  </div>
                  <div class="qv-list-row-actions">
                    <Button onClick={() => open(r)}>{r.id === ownerRoleId ? "View" : "Edit"}</Button>
                    {!r.protected && (
                      <Button kind="danger" onClick={() => void remove(r)}>
                        Delete
                      </Button>
                    )}
                  </div>
                </div>
              ))}
            </div>
          </Section>
          <Section title="Server roles vs. tactical roles" hint="Two separate ladders, on purpose.">
            <p>
              <b>Server roles</b> (this page) decide who can administer the community — manage channels, members, invites,
              backups, and settings. <b>Tactical roles</b> are granted per board inside the app and decide authority during an
              operation. Someone can be a server Moderator without any tactical authority, and a board Commander without any
              server permissions.
            </p>
          </Section>
        </div>
        {draft && editor(draft)}
      </div>
    </div>
  );
}

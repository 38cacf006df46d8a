import { useState } from "preact/hooks";
import { adminApi } from "../commands";
import { Button, Dot, EmptyNote, Pill, Section, Spinner } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import {
  countText,
  kickedText,
  memberBadge,
  memberRoleId,
  memberRolesShown,
  ownerCount,
  ownerRoleId,
  permissionSummary,
  roleColour,
  sortMembers,
  sortRoles,
  type Member,
  type Role,
} from "../display";
import { timeAgo } from "../rules";
import { listPollMs, useLatest, usePoll } from "./use_poll";

export interface ServerMember extends Member {
  id: string;
  username: string;
  roleIds: string[];
}

export interface ServerRole extends Role {
  name: string;
}

interface FailedJoins {
  total: number;
  recent: { atMs: number; kind: string; ip: string }[];
}


// A role badge: its name in capitals, in its colour.
export function RoleBadge(props: { role: ServerRole }) {
  const colour = roleColour(props.role);
  return (
    <span class="qv-role-badge" style={{ color: colour, borderColor: colour }} title={permissionSummary(props.role)}>
      {props.role.name.toUpperCase()}
    </span>
  );
}

export function Members({ ctx }: { ctx: ScreenContext }) {
  const [members, setMembers] = useState<ServerMember[]>([]);
  const [roles, setRoles] = useState<ServerRole[]>([]);
  const [failed, setFailed] = useState<FailedJoins | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [saving, setSaving] = useState(false);

  // A pass that started before a later one (the reload after an action) may
  // not put its older lists back.
  const latest = useLatest();
  const refresh = async () => {
    if (!ctx.running) return;
    const current = latest();
    try {
      const m = (await adminApi.members()) as { members: ServerMember[] };
      if (!alive.current || !current()) return;
      setMembers(m.members ?? []);
      setLoaded(true);
      const r = (await adminApi.roles()) as { roles: ServerRole[] };
      if (!alive.current || !current()) return;
      setRoles(sortRoles(r.roles ?? []));
      const o = (await adminApi.overview()) as { failedJoins?: FailedJoins };
      if (!alive.current || !current()) return;
      if (o.failedJoins) setFailed(o.failedJoins);
      setError(null);
    } catch (e) {
      if (alive.current && current()) setError(failureText(e));
    }
  };
  const alive = usePoll(refresh, listPollMs, [ctx.running]);

  const act = async (action: () => Promise<unknown>, done: (reply: any) => string) => {
    try {
      const reply = await action();
      ctx.note(done(reply));
      await refresh();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };

  const kick = (m: ServerMember) =>
    act(() => adminApi.kick(m.id), (r) => kickedText(m.username, Number(r?.connections ?? 0)));

  const setDisabled = async (m: ServerMember, disabled: boolean) => {
    if (
      disabled &&
      !(await ask({
        text: `Disable ${m.username}? They are logged out immediately and cannot log in until re-enabled. Their messages stay.`,
        confirm: "Disable",
        kind: "danger",
      }))
    )
      return;
    void act(() => adminApi.setDisabled(m.id, disabled), () => m.username + (disabled ? " disabled." : " re-enabled."));
  };

  const select = (m: ServerMember) => {
    if (selected === m.id) return setSelected(null);
    setSelected(m.id);
    setChecked(new Set(m.roleIds ?? []));
  };

  const member = members.find((m) => m.id === selected) ?? null;

  const saveRoles = async () => {
    if (!member) return;
    const roleIds = [...new Set([...checked, memberRoleId])];
    setSaving(true);
    try {
      const r = (await adminApi.setMemberRoles(member.id, roleIds)) as { roleIds: string[] };
      ctx.note(`Roles updated for ${member.username}.`);
      setMembers(members.map((m) => (m.id === member.id ? { ...m, roleIds: r.roleIds ?? roleIds } : m)));
      setSelected(null);
      void refresh();
    } catch (e) {
      ctx.note(failureText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  if (!ctx.running)
    return (
      <div class="qv-screen">
        <h1 class="qv-heading">Members</h1>
        <EmptyNote>Start the server to see and manage members.</EmptyNote>
      </div>
    );

  const now = Date.now();
  const owners = ownerCount(members);

  const roleLine = (role: ServerRole) => {
    const isMember = role.id === memberRoleId;
    const lastOwner =
      role.id === ownerRoleId && checked.has(ownerRoleId) && (member?.roleIds ?? []).includes(ownerRoleId) && owners <= 1;
    const title = isMember ? "Everyone is a Member" : lastOwner ? "At least one Owner is required" : permissionSummary(role);
    const toggle = () => {
      const next = new Set(checked);
      if (next.has(role.id)) next.delete(role.id);
      else next.add(role.id);
      setChecked(next);
    };
    return (
      <label class="qv-check-label qv-role-line" title={title}>
        <input
          type="checkbox"
          checked={isMember || checked.has(role.id)}
          disabled={isMember || lastOwner || saving}
          onChange={toggle}
        />
        <Dot colour={roleColour(role)} />
        <span>
          <span class="qv-role-name">{role.name}</span>
          <span class="qv-fine qv-block">
            {isMember ? "Baseline — everyone" : permissionSummary(role) + (lastOwner ? " · last Owner" : "")}
          </span>
        </span>
      </label>
    );
  };

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Members</h1>
      <div class="qv-columns">
        <div>
          <Section
            title={`Everyone (${members.length})`}
            hint="Kick closes their session; Disable is a ban that keeps their history. Roles grant capabilities across the whole server."
          >
            {error !== null && (
              <div class="qv-danger-line" role="alert">
                {error}
              </div>
            )}
            {!loaded && error === null ? (
              <Spinner label="Loading members…" />
            ) : loaded && members.length === 0 && error === null ? (
              <EmptyNote>No one has registered yet — share an invite from the Invites tab.</EmptyNote>
            ) : (
              <div role="list" aria-label="Members">
                {sortMembers(members).map((m) => {
                  const status = memberBadge(m);
                  return (
                    <div class="qv-list-row" role="listitem" aria-label={m.username}>
                      <div class="qv-list-row-main">
                        <span class="qv-member-name">{m.username}</span>
                        <span class="qv-fine">joined {new Date(m.createdAt ?? "").toLocaleDateString()}</span>
                        {memberRolesShown(m.roleIds ?? [], roles, false).map((r) => (
                          <RoleBadge role={r} />
                        ))}
                        <Pill tone={status.tone}>{status.text}</Pill>
                      </div>
                      <div class="qv-list-row-actions">
                      <Button
                        kind={selected === m.id ? "primary" : "normal"}
                        title="Assign server roles"
                        onClick={() => select(m)}
                      >
                        Roles
                      </Button>
                      <Button
                        disabled={!m.online}
                        title={m.online ? "Close their live session" : "Not connected"}
                        onClick={() => void kick(m)}
                      >
                        Kick
                      </Button>
                      {m.disabled ? (
                        <Button onClick={() => void setDisabled(m, false)}>Enable</Button>
                      ) : (
                        <Button kind="danger" onClick={() => void setDisabled(m, true)}>
                          Disable
                        </Button>
                      )}
                      </div>
                    </div>
                  );
                })}
              </div>
            )}
          </Section>
          <Section
            title="Failed join attempts"
            hint="Refused registrations and logins — repeated bursts from one address are worth a look."
          >
            {!failed || failed.total === 0 ? (
              <EmptyNote>None recorded since the server started.</EmptyNote>
            ) : (
              <>
                <p>{countText(failed.total, "refusal")} since start; most recent:</p>
                <ul class="qv-list" aria-label="Failed joins">
                  {(failed.recent ?? []).slice(0, 10).map((f) => (
                    <li>
                      {timeAgo(f.atMs, now)} · <span class="qv-mono">{f.kind}</span> · <span class="qv-mono">{f.ip}</span>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </Section>
        </div>
        {member && (
          <Section
            title={`Roles — ${member.username}`}
            hint="A member can hold several roles; capabilities are the union of them all."
          >
            {roles.length === 0 ? (
              <EmptyNote>No roles defined yet — create them in the Roles tab.</EmptyNote>
            ) : (
              roles.map(roleLine)
            )}
            <div class="qv-row">
              <Button kind="primary" disabled={saving} onClick={() => void saveRoles()}>
                {saving ? "Saving…" : "Save roles"}
              </Button>
              <Button kind="ghost" disabled={saving} onClick={() => setSelected(null)}>
                Cancel
              </Button>
            </div>
          </Section>
        )}
      </div>
    </div>
  );
}

import { afterEach, describe, expect, it } from "vitest";
import { adminApi, api, invokeCommand, reachApi, setTransport, voiceApi } from "../../src/commands";

type Sent = { cmd: string; args: Record<string, unknown> };

function recording(reply: (cmd: string) => unknown = () => null): Sent[] {
  const sent: Sent[] = [];
  setTransport(async (cmd, args) => {
    sent.push({ cmd, args });
    return reply(cmd);
  });
  return sent;
}

afterEach(() => setTransport(undefined));

// Each method, its arguments, and exactly what reaches the host.
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["api.loadConfig", () => api.loadConfig(), "load_config", {}],
  ["api.freshConfig", () => api.freshConfig(""), "fresh_config", { serverName: "" }],
  ["api.saveConfig", () => api.saveConfig({ port: 1 }), "save_config", { config: { port: 1 } }],
  ["api.generateInvite", () => api.generateInvite(), "generate_invite", {}],
  ["api.readiness", () => api.readiness(), "readiness", {}],
  ["api.ownerReadiness", () => api.ownerReadiness(), "owner_readiness", {}],
  ["api.start", () => api.start(), "start_server", {}],
  ["api.stop", () => api.stop(), "stop_server", {}],
  ["api.restart", () => api.restart(), "restart_server", {}],
  ["api.status", () => api.status(), "server_status", {}],
  ["api.crashLooped", () => api.crashLooped(), "crash_status", {}],
  ["api.logs", () => api.logs(), "server_logs", {}],
  ["api.clearLogs", () => api.clearLogs(), "clear_logs", {}],
  ["api.events", () => api.events(), "host_events", {}],
  ["api.connectionInfo", () => api.connectionInfo(), "connection_info", {}],
  ["api.healthCheck", () => api.healthCheck(), "health_check", {}],
  ["api.statusRead", () => api.statusRead(), "status_read", {}],
  ["api.dataPaths", () => api.dataPaths(), "data_paths", {}],
  ["api.openDataFolder", () => api.openDataFolder(), "open_data_folder", {}],
  ["api.secureSharingDefaults", () => api.secureSharingDefaults(), "secure_sharing_defaults", {}],
  ["api.secureSharingCreate", () => api.secureSharingCreate("a.lan", true), "secure_sharing_create", { name: "a.lan", replace: true }],
  ["api.openSecureSharingFolder", () => api.openSecureSharingFolder(), "open_secure_sharing_folder", {}],
  ["api.pendingChanges", () => api.pendingChanges(), "pending_changes", {}],
  ["api.applyLiveChanges", () => api.applyLiveChanges(), "apply_live_changes", {}],
  ["api.backupNow", () => api.backupNow(), "backup_now", {}],
  ["api.listBackups", () => api.listBackups(), "list_backups", {}],
  ["api.restoreBackup", () => api.restoreBackup("host-backup-1"), "restore_backup", { id: "host-backup-1" }],
  ["api.backupsOverview", () => api.backupsOverview(), "backups_overview", {}],
  ["api.createSupportBundle", () => api.createSupportBundle(), "create_support_bundle", {}],
  ["api.updateServer", () => api.updateServer("/x"), "update_server", { newExePath: "/x" }],
  ["api.autostartGet", () => api.autostartGet(), "autostart_get", {}],
  ["api.autostartSet", () => api.autostartSet(false), "autostart_set", { enabled: false }],
  ["adminApi.overview", () => adminApi.overview(), "admin_overview", {}],
  ["adminApi.members", () => adminApi.members(), "admin_members", {}],
  ["adminApi.kick", () => adminApi.kick("u1"), "admin_kick", { accountId: "u1" }],
  ["adminApi.setDisabled", () => adminApi.setDisabled("u1", true), "admin_set_disabled", { accountId: "u1", disabled: true }],
  ["adminApi.invites", () => adminApi.invites(), "admin_invites", {}],
  ["adminApi.createInvite", () => adminApi.createInvite("l", null, 3), "admin_create_invite", { label: "l", expiresMs: null, maxUses: 3 }],
  ["adminApi.revokeInvite", () => adminApi.revokeInvite("c"), "admin_revoke_invite", { code: "c" }],
  ["adminApi.identity", () => adminApi.identity(), "admin_identity", {}],
  ["adminApi.setIdentity", () => adminApi.setIdentity({ a: 1 }), "admin_set_identity", { identity: { a: 1 } }],
  ["adminApi.audit", () => adminApi.audit(50), "admin_audit", { limit: 50 }],
  ["adminApi.template", () => adminApi.template(), "admin_template", {}],
  ["adminApi.applyTemplate", () => adminApi.applyTemplate({ t: 1 }), "admin_apply_template", { template: { t: 1 } }],
  ["adminApi.roles", () => adminApi.roles(), "admin_roles", {}],
  ["adminApi.capabilities", () => adminApi.capabilities(), "admin_capabilities", {}],
  ["adminApi.createRole", () => adminApi.createRole({ n: 1 }), "admin_create_role", { role: { n: 1 } }],
  ["adminApi.updateRole", () => adminApi.updateRole("r", { n: 2 }), "admin_update_role", { id: "r", role: { n: 2 } }],
  ["adminApi.deleteRole", () => adminApi.deleteRole("r"), "admin_delete_role", { id: "r" }],
  ["adminApi.setMemberRoles", () => adminApi.setMemberRoles("u", ["r"]), "admin_set_member_roles", { accountId: "u", roleIds: ["r"] }],
  ["adminApi.channels", () => adminApi.channels(), "admin_channels", {}],
  ["adminApi.createChannel", () => adminApi.createChannel({ c: 1 }), "admin_create_channel", { channel: { c: 1 } }],
  ["adminApi.updateChannel", () => adminApi.updateChannel("c", { c: 2 }), "admin_update_channel", { id: "c", channel: { c: 2 } }],
  ["adminApi.deleteChannel", () => adminApi.deleteChannel("c"), "admin_delete_channel", { id: "c" }],
  ["adminApi.createCategory", () => adminApi.createCategory({ k: 1 }), "admin_create_category", { category: { k: 1 } }],
  ["adminApi.updateCategory", () => adminApi.updateCategory("k", { k: 2 }), "admin_update_category", { id: "k", category: { k: 2 } }],
  ["adminApi.deleteCategory", () => adminApi.deleteCategory("k"), "admin_delete_category", { id: "k" }],
  ["voiceApi.generate", () => voiceApi.generate(), "voice_generate", {}],
  ["voiceApi.start", () => voiceApi.start(), "voice_start", {}],
  ["voiceApi.stop", () => voiceApi.stop(), "voice_stop", {}],
  ["voiceApi.state", () => voiceApi.state(), "voice_state", {}],
  ["voiceApi.programs", () => voiceApi.programs(), "voice_programs", {}],
  ["voiceApi.logs", () => voiceApi.logs(), "voice_logs", {}],
  ["voiceApi.verify", () => voiceApi.verify(), "voice_verify", {}],
  ["voiceApi.makeReachable", () => voiceApi.makeReachable(), "voice_make_reachable", {}],
  ["voiceApi.enable", () => voiceApi.enable(), "voice_enable", {}],
  ["reachApi.makeReachable", () => reachApi.makeReachable(), "make_reachable", {}],
  ["reachApi.removeMapping", () => reachApi.removeMapping(), "remove_port_mapping", {}],
  ["reachApi.last", () => reachApi.last(), "last_reach", {}],
];

describe("command tables", () => {
  it.each(cases)("%s sends exactly its keys", async (_name, run, cmd, args) => {
    const sent = recording();
    await run();
    expect(sent).toHaveLength(1);
    expect(sent[0].cmd).toBe(cmd);
    expect(sent[0].args).toStrictEqual(args);
    expect(Object.keys(sent[0].args)).toStrictEqual(Object.keys(args));
  });

  it("the four tables are 69 methods naming 69 distinct commands, all in the table above", () => {
    const methods = [api, adminApi, voiceApi, reachApi].flatMap((t) => Object.keys(t));
    expect(methods).toHaveLength(69);
    expect(cases).toHaveLength(69);
    expect(new Set(cases.map((c) => c[2])).size).toBe(69);
    const covered = new Set(cases.map((c) => c[0]));
    for (const [table, name] of [
      ["api", api],
      ["adminApi", adminApi],
      ["voiceApi", voiceApi],
      ["reachApi", reachApi],
    ] as const)
      for (const m of Object.keys(name)) expect(covered.has(`${table}.${m}`)).toBe(true);
  });
});

describe("invokeCommand", () => {
  it("passes an empty object when no arguments are given and settles with the reply", async () => {
    const sent = recording(() => ({ state: "stopped" }));
    await expect(invokeCommand("server_status")).resolves.toStrictEqual({ state: "stopped" });
    expect(sent[0].args).toStrictEqual({});
  });

  it("rejects with the host's failure text over HTTP", async () => {
    const original = globalThis.fetch;
    const bodies: string[] = [];
    globalThis.fetch = (async (_url: string, init: { body: string }) => {
      bodies.push(init.body);
      return { json: async () => ({ ok: false, error: "the server is not running" }) };
    }) as unknown as typeof fetch;
    try {
      await expect(invokeCommand("status_read")).rejects.toThrow("the server is not running");
      expect(JSON.parse(bodies[0])).toStrictEqual({ cmd: "status_read", args: {} });
    } finally {
      globalThis.fetch = original;
    }
  });

  it("uses the desktop bridge when the window offers one", async () => {
    const posted: unknown[] = [];
    const g = globalThis as unknown as { webkit?: unknown };
    g.webkit = {
      messageHandlers: {
        quorvane: {
          postMessage: async (m: { cmd: string }) => {
            posted.push(m);
            if (m.cmd === "clear_logs") throw new Error("refused");
            return 7;
          },
        },
      },
    };
    try {
      await expect(api.crashLooped()).resolves.toBe(7);
      await expect(api.clearLogs()).rejects.toThrow("refused");
      expect(posted).toStrictEqual([
        { cmd: "crash_status", args: {} },
        { cmd: "clear_logs", args: {} },
      ]);
    } finally {
      delete g.webkit;
    }
  });
});

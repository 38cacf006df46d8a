// The page's one way to the host: its named commands, through the desktop
// bridge when the page runs in the host's window, otherwise over HTTP to the
// bridge program (tests and `npm run dev`).

type Args = Record<string, unknown>;
type Transport = (cmd: string, args: Args) => Promise<unknown>;

interface DesktopBridge {
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

function desktopBridge(): DesktopBridge | undefined {
  const w = globalThis as unknown as { webkit?: { messageHandlers?: { quorvane?: DesktopBridge } } };
  return w.webkit?.messageHandlers?.quorvane;
}

async function overHttp(cmd: string, args: Args): Promise<unknown> {
  const response = await fetch("/__invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = (await response.json()) as { ok: boolean; value?: unknown; error?: string };
  if (!reply.ok) throw new Error(reply.error ?? "");
  return reply.value;
}

function chooseTransport(): Transport {
  const bridge = desktopBridge();
  if (bridge) {
    return async (cmd, args) => {
      try {
        return await bridge.postMessage({ cmd, args });
      } catch (e) {
        throw new Error(e instanceof Error ? e.message : String(e));
      }
    };
  }
  return overHttp;
}

let transport: Transport | undefined;

// Replaces the transport (the rule tests record the calls).
export function setTransport(t: Transport | undefined): void {
  transport = t;
}

// Settles with the reply or rejects with an Error whose message is the
// host's failure text.
export function invokeCommand<T = unknown>(name: string, args?: Args): Promise<T> {
  transport ??= chooseTransport();
  return transport(name, args ?? {}) as Promise<T>;
}

const call = <T = any>(name: string, args?: Args) => invokeCommand<T>(name, args);

export const api = {
  loadConfig: () => call("load_config"),
  freshConfig: (serverName: string) => call("fresh_config", { serverName }),
  saveConfig: (config: unknown) => call("save_config", { config }),
  generateInvite: () => call("generate_invite"),
  readiness: () => call("readiness"),
  ownerReadiness: () => call("owner_readiness"),
  start: () => call("start_server"),
  stop: () => call("stop_server"),
  restart: () => call("restart_server"),
  status: () => call("server_status"),
  crashLooped: () => call("crash_status"),
  logs: () => call("server_logs"),
  clearLogs: () => call("clear_logs"),
  events: () => call("host_events"),
  connectionInfo: () => call("connection_info"),
  healthCheck: () => call("health_check"),
  statusRead: () => call("status_read"),
  dataPaths: () => call("data_paths"),
  openDataFolder: () => call("open_data_folder"),
  secureSharingDefaults: () => call("secure_sharing_defaults"),
  secureSharingCreate: (name: string, replace: boolean) => call("secure_sharing_create", { name, replace }),
  openSecureSharingFolder: () => call("open_secure_sharing_folder"),
  pendingChanges: () => call("pending_changes"),
  applyLiveChanges: () => call("apply_live_changes"),
  backupNow: () => call("backup_now"),
  listBackups: () => call("list_backups"),
  restoreBackup: (id: string) => call("restore_backup", { id }),
  backupsOverview: () => call("backups_overview"),
  createSupportBundle: () => call("create_support_bundle"),
  updateServer: (newExePath: string) => call("update_server", { newExePath }),
  autostartGet: () => call("autostart_get"),
  autostartSet: (enabled: boolean) => call("autostart_set", { enabled }),
};

export const adminApi = {
  overview: () => call("admin_overview"),
  members: () => call("admin_members"),
  kick: (accountId: string) => call("admin_kick", { accountId }),
  setDisabled: (accountId: string, disabled: boolean) => call("admin_set_disabled", { accountId, disabled }),
  invites: () => call("admin_invites"),
  createInvite: (label: string, expiresMs: number | null, maxUses: number | null) =>
    call("admin_create_invite", { label, expiresMs, maxUses }),
  revokeInvite: (code: string) => call("admin_revoke_invite", { code }),
  identity: () => call("admin_identity"),
  setIdentity: (identity: unknown) => call("admin_set_identity", { identity }),
  audit: (limit: number) => call("admin_audit", { limit }),
  template: () => call("admin_template"),
  applyTemplate: (template: unknown) => call("admin_apply_template", { template }),
  roles: () => call("admin_roles"),
  capabilities: () => call("admin_capabilities"),
  createRole: (role: unknown) => call("admin_create_role", { role }),
  updateRole: (id: string, role: unknown) => call("admin_update_role", { id, role }),
  deleteRole: (id: string) => call("admin_delete_role", { id }),
  setMemberRoles: (accountId: string, roleIds: string[]) => call("admin_set_member_roles", { accountId, roleIds }),
  channels: () => call("admin_channels"),
  createChannel: (channel: unknown) => call("admin_create_channel", { channel }),
  updateChannel: (id: string, channel: unknown) => call("admin_update_channel", { id, channel }),
  deleteChannel: (id: string) => call("admin_delete_channel", { id }),
  createCategory: (category: unknown) => call("admin_create_category", { category }),
  updateCategory: (id: string, category: unknown) => call("admin_update_category", { id, category }),
  deleteCategory: (id: string) => call("admin_delete_category", { id }),
};

export const voiceApi = {
  generate: () => call("voice_generate"),
  start: () => call("voice_start"),
  stop: () => call("voice_stop"),
  state: () => call("voice_state"),
  programs: () => call("voice_programs"),
  logs: () => call("voice_logs"),
  verify: () => call("voice_verify"),
  makeReachable: () => call("voice_make_reachable"),
  enable: () => call("voice_enable"),
};

export const reachApi = {
  makeReachable: () => call("make_reachable"),
  removeMapping: () => call("remove_port_mapping"),
  last: () => call("last_reach"),
};

// This PC's LAN address from the connection info, or null (also on failure).
export async function readLanUrl(): Promise<string | null> {
  const info = (await api.connectionInfo().catch(() => null)) as { lanUrl?: string | null } | null;
  return info?.lanUrl || null;
}

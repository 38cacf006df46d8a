import type { HostConfig, ServerPhase, ServerStatus } from "./rules";

// What the frame hands to every screen.
export interface ScreenContext {
  config: HostConfig | null;
  saved: boolean;
  // The configuration as last loaded or saved, with the values the host
  // stored since (adopt); what the host's own reports describe.
  savedConfig: HostConfig | null;
  running: boolean;
  // A start, restart or stop under way: the status does not hold until it ends.
  phase: ServerPhase;
  status: ServerStatus | null;
  serverInfo: any;
  busy: boolean;
  crashLooped: boolean;
  note(text: string): void;
  patch(fields: Partial<HostConfig>): void;
  adopt(fields: Partial<HostConfig>): void;
  save(): Promise<boolean>;
  start(): Promise<void>;
  stop(): Promise<void>;
  restartSrv(): Promise<void>;
  goto(screen: string, target?: string): void;
}

// The failure text of a rejected command.
export const failureText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export const lastText = (texts: unknown): string | undefined =>
  Array.isArray(texts) && texts.length > 0 ? String(texts[texts.length - 1]) : undefined;

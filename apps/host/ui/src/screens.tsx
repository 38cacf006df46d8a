import type { FunctionComponent } from "preact";
import type { ScreenContext } from "./context";
import { Advanced } from "./screens/advanced";
import { Backups } from "./screens/backups";
import { Channels } from "./screens/channels";
import { Connectivity } from "./screens/connectivity";
import { Invites } from "./screens/invites";
import { Members } from "./screens/members";
import { Roles } from "./screens/roles";
import { Logs } from "./screens/logs";
import { Overview } from "./screens/overview";
import { Profile } from "./screens/profile";
import { Settings } from "./screens/settings";
import { VoiceScreen } from "./screens/voice";

type Screen = FunctionComponent<{ ctx: ScreenContext }>;

export const screens: Record<string, Screen> = {
  overview: Overview,
  profile: Profile,
  channels: Channels,
  members: Members,
  roles: Roles,
  invites: Invites,
  voice: VoiceScreen,
  connectivity: Connectivity,
  backups: Backups,
  logs: Logs,
  settings: Settings,
  advanced: Advanced,
};

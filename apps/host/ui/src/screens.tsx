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

type Screen = FunctionComponent<{ ctx: ScreenContext }>;

// Screens whose content is not built yet show their heading only; the
// Server Profile one keeps the secure-sharing anchor the frame focuses.
const headingOnly =
  (title: string, anchor?: string): Screen =>
  () => (
    <div class="qv-screen">
      <h1 class="qv-heading">{title}</h1>
      {anchor && <div id={anchor} tabIndex={-1} />}
    </div>
  );

export const screens: Record<string, Screen> = {
  overview: Overview,
  profile: Profile,
  channels: Channels,
  members: Members,
  roles: Roles,
  invites: Invites,
  voice: headingOnly("Voice"),
  connectivity: Connectivity,
  backups: Backups,
  logs: Logs,
  settings: Settings,
  advanced: Advanced,
};

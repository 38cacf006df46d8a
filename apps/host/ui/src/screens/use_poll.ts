import { useEffect, useRef } from "preact/hooks";

// Runs `pass` at once and then every `ms` while the screen is shown; the
// returned ref tells late replies that the screen has gone.
export function usePoll(pass: () => Promise<void> | void, ms: number | null, deps: unknown[] = []) {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    void pass();
    const timer = ms === null ? undefined : setInterval(() => void pass(), ms);
    return () => {
      alive.current = false;
      if (timer !== undefined) clearInterval(timer);
    };
  }, deps);
  return alive;
}

// How often a screen reads its lists again while it is shown, so that what
// changed on the server (an invite used, a channel moved by someone else)
// shows without leaving the screen.
export const listPollMs = 5000;

// Loads overlap (the first pass, the reload after an action, a timer's pass):
// only the one started last may set what it read, or a reply that took longer
// would put an older list back over a newer one. Call the returned function
// at the start of a load; what it gives back says whether that load is still
// the latest.
export function latestGate(): () => () => boolean {
  let last = 0;
  return () => {
    const ticket = ++last;
    return () => ticket === last;
  };
}

// latestGate for a screen, kept across its renders.
export function useLatest(): () => () => boolean {
  return useRef(latestGate()).current;
}

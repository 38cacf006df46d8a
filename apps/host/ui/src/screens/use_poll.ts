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

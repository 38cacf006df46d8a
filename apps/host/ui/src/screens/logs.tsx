import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../commands";
import { Button, copyText, EmptyNote, Section, toneColour } from "../components";
import type { ScreenContext } from "../context";
import { levelTone } from "../rules";
import { usePoll } from "./use_poll";

interface LogLine {
  atMs: number;
  level: string;
  line: string;
}
interface HostEvent {
  atMs: number;
  kind: string;
  message: string;
}

const timeOfDay = (ms: number) => new Date(ms).toLocaleTimeString();

export function Logs({ ctx }: { ctx: ScreenContext }) {
  const [lines, setLines] = useState<LogLine[]>([]);
  const [events, setEvents] = useState<HostEvent[]>([]);
  const end = useRef<HTMLDivElement>(null);

  const alive = usePoll(async () => {
    const l = await api.logs().catch(() => []);
    if (alive.current) setLines(Array.isArray(l) ? l : []);
    const e = await api.events().catch(() => []);
    if (alive.current) setEvents(Array.isArray(e) ? e : []);
  }, 1500);

  // The box itself scrolls to its last line; the screen around it stays
  // where it is.
  useEffect(() => {
    const box = end.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [lines]);

  const clear = async () => {
    try {
      await api.clearLogs();
      setLines([]);
    } catch {
      // The list stays as it was.
    }
  };

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Logs</h1>
      <Section title="Host events" hint="Starts, stops, crashes, recoveries, backups — the durable recovery journal.">
        <div class="qv-scroll qv-box-events" role="list" aria-label="Host events">
          {events.length === 0 ? (
            <EmptyNote>No events yet.</EmptyNote>
          ) : (
            [...events]
              .sort((a, b) => a.atMs - b.atMs)
              .map((e, n) => (
                <div class="qv-event-row" role="listitem" key={n}>
                  {timeOfDay(e.atMs)} · <span class="qv-mono">{e.kind}</span> — {e.message}
                </div>
              ))
          )}
        </div>
      </Section>
      <Section
        title="Server output"
        hint="Live stream from the server process (bounded — old lines roll off)."
        actions={
          <>
            <Button onClick={() => void copyText(lines.map((l) => l.line).join("\n"), ctx.note)}>Copy</Button>
            <Button onClick={() => void clear()}>Clear</Button>
          </>
        }
      >
        <div class="qv-scroll qv-box-output" role="list" aria-label="Server output" ref={end}>
          {lines.length === 0 ? (
            <EmptyNote>Start the server to stream its output here.</EmptyNote>
          ) : (
            lines.map((l, n) => (
              <div role="listitem" key={n} style={{ color: toneColour(levelTone(l.level)) }}>
                {timeOfDay(l.atMs)} · {l.line}
              </div>
            ))
          )}
        </div>
      </Section>
    </div>
  );
}

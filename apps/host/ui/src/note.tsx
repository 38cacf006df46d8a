// The sidebar's note, where every action's result appears. It takes the
// height its lines need, down to the sidebar's foot. A longer one shows the
// whole lines that fit, steps through the rest by whole lines (wheel, keys,
// its signs) and says how many lines are out of sight: those below on its
// lower edge, those above on its upper edge, both when it stands part-way.
// Its lines are of one whole-pixel height, so every step shows whole lines
// in any engine. A note cut so opens whole in the page's dialog, where a
// path or a command in it can be read and selected in one piece.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { tell } from "./dialog";

// The text's lines, how many are in sight and the first of those.
interface Fit {
  lines: number;
  shown: number;
  first: number;
}

const px = (el: Element, property: "paddingBottom" | "borderBottomWidth" | "lineHeight") =>
  parseFloat(getComputedStyle(el)[property]) || 0;

const clamp = (n: number, low: number, high: number) => Math.min(Math.max(n, low), high);

// The lines the note's text takes and how many of them fit between its top
// and the sidebar's foot; with fewer, the box is cut to those and shows the
// one asked for first.
function fit(note: HTMLElement, first: number): Fit {
  note.style.maxHeight = "";
  note.style.overflowY = "";
  note.scrollTop = 0;
  const line = px(note, "lineHeight");
  const box = note.closest(".qv-statusbox");
  const side = note.closest("aside");
  if (!line || !box || !side) return { lines: 1, shown: 1, first: 0 };
  const lines = Math.max(1, Math.round(note.scrollHeight / line));
  const foot =
    side.getBoundingClientRect().bottom - px(side, "paddingBottom") - px(box, "borderBottomWidth") - px(box, "paddingBottom");
  const room = Math.max(1, Math.floor((foot - note.getBoundingClientRect().top + 0.5) / line));
  const shown = Math.min(lines, room);
  if (shown === lines) return { lines, shown, first: 0 };
  note.style.maxHeight = `${shown * line}px`;
  note.style.overflowY = "hidden";
  const top = clamp(first, 0, lines - shown);
  note.scrollTop = top * line;
  return { lines, shown, first: top };
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

// `above` changes whenever what lies above the note in the sidebar does.
export function SidebarNote({ text, above }: { text: string; above: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<Fit>({ lines: 1, shown: 1, first: 0 });
  const current = useRef(state);
  const wheelRest = useRef(0);
  const apply = (next: Fit) => {
    const was = current.current;
    current.current = next;
    if (was.lines !== next.lines || was.shown !== next.shown || was.first !== next.first) setState(next);
  };

  // Refit for a new text (from its first line), for a change of what lies
  // above it and for a new window size (keeping the line in sight).
  useLayoutEffect(() => {
    if (ref.current) apply(fit(ref.current, 0));
  }, [text]);
  useLayoutEffect(() => {
    if (ref.current) apply(fit(ref.current, current.current.first));
  }, [above]);
  useEffect(() => {
    const refit = () => ref.current && apply(fit(ref.current, current.current.first));
    window.addEventListener("resize", refit);
    return () => window.removeEventListener("resize", refit);
  }, []);

  const go = (first: number) => {
    const note = ref.current;
    const f = current.current;
    if (!note || f.shown >= f.lines) return;
    const top = clamp(first, 0, f.lines - f.shown);
    note.scrollTop = top * px(note, "lineHeight");
    apply({ ...f, first: top });
  };
  const page = () => Math.max(1, current.current.shown - 1);

  // The wheel over the note is the note's own: the page behind it never
  // moves, and a long note steps by whole lines.
  useEffect(() => {
    const note = ref.current;
    if (!note) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const f = current.current;
      if (f.shown >= f.lines || e.deltaY === 0) return;
      const line = px(note, "lineHeight");
      const delta = e.deltaMode === 1 ? e.deltaY * line : e.deltaMode === 2 ? e.deltaY * f.shown * line : e.deltaY;
      if (Math.sign(delta) !== Math.sign(wheelRest.current)) wheelRest.current = 0;
      wheelRest.current += delta;
      const steps = Math.trunc(wheelRest.current / line);
      if (steps === 0) return;
      wheelRest.current -= steps * line;
      go(f.first + clamp(steps, -page(), page()));
    };
    note.addEventListener("wheel", wheel, { passive: false });
    return () => note.removeEventListener("wheel", wheel);
  }, []);

  const key = (e: KeyboardEvent) => {
    const f = current.current;
    if (f.shown >= f.lines) return;
    const to: Record<string, number> = {
      ArrowDown: f.first + 1,
      ArrowUp: f.first - 1,
      PageDown: f.first + page(),
      " ": f.first + page(),
      PageUp: f.first - page(),
      Home: 0,
      End: f.lines,
    };
    if (!(e.key in to)) return;
    e.preventDefault();
    go(to[e.key]);
  };

  const below = state.lines - state.shown - state.first;
  const cut = state.shown < state.lines;
  return (
    <>
      <div class="qv-note-area">
        {cut && state.first > 0 && (
          <button type="button" class="qv-note-more qv-note-more-above" onClick={() => go(0)}>
            {`▴ ${plural(state.first, "line")} above`}
          </button>
        )}
        <div class="qv-note" role="status" tabIndex={0} ref={ref} onKeyDown={key}>
          {text}
        </div>
      </div>
      {cut && (
        <button type="button" class="qv-note-whole" onClick={() => void tell(text)}>
          Read whole
        </button>
      )}
      {cut && below > 0 && (
        <button type="button" class="qv-note-more qv-note-more-below" onClick={() => go(state.first + page())}>
          {`▾ ${plural(below, "more line")}`}
        </button>
      )}
    </>
  );
}

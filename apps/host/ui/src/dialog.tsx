// Questions asked in the page's own modal dialog (never the web view's
// dialogs, whose title names the page's internal address). One question at
// a time; a second ask while one is open waits for the first to close.
import { useEffect, useRef, useState } from "preact/hooks";
import { TextArea, type ButtonKind } from "./components";

export interface Question {
  text: string;
  // The button that goes ahead, and its look.
  confirm: string;
  kind?: ButtonKind;
  // Asks for a text (shown in a box) instead of a yes or no.
  input?: boolean;
  // Only shows the text: its one button closes it.
  only?: boolean;
}

interface Open extends Question {
  answer: (value: string | null) => void;
}

let show: ((q: Open | null) => void) | null = null;
const queue: Open[] = [];
let current: Open | null = null;

function next(): void {
  current = queue.shift() ?? null;
  show?.(current);
}

function askRaw(q: Question): Promise<string | null> {
  return new Promise((resolve) => {
    queue.push({ ...q, answer: resolve });
    if (!current) next();
  });
}

// True when the owner pressed the confirming button.
export async function ask(q: Question): Promise<boolean> {
  return (await askRaw(q)) !== null;
}

// Shows a text until the owner closes it.
export async function tell(text: string): Promise<void> {
  await askRaw({ text, confirm: "Close", only: true });
}

// The text typed, or null when cancelled.
export function askText(q: Omit<Question, "input">): Promise<string | null> {
  return askRaw({ ...q, input: true });
}

export function DialogHost() {
  const [open, setOpen] = useState<Open | null>(current);
  const [value, setValue] = useState("");
  const box = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    show = (q) => {
      setValue("");
      setOpen(q);
    };
    return () => {
      show = null;
    };
  }, []);

  useEffect(() => {
    const d = box.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
    // A yes or no starts on the safe answer.
    if (open && !open.input) d.querySelector<HTMLButtonElement>(open.only ? "button[type=submit]" : "button[data-cancel]")?.focus();
  }, [open]);

  const finish = (answer: string | null) => {
    const q = current;
    if (!q) return;
    q.answer(answer);
    next();
  };

  return (
    <dialog
      ref={box}
      class="qv-dialog"
      aria-labelledby="qv-dialog-text"
      onCancel={(e) => {
        e.preventDefault();
        finish(null);
      }}
    >
      {open && (
        <form
          method="dialog"
          onSubmit={(e) => {
            e.preventDefault();
            finish(open.input ? value : "");
          }}
        >
          <p id="qv-dialog-text" class="qv-dialog-text">
            {open.text}
          </p>
          {open.input && (
            <TextArea rows={8} aria-label={open.text} value={value} autofocus onInput={(e) => setValue(e.currentTarget.value)} />
          )}
          <div class="qv-dialog-actions">
            {!open.only && (
              <button
                type="button"
                data-cancel
                class="qv-button qv-button-normal"
                onClick={() => finish(null)}
              >
                Cancel
              </button>
            )}
            <button type="submit" class={`qv-button qv-button-${open.kind ?? "primary"}`}>
              {open.confirm}
            </button>
          </div>
        </form>
      )}
    </dialog>
  );
}

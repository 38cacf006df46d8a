// The building blocks every screen is made of. Host and server texts are
// always passed as children or attributes, so they render as text.
import type { ComponentChildren, JSX } from "preact";
import type { Tone } from "./rules";

export const toneColour = (tone: Tone | undefined): string =>
  tone === "ok" ? "var(--qv-success)" : tone === "warn" ? "var(--qv-warning)" : tone === "bad" ? "var(--qv-danger)" : "var(--qv-muted)";

export function Pill(props: { tone: Tone; children: ComponentChildren }) {
  return <span class={`qv-pill qv-pill-${props.tone}`}>{props.children}</span>;
}

export function Section(props: { title: string; hint?: ComponentChildren; actions?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <section class="qv-section" aria-label={props.title}>
      <header class="qv-section-head">
        <div>
          <h2 class="qv-section-title">{props.title}</h2>
          {props.hint !== undefined && <div class="qv-section-hint">{props.hint}</div>}
        </div>
        {props.actions !== undefined && <div class="qv-section-actions">{props.actions}</div>}
      </header>
      <div class="qv-panel qv-section-body">{props.children}</div>
    </section>
  );
}

export type ButtonKind = "normal" | "primary" | "danger" | "ghost";

export function Button(props: {
  onClick?: () => void;
  children: ComponentChildren;
  kind?: ButtonKind;
  disabled?: boolean;
  title?: string;
  pressed?: boolean;
  // A sentence of an action, too long for one line in a narrow box.
  long?: boolean;
}) {
  return (
    <button
      type="button"
      class={`qv-button qv-button-${props.kind ?? "normal"}${props.long ? " qv-button-long" : ""}`}
      onClick={props.onClick}
      disabled={props.disabled}
      title={props.title}
      aria-pressed={props.pressed}
    >
      {props.children}
    </button>
  );
}

export function Field(props: {
  label: string;
  hint?: ComponentChildren;
  wide?: boolean;
  roomy?: boolean;
  fit?: boolean;
  children: ComponentChildren;
}) {
  const kinds = `${props.wide ? " qv-field-wide" : ""}${props.roomy ? " qv-field-roomy" : ""}${props.fit ? " qv-field-fit" : ""}`;
  return (
    <label class={`qv-field${kinds}`}>
      <span class="qv-field-label">{props.label}</span>
      {props.children}
      {props.hint !== undefined && <span class="qv-field-hint">{props.hint}</span>}
    </label>
  );
}

// A control without a label of its own in a row of labelled ones: it takes
// the label's room so that it lines up with the inputs beside it.
export function UnlabelledField(props: { children: ComponentChildren }) {
  return (
    <div class="qv-field qv-field-bare">
      <span class="qv-field-label" aria-hidden="true">
        {"\u00a0"}
      </span>
      <div class="qv-field-control">{props.children}</div>
    </div>
  );
}

export function TextInput(props: JSX.InputHTMLAttributes<HTMLInputElement> & { extraClass?: string }) {
  const { extraClass, ...rest } = props;
  return <input {...rest} class={`qv-input ${extraClass ?? ""}`} />;
}

export function Select(props: JSX.SelectHTMLAttributes<HTMLSelectElement> & { extraClass?: string }) {
  const { extraClass, ...rest } = props;
  return <select {...rest} class={`qv-input ${extraClass ?? ""}`} />;
}

export function TextArea(props: JSX.TextareaHTMLAttributes<HTMLTextAreaElement> & { extraClass?: string }) {
  const { extraClass, ...rest } = props;
  return <textarea {...rest} class={`qv-input ${extraClass ?? ""}`} />;
}

export function StatTile(props: { label: string; value: ComponentChildren; tone?: Tone }) {
  return (
    <div class="qv-panel qv-tile" role="group" aria-label={props.label}>
      <div class="qv-tile-label">{props.label}</div>
      <div class="qv-tile-value" style={{ color: props.tone ? toneColour(props.tone) : "var(--qv-text-strong)" }}>
        {props.value}
      </div>
    </div>
  );
}

export function KeyValueRow(props: { k: string; value: ComponentChildren; copy?: () => void }) {
  return (
    <div class="qv-kv" role="group" aria-label={props.k}>
      <span class="qv-kv-key">{props.k}</span>
      <span class="qv-kv-value" title={typeof props.value === "string" ? props.value : undefined}>
        {props.value}
      </span>
      {props.copy && (
        <Button kind="ghost" onClick={props.copy}>
          Copy
        </Button>
      )}
    </div>
  );
}

export function EmptyNote(props: { children: ComponentChildren }) {
  return <p class="qv-empty">{props.children}</p>;
}

export function Spinner(props: { label?: string }) {
  return (
    <div class="qv-spinner">
      <span class="qv-spinner-ring" />
      {props.label ?? "Loading…"}
    </div>
  );
}

export async function copyText(text: string, note: (t: string) => void): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    note("Copied.");
  } catch {
    note("Could not copy — select it manually.");
  }
}

export function Dot(props: { tone?: Tone; colour?: string }) {
  return <span class="qv-dot" style={{ background: props.colour ?? toneColour(props.tone) }} />;
}

// The summary panel at the top of a screen: a coloured left edge, a dot and
// title, a sub text, a row of buttons and an optional figure on the right.
export function HeadlinePanel(props: {
  label: string;
  colour: string;
  title: ComponentChildren;
  small?: boolean;
  sub: ComponentChildren;
  actions: ComponentChildren;
  aside?: ComponentChildren;
}) {
  return (
    <div class="qv-headline" style={{ borderLeftColor: props.colour }} role="region" aria-label={props.label}>
      <div class="qv-headline-main">
        <div class={`qv-headline-title${props.small ? " qv-title-small" : ""}`}>
          <Dot colour={props.colour} />
          <span>{props.title}</span>
        </div>
        <p class="qv-headline-sub">{props.sub}</p>
        <div class="qv-row">{props.actions}</div>
      </div>
      {props.aside}
    </div>
  );
}

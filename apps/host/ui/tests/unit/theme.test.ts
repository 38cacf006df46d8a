import { describe, expect, it } from "vitest";
import css from "../../src/style.css?raw";

// The style sheet is the page's only CSS; the screens add inline styles.
const sources = import.meta.glob("../../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

const names = (text: string, pattern: RegExp) => new Set([...text.matchAll(pattern)].map((m) => m[1]));

describe("theme properties", () => {
  const defined = names(css, /(--[\w-]+)\s*:/g);

  it("defines the properties of the dark palette", () => {
    for (const name of ["--qv-font-mono", "--qv-font-sans", "--qv-muted", "--qv-cyan", "--qv-cyan-bright"])
      expect(defined).toContain(name);
  });

  it.each([["style.css", css], ...Object.entries(sources)])("%s uses only defined properties", (_, text) => {
    const undefinedNames = [...names(text, /var\(\s*(--[\w-]+)/g)].filter((n) => !defined.has(n));
    expect(undefinedNames).toStrictEqual([]);
  });

  it("draws no backdrop filter, which the host's web view does not redraw when the text inside changes", () => {
    const sheets = [css, ...Object.values(sources)].join("\n");
    expect(sheets).not.toMatch(/backdrop-?filter|backdropFilter/i);
  });
});

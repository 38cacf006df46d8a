import { describe, expect, it } from "vitest";
import { latestGate } from "../../src/screens/use_poll";

describe("latestGate", () => {
  it("lets only the load started last set what it read, whatever order the replies come in", async () => {
    const begin = latestGate();
    const landed: string[] = [];
    // A load whose reply comes when `answer` is called.
    const load = (name: string) => {
      const current = begin();
      let answer = () => {};
      const done = new Promise<void>((resolve) => {
        answer = resolve;
      }).then(() => {
        if (current()) landed.push(name);
      });
      return { answer, done };
    };
    const first = load("first pass");
    const reload = load("after the action");
    // The reload answers first; the first pass's older list comes after it and must not land.
    reload.answer();
    await reload.done;
    first.answer();
    await first.done;
    expect(landed).toEqual(["after the action"]);
    // A later load alone lands.
    const next = load("next");
    next.answer();
    await next.done;
    expect(landed).toEqual(["after the action", "next"]);
  });
});

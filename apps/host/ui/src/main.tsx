import { render } from "preact";
import { App } from "./app";
import "./style.css";
import { installTooltips } from "./tooltips";

// Failures that escape every screen still reach the owner's eyes.
function bootBlock(title: string, text: string): void {
  const pre = document.createElement("pre");
  pre.className = "boot-error";
  pre.textContent = `${title}:\n\n${text}`;
  document.body.appendChild(pre);
}

window.addEventListener("error", (e) => {
  const err = e.error as Error | undefined;
  bootBlock("BOOT ERROR", err?.stack || err?.message || String(e.message));
});
window.addEventListener("unhandledrejection", (e) => {
  bootBlock("UNHANDLED REJECTION", String(e.reason));
});

installTooltips();
render(<App />, document.getElementById("root")!);

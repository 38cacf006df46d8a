// Tooltips drawn by the page from the elements' titles, in the page's
// colours. The toolkit's own tooltips are turned off in the host's window:
// they kept showing over a dialog that the click had just opened.

// How long the pointer rests on an element before its tooltip shows.
export const tooltipDelayMs = 600;

export function installTooltips(doc: Document = document): void {
  let tip: HTMLDivElement | null = null;
  let owner: Element | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const dialogOpen = () => doc.querySelector("dialog[open]") !== null;
  const hide = () => {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
    owner = null;
  };
  const show = (el: Element) => {
    const text = el.getAttribute("title") ?? "";
    // Nothing shows under an open dialog, nor for an element that has gone.
    if (text === "" || !el.isConnected || (dialogOpen() && !el.closest("dialog"))) return;
    tip = doc.createElement("div");
    tip.className = "qv-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.textContent = text;
    doc.body.appendChild(tip);
    const r = el.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const view = doc.documentElement;
    const gap = 6;
    const left = Math.max(gap, Math.min(r.left + r.width / 2 - t.width / 2, view.clientWidth - t.width - gap));
    // Below the element, or above it when there is no room below.
    const below = r.bottom + gap;
    const top = below + t.height <= view.clientHeight - gap ? below : Math.max(gap, r.top - gap - t.height);
    tip.style.left = `${Math.round(left)}px`;
    tip.style.top = `${Math.round(top)}px`;
  };

  // A dialog opened other than by a click takes the tooltip away too.
  new MutationObserver(() => {
    if (tip && dialogOpen() && !owner?.closest("dialog")) hide();
  }).observe(doc.documentElement, { subtree: true, attributes: true, attributeFilter: ["open"] });

  doc.addEventListener(
    "pointerover",
    (e) => {
      const el = (e.target as Element | null)?.closest?.("[title]") ?? null;
      if (el === owner) return;
      hide();
      if (!el) return;
      owner = el;
      timer = setTimeout(() => show(el), tooltipDelayMs);
    },
    true,
  );
  doc.addEventListener(
    "pointerout",
    (e) => {
      if (owner && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) hide();
    },
    true,
  );
  // A click, a key, a wheel or a scroll that moves the element ends the
  // tooltip; the pointer must come to rest on an element again for the next.
  const end = () => {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
  };
  for (const kind of ["pointerdown", "keydown", "wheel"]) doc.addEventListener(kind, end, true);
  doc.addEventListener(
    "scroll",
    (e) => {
      if (owner && (e.target === doc || (e.target instanceof Node && e.target.contains(owner)))) end();
    },
    true,
  );
}

import qrcode from "qrcode-generator";

// The dark modules of the text as a QR Code: level M, byte mode (each byte
// the low eight bits of a UTF-16 unit), the smallest version that holds it;
// null when no version does.
export function qrModules(text: string): boolean[][] | null {
  try {
    const qr = qrcode(0, "M");
    qr.addData(text, "Byte");
    qr.make();
    const n = qr.getModuleCount();
    return Array.from({ length: n }, (_, row) => Array.from({ length: n }, (_, col) => qr.isDark(row, col)));
  } catch {
    return null;
  }
}

export function QrImage(props: { text: string }) {
  const modules = qrModules(props.text);
  if (!modules) return null;
  const n = modules.length;
  const squares: string[] = [];
  modules.forEach((cols, y) => cols.forEach((dark, x) => dark && squares.push(`M${x} ${y}h1v1h-1z`)));
  return (
    <figure class="qv-qr">
      <svg
        role="img"
        aria-label="Invite QR code"
        viewBox={`0 0 ${n} ${n}`}
        width="220"
        height="220"
        shape-rendering="crispEdges"
        style={{ background: "#fff", padding: "8px" }}
      >
        <path d={squares.join("")} fill="#000" />
      </svg>
      <figcaption class="qv-qr-text">{props.text}</figcaption>
    </figure>
  );
}

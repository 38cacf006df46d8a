// Texts that name the operating system, fixed when the page is built.
declare const __QV_PLATFORM__: string;

const platform = typeof __QV_PLATFORM__ === "string" ? __QV_PLATFORM__ : "linux";

const texts = {
  windows: {
    autostartLabel: "Open Quorvane Host when Windows starts",
    integrationHint: "Windows integration and scheduled maintenance.",
    updatePathPlaceholder: "C:\\Downloads\\quorvane-server.exe",
    suggestedNameTail: " is this computer's name, which Windows PCs on the same network resolve by themselves.",
    livekitPlaceholder: "C:\\Tools\\livekit\\livekit-server.exe",
    coturnPlaceholder: "C:\\Tools\\coturn\\turnserver.exe",
    makeReachableHint:
      "One click: Windows Firewall rule → router mapping (UPnP) → outside observation → round-trip PROOF. Only a proven round-trip is ever called Reachable.",
    thisPcStep: (address: string, caCerPath: string, sha1: string, _sha256: string) =>
      "Install the same certificate here too - this PC's own Quorvane app connects to " + address +
      " like everyone else: double-click " + caCerPath +
      " → Install Certificate → Current User → Trusted Root Certification Authorities, and accept only the Thumbprint (sha1) " +
      sha1 + ".",
  },
  linux: {
    autostartLabel: "Open Quorvane Host when I sign in",
    integrationHint: "Desktop integration and scheduled maintenance.",
    updatePathPlaceholder: "/home/you/Downloads/quorvane-server",
    suggestedNameTail:
      " is this computer's name, which devices on the same network resolve when this PC announces it over mDNS.",
    livekitPlaceholder: "/opt/livekit/livekit-server",
    coturnPlaceholder: "/usr/bin/turnserver",
    makeReachableHint:
      "One click: firewall note → router mapping (UPnP) → outside observation → round-trip PROOF. Only a proven round-trip is ever called Reachable.",
    thisPcStep: (address: string, caCerPath: string, _sha1: string, sha256: string) =>
      "Install the same certificate here too - this PC's own Quorvane app connects to " + address +
      " like everyone else: turn it into PEM with openssl x509 -inform der -in " + caCerPath +
      " -out /usr/local/share/ca-certificates/quorvane-host-ca.crt, run update-ca-certificates as root, and accept it only if its SHA-256 fingerprint is " +
      sha256 + ".",
  },
};

export const platformTexts = platform === "windows" ? texts.windows : texts.linux;

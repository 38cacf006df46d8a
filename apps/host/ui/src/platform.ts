// Texts that name the operating system, fixed when the page is built.
declare const __QV_PLATFORM__: string;

const platform = typeof __QV_PLATFORM__ === "string" ? __QV_PLATFORM__ : "linux";

// How a device of each system comes to trust the host's authority file.
export interface DeviceSteps {
  platform: string;
  steps: string[];
}

// The steps on a Windows device: a member's PC, whatever this PC runs.
const windowsDeviceSteps = (sha1: string, sha256: string) => [
  "Double-click it, choose Install Certificate → Current User → Place all certificates in the following store → Trusted Root Certification Authorities → Finish.",
  "Windows then warns about installing a root certificate and shows its Thumbprint (sha1): accept only if it reads " + sha1 +
    " (the certificate's Details tab shows the same digits without spaces; its SHA-256, for certutil -hashfile … SHA256, is " +
    sha256 + ").",
];

const baseName = (path: string) => path.split(/[\\/]/).pop() || path;

// Members' devices run any system, so a Linux host lists the steps of each.
const everyDeviceSteps = (caCerPath: string, sha1: string, sha256: string): DeviceSteps[] => {
  const file = baseName(caCerPath);
  return [
    { platform: "Windows", steps: windowsDeviceSteps(sha1, sha256) },
    {
      platform: "macOS",
      steps: [
        "Double-click it: Keychain Access adds it to the login keychain. Open it there and accept it only if its SHA-256 fingerprint reads " +
          sha256 + "; then expand Trust, set When using this certificate to Always Trust, close the window and confirm with your password.",
      ],
    },
    {
      platform: "Linux",
      steps: [
        "Turn it into PEM with openssl x509 -inform der -in " + file +
          " -out /usr/local/share/ca-certificates/quorvane-host-ca.crt and run update-ca-certificates as root (on Fedora and its relatives: write the PEM to /etc/pki/ca-trust/source/anchors/ and run update-ca-trust). Accept it only if its SHA-256 fingerprint is " +
          sha256 + " (openssl x509 -noout -fingerprint -sha256 -inform der -in " + file +
          " prints the same digits in upper case, with colons).",
      ],
    },
    {
      platform: "Android",
      steps: [
        "Open Settings → Security → Encryption & credentials → Install a certificate → CA certificate (the menu names vary by maker), choose the file and confirm. Accept it only if its details under Trusted credentials → User show the SHA-256 fingerprint " +
          sha256 + ".",
      ],
    },
    {
      platform: "iPhone or iPad",
      steps: [
        "Open the file (AirDrop, Mail or Files), then install the profile under Settings → General → VPN & Device Management, accepting it only if its details show the SHA-256 fingerprint " +
          sha256 + "; then turn on full trust for it under Settings → General → About → Certificate Trust Settings.",
      ],
    },
  ];
};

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
    // The steps between copying the file and joining, and per system.
    deviceSteps: (_caCerPath: string, sha1: string, sha256: string) => ({
      steps: windowsDeviceSteps(sha1, sha256),
      devices: [] as DeviceSteps[],
    }),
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
    deviceSteps: (caCerPath: string, sha1: string, sha256: string) => ({
      steps: ["Make the device trust it as a certificate authority, with the steps for the system it runs:"],
      devices: everyDeviceSteps(caCerPath, sha1, sha256),
    }),
  },
};

export const platformTexts = platform === "windows" ? texts.windows : texts.linux;

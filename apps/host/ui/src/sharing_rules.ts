// Rules of the secure-sharing block that choose what it shows.
import { isDnsName, type HostConfig, type TrustInfo } from "./rules";

export interface CertSet {
  certPath: string;
  keyPath: string;
  caCerPath: string;
  caFingerprintSha256: string;
  caFingerprintSha1: string;
  name: string;
  ipSans: string[];
}

export interface SharingDefaults {
  suggestedName?: string | null;
  lanIps?: string[];
  folder?: string;
  existing?: CertSet | null;
  leftovers?: string[];
}

export interface CreatedSet {
  tls: { certPath: string; keyPath: string; name: string };
  caCerPath: string;
  caFingerprintSha256: string;
  caFingerprintSha1: string;
  ipSans: string[];
}

// Made by the host: the certificate lies in the host's folder, compared
// without letter case (this only chooses what the page shows).
export function hostMade(config: HostConfig, defaults: SharingDefaults | null): boolean {
  const folder = defaults?.folder;
  const cert = config.tls?.certPath;
  return !!config.tls && !!defaults && typeof folder === "string" && typeof cert === "string" && cert.toLowerCase().startsWith(folder.toLowerCase());
}

export function trustInfoOf(
  config: HostConfig,
  created: CreatedSet | null,
  existing: CertSet | null,
): Omit<TrustInfo, "name" | "port"> | null {
  const cert = config.tls?.certPath;
  const from = created && created.tls.certPath === cert ? created : existing && existing.certPath === cert ? existing : null;
  if (!from) return null;
  return {
    caCerPath: from.caCerPath,
    caFingerprintSha1: from.caFingerprintSha1,
    caFingerprintSha256: from.caFingerprintSha256,
    lanIps: from.ipSans ?? [],
  };
}

const ipList = (ips: string[] | null | undefined) => (ips ?? []).map((ip) => ip.trim()).filter((ip) => ip !== "");

// The certificate's and the current addresses when some current one is new.
export function addressChange(certIps: string[] | null | undefined, nowIps: string[] | null | undefined): { was: string[]; now: string[] } | null {
  const was = ipList(certIps);
  const now = ipList(nowIps);
  if (was.length === 0 || now.length === 0 || now.every((ip) => was.includes(ip))) return null;
  return { was, now };
}

export function nameMessage(name: string): string | null {
  if (name.trim() === "") return "Enter this PC's name on the network (for example my-pc.local).";
  if (!isDnsName(name)) return "Use a name with a dot (for example my-pc.local), not an IP address.";
  return null;
}

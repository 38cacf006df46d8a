import { describe, expect, it } from "vitest";
import { bannerImageLimit, iconImageLimit, identityFrom, imageRefusal, maxUsersFrom, portFrom } from "../../src/display";
import type { HostConfig } from "../../src/rules";
import { addressChange, hostMade, nameMessage, trustInfoOf } from "../../src/sharing_rules";

const dataUrl = (chars: number) => "data:image/png;base64," + "A".repeat(chars - 22);

describe("image limits", () => {
  it.each([
    [dataUrl(iconImageLimit), iconImageLimit, null],
    [dataUrl(54_600), iconImageLimit, null],
    [dataUrl(68_300), iconImageLimit, "That image is 67KB — keep it under 64KB (a smaller or more compressed image)."],
    [dataUrl(iconImageLimit + 1), iconImageLimit, "That image is 64KB — keep it under 64KB (a smaller or more compressed image)."],
    [dataUrl(bannerImageLimit), bannerImageLimit, null],
    ["data:text/plain;base64,AAAA", iconImageLimit, "That file is not an image."],
    ["data:image/gif;base64,R0lG", iconImageLimit, null],
  ])("%#", (url, limit, text) => expect(imageRefusal(url, limit)).toBe(text));

  it("counts UTF-16 units: a character outside the basic plane counts twice", () => {
    const url = "data:image/svg+xml,x" + "😀".repeat((iconImageLimit - 20) / 2);
    expect(url.length).toBe(iconImageLimit);
    expect(imageRefusal(url, iconImageLimit)).toBeNull();
    expect(imageRefusal(url + "😀", iconImageLimit)).not.toBeNull();
  });
});

describe("core setup fields", () => {
  it.each([
    ["9000", 9000],
    ["", 8787],
    ["0", 8787],
    ["abc", 8787],
  ])("port %j", (text, port) => expect(portFrom(text)).toBe(port));
  it.each([
    ["", null],
    ["0", null],
    ["x", null],
    ["25", 25],
  ])("member limit %j", (text, n) => expect(maxUsersFrom(text)).toBe(n));
});

describe("identity", () => {
  it("a reply is laid over the defaults field by field", () => {
    const id = identityFrom({ name: "Den", accent: "red", bannerImage: null });
    expect(id).toMatchObject({ name: "Den", icon: "🐆", accent: "red", bannerImage: "", description: "" });
  });
});

describe("secure sharing", () => {
  const config = (certPath: string) => ({ tls: { certPath, keyPath: "k", name: "a.local" } }) as HostConfig;
  it.each([
    ["/home/u/.config/Certs/server.pem", "/home/u/.config/certs", true],
    ["/elsewhere/server.pem", "/home/u/.config/certs", false],
  ])("made by the host: %s", (cert, folder, made) => expect(hostMade(config(cert), { folder })).toBe(made));
  it("no defaults, not made by the host", () => expect(hostMade(config("/x"), null)).toBe(false));

  it("trust info comes from the create reply first, then the existing set with the same file", () => {
    const set = { certPath: "/c", keyPath: "/k", caCerPath: "/ca", caFingerprintSha1: "s1", caFingerprintSha256: "s2", name: "a", ipSans: ["10.0.0.2"] };
    const created = { tls: { certPath: "/c", keyPath: "/k", name: "a" }, caCerPath: "/new", caFingerprintSha1: "n1", caFingerprintSha256: "n2", ipSans: [] };
    expect(trustInfoOf(config("/c"), created, set)?.caCerPath).toBe("/new");
    expect(trustInfoOf(config("/c"), null, set)?.lanIps).toEqual(["10.0.0.2"]);
    expect(trustInfoOf(config("/other"), created, set)).toBeNull();
  });

  it.each([
    [["10.0.0.2"], ["10.0.0.2"], null],
    [["10.0.0.2", " "], [" 10.0.0.3"], { was: ["10.0.0.2"], now: ["10.0.0.3"] }],
    [["10.0.0.2"], [], null],
    [[], ["10.0.0.3"], null],
  ])("address change %j → %j", (was, now, change) => expect(addressChange(was, now)).toStrictEqual(change));

  it.each([
    ["  ", "Enter this PC's name on the network (for example my-pc.local)."],
    ["10.0.0.2", "Use a name with a dot (for example my-pc.local), not an IP address."],
    ["den", "Use a name with a dot (for example my-pc.local), not an IP address."],
    ["den.local", null],
  ])("name %j", (name, message) => expect(nameMessage(name)).toBe(message));
});

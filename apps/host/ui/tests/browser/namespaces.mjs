// A client namespace behind a gateway namespace running miniupnpd, linked
// only to each other: the scenario runs whole inside the client, so no
// router search reaches the machine's network.
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, until } from "./harness.mjs";

const ip = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"].find((p) => {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
});

function run(program, args) {
  const r = spawnSync(program, args, { encoding: "utf8", timeout: 20000 });
  if (r.status !== 0) throw new Error(`${program} ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout;
}

// The tables and chains the gateway daemon updates, shared with the C++ tests.
const nftRules = fileURLToPath(new URL("../../../../../tests/support/data/upnp_gateway.nft", import.meta.url));

// Refuses to go on when a namespace holds a link or route not its own.
function isolationProblem(ns, allowed) {
  for (const line of run(ip, ["-n", ns, "-o", "link", "show"]).split("\n")) {
    const m = /^[0-9]+: ([^:@]+)/.exec(line);
    if (m && !allowed.includes(m[1])) return `${ns} has a foreign link: ${line}`;
  }
  for (const family of ["-4", "-6"]) {
    for (const line of run(ip, ["-n", ns, family, "-o", "route", "show", "table", "all"]).split("\n")) {
      const m = / dev ([^ ]+)/.exec(line);
      if (line === "" || line.includes("unreachable") || (m && allowed.includes(m[1]))) continue;
      return `${ns} has a route outside its links: ${line}`;
    }
  }
  return null;
}

// Why this process cannot make the namespaces, or null.
export function whyNoNamespaces() {
  return process.getuid() === 0 ? null : "network namespaces need root";
}

// Runs `node <script> <scenario>` inside the client namespace with
// QV_INSIDE_NAMESPACE set, and gives its exit code.
export async function runInsideNamespaces(script, scenario) {
  if (!ip) throw new Error("the ip tool is not installed");
  accessSync("/usr/sbin/miniupnpd", constants.X_OK);
  const tag = String(process.pid % 100000);
  const [client, gateway, lan, gwLan, ext, extPeer] = ["qvc", "qvg", "qvl", "qvw", "qve", "qvp"].map((p) => p + tag);
  const dir = mkdtempSync(join(tmpdir(), "qv-upnp-"));
  let daemon;
  try {
    for (const step of [
      ["netns", "add", client],
      ["netns", "add", gateway],
      ["link", "add", lan, "type", "veth", "peer", "name", gwLan],
      ["link", "set", lan, "netns", client],
      ["link", "set", gwLan, "netns", gateway],
      ["link", "add", ext, "type", "veth", "peer", "name", extPeer],
      ["link", "set", ext, "netns", gateway],
      ["link", "set", extPeer, "netns", gateway],
      ["-n", client, "addr", "add", "192.168.77.2/24", "dev", lan],
      ["-n", gateway, "addr", "add", "192.168.77.1/24", "dev", gwLan],
      ["-n", gateway, "addr", "add", "11.0.0.7/24", "dev", ext],
      ["-n", client, "link", "set", "lo", "up"],
      ["-n", gateway, "link", "set", "lo", "up"],
      ["-n", client, "link", "set", lan, "up"],
      ["-n", gateway, "link", "set", gwLan, "up"],
      ["-n", gateway, "link", "set", ext, "up"],
      ["-n", gateway, "link", "set", extPeer, "up"],
      ["-n", client, "route", "add", "default", "via", "192.168.77.1"],
    ])
      run(ip, step);
    const leak = isolationProblem(client, ["lo", lan]) ?? isolationProblem(gateway, ["lo", gwLan, ext, extPeer]);
    if (leak) throw new Error(`refusing to start a UPnP daemon: ${leak}`);

    run(ip, ["netns", "exec", gateway, "nft", "-f", nftRules]);
    writeFileSync(
      join(dir, "miniupnpd.conf"),
      `ext_ifname=${ext}\nlistening_ip=${gwLan}\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n` +
        "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n" +
        "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
    );
    // Its own pid file: the default one is shared by every run on the machine.
    daemon = spawn(ip, ["netns", "exec", gateway, "/usr/sbin/miniupnpd", "-d", "-f", join(dir, "miniupnpd.conf"), "-P", join(dir, "miniupnpd.pid")], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let said = "";
    daemon.stdout.on("data", (d) => (said += d.toString()));
    daemon.stderr.on("data", (d) => (said += d.toString()));
    await until("miniupnpd to listen", () => said.includes("HTTP listening on port"), 15000);

    const inner = spawn(ip, ["netns", "exec", client, process.execPath, script, scenario], {
      env: { ...process.env, QV_INSIDE_NAMESPACE: "1" },
      stdio: "inherit",
    });
    return await new Promise((resolve) => inner.once("exit", (code) => resolve(code ?? 1)));
  } finally {
    if (daemon && daemon.exitCode === null) {
      const exited = new Promise((r) => daemon.once("exit", r));
      daemon.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
      if (daemon.exitCode === null) daemon.kill("SIGKILL");
    }
    for (const ns of [client, gateway]) spawnSync(ip, ["netns", "del", ns], { timeout: 20000 });
    rmSync(dir, { recursive: true, force: true });
  }
}

// A STUN answerer on this namespace's loopback (Debian's turnserver).
export async function startStun(dir, port) {
  const child = spawn(
    "/usr/bin/turnserver",
    ["-n", "--listening-ip=127.0.0.1", `--listening-port=${port}`, "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout", `--pidfile=${join(dir, "stun.pid")}`],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let said = "";
  child.stdout.on("data", (d) => (said += d.toString()));
  await until("the STUN relay", () => said.includes("Relay ports initialization done"), 15000);
  return {
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

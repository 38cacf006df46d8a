// "Who can connect?": this PC only, or the network with a certificate the
// host makes or the owner already has. Edits the frame's draft only; the
// certificate set itself is written at once by the create command.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../commands";
import { Button, copyText, Field, TextInput } from "../components";
import { failureText, type ScreenContext } from "../context";
import { platformTexts } from "../platform";
import { formatSha1, formatSha256, isDnsName, sharingChoice, tlsComplete, tlsMerged, trustSteps, type Tls } from "../rules";
import { addressChange, hostMade, nameMessage, trustInfoOf, type CreatedSet, type SharingDefaults } from "../sharing_rules";

const replaceNote =
  "To replace the certificate, stop the server first: a certificate is taken up only when the server starts, and the shell refuses a replacement while it runs.";

export function SharingSetup({ ctx }: { ctx: ScreenContext }) {
  const config = ctx.config;
  const [defaults, setDefaults] = useState<SharingDefaults | null>(null);
  const [nameInput, setNameInput] = useState("");
  const [road, setRoad] = useState<"create" | "have">(config?.tls ? "have" : "create");
  const [editing, setEditing] = useState(false);
  const [created, setCreated] = useState<CreatedSet | null>(null);
  const [creating, setCreating] = useState(false);
  const [confirmReplace, setConfirmReplace] = useState(false);
  const [createError, setCreateError] = useState<string | null>(null);
  const [beforeEdit, setBeforeEdit] = useState<{ tls: Tls | null } | null>(null);
  const nameRef = useRef(nameInput);
  nameRef.current = nameInput;

  const loadDefaults = async (fill: boolean) => {
    try {
      const d = (await api.secureSharingDefaults()) as SharingDefaults;
      setDefaults(d);
      if (fill && nameRef.current === "") setNameInput(d.suggestedName ?? "");
    } catch {
      // The block shows no existing set then.
    }
  };

  useEffect(() => {
    void loadDefaults(true);
    const onFocus = () => void loadDefaults(false);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);

  const tlsName = config?.tls?.name ?? "";
  useEffect(() => {
    if (tlsName.trim() !== "" && nameRef.current === "") setNameInput(tlsName);
  }, [tlsName]);

  const complete = tlsComplete(config?.tls);
  const partial = !!config?.tls && !complete;
  const choice = config ? sharingChoice(config) : "thisPc";
  useEffect(() => {
    if (partial) {
      setRoad("have");
      setEditing(true);
    }
  }, [partial]);
  useEffect(() => {
    if (choice === "thisPc") {
      setEditing(false);
      setBeforeEdit(null);
      setRoad("create");
      setConfirmReplace(false);
      setCreateError(null);
    }
  }, [choice]);

  if (!config) return <div id="sharing-setup" tabIndex={-1} />;

  const port = config.port ?? 8787;
  const existing = defaults?.existing ?? null;
  const leftovers = defaults?.leftovers ?? [];
  const folderText = defaults?.folder ?? "the Host's secure-sharing folder";
  const torn = complete && hostMade(config, defaults) && !existing;
  const trust = complete ? trustInfoOf(config, created, existing) : null;
  const steps = trust ? trustSteps({ name: config.tls!.name!, port, ...trust }) : null;
  const joinAt = complete ? `https://${config.tls!.name!.trim().toLowerCase()}:${port}` : "";
  const changed = trust ? addressChange(trust.lanIps, defaults?.lanIps) : null;
  const showRequired = choice === "network" && (editing || !complete);
  const showComplete = complete && !editing;
  const running = ctx.running;
  const nextStep = running
    ? "Save setup, then Apply & Restart if the banner above lists waiting changes - the trust steps work once the server serves this certificate."
    : "Save setup, then follow the trust steps on each device.";
  const nameOk = isDnsName(nameInput);

  const chooseThisPc = () => {
    setConfirmReplace(false);
    setCreateError(null);
    setEditing(false);
    setBeforeEdit(null);
    setCreated(null);
    setRoad("create");
    ctx.patch({ bindLan: false, tls: null });
  };
  const chooseNetwork = () => {
    setConfirmReplace(false);
    setCreateError(null);
    ctx.patch({ bindLan: true });
  };
  const editField = (field: "certPath" | "keyPath" | "name", value: string) => {
    const t = tlsMerged(config.tls, { [field]: value } as Tls);
    if (tlsComplete(t) && config.bindLan !== true) ctx.patch({ tls: t, bindLan: true });
    else ctx.patch({ tls: t });
  };
  const create = async (replace: boolean) => {
    setCreating(true);
    setConfirmReplace(false);
    setCreateError(null);
    try {
      const r = (await api.secureSharingCreate(nameInput.trim(), replace)) as CreatedSet;
      setCreated(r);
      setEditing(false);
      setBeforeEdit(null);
      setRoad("create");
      ctx.patch({ tls: r.tls, bindLan: true });
      ctx.note("Certificate created for " + r.tls.name + ". " + nextStep);
    } catch (e) {
      setCreateError(failureText(e));
      ctx.note(failureText(e));
    } finally {
      setCreating(false);
      void loadDefaults(true);
    }
  };
  const useExisting = () => {
    if (!existing) return;
    setConfirmReplace(false);
    setCreateError(null);
    setCreated(null);
    setEditing(false);
    setBeforeEdit(null);
    ctx.patch({ tls: { certPath: existing.certPath, keyPath: existing.keyPath, name: existing.name }, bindLan: true });
    ctx.note("Using the certificate this Host made earlier for " + existing.name + ". " + nextStep);
    void loadDefaults(true);
  };
  const removeCertificate = () => {
    setConfirmReplace(false);
    setEditing(false);
    setBeforeEdit(null);
    setCreated(null);
    setRoad("create");
    ctx.patch({ tls: null, bindLan: false });
    ctx.note(
      "Certificate removed from the setup (its files stay in the folder). Save setup" +
        (running
          ? ", then Apply & Restart if the banner above lists waiting changes - until then the server keeps running as it was (a change to the setup is taken up only when the server starts)"
          : " to keep the server to this PC only") +
        ".",
    );
    void loadDefaults(true);
  };
  const openFolder = async () => {
    try {
      await api.openSecureSharingFolder();
    } catch (e) {
      ctx.note(failureText(e));
    }
  };
  const editDetails = () => {
    setBeforeEdit({ tls: config.tls ?? null });
    setRoad("have");
    setEditing(true);
  };
  const cancelEdit = () => {
    const t = beforeEdit?.tls ?? null;
    setEditing(false);
    setBeforeEdit(null);
    if (!t) setRoad("create");
    ctx.patch({ tls: t });
  };

  const message = nameMessage(nameInput);
  const nameField = (
    <Field
      label="This PC's name on the network"
      hint={
        "What members type. " +
        (defaults?.suggestedName ? `"${defaults.suggestedName}"` + platformTexts.suggestedNameTail : "A name with a dot, such as my-pc.local.") +
        ((defaults?.lanIps ?? []).length > 0 ? ` This PC's address ${defaults!.lanIps!.join(", ")} is added too.` : "")
      }
    >
      <TextInput
        id="sharing-create-name"
        spellcheck={false}
        autocapitalize="off"
        autocomplete="off"
        value={nameInput}
        onInput={(e) => setNameInput(e.currentTarget.value)}
      />
      {message && <span class="qv-warning-line">{message}</span>}
    </Field>
  );
  const errorLine = createError !== null && (
    <div class="qv-danger-line" id="sharing-create-error" role="alert">
      {createError}
    </div>
  );
  const runningNote = running && <p class="qv-fine">{replaceNote}</p>;
  const replaceTail = (
    <>
      {confirmReplace && nameField}
      {errorLine}
      {runningNote}
    </>
  );
  const replaceControl = confirmReplace ? (
    <>
      <Button kind="danger" long disabled={creating || running || !nameOk} onClick={() => void create(true)}>
        Replace now (every device must trust the new file again)
      </Button>
      <Button disabled={creating} onClick={() => setConfirmReplace(false)}>
        Cancel
      </Button>
    </>
  ) : (
    <Button
      disabled={running}
      title={running ? "Stop the server first: a certificate is taken up only when the server starts." : undefined}
      onClick={() => setConfirmReplace(true)}
    >
      Replace certificate…
    </Button>
  );

  const haveFields = (
    <div id="sharing-have-cert">
      <Field label="Certificate file (full chain, PEM)" hint="The certificate for your public name followed by its issuing CA certificate, e.g. fullchain.pem.">
        <TextInput value={config.tls?.certPath ?? ""} onInput={(e) => editField("certPath", e.currentTarget.value)} />
      </Field>
      <Field
        label="Private key file (PEM)"
        hint="Stays on this PC; the Host never uploads it. With the TURN relay on, a copy is staged in the voice folder, which backups include."
      >
        <TextInput value={config.tls?.keyPath ?? ""} onInput={(e) => editField("keyPath", e.currentTarget.value)} />
      </Field>
      <Field label="Public name" hint="The DNS name members type (the certificate must be valid for it), e.g. quorvane.example.org.">
        <TextInput value={config.tls?.name ?? ""} onInput={(e) => editField("name", e.currentTarget.value)} />
      </Field>
      {tlsName.trim() !== "" && !isDnsName(tlsName) && (
        <div class="qv-warning-line">Use a name with a dot (for example my-pc.local), not an IP address.</div>
      )}
      <p class="qv-fine">
        A certificate from a public authority needs nothing on members' devices. One from a private authority: members install
        that authority's root certificate.
      </p>
      <div class="qv-row">
        {complete && <Button onClick={() => { setEditing(false); setBeforeEdit(null); }}>Done</Button>}
        {beforeEdit && <Button onClick={cancelEdit}>Cancel</Button>}
      </div>
    </div>
  );

  const createRoad = () => {
    if (existing)
      return (
        <div id="sharing-existing">
          <p>
            This Host already made a certificate for {existing.name} (in {folderText}). Devices that trusted it stay trusted if you
            use it.
          </p>
          <div class="qv-row">
            <Button kind="primary" onClick={useExisting}>
              Use the certificate this Host already made
            </Button>
            <Button onClick={() => void openFolder()}>Open certificate folder</Button>
            {replaceControl}
          </div>
          {replaceTail}
        </div>
      );
    if (leftovers.length > 0)
      return (
        <div id="sharing-leftovers">
          <p>
            An earlier attempt left incomplete files in {folderText}: {leftovers.join(", ")}. They cannot be used; make a complete
            new set:
          </p>
          {nameField}
          <Button kind="primary" disabled={creating || running || !nameOk} onClick={() => void create(true)}>
            {creating ? "Creating…" : "Make a new certificate (replaces the leftovers)"}
          </Button>
          {errorLine}
          {runningNote}
        </div>
      );
    return (
      <div>
        {nameField}
        <Button kind="primary" disabled={creating || !nameOk} onClick={() => void create(false)}>
          {creating ? "Creating…" : "Create certificate"}
        </Button>
        {errorLine}
        <p class="qv-fine">
          The Host makes a small certificate authority of its own and a server certificate for that name, valid for ten years, in
          its configuration folder. The server's private key stays on this PC; the authority's key is discarded after signing, so
          replacing the certificate later means every device trusts the new file again. Each device that joins installs the
          authority file once (the steps appear here after creating).
        </p>
      </div>
    );
  };

  return (
    <fieldset id="sharing-setup" tabIndex={-1} class="qv-sharing">
      <legend>Who can connect?</legend>
      <label class="qv-check-label">
        <input type="radio" id="sharing-mode-thispc" name="sharing-mode" checked={choice === "thisPc"} disabled={creating} onChange={chooseThisPc} />
        <span>
          <b>Only this PC</b>
          <span class="qv-fine qv-block">
            People use the Quorvane app on this computer. Nothing is reachable from your network. No certificate needed
            {complete || partial ? " - choosing this removes the certificate from the setup (its files are untouched)" : ""}.
          </span>
        </span>
      </label>
      {choice === "thisPc" && (
        <p id="sharing-local-address">
          On this PC the app connects at{" "}
          <span class="qv-address">
            <code>{`http://localhost:${port}`}</code>
            <Button kind="ghost" onClick={() => void copyText(`http://localhost:${port}`, ctx.note)}>
              Copy
            </Button>
          </span>
          {existing && " - the certificate this Host made earlier stays in its folder for when you choose the network."}
        </p>
      )}
      <label class="qv-check-label">
        <input type="radio" id="sharing-mode-network" name="sharing-mode" checked={choice === "network"} disabled={creating} onChange={chooseNetwork} />
        <span>
          <b>Other devices on my network or the internet</b>
          <span class="qv-fine qv-block">
            Needs secure sharing: a certificate, so every connection is encrypted. Quorvane allows unencrypted connections only on
            this PC.
          </span>
        </span>
      </label>
      {showRequired && (
        <div id="sharing-required" class="qv-panel">
          <h3 class="qv-warning-heading">
            {complete
              ? "Certificate details:"
              : partial
                ? "Secure sharing is only partly set up (certificate file, key file or public name missing). Finish it, or choose Only this PC:"
                : "Secure sharing is not set up yet. Choose one:"}
          </h3>
          {!complete && (
            <div class="qv-row">
              <Button pressed={road === "create"} disabled={creating} onClick={() => setRoad("create")}>
                Create a certificate for my network
              </Button>
              <Button pressed={road === "have"} disabled={creating} onClick={editDetails}>
                I already have a certificate
              </Button>
            </div>
          )}
          {road === "have" ? haveFields : !complete && createRoad()}
        </div>
      )}
      {showComplete && (
        <div id="sharing-complete" class="qv-panel">
          {config.bindLan ? (
            <p>
              Members join at{" "}
              <span class="qv-address">
                <code>{joinAt}</code>
                <Button kind="ghost" onClick={() => void copyText(joinAt, ctx.note)}>
                  Copy
                </Button>
              </span>
            </p>
          ) : (
            <div id="sharing-not-visible" class="qv-warning-line">
              Not visible on your network yet: the server is set to this PC only, where this certificate cannot be used.{" "}
              <Button onClick={() => ctx.patch({ bindLan: true })}>Make it visible on my network</Button>
            </div>
          )}
          <p class="qv-fine">
            Certificate: {config.tls!.certPath}. The name must reach this PC from every device (on a home network a .local name
            does by itself). Never expose the admin port ({config.adminPort ?? port + 1}); it stays on this PC.
          </p>
          {torn ? (
            <div id="sharing-torn">
              <p class="qv-warning-line">
                The Host's certificate folder no longer holds a complete, consistent set (found:{" "}
                {leftovers.length > 0 ? leftovers.join(", ") : "nothing"}) - an interrupted replacement, or files removed by hand.
                The authority file members install can no longer be confirmed to match what the server serves, so the trust steps
                are not shown. Restore the folder, or make a new certificate (every device must trust the new file again):
              </p>
              {nameField}
              <Button kind="primary" disabled={creating || running || !nameOk} onClick={() => void create(true)}>
                {creating ? "Creating…" : "Make a new certificate (replaces the damaged set)"}
              </Button>
              {errorLine}
              {runningNote}
            </div>
          ) : steps ? (
            <div id="sharing-trust-steps" role="region" aria-label="Trust steps">
              <h3>Trust steps (once per device)</h3>
              <p>On this PC:</p>
              <ol aria-label="On this PC">
                {steps.thisPc.map((s) => (
                  <li>{s}</li>
                ))}
              </ol>
              <p>On every other device:</p>
              <ol aria-label="On every other device">
                {steps.otherDevices.map((s, i) => (
                  <li>
                    {s}
                    {i === steps.otherDevices.length - 2 && steps.devices.length > 0 && (
                      <dl class="qv-platform-steps">
                        {steps.devices.map((d) => (
                          <>
                            <dt>{d.platform}</dt>
                            <dd>
                              <ol aria-label={`On ${d.platform}`}>
                                {d.steps.map((t) => (
                                  <li>{t}</li>
                                ))}
                              </ol>
                            </dd>
                          </>
                        ))}
                      </dl>
                    )}
                  </li>
                ))}
              </ol>
              {changed && (
                <div id="sharing-address-changed" class="qv-warning-line">
                  This PC's address changed since the certificate was made (was {changed.was.join(", ")}, now{" "}
                  {changed.now.join(", ")}). The name still works; choose Replace certificate to include the new address (every
                  device must trust the new file again).
                </div>
              )}
              <div class="qv-row">
                <Button onClick={() => void openFolder()}>Open certificate folder</Button>
                <Button onClick={() => void copyText(formatSha1(trust!.caFingerprintSha1), ctx.note)}>Copy thumbprint</Button>
                <Button onClick={() => void copyText(formatSha256(trust!.caFingerprintSha256), ctx.note)}>Copy SHA-256</Button>
                {replaceControl}
              </div>
              {replaceTail}
            </div>
          ) : (
            <p>
              Members' devices must trust the authority that issued this certificate (a public authority needs nothing; a private
              one: install its root certificate).
            </p>
          )}
          <div class="qv-row">
            <Button onClick={editDetails}>Edit certificate details…</Button>
            <Button onClick={removeCertificate}>Remove certificate (this PC only)</Button>
          </div>
        </div>
      )}
    </fieldset>
  );
}

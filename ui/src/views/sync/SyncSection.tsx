// The Sync section of the settings dialog: turning sync on and off on this device, its state,
// a pass by hand, the recovery code, adding a device and joining an account.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errorText";
import "./sync.css";
import { AddDeviceDialog } from "./AddDeviceDialog";
import { CodeEntryDialog } from "./CodeEntryDialog";
import { relativeTime } from "./codes";
import { RecoveryCodeDialog } from "./RecoveryCodeDialog";
import { deviceName as lookUpDeviceName, type SyncStatus, syncCommands } from "./syncCommands";

type Action = "setup" | "syncNow" | "disable";

const REFRESH_MS = 2000;

const TURN_OFF_QUESTION =
  "Turn off sync on this device?\n\nThis device will be signed out and its sync credentials removed. Notes on this device are kept, and your other devices keep syncing.";
const NO_RECOVERY_CODE =
  "This device was added with a pairing code, so it doesn't have the recovery code. Open Settings → Sync on the device where you turned on sync.";

function Spinner() {
  return <span className="spinner spinner-small" />;
}

// The refresh of the status: every 2 s, at most one unforced request at a time, stale answers
// dropped.
function useSyncStatus() {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const sequence = useRef(0);
  const inFlight = useRef(0);
  const mounted = useRef(true);

  const refresh = useCallback(async (force = false) => {
    if (!force && inFlight.current > 0) return;
    const seq = ++sequence.current;
    inFlight.current++;
    try {
      const s = await syncCommands.status();
      if (mounted.current && seq === sequence.current) {
        setStatus(s);
        setStatusError(null);
      }
    } catch (e) {
      if (mounted.current && seq === sequence.current) setStatusError(errorText(e));
    } finally {
      inFlight.current--;
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  return { status, statusError, refresh, mounted };
}

export function SyncSection() {
  const { status, statusError, refresh, mounted } = useSyncStatus();
  const [defaultName, setDefaultName] = useState("Device");
  const [running, setRunning] = useState<Action | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [phrase, setPhrase] = useState<string | null>(null);
  const [entryMode, setEntryMode] = useState<"pair" | "recover" | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    void lookUpDeviceName().then((name) => {
      if (mounted.current) setDefaultName(name);
    });
  }, [mounted]);

  const run = async <T,>(kind: Action, command: () => Promise<T>): Promise<T | undefined> => {
    setRunning(kind);
    setActionError(null);
    let result: T | undefined;
    try {
      result = await command();
    } catch (e) {
      if (mounted.current) setActionError(errorText(e));
    }
    if (mounted.current) {
      setRunning(null);
      void refresh(true);
    }
    return result;
  };

  const turnOn = async () => {
    const answer = await run("setup", () => syncCommands.setupNew(defaultName));
    if (answer && mounted.current) setPhrase(answer.recoveryPhrase);
  };

  const turnOff = () => {
    if (!window.confirm(TURN_OFF_QUESTION)) return;
    void run("disable", syncCommands.disable);
  };

  const showRecoveryCode = async () => {
    setNote(null);
    try {
      const code = await syncCommands.recoveryCode();
      if (!mounted.current) return;
      if (typeof code === "string") setPhrase(code);
      else setNote(NO_RECOVERY_CODE);
    } catch (e) {
      if (mounted.current) setActionError(errorText(e));
    }
  };

  // While a new account is set up the settings dialog must not close under it.
  useEffect(() => {
    if (running !== "setup") return;
    const swallow = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    window.addEventListener("keydown", swallow, true);
    return () => window.removeEventListener("keydown", swallow, true);
  }, [running]);

  const busy = running !== null;
  const recoveryLink = (
    <button type="button" className="link-button sync-recovery-link" disabled={busy} onClick={() => setEntryMode("recover")}>
      Lost all your devices? Use recovery code
    </button>
  );

  let badge = null;
  if (status?.signedOut) badge = <Badge tone="gray" text="Signed out" />;
  else if (status?.configured) badge = status.online ? <Badge tone="green" text="Online" /> : <Badge tone="gray" text="Offline" />;

  let body;
  if (!status) {
    body = <p className="settings-note">{statusError ? "Sync is unavailable." : "Loading…"}</p>;
  } else if (status.signedOut) {
    body = (
      <>
        <p className="settings-note">This device was signed out. Join from another device to turn sync back on.</p>
        <button type="button" className="button-primary settings-wide" disabled={busy} onClick={() => setEntryMode("pair")}>
          Join from another device
        </button>
        {recoveryLink}
      </>
    );
  } else if (!status.configured) {
    body = (
      <>
        <p className="settings-note">End-to-end encrypted: notes are encrypted on this device; the server can't read them.</p>
        <button type="button" className="button-primary settings-wide" disabled={busy} onClick={() => void turnOn()}>
          {running === "setup" ? (
            <>
              <Spinner /> Turning on sync…
            </>
          ) : (
            "Turn on sync"
          )}
        </button>
        <button type="button" className="button-secondary settings-wide" disabled={busy} onClick={() => setEntryMode("pair")}>
          Join from another device
        </button>
        {recoveryLink}
      </>
    );
  } else {
    const synced = relativeTime(status.lastSyncAt);
    body = (
      <>
        <dl className="sync-rows">
          <div className="sync-row">
            <dt>This device</dt>
            <dd className="ellipsis">{status.deviceName ?? defaultName}</dd>
          </div>
          <div className="sync-row">
            <dt>Last synced</dt>
            <dd>
              {synced ?? "Not yet"}{" "}
              <button type="button" className="link-button" disabled={busy} onClick={() => void run("syncNow", syncCommands.now)}>
                {running === "syncNow" ? (
                  <>
                    <Spinner /> Syncing…
                  </>
                ) : (
                  "Sync now"
                )}
              </button>
            </dd>
          </div>
          {status.pendingCount > 0 && (
            <div className="sync-row">
              <dt>Pending changes</dt>
              <dd>{status.pendingCount}</dd>
            </div>
          )}
          {status.lastError && <div className="settings-error sync-last-error">{status.lastError}</div>}
        </dl>
        <button type="button" className="button-secondary settings-wide" disabled={busy} onClick={() => setAddOpen(true)}>
          Add a device
        </button>
        <div className="sync-links">
          <button type="button" className="link-button" disabled={busy} onClick={() => void showRecoveryCode()}>
            Show recovery code
          </button>
          <button type="button" className="link-button link-danger" disabled={busy} onClick={turnOff}>
            {running === "disable" ? "Turning off…" : "Turn off sync"}
          </button>
        </div>
        {note && <p className="settings-note">{note}</p>}
      </>
    );
  }

  const shownError = actionError ?? (status ? null : statusError);
  return (
    <section className="settings-section sync-section" aria-labelledby="sync-title">
      <div className="sync-header">
        <h3 id="sync-title" className="settings-heading">
          Sync
        </h3>
        {badge}
      </div>
      {body}
      <p className="settings-error" role="alert">
        {shownError}
      </p>
      <RecoveryCodeDialog phrase={phrase} onDone={() => setPhrase(null)} />
      <CodeEntryDialog
        isOpen={entryMode !== null}
        mode={entryMode ?? "pair"}
        deviceName={defaultName}
        onClose={() => setEntryMode(null)}
        onSuccess={() => {
          setEntryMode(null);
          void refresh(true);
        }}
      />
      <AddDeviceDialog isOpen={addOpen} onClose={() => setAddOpen(false)} />
      {running === "setup" && (
        <div className="sync-setup-layer" role="status">
          <div className="sync-setup-card">
            <Spinner /> Setting up sync…
          </div>
        </div>
      )}
    </section>
  );
}

function Badge({ tone, text }: { tone: "green" | "gray"; text: string }) {
  return (
    <span className="sync-badge-state">
      <span className={`sync-dot sync-dot-${tone}`} aria-hidden="true" />
      {text}
    </span>
  );
}

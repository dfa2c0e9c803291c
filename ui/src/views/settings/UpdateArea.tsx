// About and updates: the running version, the release notes, and checking for and installing
// a new release through the shell's self-update service.
import { useEffect, useRef, useState } from "react";
import { invoke, openLink } from "../../bridge";
import { openReleaseNotes } from "../../lib/releaseNotes";
import { errorText } from "../../lib/errorText";

export interface Update {
  version: string;
}

const RESTART_DELAY_MS = 1500;

// Held by the dialog, which stays mounted, so a found update survives closing it.
export function useUpdater() {
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [update, setUpdate] = useState<Update | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    invoke<string>("plugin:app|version")
      .then((v) => mounted.current && setVersion(v))
      .catch((e) => console.error("Failed to get version", e));
    return () => {
      mounted.current = false;
    };
  }, []);

  const check = async () => {
    setStatus(null);
    setChecking(true);
    try {
      const found = await invoke<Update | null>("plugin:updater|check");
      if (found && typeof found.version === "string") setUpdate(found);
      else setStatus("No updates available");
    } catch (e) {
      console.error("Failed to check for updates:", e);
      setStatus(`Failed to check for updates: ${errorText(e)}`);
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    if (!update) return;
    setInstalling(true);
    setStatus("Downloading and installing update...");
    try {
      await invoke("plugin:updater|download_and_install");
      setStatus("Update installed successfully. Restarting app...");
      await new Promise((r) => setTimeout(r, RESTART_DELAY_MS));
      await invoke("plugin:process|restart");
    } catch (e) {
      console.error("Update installation failed:", e);
      setStatus(`Failed to install update: ${errorText(e)}`);
      setInstalling(false);
    }
  };

  const releaseNotes = () => {
    openReleaseNotes(openLink, update?.version ?? version).catch((e) =>
      console.error("Failed to open release notes:", e),
    );
  };

  return { version, checking, installing, update, status, check, install, releaseNotes };
}

export function UpdateArea({
  version,
  checking,
  installing,
  update,
  status,
  check,
  install,
  releaseNotes,
}: ReturnType<typeof useUpdater>) {
  return (
    <section className="settings-about">
      <hr className="settings-divider-short" />
      <h3 className="display-font about-name">morvik</h3>
      <p className="about-version">v{version ?? "0.0.0"}</p>
      <button type="button" className="link-button" onClick={releaseNotes}>
        {update ? `What's new in ${update.version}` : "Release notes"}
      </button>
      {update && <p className="about-new">New version available: {update.version}</p>}
      {status && (
        <p className="about-status" role="status">
          {status}
        </p>
      )}
      {update ? (
        <button type="button" className="button-primary settings-wide" disabled={installing} onClick={() => void install()}>
          {installing ? (
            <>
              <span className="spinner spinner-small" /> Installing...
            </>
          ) : (
            "Install Update and Restart"
          )}
        </button>
      ) : (
        <button type="button" className="button-primary settings-wide" disabled={checking} onClick={() => void check()}>
          {checking ? "Checking…" : "Check for Updates"}
        </button>
      )}
    </section>
  );
}

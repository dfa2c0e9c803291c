// Adds another device: shows a new pairing code as text and QR image, counts down to its
// expiry and watches for the new device to claim it.
import { useCallback, useEffect, useRef, useState } from "react";
import { ModalFrame } from "../shared/ModalFrame";
import { errorText } from "../../lib/errorText";
import { useCopy } from "../settings/useCopy";
import { CodeBox } from "./CodeBox";
import { groupCode, normaliseCode, remainingTime } from "./codes";
import { PAIRING_EXPIRED, type PairingStart, svgDataUri, syncCommands } from "./syncCommands";

type Phase = "loading" | "showing" | "error" | "claimed" | "expired";

const TICK_MS = 1000;
const WATCH_MS = 2000;
const nowSeconds = () => Date.now() / 1000;

export function AddDeviceDialog({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const [phase, setPhase] = useState<Phase>("loading");
  const [pairing, setPairing] = useState<PairingStart | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [claimedName, setClaimedName] = useState<string | null>(null);
  const [now, setNow] = useState(nowSeconds);
  const [copy, copyText, resetCopy] = useCopy("the pairing code");
  const sequence = useRef(0);
  const watching = useRef(false);

  const start = useCallback(() => {
    const seq = ++sequence.current;
    setPhase("loading");
    setPairing(null);
    setError(null);
    setClaimedName(null);
    resetCopy();
    syncCommands.pairingStart().then(
      (p) => {
        if (seq !== sequence.current) return;
        setPairing(p);
        setNow(nowSeconds());
        setPhase("showing");
      },
      (e) => {
        if (seq !== sequence.current) return;
        setError(errorText(e));
        setPhase("error");
      },
    );
  }, [resetCopy]);

  useEffect(() => {
    if (isOpen) {
      start();
      return;
    }
    sequence.current++;
    setPhase("loading");
    setPairing(null);
    setClaimedName(null);
    setError(null);
  }, [isOpen, start]);

  const expiresAt = pairing?.expiresAt;
  useEffect(() => {
    if (phase !== "showing" || expiresAt === undefined) return;
    const tick = () => {
      const t = nowSeconds();
      setNow(t);
      if (t >= expiresAt) setPhase("expired");
    };
    tick();
    const timer = setInterval(tick, TICK_MS);
    return () => clearInterval(timer);
  }, [phase, expiresAt]);

  const pairingId = pairing?.pairingId;
  useEffect(() => {
    if (phase !== "showing" || !pairingId) return;
    const seq = sequence.current;
    const timer = setInterval(() => {
      if (watching.current) return;
      watching.current = true;
      syncCommands
        .pairingStatus(pairingId)
        .then(
          (s) => {
            if (seq !== sequence.current) return;
            if (s.claimed) {
              setClaimedName(s.deviceName);
              setPhase("claimed");
            } else if (typeof s.expiresAt === "number") {
              setPairing((p) => (p && p.pairingId === pairingId && p.expiresAt !== s.expiresAt ? { ...p, expiresAt: s.expiresAt } : p));
            }
          },
          (e) => {
            if (seq !== sequence.current) return;
            // Only the server's word that the pairing is gone ends a code; a failed check
            // (network, server busy) leaves it valid until its expiry.
            if (errorText(e) === PAIRING_EXPIRED) setPhase("expired");
            else console.error("Pairing status check failed:", e);
          },
        )
        .finally(() => {
          watching.current = false;
        });
    }, WATCH_MS);
    return () => clearInterval(timer);
  }, [phase, pairingId]);

  const code = pairing ? groupCode(normaliseCode(pairing.code)) : "";
  const copyCode = () => copyText(code);

  const footer =
    phase === "error" ? (
      <button type="button" className="button-primary button-wide" onClick={start}>
        Try again
      </button>
    ) : phase === "claimed" ? (
      <button type="button" className="button-primary button-wide" onClick={onClose}>
        Done
      </button>
    ) : phase === "expired" ? (
      <button type="button" className="button-primary button-wide" onClick={start}>
        New code
      </button>
    ) : undefined;

  return (
    <ModalFrame
      isOpen={isOpen}
      onClose={onClose}
      title="Add a Device"
      titleId="add-device-title"
      layer="stacked"
      widthClassName="modal-small"
      footer={footer}
    >
      <div className="sync-dialog-body" data-phase={phase}>
        {phase === "loading" && (
          <p className="sync-waiting">
            <span className="spinner spinner-small" /> Creating pairing code…
          </p>
        )}
        {phase === "error" && (
          <p className="settings-error" role="alert">
            {error}
          </p>
        )}
        {phase === "claimed" && (
          <div className="sync-claimed">
            <span className="sync-check" aria-hidden="true">
              ✓
            </span>
            <p className="sync-claimed-name">{claimedName || "New device"} joined ✓</p>
            <p className="settings-note">It will start syncing your notes shortly.</p>
          </div>
        )}
        {phase === "expired" && (
          <div className="sync-expired">
            <p className="sync-expired-title">Code expired</p>
            <p className="settings-note">Pairing codes are valid for a few minutes. Create a new one to continue.</p>
          </div>
        )}
        {phase === "showing" && pairing && (
          <>
            <div className="qr-square" role="img" aria-label="Pairing QR code">
              <img src={svgDataUri(pairing.qrSvg)} alt="" draggable={false} />
            </div>
            <p className="sync-expires">
              Expires in <span className="tabular">{remainingTime(pairing.expiresAt - now)}</span>
            </p>
            <ol className="sync-steps">
              <li>On the new device, open Morvik → Settings → Sync → Join from another device.</li>
              <li>Scan this QR code (iPhone), or type or paste the code below.</li>
            </ol>
            <div className="code-row">
              <CodeBox text={code} label="Pairing code" />
              <button type="button" className="button-secondary" onClick={() => void copyCode()}>
                {copy === "copied" ? "Copied ✓" : "Copy code"}
              </button>
            </div>
            {copy === "failed" && (
              <p className="settings-error" role="alert">
                Couldn't copy to the clipboard. Type the code instead.
              </p>
            )}
            <p className="sync-waiting">
              <span className="spinner spinner-small" /> Waiting for the new device…
            </p>
          </>
        )}
      </div>
    </ModalFrame>
  );
}

// The sync commands as the panel calls them, and this device's default name.
import { invoke, platform } from "../../bridge";
import { defaultDeviceName } from "../../lib/deviceName";
import { useBlockStore } from "../../stores/blockStore";
import { vaultActions } from "../../stores/vaultActions";

export interface SyncStatus {
  configured: boolean;
  pendingCount: number;
  cursor: number;
  lastSyncAt: string | null;
  lastError: string | null;
  online: boolean;
  signedOut: boolean;
  accountId: string | null;
  deviceName: string | null;
  serverUrl: string;
}

export interface PairingStart {
  code: string;
  qrSvg: string;
  pairingId: string;
  expiresAt: number;
}

export interface PairingStatus {
  claimed: boolean;
  deviceName: string | null;
  expiresAt: number;
}

// What the back end answers when the server no longer knows a pairing.
export const PAIRING_EXPIRED = "This pairing code has expired.";

const RECOVERY_CODE_REFUSED = "Your identity could not be confirmed, so the recovery code stays hidden.";
const PAIRING_REFUSED = "Your identity could not be confirmed, so no pairing code was created.";

// Either code hands the account to whoever reads it: the back end gives one out only while the
// vault is unlocked, so the user confirms their identity first, as for locked notes.
async function authenticated<T>(refused: string, command: () => Promise<T>): Promise<T> {
  if (!(await vaultActions.unlock())) throw new Error(refused);
  try {
    return await command();
  } catch (e) {
    // The vault locked again in between.
    if (e === "VAULT_LOCKED") throw new Error(refused);
    throw e;
  }
}

export const SETUP_REFUSED = "Your identity could not be confirmed, so sync was left as it was.";

// Joining an account hands every note to it, and turning sync off lets the next account have
// them: with locked notes, the back end does either only while the vault is unlocked. The user
// confirms their identity first when the notes shown hold a locked one, or when the back end
// finds one that is not shown.
async function authenticatedIfLocked<T>(command: () => Promise<T>): Promise<T> {
  if (!useBlockStore.getState().blocks.some((b) => b.isLocked)) {
    try {
      return await command();
    } catch (e) {
      if (e !== "VAULT_LOCKED") throw e;
    }
  }
  return authenticated(SETUP_REFUSED, command);
}

export const syncCommands = {
  status: () => invoke<SyncStatus>("sync_status"),
  setupNew: (deviceName: string) =>
    authenticatedIfLocked(() => invoke<{ recoveryPhrase: string }>("sync_setup_new", { deviceName })),
  setupPair: (code: string, deviceName: string) =>
    authenticatedIfLocked(() => invoke<null>("sync_setup_pair", { code, deviceName })),
  now: () => invoke<null>("sync_now"),
  disable: () => authenticatedIfLocked(() => invoke<null>("sync_disable")),
  recoveryCode: () => authenticated(RECOVERY_CODE_REFUSED, () => invoke<string | null>("sync_recovery_code")),
  pairingStart: () => authenticated(PAIRING_REFUSED, () => invoke<PairingStart>("sync_pairing_start")),
  pairingStatus: (pairingId: string) => invoke<PairingStatus>("sync_pairing_status", { pairingId }),
};

export const deviceName = () =>
  defaultDeviceName(
    () => invoke<string | null>("plugin:os|hostname"),
    () => platform(),
  );

// The QR image as an image: the SVG never becomes part of the page's markup.
export function svgDataUri(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

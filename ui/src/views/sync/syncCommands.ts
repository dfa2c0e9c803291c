// The sync commands as the panel calls them, and this device's default name.
import { invoke, platform } from "../../bridge";
import { defaultDeviceName } from "../../lib/deviceName";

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

export const syncCommands = {
  status: () => invoke<SyncStatus>("sync_status"),
  setupNew: (deviceName: string) => invoke<{ recoveryPhrase: string }>("sync_setup_new", { deviceName }),
  setupPair: (code: string, deviceName: string) => invoke<null>("sync_setup_pair", { code, deviceName }),
  now: () => invoke<null>("sync_now"),
  disable: () => invoke<null>("sync_disable"),
  recoveryCode: () => invoke<string | null>("sync_recovery_code"),
  pairingStart: () => invoke<PairingStart>("sync_pairing_start"),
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

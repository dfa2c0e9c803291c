// Above the timeline in the Vault view: open every locked block at once, or lock the vault.
import { useTranslation } from "react-i18next";
import { useBlockStore } from "../../stores/blockStore";
import { useCollectionStore } from "../../stores/collectionStore";
import { isRevealed } from "../../stores/predicates";
import { VAULT_VIEW } from "../../lib/records";
import { vaultActions } from "../../stores/vaultActions";
import { useVaultStore } from "../../stores/vaultStore";
import { LockIcon } from "../shared/icons";

export function VaultHeader({ hasLockedBlocks }: { hasLockedBlocks: boolean }) {
  const { t } = useTranslation();
  const view = useCollectionStore((s) => s.view);
  // The whole vault state: which blocks are shown decides whether "Open all" is offered.
  const { unlocked, unlocking } = useVaultStore();
  const blocks = useBlockStore((s) => s.blocks);
  if (view !== VAULT_VIEW || !hasLockedBlocks) return null;
  const allShown = unlocked && blocks.filter((b) => b.isLocked).every((b) => isRevealed(b) && !b.isSealed);
  return (
    <div className="vault-header">
      {!allShown && (
        <button type="button" className="pill-vault" disabled={unlocking} onClick={() => void vaultActions.unlock()}>
          <LockIcon open className={unlocking ? "pulse" : undefined} />
          {t("vault.unlockAll")}
        </button>
      )}
      {unlocked && (
        <button type="button" className="pill-neutral" onClick={() => void vaultActions.lock()}>
          <LockIcon />
          {t("vault.lockNow")}
        </button>
      )}
    </div>
  );
}

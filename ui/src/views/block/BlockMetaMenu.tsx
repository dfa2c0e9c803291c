// The card's drop-down: move the block into or out of the vault, title a locked block, lock
// the vault, and file the block into collections (also a new one).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { blockMembership, blockTitle } from "../../stores/records";
import { useCollectionStore, userCollections } from "../../stores/collectionStore";
import { solidColor } from "../../stores/palette";
import { showToast } from "../../stores/toastStore";
import { COLLECTION_NAME_MAX } from "../../lib/records";
import { vaultActions } from "../../stores/vaultActions";
import { useVaultStore } from "../../stores/vaultStore";
import { CheckIcon, LockIcon } from "../shared/icons";
import { InlineSubmitButton } from "../shared/InlineSubmitButton";
import { useDarkScheme } from "./useDarkScheme";

export const TITLE_MAX = 80;

export interface BlockMetaMenuProps {
  blockId: string;
  title: string | null;
  isLocked: boolean;
  collectionIds: readonly string[];
  close: () => void;
}

// A typed title counts as changed when its trimmed form differs from the current title.
export function titleChanged(typed: string, current: string | null): boolean {
  return typed.trim() !== (current ?? "");
}

export function BlockMetaMenu({ blockId, title, isLocked, collectionIds, close }: BlockMetaMenuProps) {
  const { t } = useTranslation();
  const unlocked = useVaultStore((s) => s.unlocked);
  const collections = userCollections(useCollectionStore((s) => s.collections));
  const dark = useDarkScheme();
  const [typedTitle, setTypedTitle] = useState(title ?? "");
  const [naming, setNaming] = useState(false);
  const [newName, setNewName] = useState("");
  const titleInput = useRef<HTMLInputElement>(null);
  const nameInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (isLocked) titleInput.current?.focus();
  }, [isLocked]);
  useEffect(() => {
    if (naming) nameInput.current?.focus();
  }, [naming]);

  const commitTitle = () => {
    if (titleChanged(typedTitle, title)) void blockTitle.set(blockId, typedTitle);
  };

  const createCollection = async () => {
    const name = newName.trim();
    if (!name) return;
    try {
      // The new collection stays when filing the block fails; the form keeps the name.
      const created = await useCollectionStore.getState().create(name);
      await blockMembership.setOrFail(blockId, created.collectionId, true);
      setNewName("");
      setNaming(false);
    } catch (e) {
      console.error("Failed to create collection:", e);
      showToast(t("collections.saveFailed"), 3000);
    }
  };

  return (
    <div
      className="block-meta-menu"
      role="menu"
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => e.stopPropagation()}
    >
      <button
        type="button"
        role="menuitemcheckbox"
        aria-checked={isLocked}
        className="menu-entry"
        onClick={() => void (isLocked ? vaultActions.unlockBlock(blockId) : vaultActions.lockBlock(blockId))}
      >
        <LockIcon open={!isLocked} />
        <span className="menu-entry-text">{t("vault.toggle")}</span>
        <span className={`switch${isLocked ? " on" : ""}`} aria-hidden="true" />
      </button>
      {isLocked && (
        <form
          className="menu-form"
          onSubmit={(e) => {
            e.preventDefault();
            commitTitle();
            close();
          }}
        >
          <input
            ref={titleInput}
            className="menu-input"
            maxLength={TITLE_MAX}
            placeholder={t("vault.titlePlaceholder")}
            value={typedTitle}
            onChange={(e) => setTypedTitle(e.target.value)}
            onBlur={commitTitle}
          />
          {titleChanged(typedTitle, title) && <InlineSubmitButton />}
        </form>
      )}
      {isLocked && unlocked && (
        <button
          type="button"
          role="menuitem"
          className="menu-entry"
          onClick={() => {
            close();
            void vaultActions.lock();
          }}
        >
          <LockIcon />
          <span className="menu-entry-text">{t("vault.lockNow")}</span>
        </button>
      )}
      {collections.length > 0 && <div className="menu-divider" role="separator" />}
      {collections.map((c) => {
        const member = collectionIds.includes(c.collectionId);
        const color = solidColor(c.color, dark);
        return (
          <button
            key={c.collectionId}
            type="button"
            role="menuitemcheckbox"
            aria-checked={member}
            className="menu-entry"
            onClick={() => void blockMembership.set(blockId, c.collectionId, !member)}
          >
            <span
              className="check-square"
              style={{ borderColor: color, background: member ? color : "transparent" }}
              aria-hidden="true"
            >
              {member && <CheckIcon />}
            </span>
            <span className="menu-entry-text ellipsis">{c.name}</span>
          </button>
        );
      })}
      <div className="menu-divider" role="separator" />
      {naming ? (
        <form
          className="menu-form"
          onSubmit={(e) => {
            e.preventDefault();
            void createCollection();
          }}
        >
          <input
            ref={nameInput}
            className="menu-input"
            maxLength={COLLECTION_NAME_MAX}
            placeholder={t("collections.namePlaceholder")}
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
          />
          {newName.trim() !== "" && <InlineSubmitButton />}
        </form>
      ) : (
        <button type="button" role="menuitem" className="menu-entry" onClick={() => setNaming(true)}>
          <span className="menu-plus" aria-hidden="true">
            +
          </span>
          <span className="menu-entry-text">{t("collections.new")}</span>
        </button>
      )}
    </div>
  );
}

// What a card shows for a locked block whose content is not open: its title (editable), the
// vault chip, its collections, and "Open".
import { HighlightedTitle } from "../find/HighlightedTitle";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { blockTitle } from "../../stores/records";
import { chipStyle } from "../../stores/palette";
import { vaultActions } from "../../stores/vaultActions";
import { useVaultStore } from "../../stores/vaultStore";
import { useMemberCollections } from "./BlockMetaBar";
import { TITLE_MAX, titleChanged } from "./BlockMetaMenu";
import { LockIcon } from "../shared/icons";
import { InlineSubmitButton } from "../shared/InlineSubmitButton";
import { useDarkScheme } from "./useDarkScheme";

function LockedTitleField({ blockId, title }: { blockId: string; title: string | null }) {
  const { t } = useTranslation();
  const prompt = useVaultStore((s) => s.titlePromptBlockId);
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState(title ?? "");
  const input = useRef<HTMLInputElement>(null);
  const ended = useRef(false);

  // A block just locked while the vault was closed asks for its title at once.
  useEffect(() => {
    if (prompt !== blockId) return;
    useVaultStore.getState().setTitlePrompt(null);
    setTyped(title ?? "");
    setEditing(true);
  }, [prompt, blockId, title]);
  useEffect(() => {
    if (editing) {
      ended.current = false;
      input.current?.focus();
    }
  }, [editing]);

  const finish = (save: boolean) => {
    if (ended.current) return;
    ended.current = true;
    setEditing(false);
    if (save && titleChanged(typed, title)) void blockTitle.set(blockId, typed);
  };

  if (!editing) {
    return (
      <button
        type="button"
        className="locked-title"
        title={t("block.renameTitle")}
        onClick={(e) => {
          e.stopPropagation();
          setTyped(title ?? "");
          setEditing(true);
        }}
      >
        {title ? <HighlightedTitle blockId={blockId} text={title} /> : t("vault.lockedBlock")}
      </button>
    );
  }
  return (
    <form
      className="locked-title-form"
      onClick={(e) => e.stopPropagation()}
      onSubmit={(e) => {
        e.preventDefault();
        finish(true);
      }}
    >
      <input
        ref={input}
        className="menu-input"
        maxLength={TITLE_MAX}
        placeholder={t("vault.titlePlaceholder")}
        value={typed}
        onChange={(e) => setTyped(e.target.value)}
        onBlur={() => finish(true)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            finish(false);
          }
        }}
      />
      {typed.trim() !== "" && <InlineSubmitButton />}
    </form>
  );
}

export interface LockedBlockPlaceholderProps {
  blockId: string;
  title: string | null;
  collectionIds: readonly string[];
}

export function LockedBlockPlaceholder({ blockId, title, collectionIds }: LockedBlockPlaceholderProps) {
  const { t } = useTranslation();
  const unlocking = useVaultStore((s) => s.unlocking);
  const members = useMemberCollections(collectionIds);
  const dark = useDarkScheme();
  return (
    <div className="locked-placeholder">
      <LockedTitleField blockId={blockId} title={title} />
      <span className="chip chip-vault">
        <LockIcon />
        <span className="chip-text">{t("vault.toggle")}</span>
      </span>
      {members.map((c) => (
        <span key={c.collectionId} className="chip" style={chipStyle(c.color, dark)}>
          <span className="chip-text">{c.name}</span>
        </span>
      ))}
      <button
        type="button"
        className="pill-vault locked-open"
        disabled={unlocking}
        onClick={(e) => {
          e.stopPropagation();
          void vaultActions.unlock(blockId);
        }}
      >
        {t("vault.unlockHint")}
      </button>
    </div>
  );
}

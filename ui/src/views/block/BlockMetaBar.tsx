// The strip over a card's editor: the vault chip of a locked block, its title, the chips of
// its collections, and the "+" button that opens the meta menu.
import { HighlightedTitle } from "../find/HighlightedTitle";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { useClickOutside } from "../../lib/useClickOutside";
import { useCollectionStore, userCollections } from "../../stores/collectionStore";
import { chipStyle } from "../../stores/palette";
import { useVaultStore } from "../../stores/vaultStore";
import { BlockMetaMenu } from "./BlockMetaMenu";
import { LockIcon } from "../shared/icons";
import { useDarkScheme } from "./useDarkScheme";

export interface BlockMetaBarProps {
  blockId: string;
  title: string | null;
  isLocked: boolean;
  collectionIds: readonly string[];
  visible: boolean;
  menuOpen: boolean;
  setMenuOpen: (open: boolean) => void;
}

export function useMemberCollections(collectionIds: readonly string[]) {
  const collections = useCollectionStore((s) => s.collections);
  return userCollections(collections).filter((c) => collectionIds.includes(c.collectionId));
}

export function BlockMetaBar({ blockId, title, isLocked, collectionIds, visible, menuOpen, setMenuOpen }: BlockMetaBarProps) {
  const { t } = useTranslation();
  const unlocked = useVaultStore((s) => s.unlocked);
  const members = useMemberCollections(collectionIds);
  const dark = useDarkScheme();
  const bar = useRef<HTMLDivElement>(null);
  useClickOutside(bar, menuOpen, () => setMenuOpen(false));

  if (!isLocked && members.length === 0 && !visible && !menuOpen) return null;
  const toggle = (e: { stopPropagation: () => void }) => {
    e.stopPropagation();
    setMenuOpen(!menuOpen);
  };
  return (
    <div ref={bar} className={`block-meta-bar${menuOpen ? " menu-open" : ""}`} onClick={(e) => e.stopPropagation()}>
      <div className="block-meta-items">
        {isLocked && title && (
          <button type="button" className="meta-title" onClick={toggle}>
            <HighlightedTitle blockId={blockId} text={title} />
          </button>
        )}
        {isLocked && (
          <button type="button" className="chip chip-vault" onClick={toggle}>
            <LockIcon open={unlocked} />
            <span className="chip-text">{t("vault.toggle")}</span>
          </button>
        )}
        {members.map((c) => (
          <button key={c.collectionId} type="button" className="chip" style={chipStyle(c.color, dark)} onClick={toggle}>
            <span className="chip-text">{c.name}</span>
          </button>
        ))}
        {(visible || menuOpen) && (
          <button
            type="button"
            className="meta-add"
            aria-label={t("block.metaMenu")}
            title={t("block.metaMenu")}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={toggle}
          >
            +
          </button>
        )}
      </div>
      {menuOpen && (
        <BlockMetaMenu
          blockId={blockId}
          title={title}
          isLocked={isLocked}
          collectionIds={collectionIds}
          close={() => setMenuOpen(false)}
        />
      )}
    </div>
  );
}

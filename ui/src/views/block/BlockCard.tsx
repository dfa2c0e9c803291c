// One block of the timeline: its editor (or the locked placeholder), the delete button and the
// meta bar. Redrawn only when a field it shows changes, never for content or version.
import { memo, useEffect, useRef, useState } from "react";
import { useBlockStore } from "../../stores/blockStore";
import { isHidden as hiddenBlock } from "../../stores/predicates";
import { type BlockRecord, PLACEHOLDER_ID } from "../../lib/records";
import { useVaultStore } from "../../stores/vaultStore";
import { BlockEditor } from "./BlockEditor";
import { BlockMetaBar } from "./BlockMetaBar";
import { CrossIcon } from "../shared/icons";
import { LockedBlockPlaceholder } from "./LockedBlockPlaceholder";
import "./block.css";

export interface BlockCardProps {
  block: BlockRecord;
  isFirst: boolean;
  isLast: boolean;
  isActive: boolean;
  isOnlyBlock: boolean;
}

const NO_COLLECTIONS: readonly string[] = [];

function Card({ block, isFirst, isLast, isActive, isOnlyBlock }: BlockCardProps) {
  const [hovered, setHovered] = useState(false);
  const cardRef = useRef<HTMLDivElement>(null);
  // The page's own pointer events, not React's: a code box is a React root of its own, and
  // entering the card over it never reaches this root's handlers.
  useEffect(() => {
    const el = cardRef.current;
    if (!el) return;
    const enter = () => setHovered(true);
    const leave = () => setHovered(false);
    el.addEventListener("mouseenter", enter);
    el.addEventListener("mouseleave", leave);
    return () => {
      el.removeEventListener("mouseenter", enter);
      el.removeEventListener("mouseleave", leave);
    };
  }, []);
  const [menuOpen, setMenuOpen] = useState(false);
  // The vault's view of this block: follow it so the card switches to and from the placeholder.
  useVaultStore((s) => s.unlocked && (s.revealAll || s.revealed.includes(block.blockId)));
  const hidden = hiddenBlock(block);
  const metaVisible = (isActive || hovered || menuOpen) && !hidden;
  const deleteShown = metaVisible && !isOnlyBlock;
  const isPlaceholder = block.blockId === PLACEHOLDER_ID;
  const metaBarShown = !hidden && !isPlaceholder;
  const collectionIds = block.collectionIds ?? NO_COLLECTIONS;
  const corners = isFirst && isLast ? " card-round" : isFirst ? " card-round-top" : isLast ? " card-round-bottom" : "";

  return (
    <div
      className={`block-card${corners}${isLast ? "" : " card-divided"}${isActive ? " card-active" : ""}`}
      ref={cardRef}
      data-block-id={block.blockId}
      onClick={() => {
        if (!hidden) useBlockStore.getState().setActiveBlockId(block.blockId);
      }}
    >
      {deleteShown && (
        <button
          type="button"
          className="card-delete"
          aria-label="Delete block"
          onClick={(e) => {
            e.stopPropagation();
            void useBlockStore.getState().requestDeleteBlock(block.blockId);
          }}
        >
          <CrossIcon />
        </button>
      )}
      {metaBarShown && (
        <BlockMetaBar
          blockId={block.blockId}
          title={block.title}
          isLocked={block.isLocked}
          collectionIds={collectionIds}
          visible={metaVisible}
          menuOpen={menuOpen}
          setMenuOpen={setMenuOpen}
        />
      )}
      {hidden ? (
        <LockedBlockPlaceholder blockId={block.blockId} title={block.title} collectionIds={collectionIds} />
      ) : (
        <BlockEditor block={block} isActive={isActive} />
      )}
    </div>
  );
}

function sameCard(a: BlockCardProps, b: BlockCardProps): boolean {
  const x = a.block;
  const y = b.block;
  return (
    x.blockId === y.blockId &&
    x.assignedDate === y.assignedDate &&
    x.isLocked === y.isLocked &&
    x.isSealed === y.isSealed &&
    x.title === y.title &&
    x.collectionIds === y.collectionIds &&
    a.isFirst === b.isFirst &&
    a.isLast === b.isLast &&
    a.isActive === b.isActive &&
    a.isOnlyBlock === b.isOnlyBlock
  );
}

export const BlockCard = memo(Card, sameCard);

// The block-card views the timeline places. They live with the block card; until that folder
// provides them, the timeline shows each block's text read-only.
import type { ComponentType } from "react";
import type { BlockRecord } from "../../stores/types";

export interface BlockCardProps {
  block: BlockRecord;
  isFirst: boolean;
  isLast: boolean;
  isActive: boolean;
  isOnlyBlock: boolean;
}

type Mod = Record<string, unknown>;
const found = import.meta.glob<Mod>(["../block/BlockCard.tsx", "../block/VaultHeader.tsx", "../block/DeleteDialog.tsx"], {
  eager: true,
});
const pick = <P,>(file: string, name: string): ComponentType<P> | null =>
  (found[`../block/${file}`]?.[name] as ComponentType<P> | undefined) ?? null;

function TextCard({ block }: BlockCardProps) {
  return (
    <div className="block-card" data-block-id={block.blockId}>
      <div className="block-text">{block.content}</div>
    </div>
  );
}

export const BlockCard: ComponentType<BlockCardProps> = pick<BlockCardProps>("BlockCard.tsx", "BlockCard") ?? TextCard;
export const VaultHeader = pick<{ hasLockedBlocks: boolean }>("VaultHeader.tsx", "VaultHeader");
export const DeleteDialog = pick<{ onCancel: () => void; onConfirm: () => void }>("DeleteDialog.tsx", "DeleteDialog");

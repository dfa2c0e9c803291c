// Rename, colour and delete area of the collection picker, for one collection. The pending
// name is saved on submit, on leaving the field and once more when the editor goes away.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { collectionPalette, solidColor } from "../../stores/palette";
import { useCollectionStore } from "../../stores/collectionStore";
import type { Collection } from "../../lib/records";
import { COLLECTION_NAME_MAX } from "../../lib/records";
import { useTheme } from "../timeline/providers";
import { InlineSubmitButton } from "../shared/InlineSubmitButton";

interface Props {
  collection: Collection;
  run: (change: () => Promise<unknown>) => Promise<void>;
  onDelete: () => void;
}

export function CollectionEditor({ collection, run, onDelete }: Props) {
  const { t } = useTranslation();
  const { theme } = useTheme();
  const [pending, setPending] = useState(collection.name);
  const latest = useRef({ pending, collection, run });
  latest.current = { pending, collection, run };

  const save = () => {
    const { pending: p, collection: c, run: r } = latest.current;
    const name = p.trim();
    if (name === "" || name === c.name) return;
    void r(() => useCollectionStore.getState().rename(c.collectionId, name));
  };

  // The last pending name is kept when the menu closes or the view changes.
  useEffect(() => save, []);

  const changed = pending.trim() !== "" && pending.trim() !== collection.name;
  return (
    <div className="collection-editor" data-no-drag>
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <input
          className="text-input"
          value={pending}
          maxLength={COLLECTION_NAME_MAX}
          aria-label={t("collections.rename")}
          placeholder={t("collections.namePlaceholder")}
          onChange={(e) => setPending(e.target.value)}
          onBlur={save}
        />
        {changed && <InlineSubmitButton />}
      </form>
      <div className="swatches">
        {collectionPalette.map((p) => {
          const current = p.key === (collection.color || "gray");
          return (
            <button
              key={p.key}
              type="button"
              className={`swatch${current ? " swatch-current" : ""}`}
              style={{ background: solidColor(p.key, theme === "dark") }}
              aria-label={t(`collections.colors.${p.key}`)}
              title={t(`collections.colors.${p.key}`)}
              aria-pressed={current}
              onClick={() => void run(() => useCollectionStore.getState().setColor(collection.collectionId, p.key))}
            />
          );
        })}
      </div>
      <button type="button" className="text-button danger" onClick={onDelete}>
        {t("collections.delete")}
      </button>
    </div>
  );
}

// The drop-down in the header that chooses the view, creates collections and edits the
// current one.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useClickOutside } from "../../lib/useClickOutside";
import { useCollectionStore, userCollections } from "../../stores/collectionStore";
import { collectionView } from "../../stores/collectionView";
import { solidColor } from "../../stores/palette";
import { collectionDisplayName } from "../../stores/predicates";
import { showToast } from "../../stores/toastStore";
import { useBlockStore } from "../../stores/blockStore";
import { COLLECTION_NAME_MAX, DEFAULT_VIEW, VAULT_VIEW } from "../../lib/records";
import { useVaultStore } from "../../stores/vaultStore";
import { useTheme } from "../timeline/providers";
import { CollectionEditor } from "./CollectionEditor";
import { CheckIcon, ChevronDownIcon, InboxIcon, LockIcon } from "../shared/icons";
import { InlineSubmitButton } from "../shared/InlineSubmitButton";

type Mode = "list" | "create" | "delete";

function Dot({ color }: { color: string }) {
  const { theme } = useTheme();
  return <span className="collection-dot" style={{ background: solidColor(color, theme === "dark") }} />;
}

export function CollectionPicker() {
  const { t } = useTranslation();
  const collections = useCollectionStore((s) => s.collections);
  const view = useCollectionStore((s) => s.view);
  const unlocked = useVaultStore((s) => s.unlocked);
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<Mode>("list");
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState("");
  const ref = useRef<HTMLDivElement>(null);

  const close = () => {
    setOpen(false);
    setMode("list");
    setName("");
  };
  useClickOutside(ref, open, close);

  const run = async (change: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await change();
    } catch (e) {
      console.error("Collection change failed:", e);
      showToast(t("collections.saveFailed"), 3000);
    } finally {
      setBusy(false);
    }
  };

  const choose = (id: string) => {
    close();
    collectionView.show(id);
  };

  const current = collections.find((c) => c.collectionId === view);
  const icon = (id: string, color = "") =>
    id === VAULT_VIEW ? <LockIcon open={unlocked} /> : id === DEFAULT_VIEW ? <InboxIcon /> : <Dot color={color} />;

  const item = (id: string, label: string, color = "") => (
    <button
      key={id}
      type="button"
      role="menuitemradio"
      aria-checked={view === id}
      className="menu-item"
      onClick={() => choose(id)}
    >
      <span className="menu-icon">{icon(id, color)}</span>
      <span className="menu-label">{label}</span>
      {view === id && <CheckIcon />}
    </button>
  );

  return (
    <div className="collection-picker" data-no-drag ref={ref}>
      <button
        type="button"
        className="picker-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        title={t("collections.picker")}
        aria-label={t("collections.picker")}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <span className="menu-icon">{icon(view, current?.color)}</span>
        <span className="picker-name">{collectionDisplayName(view, collections)}</span>
        <ChevronDownIcon />
      </button>
      {open && (
        <div className="picker-menu" role="menu">
          {mode === "list" && (
            <>
              {item(DEFAULT_VIEW, t("collections.defaultName"))}
              {userCollections(collections).map((c) => item(c.collectionId, c.name, c.color))}
              {item(VAULT_VIEW, t("vault.title"))}
              <div className="menu-separator" role="separator" />
              <button type="button" role="menuitem" className="menu-item" onClick={() => setMode("create")}>
                <span className="menu-icon">+</span>
                <span className="menu-label">{t("collections.new")}</span>
              </button>
              {current && current.collectionId !== DEFAULT_VIEW && (
                <>
                  <div className="menu-separator" role="separator" />
                  <CollectionEditor
                    key={current.collectionId}
                    collection={current}
                    run={run}
                    onDelete={() => setMode("delete")}
                  />
                </>
              )}
            </>
          )}
          {mode === "create" && (
            <form
              className="inline-form"
              onSubmit={(e) => {
                e.preventDefault();
                const trimmed = name.trim();
                if (!trimmed || busy) return;
                void run(async () => {
                  const created = await useCollectionStore.getState().create(trimmed);
                  close();
                  collectionView.show(created.collectionId);
                });
              }}
            >
              <input
                className="text-input"
                autoFocus
                data-own-escape
                value={name}
                maxLength={COLLECTION_NAME_MAX}
                placeholder={t("collections.namePlaceholder")}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key !== "Escape") return;
                  e.stopPropagation();
                  e.nativeEvent.stopImmediatePropagation();
                  setMode("list");
                }}
              />
              {name.trim() !== "" && !busy && <InlineSubmitButton />}
            </form>
          )}
          {mode === "delete" && current && (
            <div className="delete-confirm">
              <p>{t("collections.deleteConfirm", { name: collectionDisplayName(view, collections) })}</p>
              <div className="row-end">
                <button type="button" className="button-secondary" onClick={() => setMode("list")}>
                  {t("actions.cancel")}
                </button>
                <button
                  type="button"
                  className="button-danger"
                  disabled={busy}
                  onClick={() =>
                    void run(async () => {
                      await useCollectionStore.getState().remove(view);
                      await useBlockStore.getState().syncFromDatabase();
                      close();
                      collectionView.show(DEFAULT_VIEW);
                    })
                  }
                >
                  {t("collections.deleteAction")}
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

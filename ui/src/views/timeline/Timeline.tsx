// The root view: every day of the current view as one timeline under month dividers, with
// the header, the notice and the window's background work.
import { useCallback, useEffect, useMemo, useState } from "react";
import { invoke } from "../../bridge";
import { monthName, parseDateKey } from "../../lib/dates";
import { buildTimelineRows } from "../../lib/timelineRows";
import { trackEvent } from "../../stores/analytics";
import { useBlockStore } from "../../stores/blockStore";
import { collectionView } from "../../stores/collectionView";
import { TimelineHeader } from "../header/TimelineHeader";
import { DeleteDialog } from "../block/DeleteDialog";
import { VaultHeader } from "../block/VaultHeader";
import {
  useCaretFollowScroll,
  useIdleLock,
  useMidnightReload,
  useMonthTracking,
  useSyncEvents,
  useVisibleReload,
} from "./hooks";
import { FontSizeProvider } from "./providers";
import { TimelineList } from "./TimelineList";
import { Toast } from "./Toast";
import { FindBar } from "../find/FindBar";
import { SettingsDialog } from "../settings/SettingsDialog";

const remoteReload = async () => {
  await useBlockStore.getState().syncFromDatabase();
  await collectionView.reload();
};

const visibleReload = async () => {
  invoke("sync_now").catch(() => {});
  await useBlockStore.getState().syncFromDatabase();
  await collectionView.reload();
};

const midnightReload = () => void useBlockStore.getState().syncFromDatabase();
const getActiveBlockEditor = () => useBlockStore.getState().getActiveBlockEditor();

export function Timeline() {
  const isLoading = useBlockStore((s) => s.isLoading);
  const isLoadingRest = useBlockStore((s) => s.isLoadingRest);
  const sortedBlocks = useBlockStore((s) => s.sortedBlocks);
  const activeBlockId = useBlockStore((s) => s.activeBlockId);
  const pendingDelete = useBlockStore((s) => s.pendingDeleteBlockId);
  const [settingsOpen, setSettingsOpen] = useState(false);

  const startupSyncInProgress = useSyncEvents(remoteReload, remoteReload);
  useEffect(() => {
    void useBlockStore
      .getState()
      .loadBlocks()
      .then(() => collectionView.reload());
  }, []);
  useMidnightReload(midnightReload);
  useVisibleReload(visibleReload);
  useIdleLock();
  useEffect(() => trackEvent("app_opened"), []);
  useCaretFollowScroll(getActiveBlockEditor, 0.2, 0.8);

  const layout = useMemo(() => buildTimelineRows(sortedBlocks), [sortedBlocks]);
  const { dateKeys, hasLockedBlocks } = layout;
  const first = dateKeys.length ? parseDateKey(dateKeys[0]) : null;
  const start = first ?? new Date();
  const { currentYear, currentMonth } = useMonthTracking(start.getFullYear(), monthName(start), dateKeys.join(","));

  useEffect(() => {
    const cancel = (e: Event) => e.preventDefault();
    window.addEventListener("contextmenu", cancel);
    return () => window.removeEventListener("contextmenu", cancel);
  }, []);

  const onSettingsClick = useCallback(() => setSettingsOpen(true), []);

  if (isLoading) {
    return (
      <div className="loading-page">
        <div className="spinner" role="progressbar" aria-label="Loading" />
      </div>
    );
  }

  return (
    <FontSizeProvider>
      <TimelineHeader currentYear={currentYear} currentMonth={currentMonth} onSettingsClick={onSettingsClick} />
      {startupSyncInProgress && (
        <div className="sync-badge" role="status">
          <span className="spinner spinner-small" />
          Syncing...
        </div>
      )}
      <main className="timeline-column" aria-busy={isLoadingRest}>
        <VaultHeader hasLockedBlocks={hasLockedBlocks} />
        <TimelineList layout={layout} activeBlockId={activeBlockId} />
      </main>
      {pendingDelete && (
        <DeleteDialog
          onCancel={() => useBlockStore.getState().cancelPendingDelete()}
          onConfirm={() => void useBlockStore.getState().confirmPendingDelete()}
        />
      )}
      <FindBar />
      <SettingsDialog isOpen={settingsOpen} onClose={() => setSettingsOpen(false)} />
      <Toast />
    </FontSizeProvider>
  );
}

// The root view: every day of the current view as one timeline under month dividers, with
// the header, the notice and the window's background work.
import { Fragment, useCallback, useEffect, useMemo, useState } from "react";
import { invoke, platform } from "../../bridge";
import { keyHint } from "../../lib/keyHints";
import { dayLabel, monthDividers, monthName, parseDateKey, todayDate } from "../../lib/dates";
import { trackEvent } from "../../stores/analytics";
import { useBlockStore } from "../../stores/blockStore";
import { collectionView } from "../../stores/collectionView";
import type { BlockRecord } from "../../stores/types";
import { TimelineHeader } from "../header/TimelineHeader";
import { BlockCard } from "../block/BlockCard";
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
import { MonthDivider } from "./MonthDivider";
import { FontSizeProvider } from "./providers";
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

function groupByDay(blocks: readonly BlockRecord[]) {
  const groups = new Map<string, BlockRecord[]>();
  for (const b of blocks) {
    const day = groups.get(b.assignedDate);
    if (day) day.push(b);
    else groups.set(b.assignedDate, [b]);
  }
  const dateKeys = [...groups.keys()];
  return { groups, dateKeys, dividers: monthDividers(dateKeys), hasLockedBlocks: blocks.some((b) => b.isLocked) };
}

function yearMonth(key: string): string {
  const d = parseDateKey(key);
  return d ? `${d.getFullYear()}-${monthName(d)}` : "";
}

function Day({ dateKey, blocks, activeBlockId }: { dateKey: string; blocks: BlockRecord[]; activeBlockId: string | null }) {
  const holdsActive = blocks.some((b) => b.blockId === activeBlockId);
  const isToday = dateKey === todayDate();
  return (
    <section className="day-row" data-year-month={yearMonth(dateKey)} data-date={dateKey}>
      <div className="day-date">
        <span className={`day-label display-font${isToday ? " day-today" : ""}`}>{dayLabel(dateKey)}</span>
      </div>
      <div className="day-blocks">
        {blocks.map((b, i) => (
          <BlockCard
            key={b.blockId}
            block={b}
            isFirst={i === 0}
            isLast={i === blocks.length - 1}
            isActive={b.blockId === activeBlockId}
            isOnlyBlock={blocks.length === 1}
          />
        ))}
        <button
          type="button"
          className={`new-block${holdsActive ? " new-block-visible" : ""}`}
          tabIndex={holdsActive ? 0 : -1}
          aria-hidden={!holdsActive}
          onClick={() => {
            if (holdsActive) void useBlockStore.getState().createBlockAfterCurrent(blocks[blocks.length - 1].blockId);
          }}
        >
          + New block <span className="hint">{keyHint("⌘↵", platform())}</span>
        </button>
      </div>
    </section>
  );
}

export function Timeline() {
  const isLoading = useBlockStore((s) => s.isLoading);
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

  const { groups, dateKeys, dividers, hasLockedBlocks } = useMemo(() => groupByDay(sortedBlocks), [sortedBlocks]);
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

  const dividerBefore = new Map(dividers.map((d) => [d.beforeDateKey, d]));
  return (
    <FontSizeProvider>
      <TimelineHeader currentYear={currentYear} currentMonth={currentMonth} onSettingsClick={onSettingsClick} />
      {startupSyncInProgress && (
        <div className="sync-badge" role="status">
          <span className="spinner spinner-small" />
          Syncing...
        </div>
      )}
      <main className="timeline-column">
        <VaultHeader hasLockedBlocks={hasLockedBlocks} />
        {dateKeys.map((key) => {
          const divider = dividerBefore.get(key);
          return (
            <Fragment key={key}>
              {divider && <MonthDivider year={divider.year} month={divider.month} />}
              <Day dateKey={key} blocks={groups.get(key)!} activeBlockId={activeBlockId} />
            </Fragment>
          );
        })}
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

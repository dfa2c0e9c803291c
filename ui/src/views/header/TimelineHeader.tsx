// The fixed header: year and month, the collection picker and the settings button. Pressing
// on the bar drags the window; a double click toggles maximise.
import type { MouseEvent } from "react";
import { startDragging, toggleMaximize } from "../../bridge";
import { CollectionPicker } from "./CollectionPicker";
import { GearIcon } from "./icons";

interface Props {
  currentYear: number;
  currentMonth: string;
  onSettingsClick: () => void;
}

function onBarMouseDown(e: MouseEvent<HTMLElement>) {
  const target = e.target as Element;
  if (target.closest("button, input, textarea, select, [data-no-drag]")) return;
  if (e.buttons !== 1 || e.button !== 0) return;
  const action = e.detail === 2 ? toggleMaximize() : startDragging();
  action.catch((err) => console.debug("Window drag/maximize failed:", err));
}

export function TimelineHeader({ currentYear, currentMonth, onSettingsClick }: Props) {
  return (
    <header className="timeline-header" onMouseDown={onBarMouseDown}>
      <div className="header-content">
        <div className="header-month display-font">
          <span>{currentYear}</span>
          <span className="header-dot">•</span>
          <span>{currentMonth}</span>
        </div>
        <div className="header-actions">
          <CollectionPicker />
          <button
            type="button"
            className="icon-button"
            title="Open settings"
            aria-label="Open settings"
            onClick={onSettingsClick}
          >
            <GearIcon />
          </button>
        </div>
      </div>
    </header>
  );
}

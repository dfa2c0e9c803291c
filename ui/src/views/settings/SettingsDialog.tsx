// The settings dialog: appearance and deletion preferences, sync, AI tools, version and
// updates, and the hidden developer mode. It stays mounted for the page's life and is only
// shown and hidden, so its state survives closing and reopening.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../bridge";
import type { FontSize, ThemeMode } from "../../lib/appearance";
import {
  getDeveloperMode,
  getDisableBackspaceDelete,
  getSkipDeleteConfirmation,
  setDeveloperMode,
  setDisableBackspaceDelete,
  setSkipDeleteConfirmation,
} from "../../stores/preferences";
import { ModalFrame } from "../shared/ModalFrame";
import { SyncSection } from "../sync/SyncSection";
import { useFontSize, useTheme } from "../timeline/providers";
import { countClick, type ClickCounter } from "./developerClicks";
import { McpSection } from "./McpSection";
import { SettingSwitch } from "./SettingSwitch";
import { UpdateArea, useUpdater } from "./UpdateArea";
import "./settings.css";

export interface SettingsDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

function useSystemScheme(): "dark" | "light" {
  const [scheme, setScheme] = useState<"dark" | "light">(() => (darkQuery().matches ? "dark" : "light"));
  useEffect(() => {
    const query = darkQuery();
    const onChange = () => setScheme(query.matches ? "dark" : "light");
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  return scheme;
}

function ThemeOptions() {
  const { themeMode, setThemeMode } = useTheme();
  const system = useSystemScheme();
  const options: { value: ThemeMode; label: string; caption: string }[] = [
    { value: "auto", label: "Auto", caption: system === "dark" ? "Dark" : "Light" },
    { value: "light", label: "Light", caption: "☀️" },
    { value: "dark", label: "Dark", caption: "🌙" },
  ];
  return (
    <div className="theme-options" role="radiogroup" aria-label="Theme">
      {options.map((o) => (
        <label key={o.value} className={`theme-option${themeMode === o.value ? " selected" : ""}`}>
          <input
            type="radio"
            name="theme"
            value={o.value}
            checked={themeMode === o.value}
            onChange={() => setThemeMode(o.value)}
          />
          <span className="theme-option-label">{o.label}</span>
          <span className="theme-option-caption">{o.caption}</span>
        </label>
      ))}
    </div>
  );
}

function DeveloperSection({ onDisable }: { onDisable: () => void }) {
  const [resetting, setResetting] = useState(false);
  const reset = async () => {
    if (!window.confirm("This will delete ALL local data. Are you sure?")) return;
    setResetting(true);
    try {
      await invoke("reset_all_data");
      window.alert("Data reset complete. Please restart the app.");
    } catch (e) {
      console.error("Reset failed:", e);
      window.alert(`Reset failed: ${e}`);
    } finally {
      setResetting(false);
    }
  };
  return (
    <section className="settings-developer">
      <h3 className="settings-heading developer-heading">🛠️ Developer Mode</h3>
      <button type="button" className="button-danger settings-wide" disabled={resetting} onClick={() => void reset()}>
        {resetting ? "Resetting..." : "Reset All Data"}
      </button>
      <p className="settings-note">This will delete all local data.</p>
      <button type="button" className="button-secondary settings-wide" onClick={onDisable}>
        Disable Developer Mode
      </button>
    </section>
  );
}

export function SettingsDialog({ isOpen, onClose }: SettingsDialogProps) {
  const { fontSize, setFontSize } = useFontSize();
  const [skipConfirm, setSkipConfirm] = useState(getSkipDeleteConfirmation);
  const [noBackspaceDelete, setNoBackspaceDelete] = useState(getDisableBackspaceDelete);
  const [developer, setDeveloper] = useState(getDeveloperMode);
  const clicks = useRef<ClickCounter>({ count: 0, lastAt: 0 });
  const updater = useUpdater();

  // Another view may have changed a switch (the delete dialog's "Don't ask again").
  useEffect(() => {
    if (!isOpen) return;
    setSkipConfirm(getSkipDeleteConfirmation());
    setNoBackspaceDelete(getDisableBackspaceDelete());
  }, [isOpen]);

  const deletionSwitches = [
    [
      "skip-delete-confirm",
      "Skip delete confirmation",
      skipConfirm,
      (on: boolean) => {
        setSkipConfirm(on);
        setSkipDeleteConfirmation(on);
      },
    ],
    [
      "disable-backspace-delete",
      "Disable backspace block delete",
      noBackspaceDelete,
      (on: boolean) => {
        setNoBackspaceDelete(on);
        setDisableBackspaceDelete(on);
      },
    ],
  ] as const;

  const onFontLabelClick = () => {
    if (developer) return;
    const { counter, open } = countClick(clicks.current, Date.now());
    clicks.current = counter;
    if (open) {
      setDeveloper(true);
      setDeveloperMode(true);
    }
  };

  return (
    <ModalFrame
      isOpen={isOpen}
      onClose={onClose}
      title="Settings"
      titleId="settings-title"
      closeLabel="Close settings"
      titleClassName="display-font"
      widthClassName="modal-medium settings-panel"
    >
      <section className="settings-section" aria-labelledby="appearance-title">
        <h3 id="appearance-title" className="settings-heading">
          Appearance
        </h3>
        <p className="setting-label">Theme</p>
        <ThemeOptions />
        <div className="setting-row">
          <label htmlFor="font-size" className="setting-label" onClick={onFontLabelClick}>
            Font Size
          </label>
          <select
            id="font-size"
            className="settings-select"
            value={fontSize}
            onChange={(e) => setFontSize(e.target.value as FontSize)}
          >
            <option value="small">Small</option>
            <option value="medium">Medium</option>
            <option value="large">Large</option>
          </select>
        </div>
        {deletionSwitches.map(([id, label, checked, set]) => (
          <SettingSwitch key={id} id={id} label={label} checked={checked} onChange={set} />
        ))}
      </section>
      <SyncSection />
      <McpSection />
      <UpdateArea {...updater} />
      {developer && (
        <DeveloperSection
          onDisable={() => {
            setDeveloper(false);
            setDeveloperMode(false);
            clicks.current = { count: 0, lastAt: 0 };
          }}
        />
      )}
    </ModalFrame>
  );
}

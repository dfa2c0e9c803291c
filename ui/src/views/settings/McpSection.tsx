// The AI tools (MCP) section: the switch that lets MCP apps read the notes, and how to set
// this program up in them.
import { useCallback, useEffect, useState } from "react";
import { invoke, platform } from "../../bridge";
import { unstableLocationWarning } from "../../lib/mcpSetup";
import { CopyBlock } from "./CopyBlock";
import { claudeCodeCommand, mcpConfigText } from "./mcpText";
import { SettingSwitch } from "./SettingSwitch";
import { errorText } from "../../lib/errorText";

export interface McpSetup {
  enabled: boolean;
  executablePath: string;
  stableLocation: boolean;
}

const TABS = [
  ["claudeCode", "Claude Code"],
  ["json", "Other apps"],
] as const;

function readPlatform(): string {
  try {
    return platform();
  } catch {
    return "";
  }
}

export function McpSection() {
  const [os] = useState(readPlatform);
  const hidden = os === "ios";
  const [setup, setSetup] = useState<McpSetup | null>(null);
  const [tab, setTab] = useState<"claudeCode" | "json">("claudeCode");
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setSetup(await invoke<McpSetup>("mcp_get_setup"));
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    if (!hidden) void load();
  }, [hidden, load]);

  const toggle = async (enabled: boolean) => {
    setError(null);
    try {
      await invoke("mcp_set_enabled", { enabled });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    await load();
  };

  if (hidden || (!setup && !error)) return null;
  return (
    <section className="settings-section" aria-labelledby="mcp-title">
      <h3 id="mcp-title" className="settings-heading">
        AI tools (MCP)
      </h3>
      <p className="settings-note">Read-only access for MCP apps. Locked blocks are never shared.</p>
      {setup && (
        <SettingSwitch
          id="mcp-enabled"
          label="Allow AI tools to read notes"
          checked={setup.enabled}
          onChange={(on) => void toggle(on)}
        />
      )}
      {setup?.enabled && (
        <div className="mcp-setup">
          {!setup.stableLocation && <p className="settings-warning">{unstableLocationWarning(os)}</p>}
          <div className="settings-tabs" role="tablist">
            {TABS.map(([value, label]) => (
              <button
                key={value}
                type="button"
                role="tab"
                aria-selected={tab === value}
                className={`settings-tab${tab === value ? " selected" : ""}`}
                onClick={() => setTab(value)}
              >
                {label}
              </button>
            ))}
          </div>
          {tab === "claudeCode" ? (
            <>
              <p className="settings-note">{os === "macos" ? "Run once in Terminal." : "Run once in a terminal."}</p>
              <CopyBlock text={claudeCodeCommand(setup.executablePath)} label="Copy Claude Code command" />
            </>
          ) : (
            <>
              <p className="settings-note">Add to the app's MCP config, then restart it.</p>
              <CopyBlock text={mcpConfigText(setup.executablePath)} label="Copy MCP config" />
            </>
          )}
        </div>
      )}
      {error && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

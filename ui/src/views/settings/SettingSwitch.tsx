// One labelled on/off row of the settings dialog.
export interface SettingSwitchProps {
  id: string;
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
}

export function SettingSwitch({ id, label, checked, onChange, disabled = false }: SettingSwitchProps) {
  return (
    <div className="setting-row">
      <label htmlFor={id} className="setting-label">
        {label}
      </label>
      <button
        type="button"
        id={id}
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        className={`switch setting-switch${checked ? " on" : ""}`}
        onClick={() => onChange(!checked)}
      />
    </div>
  );
}

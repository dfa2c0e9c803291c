// The small submit button at the right end of a one-line form. Pressing it keeps the focus in
// the input, and its click does not reach the elements behind it.
import { useTranslation } from "react-i18next";

export function InlineSubmitButton() {
  const { t } = useTranslation();
  return (
    <button
      type="submit"
      className="inline-submit"
      onMouseDown={(e) => e.preventDefault()}
      onClick={(e) => e.stopPropagation()}
    >
      {t("block.titleSubmit")}
    </button>
  );
}

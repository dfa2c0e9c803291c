import { describe, expect, it } from "vitest";
import { en } from "./en";
import { chooseLanguage, i18n } from "./index";
import { ko } from "./ko";

function keys(obj: object, prefix = ""): string[] {
  return Object.entries(obj).flatMap(([k, v]) => (typeof v === "string" ? [prefix + k] : keys(v, `${prefix}${k}.`)));
}

describe("language choice", () => {
  it.each([
    ["stored choice wins", "fr", "ko-KR", "fr"],
    ["English web view", null, "en-US", "en"],
    ["Korean web view", null, "ko-KR", "ko"],
    ["no stored, no web view language", null, "", "ko"],
    ["empty stored value is no choice", "", "en-GB", "en"],
    ["a tag starting with a hyphen", null, "-x", "ko"],
  ])("%s", (_n, stored, browser, expected) => {
    expect(chooseLanguage(stored, browser)).toBe(expected);
  });
});

describe("texts", () => {
  it("has the same keys in both languages", () => {
    expect(keys(ko).sort()).toEqual(keys(en).sort());
  });

  it("fills placeholders as they are and falls back to English", async () => {
    await i18n.changeLanguage("en");
    expect(i18n.t("collections.deleteConfirm", { name: "Work" })).toBe('Delete the "Work" collection? Its blocks are kept.');
    // Not escaped here: React draws it as text.
    expect(i18n.t("collections.deleteConfirm", { name: "<b>x</b>" })).toContain('"<b>x</b>"');
    await i18n.changeLanguage("ko");
    expect(i18n.t("collections.deleteConfirm", { name: "Work" })).toBe('"Work" 컬렉션을 삭제할까요? 블록은 지워지지 않아요.');
    expect(i18n.t("vault.lockNow")).toBe("지금 잠그기");
    await i18n.changeLanguage("fr");
    expect(i18n.t("vault.lockNow")).toBe("Lock now");
    for (const lng of ["en", "ko"]) {
      await i18n.changeLanguage(lng);
      expect([i18n.t("vault.title"), i18n.t("vault.toggle"), i18n.t("collections.defaultName")]).toEqual(["Vault", "Vault", "Inbox"]);
    }
  });
});

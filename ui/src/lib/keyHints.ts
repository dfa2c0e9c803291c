// Key hints in this platform's terms: the texts are written with the macOS symbols, and every
// other platform shows its Ctrl and Shift names instead.
const OTHER_PLATFORMS: [string, string][] = [
  ["⇧⌘", "Shift+Ctrl+"],
  ["⌘", "Ctrl+"],
  ["⇧", "Shift+"],
];

export function keyHint(text: string, platform: string): string {
  if (platform === "macos") return text;
  let out = text;
  for (const [mac, other] of OTHER_PLATFORMS) out = out.replaceAll(mac, other);
  return out;
}

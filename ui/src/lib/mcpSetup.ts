// What the AI tools section says when the program's path will not stay valid, per platform.

export function unstableLocationWarning(platform: string): string {
  if (platform === "macos") return "Move Morvik to Applications and reopen it first.";
  // Linux: a self-updating install under ~/.local/opt, a system package, or ~/.local/bin.
  return "Install Morvik in ~/.local/opt/morvik or from a package, and reopen it first.";
}

// The name this device offers when it turns sync on or joins: the host name, else a name for
// the platform.

const PLATFORM_NAMES: Record<string, string> = {
  macos: "Mac",
  ios: "iPhone",
  windows: "Windows PC",
  linux: "Linux PC",
  android: "Android",
};

export async function defaultDeviceName(
  hostname: () => Promise<string | null | undefined>,
  platform: () => string,
): Promise<string> {
  try {
    const host = await hostname();
    if (typeof host === "string" && host.trim() !== "") {
      const name = host.trim().replace(/\.local$/, "");
      // A host name that is only ".local" leaves nothing to show.
      if (name.trim() !== "") return name;
    }
  } catch {
    // Refused or failed: the platform decides.
  }
  try {
    return PLATFORM_NAMES[platform()] ?? "Device";
  } catch {
    return "Device";
  }
}

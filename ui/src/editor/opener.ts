// The shell's service for opening links with the system's default handler.
import { invoke } from "../bridge";

export function openUrl(url: string): Promise<unknown> {
  return invoke("plugin:opener|open_url", { url });
}

// The release-notes page: https on the configured host, path "/releases/", with the anchor of a
// version. The version is URL-encoded, and a host that is not a plain host name gives no address,
// so nothing but an https page on that host is ever opened.

// The build's setting (MORVIK_RELEASE_NOTES_HOST).
const RELEASE_NOTES_HOST: string = import.meta.env.VITE_MORVIK_RELEASE_NOTES_HOST || "morvik.io";

const HOST = /^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*(?::[0-9]{1,5})?$/;

export function releaseNotesUrl(host: string, version?: string | null): string | null {
  if (!HOST.test(host)) return null;
  let url = `https://${host}/releases/`;
  if (version) url += `#v${encodeURIComponent(version)}`;
  const parsed = new URL(url);
  if (parsed.protocol !== "https:" || parsed.host !== host.toLowerCase().replace(/:443$/, "")) return null;
  return url;
}

// Opens the page through `open` (the link service); rejects when there is no secure address.
export async function openReleaseNotes(
  open: (url: string) => Promise<unknown>,
  version?: string | null,
  host: string = RELEASE_NOTES_HOST,
): Promise<void> {
  const url = releaseNotesUrl(host, version);
  if (!url || !url.startsWith("https://")) throw new Error("the release notes address is not a secure web address");
  await open(url);
}

export function SyncSection() {
  return null;
}

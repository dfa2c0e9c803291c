// The ten collection colours: chip and solid styles, light and dark. Unknown keys show gray.

export interface PaletteEntry {
  key: string;
  base: string;
  chipTextLight: string;
  chipTextDark: string;
  solidDark: string;
}

const rows: [string, string, string, string, string][] = [
  ["gray", "#9a9284", "#5f584c", "#e6e0d4", "#bcb5a8"],
  ["brown", "#a37e5a", "#6e5034", "#eed6bb", "#c5a686"],
  ["orange", "#c8794a", "#86471f", "#f7cdb0", "#dd9f78"],
  ["yellow", "#b38f2a", "#6b560f", "#f3e0a3", "#d9bd69"],
  ["green", "#7a9a62", "#43602c", "#d0e6bf", "#a1bc8c"],
  ["teal", "#5e9a8f", "#2c5d55", "#b9e6dc", "#87bcb2"],
  ["blue", "#6b8cae", "#355378", "#c9dcf1", "#95b0cc"],
  ["purple", "#8f7aae", "#544478", "#dfd3f3", "#b3a2cd"],
  ["pink", "#bf7a8e", "#7c3c50", "#f6cdd9", "#d89fb0"],
  ["red", "#b8614f", "#7a3022", "#f6c4b8", "#d48e7e"],
];

export const collectionPalette: readonly PaletteEntry[] = rows.map(
  ([key, base, chipTextLight, chipTextDark, solidDark]) => ({ key, base, chipTextLight, chipTextDark, solidDark }),
);

function paletteEntry(key: string | null | undefined): PaletteEntry {
  return collectionPalette.find((p) => p.key === key) ?? collectionPalette[0];
}

// Inline styles for a chip and a solid dot in the current theme.
export function chipStyle(key: string, dark: boolean): { background: string; color: string } {
  const p = paletteEntry(key);
  return { background: `${p.base}${dark ? "47" : "29"}`, color: dark ? p.chipTextDark : p.chipTextLight };
}

export function solidColor(key: string, dark: boolean): string {
  const p = paletteEntry(key);
  return dark ? p.solidDark : p.base;
}

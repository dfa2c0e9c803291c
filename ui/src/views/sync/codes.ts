// Pairing and recovery codes as the user types them, and the small time texts of the sync
// panel.

const CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const CODE_LENGTH = 28;

// Upper case, without spaces and dashes of any kind; I and L read as 1, O as 0.
export function normaliseCode(text: string): string {
  return text
    .toUpperCase()
    .replace(/[\s\-\u2010-\u2015\u2212]+/g, "")
    .replace(/[IL]/g, "1")
    .replace(/O/g, "0");
}

export function groupCode(text: string): string {
  const parts: string[] = [];
  for (let i = 0; i < text.length; i += 4) parts.push(text.slice(i, i + 4));
  return parts.join("-");
}

const inAlphabet = (text: string) => [...text].every((c) => CODE_ALPHABET.includes(c));

export function isValidCode(normalised: string): boolean {
  return normalised.length === CODE_LENGTH && inAlphabet(normalised);
}

// The message for a normalised input, or null while it is a valid code or a prefix of one.
export function codeProblem(normalised: string): string | null {
  if (!inAlphabet(normalised)) return "The code contains characters that aren't used in codes.";
  if (normalised.length > CODE_LENGTH) return "The code is too long.";
  return null;
}

// Reformats `text` with the caret at `caret`: the grouped code and where the caret goes in it
// (after the same symbol it followed).
export function reformat(text: string, caret: number): { value: string; caret: number } {
  const value = groupCode(normaliseCode(text));
  const k = normaliseCode(text.slice(0, caret)).length;
  return { value, caret: k === 0 ? 0 : Math.min(value.length, k + Math.floor((k - 1) / 4)) };
}

// Rounds halves upwards, as every rounding of the panel does.
const round = (x: number) => Math.floor(x + 0.5);

export function relativeTime(iso: string | null | undefined, now: number = Date.now()): string | null {
  if (!iso) return null;
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return null;
  const s = Math.max(0, round((now - at) / 1000));
  if (s < 45) return "just now";
  const m = round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = round(m / 60);
  if (h < 24) return `${h} h ago`;
  return `${round(h / 24)} d ago`;
}

// Whole seconds left as m:ss.
export function remainingTime(seconds: number): string {
  const left = Math.max(0, Math.floor(seconds));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
}

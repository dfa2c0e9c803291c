import { Timeline } from "./views/timeline/Timeline";
import { LanguageProvider, ThemeProvider } from "./views/timeline/providers";

export function App() {
  return (
    <LanguageProvider>
      <ThemeProvider>
        <Timeline />
      </ThemeProvider>
    </LanguageProvider>
  );
}

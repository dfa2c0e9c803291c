import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "./bridge";
import "./index.css";

type Answer = { status: "waiting" | "ok" | "error"; text: string };

// Opens the database once and reads this installation's settings through the bridge.
async function initDatabase(): Promise<unknown> {
  await invoke("plugin:sql|load", { db: "sqlite:local.db" });
  return invoke("get_app_settings");
}

function App() {
  const [answer, setAnswer] = useState<Answer>({ status: "waiting", text: "" });
  useEffect(() => {
    initDatabase().then(
      (settings) => setAnswer({ status: "ok", text: JSON.stringify(settings) }),
      (error) => {
        console.error("Failed to initialize application:", error);
        setAnswer({ status: "error", text: String(error) });
      },
    );
  }, []);
  return (
    <main className="app">
      <h1>Morvik</h1>
      <p>Application settings:</p>
      <output id="app-settings" data-status={answer.status}>
        {answer.text}
      </output>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<App />);

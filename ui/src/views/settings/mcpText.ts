// The two setup texts of the AI tools section: a command line for the assistant's terminal
// tool and a configuration entry for other MCP apps. Both start this executable with "--mcp".

const MCP_SERVER_NAME = "morvik";

// POSIX single quoting: the shell reads the result back as exactly `text`.
function shellQuote(text: string): string {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

export function claudeCodeCommand(executablePath: string): string {
  return `claude mcp add --scope user ${MCP_SERVER_NAME} -- ${shellQuote(executablePath)} --mcp`;
}

export function mcpConfigText(executablePath: string): string {
  return JSON.stringify({ mcpServers: { [MCP_SERVER_NAME]: { command: executablePath, args: ["--mcp"] } } }, null, 2);
}

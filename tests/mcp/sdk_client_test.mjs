// Runs the "--mcp" server under the official MCP TypeScript SDK client over standard input and
// output: the handshake, the tool list and calls of every tool.
//
//   node tests/mcp/sdk_client_test.mjs MORVIK_EXECUTABLE MORVIK_TEST_HOST
//
// The SDK is loaded from $MORVIK_NODE_MODULES (default: <repo>/ui/node_modules). The notes
// database is made by the headless desktop host (schema and the access switch through its
// mcp_set_enabled command); the test rows are added with the sqlite3 shell.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [serverPath, hostPath] = process.argv.slice(2);
if (!serverPath || !hostPath) {
  console.error('usage: node sdk_client_test.mjs MORVIK_EXECUTABLE MORVIK_TEST_HOST');
  process.exit(2);
}
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const nodeModules = process.env.MORVIK_NODE_MODULES || join(repo, 'ui', 'node_modules');
const sdkDir = join(nodeModules, '@modelcontextprotocol', 'sdk');

// The ESM file of an SDK subpath, by the package's own export map.
function sdkEntry(subpath) {
  const pkg = JSON.parse(readFileSync(join(sdkDir, 'package.json'), 'utf8'));
  let target = pkg.exports[subpath]?.import;
  if (!target && pkg.exports['./*']) target = pkg.exports['./*'].import.replace('*', subpath.slice(2));
  assert.ok(target, `the SDK exports no ${subpath}`);
  return pathToFileURL(join(sdkDir, target)).href;
}

const { Client } = await import(sdkEntry('./client/index.js'));
const { StdioClientTransport } = await import(sdkEntry('./client/stdio.js'));

const watchdog = setTimeout(() => {
  console.error('sdk client test: timed out');
  process.exit(1);
}, 90_000);

// Starts the desktop host, waits for its start-up, turns AI tool access on, and stops it.
function enableAccess(dataDir) {
  return new Promise((resolvePromise, reject) => {
    const host = spawn(hostPath, ['--data-dir', dataDir], { stdio: ['pipe', 'pipe', 'inherit'] });
    let buffered = '';
    let asked = false;
    let tries = 0;
    const ask = () => {
      tries += 1;
      host.stdin.write(JSON.stringify({ id: tries, cmd: 'mcp_set_enabled', args: { enabled: true } }) + '\n');
    };
    host.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = JSON.parse(buffered.slice(0, nl));
        buffered = buffered.slice(nl + 1);
        if (line.event && JSON.stringify(line).includes('startupSyncCompleted') && !asked) {
          asked = true;
          ask();
        } else if ('id' in line) {
          if ('ok' in line) host.stdin.end();
          else if (tries < 20) setTimeout(ask, 100);
          else reject(new Error(`mcp_set_enabled failed: ${line.err}`));
        }
      }
    });
    host.on('error', reject);
    host.on('exit', (code) => (code === 0 ? resolvePromise() : reject(new Error(`host exited with ${code}`))));
  });
}

const dataDir = mkdtempSync(join(tmpdir(), 'morvik-sdk-'));
try {
  await enableAccess(dataDir);
  const db = join(dataDir, 'local.db');
  const rows = spawnSync('sqlite3', [db], {
    encoding: 'utf8',
    input: `
      INSERT INTO collections (collectionId, name, color, createdAt, version) VALUES ('c-home', 'Home', '', '2026-01-01', 'v1');
      INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version, isLocked, title)
        VALUES ('blk-1', 'Buy oat milk', 't', '2026-11-17T10:00:00Z', '2026-11-17', 'a0', 'v1', 0, 'Shopping'),
               ('blk-2', 'secret milk', 't', '2026-11-17T11:00:00Z', '2026-11-17', 'a1', 'v1', 1, 'Locked');
      INSERT INTO block_collections (blockId, collectionId, version) VALUES ('blk-1', 'c-home', 'v1');
    `,
  });
  assert.equal(rows.status, 0, `sqlite3 failed: ${rows.error ?? rows.stderr}`);

  const transport = new StdioClientTransport({
    command: serverPath,
    args: ['--mcp'],
    env: { ...process.env, MORVIK_DB: db },
    stderr: 'pipe',
  });
  let serverErrors = '';
  transport.stderr?.on('data', (chunk) => (serverErrors += chunk));
  const client = new Client({ name: 'morvik-sdk-test', version: '1.0.0' });
  await client.connect(transport);

  assert.deepEqual(client.getServerVersion(), { name: 'morvik', version: '0.2.5' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Morvik is the user's daily note app/);
  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['search_notes', 'get_notes_by_date', 'recent_notes', 'list_collections'],
  );
  for (const t of tools) assert.deepEqual(t.annotations, { openWorldHint: false, readOnlyHint: true });
  assert.deepEqual(tools[0].inputSchema.required, ['query']);

  const text = (result) => {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    return result.content[0].text;
  };

  const search = await client.callTool({ name: 'search_notes', arguments: { query: 'milk', collection: 'home' } });
  assert.equal(search.isError, undefined);
  assert.equal(
    text(search),
    '## 2026-11-17\n\n<!-- block blk-1 \u00b7 edited 2026-11-17T10:00:00Z \u00b7 collections: Home -->\n### Shopping\nBuy oat milk\n',
  );
  const byDate = await client.callTool({ name: 'get_notes_by_date', arguments: { from: '2026-11-17' } });
  assert.ok(text(byDate).includes('blk-1') && !text(byDate).includes('secret'));
  const recent = await client.callTool({ name: 'recent_notes', arguments: { limit: 5 } });
  assert.ok(!text(recent).includes('blk-2'));
  const listing = await client.callTool({ name: 'list_collections', arguments: {} });
  assert.equal(
    text(listing),
    'Collections (locked notes are not counted):\n- Inbox (id: default): 1 notes\n- Home (id: c-home): 1 notes\n',
  );
  const bad = await client.callTool({ name: 'get_notes_by_date', arguments: { from: '2026-02-30' } });
  assert.equal(bad.isError, true);
  assert.equal(text(bad), '`from` must be a date like 2026-11-17');

  await client.close();
  assert.equal(serverErrors, '');
  console.log('sdk client test: ok');
} finally {
  clearTimeout(watchdog);
  rmSync(dataDir, { recursive: true, force: true });
}

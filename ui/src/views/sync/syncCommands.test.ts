// Setting up or turning off sync asks for the vault's authentication when locked notes exist.
import { beforeEach, describe, expect, it, vi } from "vitest";

const fake = vi.hoisted(() => ({
  calls: [] as string[],
  blocks: [] as { isLocked: boolean }[],
  unlocked: false,
  unlockAnswer: true,
  // The back end's own check: locked notes it knows of, whether shown or not.
  lockedInBackEnd: false,
}));

vi.mock("../../bridge", () => ({
  invoke: async (cmd: string) => {
    fake.calls.push(cmd);
    if (fake.lockedInBackEnd && !fake.unlocked) throw "VAULT_LOCKED";
    return cmd === "sync_setup_new" ? { recoveryPhrase: "P" } : null;
  },
  platform: () => "linux",
}));
vi.mock("../../stores/blockStore", () => ({
  useBlockStore: { getState: () => ({ blocks: fake.blocks }) },
}));
vi.mock("../../stores/vaultActions", () => ({
  vaultActions: {
    unlock: async () => {
      fake.calls.push("unlock");
      fake.unlocked = fake.unlockAnswer;
      return fake.unlockAnswer;
    },
  },
}));

import { SETUP_REFUSED, syncCommands } from "./syncCommands";

beforeEach(() => {
  fake.calls = [];
  fake.blocks = [];
  fake.unlocked = false;
  fake.unlockAnswer = true;
  fake.lockedInBackEnd = false;
});

describe("sync set-up with locked notes", () => {
  const commands = [
    { name: "new account", run: () => syncCommands.setupNew("Laptop"), cmd: "sync_setup_new" },
    { name: "pairing", run: () => syncCommands.setupPair("CODE", "Laptop"), cmd: "sync_setup_pair" },
    { name: "turning off", run: () => syncCommands.disable(), cmd: "sync_disable" },
  ];

  for (const c of commands) {
    it(`${c.name}: asks nothing without locked notes`, async () => {
      await c.run();
      expect(fake.calls).toEqual([c.cmd]);
    });

    it(`${c.name}: asks for the authentication first when a shown note is locked`, async () => {
      fake.blocks = [{ isLocked: false }, { isLocked: true }];
      fake.lockedInBackEnd = true;
      await c.run();
      expect(fake.calls).toEqual(["unlock", c.cmd]);
    });

    it(`${c.name}: asks when the back end finds a locked note that is not shown`, async () => {
      fake.lockedInBackEnd = true;
      await c.run();
      expect(fake.calls).toEqual([c.cmd, "unlock", c.cmd]);
    });

    it(`${c.name}: a refused authentication changes nothing`, async () => {
      fake.blocks = [{ isLocked: true }];
      fake.lockedInBackEnd = true;
      fake.unlockAnswer = false;
      await expect(c.run()).rejects.toThrow(SETUP_REFUSED);
      expect(fake.calls).toEqual(["unlock"]);
    });
  }
});

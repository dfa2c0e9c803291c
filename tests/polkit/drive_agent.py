"""Runs the unlock probe as the test user twice, with pkttyagent for the probe's process on a
pseudo-terminal typing the right password, then a wrong one. Every wait is bounded."""
import os
import pty
import select
import subprocess
import sys
import time

probe, action, uid = sys.argv[1], sys.argv[2], sys.argv[3]
as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def attempt(password):
    client = subprocess.Popen(as_user + [probe, action], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pid = client.stdout.readline().strip()
    agent, tty = pty.fork()
    if agent == 0:
        os.execvp("setpriv", as_user + ["pkttyagent", "--process", pid])
    try:
        # The agent is registered once it waits on its terminal; give it a moment, bounded.
        time.sleep(1.0)
        client.stdin.write("go\n")
        client.stdin.flush()
        seen, typed = b"", False
        deadline = time.time() + 30
        while time.time() < deadline and client.poll() is None:
            ready, _, _ = select.select([tty], [], [], 0.2)
            if not ready:
                continue
            try:
                seen += os.read(tty, 4096)
            except OSError:
                break
            if not typed and b"Password:" in seen:
                os.write(tty, (password + "\n").encode())
                typed = True
        out = client.communicate(timeout=30)[0].strip()
        return client.returncode, out, typed, seen.decode(errors="replace")
    finally:
        if client.poll() is None:
            client.kill()
        try:
            os.kill(agent, 15)
            os.waitpid(agent, 0)
        except OSError:
            pass


failures = 0
for password, want_code, want_out in [
    ("right horse battery", 0, "authorized"),
    ("wrong horse battery", 1, "refused: authentication failed"),
]:
    code, out, typed, agent_text = attempt(password)
    ok = code == want_code and out == want_out and typed
    print(f"{'ok' if ok else 'FAILED'}: password {'right' if want_code == 0 else 'wrong'}: "
          f"exit {code}, '{out}', prompt {'answered' if typed else 'never shown'}")
    if not ok:
        failures += 1
        print("--- agent\n" + agent_text)
sys.exit(1 if failures else 0)

"""Runs the unlock probe as the test user twice, with pkttyagent for the probe's process on a
pseudo-terminal typing the right password, then a wrong one; then once for an action whose
policy is not installed, which must be refused with a sentence that says so. Every wait is
bounded."""
import os
import pty
import select
import subprocess
import sys
import termios
import time

probe, action, uid = sys.argv[1], sys.argv[2], sys.argv[3]
as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def read_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().strip() if ready else ""


def attempt(password):
    client = subprocess.Popen(as_user + [probe, action], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pid = read_line(client.stdout, 30)
    # pkttyagent closes the notify descriptor once it is registered for the probe's process.
    registered_r, registered_w = os.pipe()
    os.set_inheritable(registered_w, True)
    agent, tty = pty.fork()
    if agent == 0:
        os.close(registered_r)
        os.execvp("setpriv", as_user + ["pkttyagent", "--process", pid, "--notify-fd", str(registered_w)])
    os.close(registered_w)
    try:
        ready, _, _ = select.select([registered_r], [], [], 30)
        registered = bool(ready) and os.read(registered_r, 1) == b""
        client.stdin.write("go\n")
        client.stdin.flush()
        # Every prompt (an agent may ask again after a failure) gets the same password.
        seen, prompts_answered, open_tty = b"", 0, True
        deadline = time.time() + 90
        while time.time() < deadline and client.poll() is None:
            if not open_tty:
                time.sleep(0.2)
                continue
            ready, _, _ = select.select([tty], [], [], 0.2)
            if not ready:
                continue
            try:
                seen += os.read(tty, 4096)
            except OSError:
                open_tty = False
                continue
            if seen.count(b"Password:") > prompts_answered and prompts_answered < 3:
                # The agent turns echo off with a flush after its prompt: typed earlier, the
                # password would be dropped and the agent would wait for ever.
                quiet_by = time.time() + 10
                while time.time() < quiet_by and termios.tcgetattr(tty)[3] & termios.ECHO:
                    time.sleep(0.05)
                time.sleep(0.1)
                os.write(tty, (password + "\n").encode())
                prompts_answered += 1
        typed = prompts_answered > 0
        if client.poll() is None:
            client.kill()
        out = client.communicate(timeout=10)[0].strip()
        text = seen.decode(errors="replace")
        if not registered:
            text = "(the agent never reported its registration)\n" + text
        return client.returncode, out, typed, text
    finally:
        os.close(registered_r)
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
# Without the policy file polkitd knows no such action: the vault says what is missing.
missing = action + "-not-installed"
client = subprocess.Popen(as_user + [probe, missing], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    read_line(client.stdout, 30)
    client.stdin.write("go\n")
    client.stdin.flush()
    out = client.communicate(timeout=60)[0].strip()
except subprocess.TimeoutExpired:
    client.kill()
    out = "(no answer in 60 s)"
want = ("refused: The system cannot ask for your password because the unlock permission (polkit action "
        f"{missing}) is not installed. Install the application's policy file into "
        "/usr/share/polkit-1/actions and try again.")
ok = client.returncode == 1 and out == want
print(f"{'ok' if ok else 'FAILED'}: action not installed: exit {client.returncode}, '{out}'")
if not ok:
    failures += 1
sys.exit(1 if failures else 0)

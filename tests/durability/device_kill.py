#!/usr/bin/env python3
"""The desktop's notes database under SIGKILL: the headless host (the desktop assembly without a
window) saves blocks from several threads at once while it is killed again and again; after each
restart every save it answered true for must be there at its version or newer, with its text,
and local.db must pass its integrity check while the host is down.

  python3 device_kill.py HOST_EXECUTABLE [--rounds N] [--seed S]

MORVIK_KILL_ROUNDS also sets the rounds (default 5). Exits 0 when nothing was lost.
"""
import argparse, json, os, random, signal, sqlite3, subprocess, sys, tempfile, threading, time

ap = argparse.ArgumentParser()
ap.add_argument('host')
ap.add_argument('--rounds', type=int, default=int(os.environ.get('MORVIK_KILL_ROUNDS', '5')))
ap.add_argument('--seed', type=int, default=7)
ap.add_argument('--writers', type=int, default=4)
args = ap.parse_args()
rnd = random.Random(args.seed)
faults = []


def fault(message):
    faults.append(message)
    print('FAULT', message, flush=True)


class Host:
    """One run of the host: requests by line on its input, answers and events on its output."""

    def __init__(self, data_dir, log_path):
        self.log_path = log_path
        self.p = subprocess.Popen([args.host, '--data-dir', data_dir], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=open(log_path, 'w'), text=True, bufsize=1)
        self.cv = threading.Condition()
        self.answers, self.events, self.next_id, self.alive = {}, [], 0, True
        self.write_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.cv:
                if 'event' in msg:
                    self.events.append(msg.get('payload', {}).get('type'))
                else:
                    self.answers[msg.get('id')] = msg
                self.cv.notify_all()
        with self.cv:
            self.alive = False
            self.cv.notify_all()

    def log_tail(self):
        """How the run ended: its exit status (once it has ended) and the end of its log."""
        try:
            status = self.p.wait(5)
        except subprocess.TimeoutExpired:
            status = 'still running'
            if os.environ.get('MORVIK_KILL_STACKS'):
                status += '\n' + subprocess.run(['gdb', '-batch', '-p', str(self.p.pid), '-ex', 'thread apply all bt'],
                                                 capture_output=True, text=True).stdout[-20000:]
        with open(self.log_path, errors='replace') as f:
            return f'exit status {status}; log: ' + f.read()[-2000:]

    def wait_event(self, name, seconds=180):
        end = time.time() + seconds
        with self.cv:
            while name not in self.events and self.alive and time.time() < end:
                self.cv.wait(0.5)
            return name in self.events

    def call(self, cmd, cmd_args, seconds=60):
        """The answer ({"ok": ...} or {"err": ...}), or None when the host went away first."""
        with self.cv:
            self.next_id += 1
            rid = self.next_id
        try:
            with self.write_lock:
                self.p.stdin.write(json.dumps({'id': rid, 'cmd': cmd, 'args': cmd_args}) + '\n')
                self.p.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            return None
        end = time.time() + seconds
        with self.cv:
            while rid not in self.answers and self.alive and time.time() < end:
                self.cv.wait(0.5)
            return self.answers.pop(rid, None)

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()


seq = [0]
seq_lock = threading.Lock()


def new_version():
    # UUID version 7 text with the time now: later saves sort after earlier ones.
    with seq_lock:
        seq[0] += 1
        n = seq[0]
    ms = time.time_ns() // 1_000_000
    return f'{ms >> 16:08x}-{ms & 0xffff:04x}-7{n >> 12 & 0xfff:03x}-8{n & 0xfff:03x}-{rnd.getrandbits(48):012x}'


def content_for(version, size):
    return f'saved {version} ' + 'x' * size


data_dir = tempfile.mkdtemp(prefix='morvik-device-kill-')
log_dir = tempfile.mkdtemp(prefix='morvik-device-kill-logs-')
acked = {}  # blockId -> newest version answered true (a save's, or the creation's)
saved_texts = set()  # versions that a save wrote (their text starts "saved VERSION ")
acked_lock = threading.Lock()
blocks = []
checked = 0

# One start more than kills: the last start only checks what the last kill left.
for round_no in range(1, args.rounds + 2):
    host = Host(data_dir, os.path.join(log_dir, f'host-{round_no}.log'))
    started_at = time.time()
    if not host.wait_event('startupSyncCompleted'):
        fault(f'round {round_no}: the host did not start in {time.time() - started_at:.0f} s '
              f'(events {host.events}, output open {host.alive}): {host.log_tail()}')
        host.kill()
        break
    stored = host.call('load_all_blocks', {})
    if not stored or 'ok' not in stored:
        fault(f'round {round_no}: load_all_blocks answered {stored}')
        host.kill()
        break
    by_id = {b['blockId']: b for b in stored['ok']}
    with acked_lock:
        for block_id, version in acked.items():
            checked += 1
            b = by_id.get(block_id)
            if b is None:
                fault(f'round {round_no}: block {block_id} saved at {version} is gone')
            elif b['version'] < version:
                fault(f'round {round_no}: block {block_id} saved at {version} came back at {b["version"]}')
            elif b['version'] == version and version in saved_texts and not b['content'].startswith(f'saved {version} '):
                fault(f'round {round_no}: block {block_id} at {version} holds other text')
    if faults or round_no > args.rounds:
        host.kill()
        break
    while len(blocks) < 40:
        made = host.call('create_block', {'assignedDate': '2026-12-%02d' % (1 + len(blocks) % 28),
                                          'insertAfterBlockId': None, 'collectionId': None})
        if not made or 'ok' not in made:
            fault(f'round {round_no}: create_block answered {made}')
            break
        blocks.append(made['ok']['blockId'])
        acked[made['ok']['blockId']] = made['ok']['version']

    stop = threading.Event()

    def write(seed):
        r = random.Random(seed)
        for _ in range(1_000_000):
            if stop.is_set():
                return
            block_id = r.choice(blocks)
            version = new_version()
            size = r.choice([10, 1_000, 20_000, 100_000])
            answer = host.call('save_block_immediate',
                               {'blockId': block_id, 'content': content_for(version, size), 'version': version},
                               seconds=30)
            if answer is None:
                return  # killed
            if answer.get('ok') is True:
                with acked_lock:
                    saved_texts.add(version)
                    if acked.get(block_id, '') < version:
                        acked[block_id] = version

    writers = [threading.Thread(target=write, args=(round_no * 100 + i,)) for i in range(args.writers)]
    for w in writers:
        w.start()
    time.sleep(rnd.uniform(0.5, 3.0))
    host.kill()
    stop.set()
    for w in writers:
        w.join(30)

    db = sqlite3.connect(os.path.join(data_dir, 'local.db'))
    check = db.execute('PRAGMA integrity_check').fetchone()[0]
    db.close()
    if check != 'ok':
        fault(f'round {round_no}: integrity_check says {check[:200]}')
        break
    print(f'round {round_no}: {len(acked)} blocks saved, {checked} saves checked so far', flush=True)

print(f'{args.rounds} kills, {checked} saves checked, {len(faults)} lost or damaged', flush=True)
subprocess.run(['rm', '-rf', data_dir, log_dir])
sys.exit(1 if faults else 0)

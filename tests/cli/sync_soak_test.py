#!/usr/bin/env python3
"""Seeded soak of three devices on one sync Garden, through tavlo-invoke only.

The devices reach the test relay (127.0.0.1) through a small proxy that replays, reorders and
doubles the bundles of pulled pages. Each round every device does a few random things a person
does (edits, new notes, today's daily note, often on two devices at once, trash, restore,
re-create a trashed note's id, now and then disconnect and join again with "merge") and syncs;
some syncs are killed with SIGKILL at a random moment. Now and then two devices make the same new
note (a new note or a new day's note, with the same text or two) and both sync while the proxy
hides what was uploaded meanwhile, so both upload before either sees the other's, as syncs at
the same moment do; right after, both hold one note with one front matter, the same text as it
was. After the last round the proxy behaves
and every device syncs until nothing changes. Then:

  - every device's synchronised files are byte for byte the same;
  - no note has two front matters;
  - every text a device held when one of its syncs went through appears whole in some note,
    version, kept copy or Trash entry of some device, unless the person on that device replaced
    it by a save of their own (saves seconds apart are one step of the history by design);
  - the last sync_now of every device succeeded.

  sync_soak_test.py TAVLO_INVOKE TAVLO_TEST_RELAY [--seed N | --seeds N,M,... | --random]
                    [--rounds N] [--keep]

Without a seed it runs the fixed list of seeds (FIXED_SEEDS), so a run of `make test` does not
depend on luck; --random runs one fresh seed. Each seed is printed first; the same seed replays
the same choices (timing may still differ).
"""

import argparse
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

TOKEN = "creation-token-0123456789abcdefXYZ"
DEVICES = ("a", "b", "c")
DAYS = ("2025-07-01", "2025-07-02", "2025-07-03")
WORDS = ("plan", "milk", "river", "letter", "garden", "window", "blue", "call", "draft", "seed")


class Proxy:
    """Forwards every request to the relay; pulled pages come back replayed, reordered or doubled."""

    def __init__(self, relay_port, rng):
        self.relay_port = relay_port
        self.rng = rng
        self.lock = threading.Lock()
        self.faults = True
        self.counts = {"replayed": 0, "reordered": 0, "doubled": 0, "plain": 0}
        self.newest = 0  # the newest cursor an upload was given
        self.frozen_at = None  # pulls see nothing after this cursor while set
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self, method, target, body):
                conn = http.client.HTTPConnection("127.0.0.1", proxy.relay_port, timeout=30)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "content-length", "connection")}
                conn.request(method, target, body=body, headers=headers)
                answer = conn.getresponse()
                data = answer.read()
                kept = [(k, v) for k, v in answer.getheaders()
                        if k.lower() not in ("content-length", "connection", "transfer-encoding")]
                conn.close()
                return answer.status, kept, data

            def answer(self, status, headers, data):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, headers, data = self.forward("POST", self.path, body)
                if status == 200 and self.path.endswith("/bundles"):
                    try:
                        cursor = json.loads(data).get("cursor")
                    except ValueError:
                        cursor = None
                    if isinstance(cursor, int):
                        with proxy.lock:
                            proxy.newest = max(proxy.newest, cursor)
                self.answer(status, headers, data)

            def do_GET(self):
                status, headers, data = self.forward("GET", self.path, None)
                parsed = urllib.parse.urlparse(self.path)
                after = urllib.parse.parse_qs(parsed.query).get("after")
                if status == 200 and parsed.path.endswith("/bundles") and after:
                    data = proxy.mangle(self, parsed.path, int(after[0]), data)
                self.answer(status, headers, data)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a killed sync drops its connection mid-request

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def freeze(self):
        """From now on pulls see only what was uploaded before: two devices that sync now both
        upload before either sees the other's bundles, as syncs at the same moment do."""
        with self.lock:
            self.frozen_at = self.newest

    def thaw(self):
        with self.lock:
            self.frozen_at = None

    def mangle(self, handler, path, after, data):
        page = json.loads(data)
        bundles = page.get("bundles", [])
        with self.lock:
            if self.frozen_at is not None:
                kept = [b for b in bundles if b["cursor"] <= self.frozen_at]
                if len(kept) < len(bundles):
                    bundles = kept
                    page["cursor"] = max([after] + [b["cursor"] for b in kept])
                    page["hasMore"] = False
            mode = self.rng.choice(("plain", "replayed", "reordered", "doubled")) if self.faults else "plain"
            if mode == "replayed" and after > 0:
                # Bundles at or before `after` listed again before the page.
                since = self.rng.randrange(0, after)
                status, _, old = handler.forward("GET", f"{path}?after={since}", None)
                if status == 200:
                    earlier = [b for b in json.loads(old).get("bundles", []) if b["cursor"] <= after]
                    bundles = earlier + bundles
            elif mode == "reordered":
                self.rng.shuffle(bundles)
            elif mode == "doubled" and bundles:
                for b in self.rng.sample(bundles, self.rng.randint(1, len(bundles))):
                    bundles.insert(self.rng.randrange(len(bundles) + 1), b)
            else:
                mode = "plain"
            self.counts[mode] += 1
        page["bundles"] = bundles
        return json.dumps(page).encode()

    def close(self):
        self.server.shutdown()


class Soak:
    def __init__(self, args, seed):
        self.invoke = args.invoke
        self.rng = random.Random(seed)
        # Notes made on two devices at once draw from a stream of their own and are left out of
        # what the other steps choose from, so adding them changed no earlier seed's choices.
        self.trng = random.Random(seed ^ 0x5EED)
        self.together_ids = set()
        self.work = tempfile.mkdtemp(prefix="tavlo-sync-soak-")
        self.failures = []
        self.saved = []  # (device, id, text) of every save that was answered
        self.sent = set()  # (device, path, body) a device held when one of its syncs went through
        self.kills = 0
        self.syncs = 0
        self.rejoins = 0
        self.togethers = 0
        self.code = None
        self.next_note = 0
        self.log = open(os.path.join(self.work, "calls.log"), "w")
        relay_out = open(os.path.join(self.work, "relay.port"), "w+")
        self.relay = subprocess.Popen([args.relay, "--create-token", TOKEN, "--page-size", "3"],
                                      stdout=relay_out, stderr=subprocess.DEVNULL)
        for _ in range(500):
            relay_out.seek(0)
            line = relay_out.readline().strip()
            if line:
                break
            time.sleep(0.02)
        self.proxy = Proxy(int(line), random.Random(self.rng.random()))
        self.url = f"http://127.0.0.1:{self.proxy.port}"
        for i, d in enumerate(DEVICES):
            garden = self.garden(d)
            os.makedirs(os.path.join(garden, ".tavlo"))
            os.makedirs(self.app(d))
            with open(os.path.join(garden, ".tavlo", "garden.yaml"), "w") as f:
                f.write(f"version: 1\nid: 0190a0d2-8c4e-7b7a-9b1e-3f2a6c0d4f7{i}\n")
            with open(os.path.join(self.app(d), "garden-location.yaml"), "w") as f:
                f.write(f"version: 2\nkind: filesystem\npath: {garden}\n")

    def app(self, d):
        return os.path.join(self.work, d, "app")

    def garden(self, d):
        return os.path.join(self.work, d, "garden")

    def call(self, d, command, args=None, kill_after=None):
        argv = [self.invoke, "--app-data", self.app(d), command]
        if args is not None:
            argv.append(json.dumps(args))
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if kill_after is not None:
            try:
                out, err = proc.communicate(timeout=kill_after)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
                proc.communicate()
                self.log.write(f"{d} {command}: killed after {kill_after:.3f}s\n")
                return None, "killed"
        else:
            out, err = proc.communicate(timeout=300)
        self.log.write(f"{d} {command} (exit {proc.returncode}): {out.strip()[:300]} {err.strip()[:300]}\n")
        return proc.returncode, out.strip()

    def fail(self, what):
        self.failures.append(what)
        print("FAIL", what)

    # ---- what a person does ----

    def notes_on(self, d, folder="notes"):
        path = os.path.join(self.garden(d), folder)
        names = sorted(n[:-3] for n in os.listdir(path) if n.endswith(".md")) if os.path.isdir(path) else []
        return [n for n in names if n not in self.together_ids]

    def text(self, d, r, rng=None):
        rng = rng or self.rng
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
        return f"{d} round {r}: {words} #{rng.randrange(10**6)}\n"

    def save(self, d, note_id, text, daily=False):
        document = {"id": note_id, "kind": "daily" if daily else "note",
                    "title": None if daily else note_id.capitalize(),
                    "date": note_id if daily else None, "content": text,
                    "updatedAt": "2025-01-01T00:00:00Z"}
        path = f"{'daily' if daily else 'notes'}/{note_id}.md"
        replaced = dict(self.bodies(d)).get(path)
        rc, _ = self.call(d, "save_note", {"request": {"document": document}})
        if rc == 0:
            self.saved.append((d, note_id, text))
            # The person replaced their own text here: saves seconds apart are one step of the
            # note's history by design, so it is no longer sync's to keep (another device that
            # held it still answers for its copy).
            self.sent.discard((d, path, replaced))

    def trash_entries(self, d):
        rc, out = self.call(d, "list_trash")
        if rc != 0:
            return []
        try:
            listed = json.loads(out)
        except ValueError:
            return []
        entries = listed if isinstance(listed, list) else listed.get("entries", [])
        return [e for e in entries if isinstance(e, dict) and "id" in e]

    def act(self, d, r):
        choice = self.rng.choices(
            ("edit", "new", "daily", "trash", "restore", "recreate"), (5, 2, 3, 2, 2, 1))[0]
        notes = self.notes_on(d)
        if choice == "edit" and notes:
            self.save(d, self.rng.choice(notes), self.text(d, r))
        elif choice == "new" or (choice == "edit" and not notes):
            self.next_note += 1
            self.save(d, f"note-{self.next_note}", self.text(d, r))
        elif choice == "daily":
            self.save(d, self.rng.choice(DAYS), self.text(d, r), daily=True)
        elif choice == "trash":
            candidates = [("notes", n) for n in notes] + [("daily", n) for n in self.notes_on(d, "daily")]
            if candidates:
                _, note_id = self.rng.choice(candidates)
                self.call(d, "trash_note", {"request": {"id": note_id}})
        elif choice == "restore":
            entries = self.trash_entries(d)
            if entries:
                entry = self.rng.choice(entries)
                self.call(d, "restore_note", {"request": {"id": entry["id"]}})
        elif choice == "recreate":
            entries = self.trash_entries(d)
            if entries:
                entry = self.rng.choice(entries)
                note_id = entry.get("noteId", "")
                daily = entry.get("kind") == "daily"
                if note_id and not os.path.exists(
                        os.path.join(self.garden(d), "daily" if daily else "notes", note_id + ".md")):
                    self.save(d, note_id, self.text(d, r), daily=daily)

    def bodies(self, d):
        """The body of every note file of the device: (path, body)."""
        out = []
        for path, data in self.tree(d).items():
            parts = data.decode("utf-8", "replace").split("\n---\n", 1)
            if len(parts) == 2:
                out.append((path, parts[1].lstrip("\n")))
        return out

    def sync(self, d, may_kill=True):
        self.syncs += 1
        before = self.bodies(d)
        if may_kill and self.rng.random() < 0.25:
            self.kills += 1
            rc, out = self.call(d, "sync_now", kill_after=self.rng.uniform(0.0, 0.5))
        else:
            rc, out = self.call(d, "sync_now")
        # What a device held when a sync of it went through was sent: from then on sync must
        # keep it somewhere (a note, a version, a kept copy), whatever the others did.
        if rc == 0:
            for path, body in before:
                if body.strip():
                    self.sent.add((d, path, body))
        return rc, out

    def together(self, r):
        """Two devices make the same new note (a new note or a new day's note) and both sync
        before either pulls the other's: one note with one front matter on both, the same text
        as it was, different texts both kept whole."""
        self.togethers += 1
        d1, d2 = self.trng.sample(DEVICES, 2)
        daily = self.trng.random() < 0.5
        if daily:
            n = self.togethers - 1
            note_id = f"20{26 + n // 336:02d}-{1 + n // 28 % 12:02d}-{1 + n % 28:02d}"
        else:
            note_id = f"both-{self.togethers}"
        self.together_ids.add(note_id)
        same = self.trng.random() < 0.3
        first = self.text(d1, r, self.trng)
        second = first if same else self.text(d2, r, self.trng)
        self.save(d1, note_id, first, daily=daily)
        self.save(d2, note_id, second, daily=daily)
        self.proxy.freeze()
        try:
            self.sync(d1, may_kill=False)
            self.sync(d2, may_kill=False)
        finally:
            self.proxy.thaw()
        for d in (d1, d2, d1):
            self.sync(d, may_kill=False)
        path = f"{'daily' if daily else 'notes'}/{note_id}.md"
        trees = {d: self.tree(d) for d in (d1, d2)}
        texts = {d: trees[d].get(path, b"").decode("utf-8", "replace") for d in (d1, d2)}
        what = f"{note_id} made on {d1} and {d2} at once ({'the same text' if same else 'two texts'})"
        if texts[d1] != texts[d2]:
            self.fail(f"{what}: the two devices hold different notes: {texts[d1]!r} / {texts[d2]!r}")
        for d, text in texts.items():
            if text.count("\nid: ") != 1 or text.count("\n---\n") != 1:
                self.fail(f"{what}: {d} holds not exactly one front matter: {text!r}")
        if same and (not texts[d1].endswith("\n" + first) or "pending_decision" in texts[d1]):
            self.fail(f"{what}: the same text did not stay as it was: {texts[d1]!r}")

    def rejoin(self, d):
        self.rejoins += 1
        self.call(d, "disconnect_sync")
        rc, out = self.call(d, "join_sync_garden", {"request": {"pairingCode": self.code, "choice": "merge"}})
        if rc != 0:
            # Nothing in the soak makes a join fail: a refusal would leave the device out of
            # sync for good.
            self.fail(f"{d} could not join again: {out}")

    # ---- the run ----

    def connect(self):
        for d in DEVICES:
            self.save(d, f"first-{d}", f"first note of {d}\n")
        rc, out = self.call("a", "create_sync_garden",
                            {"request": {"relayUrl": self.url, "creationToken": TOKEN}})
        if rc != 0:
            raise SystemExit(f"create_sync_garden failed: {out}")
        self.code = json.loads(out)["pairingCode"]
        for d in DEVICES[1:]:
            rc, out = self.call(d, "join_sync_garden", {"request": {"pairingCode": self.code, "choice": "merge"}})
            if rc != 0:
                raise SystemExit(f"{d} could not join: {out}")

    def rounds(self, count):
        for r in range(count):
            if self.trng.random() < 0.3:
                self.together(r)
            for d in self.rng.sample(DEVICES, len(DEVICES)):
                for _ in range(self.rng.randint(1, 3)):
                    self.act(d, r)
                if self.rng.random() < 0.05:
                    self.rejoin(d)
                self.sync(d)

    def settle(self):
        with self.proxy.lock:
            self.proxy.faults = False
        last = {}
        for _ in range(6):
            before = [self.tree(d) for d in DEVICES]
            for d in DEVICES:
                last[d] = self.sync(d, may_kill=False)
            if [self.tree(d) for d in DEVICES] == before and len({str(t) for t in before}) == 1:
                break
        for d in DEVICES:
            rc, out = last[d]
            if rc != 0:
                self.fail(f"the last sync_now of {d} failed: {out}")
            else:
                status = json.loads(out).get("status") or {}
                if not status.get("configured"):
                    self.fail(f"{d} is not connected at the end")
                if status.get("leftOutNotes"):
                    self.fail(f"{d} left notes out: {status['leftOutNotes']}")

    def tree(self, d):
        out = {}
        for folder in ("notes", "daily"):
            path = os.path.join(self.garden(d), folder)
            for name in sorted(os.listdir(path)) if os.path.isdir(path) else []:
                if not name.endswith(".md"):
                    continue  # a killed write's temporary sibling, swept at the next start
                with open(os.path.join(path, name), "rb") as f:
                    out[f"{folder}/{name}"] = f.read()
        return out

    def check(self):
        trees = {d: self.tree(d) for d in DEVICES}
        for d in DEVICES[1:]:
            if trees[d] != trees["a"]:
                differing = sorted(k for k in set(trees[d]) | set(trees["a"]) if trees[d].get(k) != trees["a"].get(k))
                self.fail(f"{d} differs from a in {differing}")
        for d in DEVICES:
            for path, data in trees[d].items():
                text = data.decode("utf-8", "replace")
                if not text.startswith("---\n") or text.count("\n---\n") != 1 or text.count("\nid: ") != 1:
                    self.fail(f"{d}:{path} has not exactly one front matter")
        # Every text saved, whole, in some note, version or kept copy of some device.
        haystack = []
        ids = {note_id for _, note_id, _ in self.saved}
        ids |= {os.path.basename(path)[:-3] for _, path, _ in self.sent}
        for d in DEVICES:
            haystack.extend(v.decode("utf-8", "replace") for v in trees[d].values())
            for folder in ("versions/originals", "trash"):
                for base, _, names in os.walk(os.path.join(self.garden(d), folder)):
                    for name in names:
                        with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                            haystack.append(f.read())
            for note_id in sorted(ids):
                rc, out = self.call(d, "list_note_versions", {"request": {"id": note_id}})
                if rc == 0:
                    try:
                        haystack.extend(v.get("content", "") for v in json.loads(out).get("versions", []))
                    except ValueError:
                        pass
        everything = "\n\x00\n".join(haystack)
        for d, path, text in sorted(self.sent):
            if text not in everything:
                self.fail(f"text {d} held in {path} when it synced appears nowhere whole: {text!r}")

    def close(self, keep):
        self.proxy.close()
        self.relay.send_signal(signal.SIGTERM)
        self.relay.wait()
        self.log.close()
        if keep or self.failures:
            print("kept:", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


# The seeds `make test` runs, each for the default rounds: one whose re-join of the creating device
# once failed half-way (42892297), and others rich in re-joins, killed syncs, daily notes on two
# devices and notes made on two devices at once. A killed sync's moment depends on timing, so a
# seed replays its choices, not always their outcome.
FIXED_SEEDS = (42892297, 213, 217, 218)


def run_seed(args, seed):
    print(f"sync soak: seed {seed}, {args.rounds} rounds", flush=True)
    started = time.monotonic()
    soak = Soak(args, seed)
    try:
        soak.connect()
        soak.rounds(args.rounds)
        soak.settle()
        soak.check()
    finally:
        soak.close(args.keep)
    print(f"sync soak: seed {seed}: {args.rounds} rounds, {len(soak.saved)} saves, "
          f"{len(soak.sent)} texts sent, {soak.syncs} syncs ({soak.kills} killed), {soak.rejoins} re-joins, "
          f"{soak.togethers} notes made on two devices at once, pages {soak.proxy.counts}, "
          f"{time.monotonic() - started:.1f}s, {len(soak.failures)} failures", flush=True)
    return not soak.failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("invoke")
    parser.add_argument("relay")
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--seed", type=int, help="one seed")
    chosen.add_argument("--seeds", help="seeds separated by commas (default: the fixed list)")
    chosen.add_argument("--random", action="store_true", help="one fresh seed, printed")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("TAVLO_SOAK_ROUNDS", "4")))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if args.seed is not None:
        seeds = [args.seed]
    elif args.seeds:
        seeds = [int(s) for s in args.seeds.split(",") if s.strip()]
    elif args.random:
        seeds = [random.SystemRandom().randrange(2**31)]
    elif os.environ.get("TAVLO_SOAK_SEED"):
        seeds = [int(os.environ["TAVLO_SOAK_SEED"])]
    else:
        seeds = list(FIXED_SEEDS)
    failed = [seed for seed in seeds if not run_seed(args, seed)]
    if failed:
        print(f"sync soak: failing seeds {failed}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

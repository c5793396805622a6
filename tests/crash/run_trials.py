#!/usr/bin/env python3
"""Crash trials of the database-file operations, the hot-patch install, the crash guard's ban and the log rotation.

Each trial copies a prepared fixture folder (a task database with a live write-ahead log, an earlier
backup, a backup to restore with its own log, a database at the relocation target, a shared-folder copy
with its log, the state files), lets the driver perform one operation on it and kills the driver with
SIGKILL part-way: in `points` mode before each of its file-system steps in turn (the preloaded shim
counts them), in `random` mode after a random delay. After every kill the folder is checked:

- the live database (the one db_config.json points at) opens, passes integrity_check and holds its old
  or its new content in full (a digest of every row), or is absent where that is the new state;
- any file under a target or kept-copy name is the old or the new content, complete;
- the sources are unchanged; db_config.json and quillmere.sync.json parse;
- a restart removes every leftover, writes to the database and performs the operation again.

The kill happens under one host name and everything after it under another (the machine id stays), as
after a rename of the host: the temporaries a kill left are still this host's.

The autostart entry's enable is killed as well: the entry is absent or complete, and the next start
("autostart_enable") or the next disable ("autostart_disable") leaves no temporary of it.

The hot-patch install (of a signed 1.1.1.6 over a confirmed, signed 1.1.1.5) is checked by playing three
starts after the kill, each with its first patch page finishing unconfirmed: every start serves a patch
only under a record that names it, with the files and signature it was installed with; the first start
serves the old patch under its old record (and so do the next) or the new one as pending, which the
second start then bans, the third serving the built-in front end, as after a complete install.

The start that bans an unconfirmed patch (1.1.1.6, pending after one unconfirmed start) is checked by two
more starts, each with its first patch page finishing unconfirmed, and the update check against a feed
offering 1.1.1.6: the ban always holds. The first start serves the patch only when the kill came before
the ban was recorded, and then bans it itself; from then on the record keeps the ban and names no
patch, nothing is served, the patch lies in quarantine and the update check does not offer it again.

Saving attachments: one over the user's earlier file (Downloads/report.pdf), and "save all" into a
folder that already holds one of the names. After a kill the earlier file is there whole or the new one
is, never a cut or empty one; a saved file of "save all" is under its name (or its clash name) only
whole, the user's own file under a taken name is untouched; the saving temporaries a kill left are
gone after the next save (the restart's).

The log rotation (one error record with both log files past their limits and four older generations
each) is checked after the restart's record: every generation that one complete rotation keeps is there,
one place further up, and the live files hold only the records.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

OPERATIONS = ["backup", "restore", "blank", "relocate", "sync_remote", "sync_local", "hotpatch_install",
              "hotpatch_guard", "log_rotation", "attachment_save", "attachments_save_all", "autostart_enable",
              "autostart_disable"]
APP_ID = "com.quillmere.app"
OLD_PATCH, NEW_PATCH = "1.1.1.5", "1.1.1.6"

# The temporaries of the trial's installation: every one carries its mark (installation-id in the
# configuration folder), and the state files' plain temporaries. A kill leaves them; the restart removes them.
MARKED = re.compile(r".+\.tmp-([0-9a-f]{16})-[0-9a-f]{8}-\d+-\d+(-journal|-wal|-shm)?$")
PLAIN_LEFTOVER = re.compile(r"^(db_config\.json|quillmere\.sync\.json|installation-id|com\.quillmere\.app\.desktop)\.tmp$")
LOG_FILES = ("quillmere.log", "quillmere.error.log")
LOG_RECORD = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] crash trial record$")
BANNED_REASON = "该补丁版本已被本机禁用（崩溃保护）"
SAVE_TEMPORARY = re.compile(r"^\.quillmere-save-\d+-\d+\.tmp$")
SAVED = re.compile(r"^(.+?)( \(\d+\))?(\.[a-z]+)$")
USERS_A = b"the user's own a.txt"
KEPT = re.compile(r"^quillmere\.(db\.bak|restore-backup|db\.conflict)\.\d+(\.\d+)?$")


# The host is renamed between the kill and everything after it; the machine id stays.
MACHINE_ID = "0123456789abcdef0123456789abcdef\n"
HOST_AT_KILL, HOST_AFTER = "crash-host-before", "crash-host-after"


def env_for(home, host=HOST_AFTER):
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_CACHE_HOME=str(home / ".cache"), CRASH_MACHINE_ID_FILE=str(home / "machine-id"),
               CRASH_HOST_NAME=host)
    env.pop("QUILLMERE_E2E", None)
    env.pop("LD_PRELOAD", None)
    return env


def autostart_entry(home):
    return home / ".config/autostart" / (APP_ID + ".desktop")


def entry_complete(path):
    text = path.read_text()
    return text.startswith("[Desktop Entry]\n") and text.endswith("X-GNOME-Autostart-enabled=true\n")


def cfg_of(home):
    return home / ".config" / APP_ID


def patch_root(home):
    return home / ".local/share" / APP_ID / "hotpatch"


def logs_of(home):
    return home / ".local/share" / APP_ID / "logs"


def patch_record(applied, pending, count, banned):
    return {"applied_version": applied, "pending": pending, "boot_count_since_confirm": count,
            "banned_patch_version": banned}


def digest(path, scratch):
    """'absent', or the digest of every row of a database file (read from a copy with its log), or raises."""
    path = Path(path)
    wal = Path(str(path) + "-wal")
    if not path.exists():
        if wal.exists() and wal.stat().st_size > 0:
            raise AssertionError(f"a log without its database: {wal}")
        return "absent"
    scratch.mkdir(parents=True, exist_ok=True)
    copy = scratch / "check.db"
    for suffix in ("", "-wal", "-shm"):
        target = Path(str(copy) + suffix)
        if target.exists():
            target.unlink()
    shutil.copyfile(path, copy)
    if wal.exists():
        shutil.copyfile(wal, str(copy) + "-wal")
    db = sqlite3.connect(f"file:{copy}?mode=ro", uri=True)
    try:
        check = db.execute("PRAGMA integrity_check").fetchall()
        if check != [("ok",)]:
            raise AssertionError(f"integrity_check of {path}: {check[:3]}")
        h = hashlib.sha256()
        tables = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        for table in tables:
            h.update(table.encode())
            rows = sorted(repr(r) for r in db.execute(f'SELECT * FROM "{table}"'))
            for r in rows:
                h.update(r.encode())
        return h.hexdigest()
    except sqlite3.DatabaseError as e:
        raise AssertionError(f"{path}: {e}")
    finally:
        db.close()


def read_json(path):
    if not path.exists():
        return None
    try:
        return json.loads(path.read_bytes().decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        raise AssertionError(f"{path} does not parse: {e}")


def live_path(home):
    config = read_json(cfg_of(home) / "db_config.json") or {}
    directory = config.get("db_dir")
    return (Path(directory) if directory else cfg_of(home)) / "quillmere.db"


def kept_copies(directory):
    return sorted(p for p in directory.iterdir() if KEPT.match(p.name))


class Expectations:
    def __init__(self, template, scratch):
        cfg = cfg_of(template)
        self.live = digest(cfg / "quillmere.db", scratch)
        self.previous_backup = digest(cfg / "backups/quillmere-backup.db", scratch)
        self.saved = digest(cfg / "saved.db", scratch)
        self.moved = digest(cfg / "moved/quillmere.db", scratch)
        self.remote = digest(cfg / "remote/quillmere.db", scratch)
        fixture = template / "patch-fixture"
        self.signatures = {OLD_PATCH: (fixture / "old.sig").read_text(), NEW_PATCH: (fixture / "new.sig").read_text()}


def check_state(op, home, e, scratch, completed):
    """The problems with what the operation left (empty when none). `completed`: it ran to its end."""
    cfg = cfg_of(home)
    problems = []

    def expect(what, value, allowed):
        if value not in allowed:
            problems.append(f"{what}: neither the old nor the new content")

    try:
        read_json(cfg / "db_config.json")
        live = live_path(home)
        read_json(live.parent / "quillmere.sync.json")
        now = digest(live, scratch)
        if op == "backup":
            expect("live database", now, {e.live})
            target = digest(cfg / "backups/quillmere-backup.db", scratch)
            expect("backup", target, {e.live} if completed else {e.previous_backup, e.live})
        elif op == "restore":
            expect("live database", now, {e.saved} if completed else {e.live, e.saved})
            expect("restored backup", digest(cfg / "saved.db", scratch), {e.saved})
            for kept in kept_copies(cfg):
                expect(kept.name, digest(kept, scratch), {e.live})
        elif op == "blank":
            expect("live database", now, {"absent"} if completed else {e.live, "absent"})
            for kept in kept_copies(cfg):
                expect(kept.name, digest(kept, scratch), {e.live})
            if completed and len(kept_copies(cfg)) != 1:
                problems.append("no kept copy of the replaced database")
        elif op == "relocate":
            expect("live database", now, {e.live})
            if completed and live.parent != cfg / "moved":
                problems.append("the new place is not recorded")
            expect("old place", digest(cfg / "quillmere.db", scratch), {e.live})
            expect("new place", digest(cfg / "moved/quillmere.db", scratch), {e.live} if completed else {e.moved, e.live})
            for kept in kept_copies(cfg / "moved"):
                expect("moved/" + kept.name, digest(kept, scratch), {e.moved})
        elif op == "sync_remote":
            expect("live database", now, {e.remote} if completed else {e.live, e.remote})
            expect("shared copy", digest(cfg / "remote/quillmere.db", scratch), {e.remote})
            for kept in kept_copies(cfg):
                expect(kept.name, digest(kept, scratch), {e.live})
        elif op == "sync_local":
            expect("live database", now, {e.live})
            expect("shared copy", digest(cfg / "remote/quillmere.db", scratch),
                   {e.live} if completed else {e.remote, e.live})
        elif op in ("hotpatch_install", "hotpatch_guard"):
            expect("live database", now, {e.live})
        elif op == "log_rotation":
            expect("live database", now, {e.live})
            problems += check_generations_kept(home)
        elif op in ("attachment_save", "attachments_save_all"):
            expect("live database", now, {e.live})
            problems += check_attachments(op, home, completed, False)
        elif op in ("autostart_enable", "autostart_disable"):
            expect("live database", now, {e.live})
            entry = autostart_entry(home)
            if entry.exists() and not entry_complete(entry):
                problems.append("the autostart entry is not complete")
            if completed and not entry.exists():
                problems.append("no autostart entry after a complete enable")
    except AssertionError as err:
        problems.append(str(err))
    return problems


def check_attachments(op, home, completed, restarted):
    """The saved files right after a kill, a complete run or (`restarted`) the restart's save."""
    problems = []
    fixture = home / "attachment-fixture"
    expected = {p.name: p.read_bytes() for p in (fixture / "expected").iterdir()}
    earlier = (fixture / "old/report.pdf").read_bytes()
    downloads = home / "Downloads"
    if restarted:
        problems += [f"leftover after the next save: {p.relative_to(home)}"
                     for p in downloads.rglob("*") if SAVE_TEMPORARY.match(p.name)]
    report = (downloads / "report.pdf").read_bytes() if (downloads / "report.pdf").exists() else None
    if op == "attachment_save":
        allowed = [expected["report.pdf"]] if completed or restarted else [earlier, expected["report.pdf"]]
        if report not in allowed:
            size = "absent" if report is None else f"{len(report)} bytes"
            problems.append(f"Downloads/report.pdf ({size}): neither the earlier file nor the whole new one")
    elif report != earlier:
        problems.append("Downloads/report.pdf changed by save all")
    saved = set()
    for p in sorted((downloads / "all").iterdir()):
        if SAVE_TEMPORARY.match(p.name):
            continue
        content = p.read_bytes()
        if p.name == "a.txt":
            if content != USERS_A:
                problems.append("the user's own all/a.txt changed")
            continue
        m = SAVED.match(p.name)
        base = m.group(1) + m.group(3) if m else None
        if base not in expected:
            problems.append(f"all/{p.name}: not a saved name")
        elif content != expected[base]:
            problems.append(f"all/{p.name}: {len(content)} bytes, not the whole attachment ({len(expected[base])})")
        else:
            saved.add(base)
    if op == "attachment_save" and saved:
        problems.append(f"the single save wrote into all/: {sorted(saved)}")
    if op == "attachments_save_all" and (completed or restarted) and saved != set(expected):
        problems.append(f"a complete save all left {sorted(saved)}")
    return problems


def log_generations(home, name):
    """{suffix: the generation number a file's first line names, or "records"} for name and name.1 .. name.5."""
    found = {}
    for suffix in ["", ".1", ".2", ".3", ".4", ".5"]:
        path = logs_of(home) / (name + suffix)
        if not path.exists():
            continue
        first = path.read_bytes().split(b"\n", 1)[0].decode("utf-8", "replace")
        m = re.fullmatch(re.escape(name) + r" generation (\d)", first)
        if m:
            found[suffix] = int(m.group(1))
        else:
            lines = path.read_text().splitlines()
            if not all(LOG_RECORD.match(line) for line in lines):  # empty: killed before the record's write
                raise AssertionError(f"logs/{name}{suffix} holds neither a generation nor only records")
            found[suffix] = "records"
    return found


def check_generations_kept(home):
    """Right after a kill: each generation that a complete rotation keeps (0 to 3) is in exactly one place."""
    problems = []
    for name in LOG_FILES:
        found = list(log_generations(home, name).values())
        for generation in range(4):
            if found.count(generation) != 1:
                problems.append(f"{name}: generation {generation} found {found.count(generation)} times")
    return problems


def check_rotated(home, completed):
    """After the restart's record: generation k as name.(k+1) for k = 0 to 3, the live file only records."""
    problems = []
    for name in LOG_FILES:
        try:
            found = log_generations(home, name)
        except AssertionError as err:
            problems.append(f"after the restart: {err}")
            continue
        expected = {"": "records", ".1": 0, ".2": 1, ".3": 2, ".4": 3}
        if found != expected:
            problems.append(f"after the restart, {name}: {found}, expected {expected}")
            continue
        records = (logs_of(home) / name).read_text().splitlines()
        if len(records) not in ((2,) if completed else (1, 2)):
            problems.append(f"after the restart, {name} holds {len(records)} records")
    return problems


def check_guard_starts(record_after_kill, starts, check, quarantined, completed):
    """The problems with two starts and the update check after the start that bans (module text)."""
    problems = []
    banned = patch_record(None, False, 0, NEW_PATCH)
    recorded = record_after_kill is not None and record_after_kill["banned_patch_version"] == NEW_PATCH
    if completed and record_after_kill != banned:
        problems.append(f"the complete start left {record_after_kill}, expected {banned}")
    for i, start in enumerate(starts, 1):
        served = start["served"]
        if served is not None:
            if i > 1 or served != NEW_PATCH or recorded:
                problems.append(f"start {i} serves {served} after the ban {'was recorded' if recorded else 'was due'}")
            elif start["record"] != patch_record(NEW_PATCH, True, 1, None):
                problems.append(f"start 1 serves {served} under {start['record']}")
        else:
            if start["record"] != banned:
                problems.append(f"start {i}: {start['record']}, expected {banned}")
            if start["current"] is not None:
                problems.append(f"start {i} serves nothing but finds {start['current']} in current")
        if start["after"] != banned:
            problems.append(f"start {i} leaves {start['after']}, expected {banned}")
    if check.get("applicable") or check.get("reason") != BANNED_REASON:
        problems.append(f"the update check answers {check}")
    if len(quarantined) != 1 or not quarantined[0].startswith(NEW_PATCH + "-"):
        problems.append(f"quarantine holds {quarantined}")
    return problems


def check_starts(starts, e, completed):
    """The problems with three played starts after a hot-patch install (see the module's text)."""
    problems = []
    for i, start in enumerate(starts, 1):
        served, record = start["served"], start["record"]
        if served is None:
            continue
        if served != record["applied_version"]:
            problems.append(f"start {i} serves {served} under a record of {record['applied_version']}")
        if start["current"] != served:
            problems.append(f"start {i} serves {served} but the files that verify are {start['current']}")
        if start["signature"] != e.signatures.get(served):
            problems.append(f"start {i} serves {served} without the signature it was installed with")
    old = patch_record(OLD_PATCH, False, 0, None)
    first = starts[0]["served"]
    if first == NEW_PATCH:
        expected = [(NEW_PATCH, patch_record(NEW_PATCH, True, 0, None), patch_record(NEW_PATCH, True, 1, None)),
                    (NEW_PATCH, patch_record(NEW_PATCH, True, 1, None), patch_record(None, False, 0, NEW_PATCH)),
                    (None, patch_record(None, False, 0, NEW_PATCH), patch_record(None, False, 0, NEW_PATCH))]
    elif first == OLD_PATCH and not completed:
        expected = [(OLD_PATCH, old, old)] * 3
    else:
        return problems + [f"start 1 serves {first}, neither the old patch nor the new one as pending"]
    for i, (start, (served, record, after)) in enumerate(zip(starts, expected), 1):
        if (start["served"], start["record"], start["after"]) != (served, record, after):
            problems.append(f"start {i}: served {start['served']} with {start['record']}, then {start['after']}; "
                            f"expected {served} with {record}, then {after}")
    return problems


def check_reinstalled(home, e):
    root = patch_root(home)
    try:
        record = read_json(root / "state.json")
        version = (read_json(root / "current/patch-manifest.json") or {}).get("version")
        signature = (root / "current/patch-manifest.sig.b64").read_text()
    except (AssertionError, OSError) as err:
        return [f"after the second install: {err}"]
    if (record["applied_version"], record["pending"], version, signature) != (NEW_PATCH, True, NEW_PATCH,
                                                                              e.signatures[NEW_PATCH]):
        return [f"after the second install: {record}, files of {version}"]
    return []


def check_after_restart(home, scratch):
    problems = []
    for name in ("staging", "trash", "state.json.tmp"):
        if (patch_root(home) / name).exists():
            problems.append(f"leftover after the restart: hotpatch/{name}")
    for path in home.rglob("*"):
        if not path.is_file():
            continue
        if PLAIN_LEFTOVER.match(path.name) or MARKED.match(path.name):
            problems.append(f"leftover after the restart: {path.relative_to(home)}")
        elif KEPT.match(path.name) and path.stat().st_size == 0:
            problems.append(f"empty kept copy after the restart: {path.relative_to(home)}")
    try:
        read_json(cfg_of(home) / "db_config.json")
        live = live_path(home)
        read_json(live.parent / "quillmere.sync.json")
        digest(live, scratch)
    except AssertionError as err:
        problems.append(f"after the restart: {err}")
    return problems


def first_line(pipe):
    """One line read byte by byte: a buffered read could take the lines after it too, which communicate(),
    reading the pipe itself, would then miss (a quick operation prints its steps right after "armed")."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(pipe.fileno(), 1)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace")


class Runner:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="qm-crash-", dir=args.work))
        self.template = self.work / "template"
        (self.template / ".config").mkdir(parents=True)
        (self.template / "machine-id").write_text(MACHINE_ID)
        subprocess.run([args.driver, "prepare"], env=env_for(self.template), check=True)
        self.expect = Expectations(self.template, self.work / "scratch-template")
        self.keep_failures = args.keep

    def trial(self, op, name, kill_at=None, delay=None):
        """Runs one trial; answers (outcome, steps, seconds, problems)."""
        home = self.work / name
        scratch = self.work / (name + "-scratch")
        shutil.copytree(self.template, home, symlinks=True)
        env = env_for(home, HOST_AT_KILL)
        env["LD_PRELOAD"] = self.args.shim
        if kill_at is not None:
            env["CRASH_KILL_AT"] = str(kill_at)
        proc = subprocess.Popen([self.args.driver, "run", op], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        problems = []
        armed = first_line(proc.stdout)
        started = time.monotonic()
        if armed.strip() != "armed":
            proc.kill()
        elif delay is not None:
            time.sleep(delay)
            proc.send_signal(signal.SIGKILL)
        out, err = proc.communicate()
        seconds = time.monotonic() - started
        steps = None
        m = re.search(r"^steps (\d+) (ok|error.*)$", out, re.M)
        if m:
            steps = int(m.group(1))
            if m.group(2) != "ok":
                problems.append(f"the operation failed: {m.group(2)}")
        if armed.strip() != "armed":
            problems.append(f"the driver did not start: {armed!r} {err.strip()[-300:]}")
        elif kill_at is None and delay is None and steps is None:
            problems.append(f"the driver reported no steps: {out.strip()[-300:]!r} {err.strip()[-300:]!r}")
        completed = proc.returncode == 0
        if proc.returncode not in (0, -signal.SIGKILL):
            problems.append(f"driver exit {proc.returncode}: {err.strip()[-300:]}")
        outcome = "completed" if completed else "killed"
        problems += check_state(op, home, self.expect, scratch, completed)
        if op == "hotpatch_install":
            problems += self.play_starts(home, completed)
        elif op == "hotpatch_guard":
            problems += self.play_guard_starts(home, completed)
        restart = subprocess.run([self.args.driver, "restart", op], env=env_for(home), capture_output=True, text=True)
        if restart.returncode != 0:
            problems.append(f"restart failed: {restart.stderr.strip()[-300:]}")
        problems += check_after_restart(home, scratch)
        if op == "autostart_disable" and autostart_entry(home).exists():
            problems.append("the autostart entry is still there after the disable")
        elif op == "autostart_enable" and autostart_entry(home).exists() and not entry_complete(autostart_entry(home)):
            problems.append("the autostart entry is not complete after the start")
        if op == "hotpatch_install":
            problems += check_reinstalled(home, self.expect)
        elif op == "log_rotation":
            problems += check_rotated(home, completed)
        elif op in ("attachment_save", "attachments_save_all"):
            problems += check_attachments(op, home, completed, True)
        shutil.rmtree(scratch, ignore_errors=True)
        if problems and self.keep_failures:
            problems.append(f"(kept in {home})")
        else:
            shutil.rmtree(home, ignore_errors=True)
        return outcome, steps, seconds, problems

    def play(self, home, mode, count):
        """The last output lines of `count` runs of the driver in `mode`, parsed; raises on a failed run."""
        out = []
        for i in range(1, count + 1):
            run = subprocess.run([self.args.driver, mode], env=env_for(home), capture_output=True, text=True)
            if run.returncode != 0:
                raise AssertionError(f"{mode} {i} failed: {run.stderr.strip()[-300:]}")
            out.append(json.loads(run.stdout.strip().splitlines()[-1]))
        return out

    def play_starts(self, home, completed):
        try:
            return check_starts(self.play(home, "start", 3), self.expect, completed)
        except AssertionError as err:
            return [str(err)]

    def play_guard_starts(self, home, completed):
        try:
            record = read_json(patch_root(home) / "state.json")
            starts = self.play(home, "start", 2)
            check = self.play(home, "check", 1)[0]
        except AssertionError as err:
            return [str(err)]
        quarantine = patch_root(home) / "quarantine"
        quarantined = sorted(p.name for p in quarantine.iterdir()) if quarantine.exists() else []
        return check_guard_starts(record, starts, check, quarantined, completed)

    def run(self):
        total_bad = 0
        summary = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.args.jobs) as pool:
            for op in self.args.ops:
                outcome, steps, seconds, problems = self.trial(op, f"{op}-full")
                bad = []
                if problems or outcome != "completed" or steps is None:
                    bad.append(("full run", problems or [f"outcome {outcome}"]))
                durations = [seconds]
                if self.args.mode == "points":
                    jobs = {pool.submit(self.trial, op, f"{op}-at-{k}", kill_at=k): k for k in range(1, (steps or 0) + 1)}
                else:
                    for i in range(4):
                        durations.append(self.trial(op, f"{op}-calibrate-{i}")[2])
                    # From the quickest run: runs slowed by a busy machine would leave most trials unkilled.
                    span = min(durations) * 1.5
                    rng = random.Random(self.args.seed + OPERATIONS.index(op))
                    jobs = {pool.submit(self.trial, op, f"{op}-random-{i}", delay=rng.uniform(0, span)): i
                            for i in range(self.args.trials)}
                counts = {"killed": 0, "completed": 0}
                for future in concurrent.futures.as_completed(jobs):
                    outcome_k, _, _, problems_k = future.result()
                    counts[outcome_k] += 1
                    if problems_k:
                        bad.append((jobs[future], problems_k))
                total_bad += len(bad)
                if self.args.mode == "points":
                    line = (f"{op:16s} kill points: {steps}, killed {counts['killed']}, "
                            f"ran to the end {counts['completed']}, bad outcomes: {len(bad)}")
                else:
                    line = (f"{op:16s} random trials: {self.args.trials} (delays up to {span * 1000:.1f} ms), "
                            f"killed {counts['killed']}, ran to the end {counts['completed']}, "
                            f"bad outcomes: {len(bad)}")
                print(line, flush=True)
                summary.append(line)
                for where, problems_k in sorted(bad, key=lambda b: str(b[0]))[:self.args.show]:
                    print(f"  bad at {where}: " + "; ".join(problems_k), flush=True)
        if not self.keep_failures or total_bad == 0:
            shutil.rmtree(self.work, ignore_errors=True)
        if self.args.summary:
            verdict = "all trials good" if total_bad == 0 else f"{total_bad} bad outcomes"
            Path(self.args.summary).write_text("\n".join(["crash trials (" + self.args.mode + ")"] + summary + [verdict]) + "\n")
        return total_bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--mode", choices=["points", "random"], default="points")
    parser.add_argument("--trials", type=int, default=200, help="random trials per operation")
    parser.add_argument("--ops", type=lambda s: s.split(","), default=OPERATIONS)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--work", default=None, help="folder for the trial folders (default: the temp folder)")
    parser.add_argument("--summary", default=None, help="also write the per-operation lines to this file")
    parser.add_argument("--show", type=int, default=10, help="bad trials listed per operation")
    parser.add_argument("--keep", action="store_true", help="keep the folders of bad trials")
    args = parser.parse_args()
    for op in args.ops:
        if op not in OPERATIONS:
            parser.error(f"unknown operation {op}")
    if args.mode == "random":
        print(f"seed {args.seed}", flush=True)
    bad = Runner(args).run()
    print("all trials good" if bad == 0 else f"{bad} bad outcomes", flush=True)
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Measures the program's start-up time, idle memory and IPC round trip side by side with a bare
WebKitGTK program (bench_bare_webview), in one run, on a private X server and session bus.

  start-up   exec until the main window's page has finished loading; paired runs, program then
             reference, the ratio taken pair by pair; the median ratio is the figure
  memory     PSS summed over each one's processes (itself and its WebKit children) once start-up has
             settled: the program with its four start-up windows, the reference with four related views
  sessions   the same PSS with the price monitor's two shop session windows open (after a scheduled
             patrol of each shop against small local cart pages), beside the program's idle figure from
             the same launch and the reference
  ipc        mean round trip of a no-op command from page script (development build), against the raw
             WebKit script message with reply, in sequence and with many calls in flight; median ratio
             over paired rounds

See bench/README.md for how to build what it runs.
"""

import argparse
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import harness  # noqa: E402  (the end-to-end harness: Xvfb, private bus, temp home, page server)

PROGRAM_READY = "[bench] main window loaded"
BARE_READY = "[bench] loaded"
BOOT_LINE = "[boot] 迁移收尾信号已置位"
# The program's start-up windows by title: main, settings, users and the tray menu.
PROGRAM_WINDOWS = ("羽澜 Quillmere", "设置", "用户管理", "羽澜托盘菜单")
PORT = 5173

# The development build's main window: N sequential no-op commands through the page-side bridge, after a
# warm-up the same length as the reference's; then batches of B no-op commands in flight at once
# (`Promise.all`) after five warm-up batches; the mean batch counts (the page clock ticks in whole
# milliseconds, too coarse for one batch).
ROUNDTRIP_PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title></head><body>round trip
<script>
(async () => {
  const q = window.__QUILLMERE__;
  const count = %(count)d, inflight = %(inflight)d, batches = %(batches)d;
  const call = () => q.invoke('is_migrations_settled');
  try {
    for (let i = 0; i < 200; i++) await call();
    const start = performance.now();
    for (let i = 0; i < count; i++) await call();
    const elapsed = performance.now() - start;
    for (let b = 0; b < 5; b++) await Promise.all(Array.from({ length: inflight }, call));
    const t0 = performance.now();
    for (let b = 0; b < batches; b++) await Promise.all(Array.from({ length: inflight }, call));
    const batch_ms = (performance.now() - t0) / batches;
    await fetch('/report/roundtrip', { method: 'POST', body: JSON.stringify({
      count, mean_us: elapsed * 1000 / count, inflight, batch_ms }) });
  } catch (e) {
    await fetch('/report/roundtrip', { method: 'POST', body: JSON.stringify({ error: String(e) }) });
  }
})();
</script></body></html>
"""
PLAIN_PAGE = "<!doctype html><html><body>bench</body></html>"


class Launch:
    """One run of a program in a session: both output streams read as they come, each line time-stamped
    against the moment just before the exec."""

    cpus = None  # when set, every launch runs on these processors only

    def __init__(self, session, argv, extra_env=None):
        env = dict(session.env)
        env.update(extra_env or {})
        self.lines = []
        self._cond = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, cwd=session.home, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=self._prepare_child)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _prepare_child(self):
        harness._die_with_parent()
        if Launch.cpus:
            os.sched_setaffinity(0, Launch.cpus)

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.monotonic()
            with self._cond:
                self.lines.append((now, raw.decode("utf-8", "replace").rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, text, timeout):
        """Seconds from the exec to the first line containing `text`, and that line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for at, line in self.lines:
                    if text in line:
                        return at - self.started, line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    tail = "\n".join(line for _, line in self.lines[-30:])
                    raise harness.Timeout(f"no line with {text!r} within {timeout} s; the output ends:\n{tail}")
                self._cond.wait(min(left, 0.5))

    def stop(self):
        harness._kill_group(self.proc)
        # The WebKit children share the group; the next run starts after every one of them has gone.
        harness.wait_until(lambda: not processes_in_group(self.proc.pid), 30, "the program's processes to end", 0.02)
        self._reader.join(timeout=5)
        self.proc.stdout.close()


# ---- /proc ------------------------------------------------------------------------------------------

def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[1]), int(fields[2])  # name, ppid, pgid


def _all_stats():
    out = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                out[int(entry)] = _stat(entry)
            except (OSError, ValueError):
                pass
    return out


def processes_in_group(pgid):
    return [pid for pid, (_, _, group) in _all_stats().items() if group == pgid]


def process_tree(root):
    """The root and all its descendants, as {pid: name}."""
    stats = _all_stats()
    tree = {root: stats.get(root, ("?", 0, 0))[0]}
    grew = True
    while grew:
        grew = False
        for pid, (name, ppid, _) in stats.items():
            if ppid in tree and pid not in tree:
                tree[pid] = name
                grew = True
    return tree


def rollup_kib(pid):
    """PSS and anonymous memory in KiB. Anonymous memory does not move with what other programs map (PSS
    splits a library's pages among every process that maps it, other people's WebKit programs too)."""
    pss = anon = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    anon = int(line.split()[1])
    except OSError:
        pass
    return pss, anon


def tree_pss(root):
    """PSS and anonymous memory in KiB per process of the tree, as [(name, pss, anon)], largest first."""
    return sorted(((name, *rollup_kib(pid)) for pid, name in process_tree(root).items()), key=lambda p: -p[1])


# ---- the measurements ---------------------------------------------------------------------------------

def program_launch(session, binary):
    return Launch(session, [binary], {"QUILLMERE_BENCH_READY": "1"})


def bare_launch(session, bare, *args):
    return Launch(session, [bare, *args])


def measure_startup(args):
    harness.BIN = args.program
    session = harness.Session()
    # Each round starts the program, the earlier build when one is given (--before), and the reference,
    # one after the other; the order turns round by round, so a load that rises or falls during a round
    # weighs on each alike over the rounds.
    sides = [("program", args.program)] + ([("before", args.before_program)] if args.before_program else [])
    sides.append(("reference", None))
    try:
        rounds = []
        for i in range(args.warmup + args.runs):
            order = sides[i % len(sides):] + sides[:i % len(sides)]
            times = {}
            for name, binary in order:
                if binary is None:
                    b = bare_launch(session, args.bare, "startup")
                    times[name], _ = b.wait_line(BARE_READY, 90)
                    b.stop()
                    continue
                a = program_launch(session, binary)
                times[name], _ = a.wait_line(PROGRAM_READY, 90)
                if i == 0:
                    # The first start creates the database; every later one starts warm, as a user's does.
                    a.wait_line(BOOT_LINE, 90)
                a.stop()
            load = os.getloadavg()[0]
            if i >= args.warmup:
                rounds.append((times, load))
                log(f"  start-up round {i - args.warmup + 1} (load {load:.1f}): " +
                    ", ".join(f"{name} {times[name] * 1000:.0f} ms" for name, _ in sides) +
                    ", ratio " + ", ".join(f"{times[name] / times['reference']:.3f}" for name, _ in sides[:-1]))
    finally:
        session.close()
    result = {
        "program_ms": spread([t["program"] * 1000 for t, _ in rounds]),
        "reference_ms": spread([t["reference"] * 1000 for t, _ in rounds]),
        "ratio": spread([t["program"] / t["reference"] for t, _ in rounds]),
        "load": spread([load for _, load in rounds]),
        "target": 1.1,
    }
    if args.before_program:
        result["before_ms"] = spread([t["before"] * 1000 for t, _ in rounds])
        result["before_ratio"] = spread([t["before"] / t["reference"] for t, _ in rounds])
        result["after_before_ratio"] = spread([t["program"] / t["before"] for t, _ in rounds])
    return result


def settle_and_sample(root, settle, samples):
    time.sleep(settle)
    readings = []
    for _ in range(samples):
        readings.append(tree_pss(root))
        time.sleep(1)
    totals = [sum(p[1] for p in r) for r in readings]
    middle = readings[totals.index(sorted(totals)[len(totals) // 2])]
    return statistics.median(totals) / 1024, middle


def started_program(session, args, env=None, binary=None):
    """The program launched and settled into its start-up: booted, with its four windows."""
    a = Launch(session, [binary or args.program], env or {"QUILLMERE_BENCH_READY": "1"})
    a.wait_line(PROGRAM_READY, 90)
    a.wait_line(BOOT_LINE, 90)
    harness.wait_until(lambda: all(session.x.windows_named(t) for t in PROGRAM_WINDOWS), 60,
                       "the four start-up windows")
    return a


def reference_memory(session, args):
    b = bare_launch(session, args.bare, "memory")
    b.wait_line(BARE_READY, 90)
    sample = settle_and_sample(b.proc.pid, args.settle, args.samples)
    b.stop()
    return sample


def measure_memory(args):
    harness.BIN = args.program
    session = harness.Session()
    rounds = []
    before = []
    try:
        for i in range(args.memory_rounds):
            a = started_program(session, args)
            a_mib, a_parts = settle_and_sample(a.proc.pid, args.settle, args.samples)
            a.stop()
            if args.before_program:
                c = started_program(session, args, binary=args.before_program)
                c_mib, c_parts = settle_and_sample(c.proc.pid, args.settle, args.samples)
                c.stop()
                before.append((c_mib, anon_mib(c_parts)))
                log(f"  memory round {i + 1}: before {c_mib:.1f} MiB ({parts_text(c_parts)})")
            b_mib, b_parts = reference_memory(session, args)
            rounds.append((a_mib, b_mib, a_parts, b_parts, anon_mib(a_parts), anon_mib(b_parts)))
            log(f"  memory round {i + 1} (load {os.getloadavg()[0]:.1f}): program {a_mib:.1f} MiB "
                f"({parts_text(a_parts)}), reference {b_mib:.1f} MiB ({parts_text(b_parts)})")
    finally:
        session.close()
    result = {
        "program_mib": spread([r[0] for r in rounds]),
        "reference_mib": spread([r[1] for r in rounds]),
        "program_anon_mib": spread([r[4] for r in rounds]),
        "reference_anon_mib": spread([r[5] for r in rounds]),
        "program_processes": [[n, round(k / 1024, 1), round(a / 1024, 1)] for n, k, a in rounds[-1][2]],
        "reference_processes": [[n, round(k / 1024, 1), round(a / 1024, 1)] for n, k, a in rounds[-1][3]],
        "target_mib": 250,
    }
    if before:
        result["before_mib"] = spread([b[0] for b in before])
        result["before_anon_mib"] = spread([b[1] for b in before])
    return result


# The shops' test origin for the session windows: a cart page per platform whose items come from a JSON
# answer the capture script keeps (the shape the end-to-end tests use), and the login pages.
SHOP_CART = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>cart</title></head>
<body><div id="cart">cart</div>
<script>fetch(location.origin + '/cart/@NAME@.json', { cache: 'no-store' });</script>
</body></html>
"""
SHOP_ITEMS = {
    "jd": {"cart": {"items": [{"skuId": "100001", "name": "电水壶", "price": "199.00"},
                              {"skuId": "100002", "name": "马克杯", "price": "45.50"}]}},
    "tb": {"cart": {"items": [{"skuId": "tb-9", "name": "雨伞", "price": "30.00"}]}},
}
PRICE_BOOT_LINE = "[price-monitor] 服务已启动"
PRICE_PLAN = re.compile(r"\[price-monitor\] 下次巡逻: (\d{4}-\d\d-\d\d \d\d:\d\d)")
PRICE_STAGGER = re.compile(r"\[price-monitor\] 淘宝错峰延后 (\d+) 分钟后自动巡逻")
SESSION_WINDOW = "羽澜 · 购物平台会话（价格监控）"


def shop_page(path):
    if path in ("/cart.html", "/tb-cart.html"):
        name = "jd" if path == "/cart.html" else "tb"
        return "text/html; charset=utf-8", SHOP_CART.replace("@NAME@", name)
    if path in ("/cart/jd.json", "/cart/tb.json"):
        return "application/json", json.dumps(SHOP_ITEMS[path[6:8]])
    if path in ("/login.html", "/tb-login.html"):
        return "text/html; charset=utf-8", "<!doctype html><title>login</title>login"
    return None


def launch_output(launch):
    with launch._cond:
        return "\n".join(line for _, line in launch.lines)


def write_clock(path, offset_ms):
    with open(path + ".tmp", "w") as f:
        f.write(str(int(offset_ms)))
    os.replace(path + ".tmp", path)


def measure_sessions(args):
    """Idle PSS of the program, then, in the same launch, with both shops' session windows open: the
    scheduler's patrols build them (hidden, each on its own profile) once the monitor's clock, moved through
    the test mode's clock file, reaches the day's slot and Taobao's stagger after it."""
    harness.BIN = args.program
    session = harness.Session()
    shop = harness.ShopSite(shop_page)
    clock = os.path.join(session.root, "price-clock")
    write_clock(clock, 0)
    env = {"QUILLMERE_BENCH_READY": "1", "QUILLMERE_PRICE_E2E_ORIGIN": shop.origin,
           "QUILLMERE_PRICE_E2E_CLOCK_FILE": clock}
    db = session.path(".config", "com.quillmere.app", "e2e", "quillmere.db")
    rounds = []

    def patrols():
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
        try:
            return [r[0] for r in conn.execute("SELECT platform FROM price_patrols")]
        finally:
            conn.close()

    try:
        # The front end creates the database; the monitor is switched on with one daily slot between launches.
        first = Launch(session, [args.program], env)
        first.wait_line(PRICE_BOOT_LINE, 90)
        first.stop()
        conn = sqlite3.connect(db, timeout=10)
        conn.execute("INSERT INTO price_config (key, value) VALUES ('enabled', 'true'), ('patrol_times', '[\"12:00\"]')")
        conn.commit()
        conn.close()
        offset_ms = 0
        for i in range(args.memory_rounds):
            a = started_program(session, args, env)
            plan_line = a.wait_line("[price-monitor] 下次巡逻: ", 60)[1]
            idle_mib, idle_parts = settle_and_sample(a.proc.pid, args.settle, args.samples)
            before = patrols()
            at_ms = time.mktime(time.strptime(PRICE_PLAN.search(plan_line).group(1), "%Y-%m-%d %H:%M")) * 1000
            offset_ms = at_ms - time.time() * 1000 + 1000
            write_clock(clock, offset_ms)
            harness.wait_until(lambda: patrols().count("jd") > before.count("jd"), 90, "the first shop's patrol")
            stagger = harness.wait_until(lambda: PRICE_STAGGER.search(launch_output(a)), 30, "the second shop's stagger")
            offset_ms += int(stagger.group(1)) * 60000 + 60000
            write_clock(clock, offset_ms)
            harness.wait_until(lambda: patrols().count("tb") > before.count("tb"), 90, "the second shop's patrol")
            harness.wait_until(lambda: len(session.x.windows_named(SESSION_WINDOW)) >= 2, 30, "both session windows")
            open_mib, open_parts = settle_and_sample(a.proc.pid, args.settle, args.samples)
            a.stop()
            b_mib, b_parts = reference_memory(session, args)
            rounds.append((idle_mib, open_mib, b_mib, idle_parts, open_parts, b_parts))
            log(f"  sessions round {i + 1}: program idle {idle_mib:.1f} MiB, with both session windows "
                f"{open_mib:.1f} MiB ({parts_text(open_parts)}), reference {b_mib:.1f} MiB")
    finally:
        shop.close()
        session.close()
    middle = sorted(rounds, key=lambda r: r[1])[len(rounds) // 2]
    return {
        "idle_mib": spread([r[0] for r in rounds]),
        "sessions_mib": spread([r[1] for r in rounds]),
        "reference_mib": spread([r[2] for r in rounds]),
        "idle_anon_mib": spread([anon_mib(r[3]) for r in rounds]),
        "sessions_anon_mib": spread([anon_mib(r[4]) for r in rounds]),
        "sessions_processes": [(n, round(k / 1024, 1), round(an / 1024, 1)) for n, k, an in middle[4]],
    }


def measure_ipc(args):
    harness.BIN = args.dev_program
    session = harness.Session()
    page = ROUNDTRIP_PAGE % {"count": args.count, "inflight": args.inflight, "batches": args.batches}

    def route(path):
        if path.split("?", 1)[0] == "/index.html" and "window=main" in path:
            return "text/html; charset=utf-8", page
        return None

    server = harness.PageServer(PORT, {"/index.html": ("text/html; charset=utf-8", PLAIN_PAGE)}, route)
    samples = []

    def run_program():
        server.forget_report("roundtrip")
        a = Launch(session, [args.dev_program])
        report = server.wait_report("roundtrip", 120)
        a.stop()
        if "error" in report:
            raise RuntimeError(f"the program's round-trip page failed: {report['error']}")
        return report["mean_us"], report["batch_ms"]

    def run_reference():
        mode = "roundtrip-windows" if args.ipc_reference == "windows" else "roundtrip"
        b = bare_launch(session, args.bare, mode, str(args.count), str(args.inflight), str(args.batches))
        _, line = b.wait_line("[bench] roundtrip", 120)
        b.stop()
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        return float(fields["mean_us"]), float(fields["batch_ms"])

    try:
        for i in range(args.ipc_rounds):
            # Alternate which one goes first, so a load that rises or falls during a round weighs on
            # both alike over the rounds.
            program_first = i % 2 == 0
            if program_first:
                a_us, a_ms = run_program()
                b_us, b_ms = run_reference()
            else:
                b_us, b_ms = run_reference()
                a_us, a_ms = run_program()
            load = os.getloadavg()[0]
            samples.append((a_us, b_us, a_ms, b_ms, load))
            log(f"  ipc round {i + 1} ({'program' if program_first else 'reference'} first, load {load:.1f}): "
                f"sequential program {a_us:.1f} µs, reference {b_us:.1f} µs, ratio {a_us / b_us:.3f}; "
                f"{args.inflight} in flight program {a_ms:.2f} ms, reference {b_ms:.2f} ms, ratio {a_ms / b_ms:.3f}")
    finally:
        server.close()
        session.close()
    return {
        "count": args.count,
        "reference": args.ipc_reference,
        "program_us": spread([s[0] for s in samples]),
        "reference_us": spread([s[1] for s in samples]),
        "ratio": spread([s[0] / s[1] for s in samples]),
        "quartile_ratio": lower_quartile([s[0] for s in samples]) / lower_quartile([s[1] for s in samples]),
        "inflight": args.inflight,
        "batches": args.batches,
        "program_batch_ms": spread([s[2] for s in samples]),
        "reference_batch_ms": spread([s[3] for s in samples]),
        "batch_ratio": spread([s[2] / s[3] for s in samples]),
        "batch_quartile_ratio": lower_quartile([s[2] for s in samples]) / lower_quartile([s[3] for s in samples]),
        "load": spread([s[4] for s in samples]),
        "rounds": [{"program_us": s[0], "reference_us": s[1], "program_batch_ms": s[2], "reference_batch_ms": s[3],
                    "load": s[4]} for s in samples],
        "target": 1.1,
    }


# ---- output -----------------------------------------------------------------------------------------

def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def lower_quartile(values):
    """The first quartile: other people's load only ever adds time, so the faster rounds of each side
    say more about its own cost than the slower ones do."""
    if len(values) < 4:
        return min(values)
    return statistics.quantiles(values, n=4)[0]


def parts_text(parts):
    return ", ".join(f"{name} {kib / 1024:.1f} (anon {anon / 1024:.1f})" for name, kib, anon in parts)


def anon_mib(parts):
    return sum(anon for _, _, anon in parts) / 1024


def log(text):
    print(text, file=sys.stderr, flush=True)


def fmt(s, digits=1):
    return f"{s['median']:.{digits}f} (min {s['min']:.{digits}f}, max {s['max']:.{digits}f}, n={s['n']})"


def summary(results):
    lines = []
    if "startup" in results:
        r = results["startup"]
        lines += ["start-up to the main window loaded (median of pairs):",
                  f"  program    {fmt(r['program_ms'], 0)} ms",
                  f"  reference  {fmt(r['reference_ms'], 0)} ms",
                  f"  ratio      {fmt(r['ratio'], 3)}   target <= {r['target']}"]
        if "before_ms" in r:
            lines += [f"  before     {fmt(r['before_ms'], 0)} ms, ratio {fmt(r['before_ratio'], 3)}",
                      f"  program / before, pair by pair {fmt(r['after_before_ratio'], 3)}"]
        lines += [f"  load average during the rounds {fmt(r['load'])}"]
    if "memory" in results:
        r = results["memory"]
        lines += ["idle memory, PSS of all processes:",
                  f"  program    {fmt(r['program_mib'])} MiB   target < {r['target_mib']} MiB",
                  f"  reference  {fmt(r['reference_mib'])} MiB",
                  f"  ratio      {r['program_mib']['median'] / r['reference_mib']['median']:.3f}",
                  *([f"  before     {fmt(r['before_mib'])} MiB, anonymous {fmt(r['before_anon_mib'])} MiB, "
                     f"ratio {r['before_mib']['median'] / r['reference_mib']['median']:.3f}"] if "before_mib" in r else []),
                  f"  anonymous memory: program {fmt(r['program_anon_mib'])} MiB, "
                  f"reference {fmt(r['reference_anon_mib'])} MiB",
                  "  program processes (PSS, anon):   " +
                  ", ".join(f"{n} {m} ({a})" for n, m, a in r["program_processes"]),
                  "  reference processes (PSS, anon): " +
                  ", ".join(f"{n} {m} ({a})" for n, m, a in r["reference_processes"])]
    if "sessions" in results:
        r = results["sessions"]
        lines += ["memory with both shop session windows open, PSS of all processes (same launches):",
                  f"  program, idle                  {fmt(r['idle_mib'])} MiB",
                  f"  program, both session windows  {fmt(r['sessions_mib'])} MiB",
                  f"  reference                      {fmt(r['reference_mib'])} MiB",
                  f"  anonymous memory: idle {fmt(r['idle_anon_mib'])} MiB, with the windows "
                  f"{fmt(r['sessions_anon_mib'])} MiB",
                  "  processes with the windows (PSS, anon): " +
                  ", ".join(f"{n} {m} ({a})" for n, m, a in r["sessions_processes"])]
    if "ipc" in results:
        r = results["ipc"]
        where = f", on processors {r['processors']}" if "processors" in r else ""
        lines += [f"IPC round trip of a no-op command, mean over {r['count']} sequential calls{where}:",
                  f"  program    {fmt(r['program_us'])} µs",
                  f"  reference  {fmt(r['reference_us'])} µs",
                  f"  ratio      {fmt(r['ratio'], 3)}   target <= {r['target']}",
                  f"  ratio of the lower quartiles {r['quartile_ratio']:.3f}",
                  f"IPC, {r['inflight']} no-op commands in flight (Promise.all), mean batch of {r['batches']}{where}:",
                  f"  program    {fmt(r['program_batch_ms'], 2)} ms",
                  f"  reference  {fmt(r['reference_batch_ms'], 2)} ms",
                  f"  ratio      {fmt(r['batch_ratio'], 3)}   target <= {r['target']}",
                  f"  ratio of the lower quartiles {r['batch_quartile_ratio']:.3f}",
                  f"  load average during the rounds {fmt(r['load'])}"]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-bench"),
                        help="release build directory (the program and bench/bench_bare_webview)")
    parser.add_argument("--before", help="start-up and memory: also run the program of this release build (an "
                                         "earlier tree) in the same rounds")
    parser.add_argument("--dev-build", default=os.path.join(SOURCE, "build-bench-dev"),
                        help="development-URL build directory, for the IPC round trip")
    parser.add_argument("--only", default="startup,memory,ipc", help="comma-separated: startup, memory, ipc, sessions (not among the default)")
    parser.add_argument("--runs", type=int, default=10, help="start-up pairs counted")
    parser.add_argument("--warmup", type=int, default=1, help="start-up pairs not counted")
    parser.add_argument("--memory-rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=10.0, help="seconds of idle before memory is read")
    parser.add_argument("--samples", type=int, default=5, help="memory readings, one a second; the median counts")
    parser.add_argument("--ipc-rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=2000, help="sequential round trips per IPC run")
    parser.add_argument("--inflight", type=int, default=500, help="IPC calls in flight at once per batch")
    parser.add_argument("--batches", type=int, default=20, help="timed batches per IPC run (after 5 uncounted)")
    parser.add_argument("--cpus", help="start-up and memory: run both programs on these processors only, e.g. 2,3")
    parser.add_argument("--ipc-cpus", default="auto",
                        help="IPC round trip: processors for both programs; 'auto' (default) two of this "
                             "process's own, 'all' no pinning (the spread between runs is then wide)")
    parser.add_argument("--ipc-reference", choices=("one", "windows"), default="one",
                        help="IPC round trip: the reference with the round-trip window alone (default) or beside "
                             "the three hidden start-up windows the program has too")
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args()
    # The programs run in the session's home: their paths must not depend on this directory.
    args.program = os.path.abspath(os.path.join(args.build, "quillmere"))
    args.bare = os.path.abspath(os.path.join(args.build, "bench", "bench_bare_webview"))
    args.dev_program = os.path.abspath(os.path.join(args.dev_build, "quillmere"))
    args.before_program = os.path.abspath(os.path.join(args.before, "quillmere")) if args.before else None
    args.cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None
    if args.ipc_cpus == "auto":
        allowed = sorted(os.sched_getaffinity(0))
        args.ipc_cpus = set(allowed[-2:])
    elif args.ipc_cpus == "all":
        args.ipc_cpus = None
    else:
        args.ipc_cpus = {int(c) for c in args.ipc_cpus.split(",")}
    wanted = [w.strip() for w in args.only.split(",") if w.strip()]
    needed = [args.bare] + ([args.program] if {"startup", "memory", "sessions"} & set(wanted) else []) + \
        ([args.dev_program] if "ipc" in wanted else []) + ([args.before_program] if args.before_program else [])
    for path in needed:
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path} (see bench/README.md)")

    results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "cpus": os.cpu_count()}
    for name, run in (("startup", measure_startup), ("memory", measure_memory), ("sessions", measure_sessions),
                      ("ipc", measure_ipc)):
        if name in wanted:
            Launch.cpus = args.ipc_cpus if name == "ipc" else args.cpus
            log(f"{name}:" + (f" (on processors {sorted(Launch.cpus)})" if Launch.cpus else ""))
            results[name] = run(args)
            if Launch.cpus:
                results[name]["processors"] = sorted(Launch.cpus)
    print(summary(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2, ensure_ascii=False)


if __name__ == "__main__":
    main()

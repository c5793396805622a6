"""Front-end patches against the real program: an installed patch is served from the patch origin to every
window, two starts without confirmation withdraw it, a confirmed patch stays, and the update check and
apply fetch a signed patch from a local HTTPS feed server (a test CA through SSL_CERT_FILE, a minisign key
made for the run)."""

import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest
import zipfile

import harness

BOOT_LINE = "[boot] 迁移收尾信号已置位，启动后台读表服务（reminder/email-poll/clipboard/price-monitor）"
FEED_PATH = "/api/hotpatch/hotpatch.json"
WINDOWS = ("main", "settings", "users", "tray-menu")

PATCH_HTML = """<!doctype html>
<html><head><meta charset="utf-8"><title>patch {version}</title></head>
<body><h1>patch {version}</h1><script src="assets/patch.js"></script></body></html>
"""

# No inline script: the patch origin is served with the built-in policy.
PATCH_JS = r"""
(async () => {
  const plan = __PLAN__;
  const q = window.__QUILLMERE__;
  const label = new URLSearchParams(location.search).get('window') || '?';
  const out = { label, version: plan.version, href: location.href };
  const call = async (cmd, args) => {
    try { return { ok: await q.invoke(cmd, args || {}) }; } catch (e) { return { error: String(e) }; }
  };
  out.boot = await call('hotpatch_boot');
  // After this page's load has finished (the start is counted by then), so an install below is never
  // counted as started in this run.
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  if (label === 'main' && plan.confirm) out.confirm = await call('hotpatch_confirm_ok');
  if (label === 'main' && plan.seed) out.seed = await call('hotpatch_e2e_seed', plan.seed);
  if (label === 'main' && plan.apply) {
    out.check = await call('hotpatch_check');
    out.apply = await call('hotpatch_apply');
    out.state = await call('hotpatch_state');
  }
  await fetch(plan.reports + '/report/' + label + '-' + plan.version,
              { method: 'POST', mode: 'no-cors', body: JSON.stringify(out) });
})();
"""


def patch_files(version, reports, confirm=False, apply=False, seed=None):
    plan = {"version": version, "reports": reports, "confirm": confirm, "apply": apply, "seed": seed}
    files = {
        "index.html": PATCH_HTML.format(version=version).encode(),
        "assets/patch.js": PATCH_JS.replace("__PLAN__", json.dumps(plan)).encode(),
    }
    manifest = {"version": version, "minShell": "1.1.1",
                "files": {path: hashlib.sha256(data).hexdigest() for path, data in files.items()}}
    files["patch-manifest.json"] = json.dumps(manifest, indent=2).encode()
    return files


def zip_bytes(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return out.getvalue()


class Minisign:
    """A key pair made for the run with the minisign tool."""

    def __init__(self, directory):
        self.dir = directory
        self.pub, self.sec = os.path.join(directory, "k.pub"), os.path.join(directory, "k.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self.pub, "rb") as f:
            self.public_text = base64.b64encode(f.read()).decode()

    def sign(self, data):
        message = os.path.join(self.dir, "message")
        with open(message, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", message, "-x", message + ".minisig"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(message + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


class FeedServer:
    """HTTPS on 127.0.0.1 with a certificate from a CA made for the run; serves `files` by path."""

    def __init__(self, directory):
        self.files = {}
        self.requests = []
        self.ca = os.path.join(directory, "ca.pem")
        script = (
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=QuillmereE2ECA && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf")
        subprocess.run(script, shell=True, cwd=directory, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.requests.append(self.path)
                body = owner.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@harness.skip_unless("release")
class HotpatchTest(harness.SessionTestCase):
    def setUp(self):
        super().setUp()
        self.pages = harness.PageServer(0, {})
        self.addCleanup(self.pages.close)
        self.reports = f"http://127.0.0.1:{self.pages._servers[0].server_address[1]}"
        self.root = self.session.path(".local", "share", "com.quillmere.app", "e2e", "hotpatch")

    # ---- the patch root as an install leaves it ----
    def install(self, version, **plan):
        current = os.path.join(self.root, "current")
        for path, data in patch_files(version, self.reports, **plan).items():
            target = os.path.join(current, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
        self.write_state({"applied_version": version, "pending": True, "boot_count_since_confirm": 0,
                          "banned_patch_version": None})

    def write_state(self, state):
        os.makedirs(self.root, exist_ok=True)
        with open(os.path.join(self.root, "state.json"), "w") as f:
            json.dump(state, f, separators=(",", ":"))

    def state(self):
        with open(os.path.join(self.root, "state.json")) as f:
            return json.load(f)

    def log(self):
        path = os.path.join(self.root, "hotpatch.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wait_log(self, text, timeout=60):
        harness.wait_until(lambda: text in self.log(), timeout, f"the patch log line {text!r}")

    def wait_reports(self, version, timeout=90):
        return {label: self.pages.wait_report(f"{label}-{version}", timeout) for label in WINDOWS}

    def start(self, name):
        program = self.session.launch(name=name)
        return program

    def forget_reports(self, version):
        for label in WINDOWS:
            self.pages.forget_report(f"{label}-{version}")

    # ---- the cases ----
    def test_unconfirmed_patch_is_withdrawn_on_the_second_start(self):
        self.install("1.1.1.5")

        first = self.start("first")
        reports = self.wait_reports("1.1.1.5")
        for label, report in reports.items():
            self.assertEqual(report["href"], f"hotpatch://hotpatch.localhost/index.html?window={label}")
            self.assertEqual(report["boot"]["ok"]["active"], True)
            self.assertEqual(report["boot"]["ok"]["patchVersion"], "1.1.1.5")
            self.assertEqual(report["boot"]["ok"]["baseUrl"], "http://hotpatch.localhost")
        self.wait_log("补丁页加载完成（第 1 次启动未确认，阈值 2）")
        for label in ("main", "settings", "users"):
            self.assertIn(f"窗口 {label} 已导航到补丁源（版本 1.1.1.5）", self.log())
        # The log line comes just before the state file is replaced: wait for the file, not the line.
        harness.wait_until(lambda: self.state()["boot_count_since_confirm"] == 1, 10, "the start counted in state.json")
        self.assertNotIn(BOOT_LINE, first.stderr())  # the built-in front end did not run
        first.stop()
        self.assertEqual(self.log().count("补丁页加载完成"), 1)

        self.forget_reports("1.1.1.5")
        second = self.start("second")
        self.wait_log("补丁 1.1.1.5 已禁用，等待更高版本")
        self.assertIn("补丁已隔离(连续两次启动未确认（崩溃保护）): 1.1.1.5 -> ", self.log())
        banned = {"applied_version": None, "pending": False, "boot_count_since_confirm": 0,
                  "banned_patch_version": "1.1.1.5"}
        harness.wait_until(lambda: self.state() == banned, 10, "the ban recorded in state.json")
        self.assertFalse(os.path.exists(os.path.join(self.root, "current")))
        self.assertTrue(any(d.startswith("1.1.1.5-") for d in os.listdir(os.path.join(self.root, "quarantine"))))
        second.stop()

        self.forget_reports("1.1.1.5")
        third = self.start("third")
        harness.wait_until(lambda: BOOT_LINE in third.stderr(), 90, "the built-in front end's boot line")
        self.assertIn('启动判定：active=false current=false applied=None banned=Some("1.1.1.5") pending=false 壳=1.1.1',
                      self.log())
        self.assertNotIn("main-1.1.1.5", self.pages.reports)

    def test_seeded_patch_that_confirms_is_kept(self):
        # The first patch confirms itself and seeds the next one, as the test-mode command installs it.
        seeded = zip_bytes(patch_files("1.1.1.7", self.reports, confirm=True))
        self.install("1.1.1.5", confirm=True,
                     seed={"version": "1.1.1.7", "zipB64": "\n" + base64.b64encode(seeded).decode() + "\n"})
        first = self.start("first")
        report = self.wait_reports("1.1.1.5")["main"]
        self.assertEqual(report["confirm"], {"ok": None})
        self.assertEqual(report["seed"], {"ok": None})
        self.wait_log(f"补丁 1.1.1.7 已应用（{len(seeded)} 字节），待重启生效")
        first.stop()
        self.assertEqual(self.state(), {"applied_version": "1.1.1.7", "pending": True,
                                        "boot_count_since_confirm": 0, "banned_patch_version": None})
        self.assertFalse(os.path.exists(os.path.join(self.root, "current", "patch-manifest.sig.b64")))

        for run in ("second", "third"):
            program = self.start(run)
            served = self.wait_reports("1.1.1.7")
            self.assertEqual(served["main"]["boot"]["ok"]["patchVersion"], "1.1.1.7")
            self.assertEqual(served["main"]["confirm"], {"ok": None})
            harness.wait_until(lambda: not self.state()["pending"], 30, "the confirmation in state.json")
            program.stop()
            self.forget_reports("1.1.1.7")
            self.assertEqual(self.state(), {"applied_version": "1.1.1.7", "pending": False,
                                            "boot_count_since_confirm": 0, "banned_patch_version": None})
        self.assertEqual(self.log().count("补丁页挂载确认（pending 清除）"), 2)  # once per pending patch
        self.assertNotIn("已禁用", self.log())
        self.assertTrue(os.path.isdir(os.path.join(self.root, "current")))

    def test_check_and_apply_install_a_signed_patch_from_the_feed(self):
        work = tempfile.mkdtemp(prefix="qm-feed-")
        self.addCleanup(shutil.rmtree, work, True)
        key = Minisign(work)
        feed = FeedServer(work)
        self.addCleanup(feed.close)

        files = patch_files("1.1.1.6", self.reports, confirm=True)
        archive = zip_bytes(files)
        feed.files["/p2.zip"] = archive
        feed.files[FEED_PATH] = json.dumps({
            "version": "1.1.1.6", "pubDate": "2024-05-01", "notes": "e2e", "force": False,
            "minShell": {"desktop": "1.1.1", "android": None},
            "platforms": {"desktop": {"url": f"https://{feed.host}/p2.zip",
                                      "sha256": hashlib.sha256(archive).hexdigest(), "size": len(archive),
                                      "signature": key.sign(archive),
                                      "manifestSignature": key.sign(files["patch-manifest.json"])},
                          "android": None},
        }).encode()
        self.session.env.update({"SSL_CERT_FILE": feed.ca, "QUILLMERE_E2E_HOTPATCH_FEED_HOST": feed.host,
                                 "QUILLMERE_E2E_HOTPATCH_PUBKEY": key.public_text})

        self.install("1.1.1.5", confirm=True, apply=True)
        first = self.start("first")
        report = self.pages.wait_report("main-1.1.1.5", 90)
        self.assertEqual(report["check"], {"ok": {"applicable": True, "version": "1.1.1.6", "notes": "e2e",
                                                  "force": False, "size": len(archive), "reason": None}})
        self.assertEqual(report["apply"], {"ok": "1.1.1.6"})
        self.assertEqual(report["state"]["ok"]["appliedVersion"], "1.1.1.6")
        self.assertEqual(report["state"]["ok"]["pending"], True)
        self.assertEqual(report["state"]["ok"]["active"], True)  # still serving 1.1.1.5 in this run
        self.assertIn(FEED_PATH, feed.requests)
        self.assertIn("/p2.zip", feed.requests)
        self.wait_log(f"补丁 1.1.1.6 已应用（{len(archive)} 字节），待重启生效")
        first.stop()

        second = self.start("second")
        served = self.wait_reports("1.1.1.6")
        self.assertEqual(served["main"]["boot"]["ok"]["patchVersion"], "1.1.1.6")
        self.assertEqual(served["main"]["confirm"], {"ok": None})
        run = self.log().split('启动判定：active=true current=true applied=Some("1.1.1.5")')[-1]
        self.assertIn('启动判定：active=true current=true applied=Some("1.1.1.6")', run)
        self.assertNotIn("补丁缺装载期签名", run)  # the launch signature was there and verified
        second.stop()


if __name__ == "__main__":
    unittest.main()

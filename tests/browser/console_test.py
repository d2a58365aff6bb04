#!/usr/bin/python3
"""The web console in a real browser (headless Chromium through chromedriver).

Starts the built service with the marketplace simulator and the callback sink from tools/ on
loopback, registers books, waits for prices, then drives every page at 1280x800 and at 390 px:
the overview's numbers, the book list's filter, search, paging and export, a book's decisions,
requeue and resend, the preview, the token pool (add, disable, login), the settings (a bad value,
then a good one), the log's filter and following, the language switch, and the API key prompt
(closed with Esc and opened again, a wrong key, then the right one) on a second service that has
one; on a third with more than 200 books, the oldest one's decision on the overview and the log
from its first entry without a gap. On a fourth, the seller steering the stock: a book's edit (bad
values refused in the page, a new floor that the next cycle uses), pause, resume and delete with
its confirmation; the books page's action bar (ticked rows paused and resumed, margins set after
the what-if, every book that matches deleted after the dry run's count); the import page (a file
with an error and an unknown column checked, then applied with the bad row skipped). The what-if's
figures and the import need their routes: where the service answers them with the plain 404 of an
unknown path, those checks print "skipped: route not built" and the rest still runs. Screenshots
go to --shots.

    tests/browser/console_test.py --build build [--shots DIR]

Ends with "N passed, N failed"; exits 0 only when nothing failed. Every wait is bounded and the
whole run stops itself after --limit seconds.
"""

import argparse
import base64
import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WAIT = 20  # seconds any one thing in the page may take

# ---------------------------------------------------------------------------------------------
# The programs under test


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, what, step=0.2):
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Api:
    def __init__(self, port, key=None):
        self.base = f"http://127.0.0.1:{port}"
        self.key = key

    def call(self, method, path, body=None, content_type=None):
        req = urllib.request.Request(self.base + path, method=method, data=body)
        if content_type:
            req.add_header("Content-Type", content_type)
        if self.key:
            req.add_header("X-Api-Key", self.key)
        with urllib.request.urlopen(req, timeout=15) as r:
            return json.loads(r.read().decode("utf-8"))

    def get(self, path):
        return self.call("GET", path)

    def raw(self, path):
        req = urllib.request.Request(self.base + path)
        if self.key:
            req.add_header("X-Api-Key", self.key)
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.read()

    def has_route(self, path, body, content_type):
        """Whether the service has a route: an unknown path gets the server's plain 404 (a route
        that exists answers its envelope with status 200, whatever it thinks of the body)."""
        try:
            self.call("POST", path, body, content_type)
            return True
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return False
            raise

    def form(self, path, fields):
        return self.call("POST", path, urllib.parse.urlencode(fields).encode(), "application/x-www-form-urlencoded")

    def json(self, path, value):
        return self.call("POST", path, json.dumps(value).encode(), "application/json")


class Stack:
    """The simulator, the sink and the services, each ended by its own pid at the end."""

    def __init__(self, build):
        self.build = build
        self.work = tempfile.mkdtemp(prefix="console-test-")
        self.procs = []

    def spawn(self, args, cwd=None, log=None):
        out = open(os.path.join(self.work, log or "out.log"), "ab")
        p = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    SLOW_ISBN = "9787000012000"
    # Books whose cheapest listing lies far below the others: held by the outlier guard.
    OUTLIER_ISBNS = ("9787000014000", "9787000015000")
    # A search the simulator holds for 10 minutes: the service gives up on it after 30 s, so a cycle
    # on such a book writes no record for that long.
    STALL_ISBN = "9787000013000"

    def listings(self):
        """The example's listings, one book whose search answers only after 12 s, and one whose
        search the service gives up on."""
        with open(os.path.join(ROOT, "tools/marketplace-sim/listings.example.json"), encoding="utf-8") as f:
            data = json.load(f)
        data["books"][self.SLOW_ISBN] = {"listings": [
            {"itemId": "S1", "shopName": "慢书店", "title": "慢书", "author": "某人", "press": "某社",
             "pubDateText": "2001-01", "isbn": self.SLOW_ISBN, "price": 40,
             "postage": {"shippingList": [{"shippingFee": 5}]}}], "delayMs": 12000}
        data["books"][self.STALL_ISBN] = {"listings": [], "delayMs": 600000}
        # A condition on one listing, as the marketplace sends it, for the listings table.
        data["books"]["9787020002207"]["listings"][0]["quality"] = "九五品"
        for isbn in self.OUTLIER_ISBNS:
            data["books"][isbn] = {"listings": [
                {"itemId": f"O{i}", "shopName": "某书店", "title": "离群的书", "author": "某人", "press": "某社",
                 "pubDateText": "2001-01", "isbn": isbn, "price": price, "postage": {"shippingList": []}}
                for i, price in enumerate((40, 42, 45, 10))]}
        path = os.path.join(self.work, "listings.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
        return path

    def start_tools(self):
        ca = os.path.join(self.work, "ca")
        subprocess.run([os.path.join(ROOT, "tools/marketplace-sim/make-test-ca.sh"), ca], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.ca = os.path.join(ca, "ca.pem")
        sim_port_file = os.path.join(self.work, "sim.port")
        sink_port_file = os.path.join(self.work, "sink.port")
        self.callbacks = os.path.join(self.work, "callbacks.jsonl")
        self.spawn([os.path.join(self.build, "tools/marketplace-sim/marketplace-sim"), "--port", "0",
                    "--port-file", sim_port_file, "--cert", os.path.join(ca, "server.pem"),
                    "--key", os.path.join(ca, "server.key"),
                    "--listings", self.listings()], log="sim.log")
        self.spawn([os.path.join(self.build, "tools/callback-sink/callback-sink"), "--port", "0",
                    "--port-file", sink_port_file, "--out", self.callbacks], log="sink.log")
        read = lambda f: os.path.exists(f) and open(f).read().strip()
        self.sim = "127.0.0.1:" + wait_for(lambda: read(sim_port_file), 15, "the simulator's port")
        self.sink = "127.0.0.1:" + wait_for(lambda: read(sink_port_file), 15, "the sink's port")

    def start_service(self, name, extra="", callback=None):
        port = free_port()
        home = os.path.join(self.work, name)
        os.makedirs(os.path.join(home, "config"))
        with open(os.path.join(home, "config", "config.yaml"), "w") as f:
            f.write(f'port: "{port}"\ntimer_interval: 1\napi_rate_limit: 0\n'
                    f'callback_url: "{callback or f"http://{self.sink}/price"}"\n'
                    f'marketplace:\n  search_host: "{self.sim}"\n  item_host: "{self.sim}"\n'
                    f'  login_host: "{self.sim}"\n  user_host: "{self.sim}"\n  ca_file: "{self.ca}"\n' + extra)
        self.spawn([os.path.join(self.build, "goods-pricing")], cwd=home, log=f"{name}.log")

        def up():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                return False

        wait_for(up, 20, f"the service {name} to listen")
        return port

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The browser


class Browser:
    def __init__(self, shots):
        self.shots = shots
        self.downloads = tempfile.mkdtemp(prefix="console-downloads-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,800", "--lang=zh-CN", "--no-first-run", "--disable-extensions",
                  "--disable-background-networking", "--disable-sync", "--disable-component-update"):
            opts.add_argument(a)
        opts.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                               "download.prompt_for_download": False})
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        self.d = webdriver.Chrome(service=Service(driver_path), options=opts)
        self.d.set_page_load_timeout(WAIT)
        self.d.set_script_timeout(WAIT)
        self.d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})
        self.width = 1280

    def size(self, width, height):
        self.width = width
        if width >= 1000:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            self.d.set_window_size(width, height)
        else:
            self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})

    def open(self, url):
        self.d.get(url)

    def until(self, cond, what, timeout=WAIT):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.1).until(lambda d: cond())
        except TimeoutException:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}") from None

    def css(self, selector):
        return self.d.find_elements(By.CSS_SELECTOR, selector)

    def one(self, selector, what=None):
        return self.until(lambda: (self.css(selector) or [None])[0], what or selector)

    def text(self, selector="main"):
        els = self.css(selector)
        return els[0].text if els else ""

    def button(self, label):
        """The visible button whose text is exactly label."""
        def find():
            for b in self.css("button"):
                if b.is_displayed() and b.text.strip() == label:
                    return b
            return None
        return self.until(find, f"a button '{label}'")

    def field(self, label):
        """The control of a <label> whose text is label (within main or a dialog)."""
        def find():
            for l in self.css("label"):
                if l.is_displayed() and l.text.strip() == label:
                    return self.d.find_element(By.ID, l.get_attribute("for"))
            return None
        return self.until(find, f"a field labelled '{label}'")

    def type(self, label, value):
        el = self.field(label)
        el.clear()
        el.send_keys(value)
        return el

    def side_scroll(self):
        return self.d.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")

    def shot(self, name):
        """The whole page (not only the first screen) as a PNG."""
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, f"{name}-{self.width}.png")
        size = self.d.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        png = self.d.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 6000), "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(png["data"]))
        return path

    def console_problems(self):
        """Errors the page logged (a blocked script, a policy violation, an exception)."""
        out = []
        for e in self.d.get_log("browser"):
            if e.get("level") == "SEVERE" and "favicon" not in e.get("message", ""):
                # A 401 answer is the key prompt's cue, not a fault.
                if "401 (Unauthorized)" in e.get("message", ""):
                    continue
                out.append(e["message"])
        return out

    def quit(self):
        self.d.quit()
        shutil.rmtree(self.downloads, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The checks


# Every input, select and button has a name a screen reader can say.
UNLABELLED_JS = """
  return [...document.querySelectorAll('input, select, button')].filter(el => {
    if (el.type === 'hidden') return false;
    if (el.tagName === 'BUTTON') return !el.textContent.trim() && !el.getAttribute('aria-label');
    return !(el.labels && el.labels.length) && !el.getAttribute('aria-label');
  }).map(el => el.outerHTML.slice(0, 80));"""

class Results:
    def __init__(self, only=None):
        self.passed = 0
        self.failed = []
        self.skipped = []
        # While working on one page: run only the checks whose names hold this text.
        self.only = only

    def skip(self, name, why):
        """A check this build cannot run, said plainly and never counted as passed."""
        self.skipped.append(name)
        print(f"SKIP {name}: skipped: {why}", flush=True)

    def run(self, name, fn, browser=None):
        if self.only and self.only not in name:
            self.skip(name, f"--only {self.only}")
            return
        start = time.monotonic()
        try:
            fn()
            self.passed += 1
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)", flush=True)
        except Exception as e:  # noqa: BLE001 - every fault is reported and the next check runs
            self.failed.append(name)
            print(f"FAIL {name}: {e}", flush=True)
            traceback.print_exc()
            if browser:
                try:
                    print("  at", browser.d.current_url, "- screenshot", browser.shot(f"FAILED-{name}"))
                except Exception:  # noqa: BLE001
                    pass


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def register_books(api):
    # Books that are not in the simulator's listings come first: a cycle takes the newest of the
    # books with the fewest failures, so the three real ones (registered a second later) go first.
    for i in range(1, 54):
        api.form("/api/goods/query", {"isbn": f"97800000{i:05d}", "book_name": f"填充书 {i}", "out_id": f"F{i}",
                                      "user_id": "u7"})
    time.sleep(1.2)
    api.form("/api/goods/query", {"isbn": "9787536692930", "book_name": "三体", "out_id": "B2", "user_id": "u7",
                                  "query_index": "9", "min_shipping_fee": "5", "min_price": "20"})
    api.form("/api/goods/query", {"isbn": "9787020002207", "book_name": "红楼梦", "out_id": "A1", "user_id": "u7",
                                  "query_index": "1", "placeholder_down_price": "1", "min_shipping_fee": "5",
                                  "min_price": "9.9"})


def register_beyond_200(api):
    """One book registered first and priced, then 400 more (each registration logs three lines, so
    the log holds more than 1000 entries) whose searches stall: for the next 30 s no decision is
    written, and the first book's stays among the newest though it is the stock's oldest book.
    Returns the first book's id."""
    api.call("POST", "/api/token/add", json.dumps([{"username": "demo", "token": "demo-token-1"}]).encode())
    first = api.form("/api/goods/query", {"isbn": "9787020002207", "book_name": "最早登记的书", "out_id": "OLD1",
                                          "user_id": "u7", "query_index": "1", "min_shipping_fee": "5",
                                          "min_price": "9.9"})["id"]
    wait_for(lambda: api.get("/api/goods/list?status=priced")["data"]["total"] == 1, 30, "the first book priced")
    for i in range(400):
        api.form("/api/goods/query", {"isbn": Stack.STALL_ISBN, "book_name": f"后来的书 {i}", "out_id": f"N{i}",
                                      "user_id": "u7"})
    return first


# ---------------------------------------------------------------------------------------------
# Steering the stock: edit, pause, resume, delete, the action bar, the what-if and the import

# A field of a book's page, by its label: the text the page shows for it.
FIELD_JS = """
  const row = [...document.querySelectorAll('dl.fields > div')].find(d => d.querySelector('dt').textContent === arguments[0]);
  return row ? row.querySelector('dd').textContent : null;"""

FILLERS = 55


def attention_of_every_kind(stack, b, results):
    """A stock in trouble of each kind the seller can meet: an account the marketplace refuses, a
    shop that refuses every price, an alert robot that refuses the service's signature, prices held
    for review, books nobody finds, and a price that moved by more than half. The overview shows
    each with its one action, reachable by keyboard, in both languages and on a phone."""
    hook_port_file = os.path.join(stack.work, "hook.port")
    stack.spawn([os.path.join(stack.build, "tools/alert-sink/alert-sink"), "--port", "0", "--port-file",
                 hook_port_file, "--out", os.path.join(stack.work, "alerts.jsonl"), "--secret", "SECright"],
                log="hook.log")
    hook = "127.0.0.1:" + wait_for(lambda: os.path.exists(hook_port_file) and open(hook_port_file).read().strip(),
                                   15, "the robot's port")
    # Nothing listens on the shop's port: every sync fails.
    port = stack.start_service(
        "trouble",
        "outlier_percent: 50\n"
        f'alert_webhook:\n  - url: "http://{hook}/robot/send?access_token=t1"\n    kind: dingtalk\n'
        "    secret: SECwrong\n",
        callback=f"http://127.0.0.1:{free_port()}/price")
    api = Api(port)
    base = f"http://127.0.0.1:{port}"
    kinds = ("token_refused", "shop_failing", "alert_failing", "held", "not_found", "large_move")

    def setup():
        api.call("POST", "/api/token/add", json.dumps([{"username": "demo", "token": "demo-token-1"}]).encode())
        moved = api.form("/api/goods/query", {"isbn": "9787020002207", "book_name": "红楼梦", "out_id": "M1",
                                              "user_id": "u7", "query_index": "1", "min_price": "9.9"})["id"]
        for n in range(2):
            api.form("/api/goods/query", {"isbn": "9787536692930", "book_name": "三体", "out_id": f"S{n}", "user_id": "u7"})
        price = lambda: api.get(f"/api/goods/detail?id={moved}")["data"]["goods"]["finalPrice"] or 0
        wait_for(lambda: price() > 0, 60, "the first price of the book that will move")
        # The seller raises its floor far above the market: its next price rises by more than half.
        api.json("/api/goods/update", {"id": moved, "minPrice": 80, "requeue": True})
        wait_for(lambda: price() == 80, 60, "the price raised to the floor")
        # Then an account that has expired, books that follow a listing far below the rest, and one
        # that nobody sells.
        api.call("POST", "/api/token/add", json.dumps([{"username": "老王", "token": "expired-token"}]).encode())
        for n, isbn in enumerate(Stack.OUTLIER_ISBNS):
            api.form("/api/goods/query", {"isbn": isbn, "book_name": f"离群的书 {n}", "out_id": f"H{n}", "user_id": "u7"})
        api.form("/api/goods/query", {"isbn": "9780000099999", "book_name": "没人卖的书", "out_id": "N1", "user_id": "u7"})
        found = lambda: {it["kind"] for it in api.get("/api/attention")["data"]["items"]}
        try:
            wait_for(lambda: set(kinds) <= found(), 90, "every kind of item")
        except AssertionError as e:
            raise AssertionError(f"{e}: only {sorted(found())}") from None

    results.run("attention: a stock in trouble", setup)

    def overview():
        b.open(base + "/ui/#/")
        b.one("li[data-kind='large_move']", "the attention list")
        text = b.text("ul.attention")
        for want in ("Lorvo 账号 老王 被市场拒绝", "店铺没有收到价格", "告警没有发到手机", "个新价格变动过大",
                     "本书连续 3 次以上没有找到价格", "《红楼梦》的价格从"):
            check(want in text, f"{want!r} in the list: {text}")
        # The errors come before the warnings, and nothing is said twice.
        severities = [li.get_attribute("class") for li in b.css("ul.attention li")]
        check(severities == sorted(severities, key=lambda c: "att-error" not in c), f"errors first: {severities}")
        lines = [li.text for li in b.css("ul.attention li")]
        check(len(lines) == len(set(lines)), f"no item twice: {lines}")
        b.shot("overview-attention-all")

    results.run("attention: every kind on the overview", overview, b)

    def by_keyboard():
        # From the top of the page, Tab reaches each item's action; Enter on a link leads to its page.
        for kind in kinds:
            b.open(base + "/ui/#/")
            b.one(f"li[data-kind='{kind}']")
            b.d.refresh()
            target = b.one(f"li[data-kind='{kind}'] a, li[data-kind='{kind}'] button", f"the {kind} item's action")
            reached = False
            for _ in range(60):
                ActionChains(b.d).send_keys(Keys.TAB).perform()
                if b.d.switch_to.active_element == target:
                    reached = True
                    break
            check(reached, f"Tab reaches the action of {kind}")
            if target.tag_name == "a":
                want = target.get_attribute("href")
                ActionChains(b.d).send_keys(Keys.ENTER).perform()
                b.until(lambda: b.d.current_url == want, f"Enter follows {kind}'s action to {want}")
            else:
                ActionChains(b.d).send_keys(Keys.ENTER).perform()
                b.until(lambda: "重新发送了" in b.text("ul.attention"), "Enter sends the shop's prices again")

    results.run("attention: each action by keyboard", by_keyboard, b)

    def english():
        b.open(base + "/ui/#/")
        b.button("English").click()
        b.until(lambda: "Needs attention" in b.text() or "needs attention" in b.text().lower(), "the English overview")
        item = b.one("li[data-kind='token_refused']")
        check("The marketplace refuses the Lorvo account 老王" in item.text and "Log in again" in item.text,
              f"the refused account in English: {item.text!r}")
        check("The shop is not getting prices" in b.text("li[data-kind='shop_failing']"), "the shop in English")
        han = [li.text for li in b.css("ul.attention li")
               if re.search(r"[\u4e00-\u9fff]", re.sub(r"老王|红楼梦|离群的书 \d|没人卖的书", "", li.text))]
        check(not han, f"no Chinese but the seller's own names: {han}")
        b.shot("overview-attention-english")
        # A service error in English: the marketplace login's refusal.
        b.open(base + "/ui/#/tokens")
        login = next(f for f in b.css("main form") if f.find_elements(By.NAME, "password"))
        login.find_element(By.NAME, "username").send_keys("alice")
        login.find_element(By.NAME, "password").send_keys("wrong")
        login.find_element(By.CSS_SELECTOR, "button[type='submit']").click()
        b.until(lambda: "Wrong user name or password" in b.text(), "the login's refusal in English")
        check("账号或密码错误" not in b.text(), "the Chinese message is not shown beside it")
        b.button("中文").click()
        b.until(lambda: "需要处理" in b.text() or "Lorvo 账号" in b.text(), "Chinese again")

    results.run("attention in English", english, b)

    def phone():
        b.size(390, 844)
        try:
            b.open(base + "/ui/#/")
            b.one("li[data-kind='large_move']")
            b.shot("overview-attention-phone")
            check(b.side_scroll() <= 0, "no sideways page scroll on the overview")
            for li in b.css("ul.attention li"):
                action = li.find_elements(By.CSS_SELECTOR, "a, button")
                check(action and action[0].is_displayed(), f"the action shown: {li.text!r}")
            # The accounts are cards: each shows the refused one's fix, no table scrolled sideways.
            b.open(base + "/ui/#/tokens")
            row = b.until(lambda: next((r for r in b.css("main table.cards tbody tr") if "老王" in r.text), None),
                          "the refused account's card")
            check(b.d.execute_script("return getComputedStyle(arguments[0]).display", row) == "block",
                  "a row is a card on a phone")
            check("重新登录" in row.text, f"the card has the fix: {row.text!r}")
            check(b.d.execute_script("const w=document.querySelector('main .table-wrap');"
                                     "return w.scrollWidth - w.clientWidth") <= 0, "the cards need no sideways scroll")
            check(b.side_scroll() <= 0, "no sideways page scroll on the accounts")
            [x for x in row.find_elements(By.TAG_NAME, "button") if x.text == "重新登录"][0].click()
            check(b.d.switch_to.active_element.get_attribute("name") == "password", "log in again goes to the password")
            check(b.field("用户名").get_attribute("value") == "老王", "with the account's name filled in")
            b.shot("tokens-phone")
        finally:
            b.size(1280, 800)

    results.run("attention@390", phone, b)

    def stale():
        # The service stops answering: the figures stay, marked as out of date.
        b.open(base + "/ui/#/")
        b.one("li[data-kind='large_move']")
        b.d.execute_script("window.__fetch = window.fetch; window.fetch = () => Promise.reject(new TypeError('offline'));")
        b.button("刷新").click()
        b.until(lambda: b.css("main .stale"), "the figures dimmed")
        check("连不上服务" in b.text(), "the stamp says they may be out of date")
        b.shot("overview-stale")
        b.d.execute_script("window.fetch = window.__fetch;")
        b.button("刷新").click()
        b.until(lambda: not b.css("main .stale"), "fresh figures again")

    results.run("attention: figures marked stale", stale, b)


def steer_the_stock(stack, b, results):
    """On a service of its own: 55 books the marketplace does not know, then three it does."""
    port = stack.start_service("stock")
    api = Api(port)
    base = f"http://127.0.0.1:{port}"
    whatif_built = api.has_route("/api/goods/whatif", json.dumps({"ids": [1], "set": {"minPrice": 1}}).encode(),
                                 "application/json")
    import_built = api.has_route("/api/goods/import?dryRun=1", b"id\n", "text/csv")
    api.call("POST", "/api/token/add", json.dumps([{"username": "demo", "token": "demo-token-1"}]).encode())
    for i in range(1, FILLERS + 1):
        api.form("/api/goods/query", {"isbn": f"97800000{i:05d}", "book_name": f"填充书 {i}", "out_id": f"F{i}",
                                      "user_id": "u7"})
    time.sleep(1.2)
    for isbn, name, out in (("9787020002207", "红楼梦", "A1"), ("9787544253994", "百年孤独", "C3"),
                            ("9787536692930", "三体", "B2")):
        api.form("/api/goods/query", {"isbn": isbn, "book_name": name, "out_id": out, "user_id": "u7",
                                      "query_index": "1", "placeholder_down_price": "1", "min_shipping_fee": "5",
                                      "min_price": "9.9"})
    wait_for(lambda: api.get("/api/goods/list?status=priced")["data"]["total"] == 3, 60, "the three known books priced")
    items = api.get("/api/goods/list?limit=500")["data"]["items"]
    ids = {g["isbn"]: g["id"] for g in items}
    red, solitude, three = ids["9787020002207"], ids["9787544253994"], ids["9787536692930"]
    fillers = sorted(g["id"] for g in items if g["bookName"].startswith("填充书"))
    goods = lambda i: api.get(f"/api/goods/detail?id={i}")["data"]["goods"]
    field_value = lambda label: b.d.execute_script(FIELD_JS, label)
    selected = lambda: b.text("[data-selected]")
    rows = lambda: b.css("main table.grid tbody tr")

    def bar_button(label):
        return b.until(lambda: next((x for x in b.css("[data-bulk] button") if x.text == label), None),
                       f"the action bar's button {label!r}")

    def tick(book_id):
        b.one(f"main td input[type='checkbox'][value='{book_id}']").click()

    b.size(1280, 800)
    b.console_problems()  # what the pages before logged is theirs; from here on it is these pages'

    def book_edit():
        b.open(base + f"/ui/#/books/{red}")
        b.one("button[data-edit]").click()
        check(b.field("最低书价").get_attribute("value") == "9.90", "the form holds the book's floor")
        check(b.d.switch_to.active_element.get_attribute("name") == "isbn", "the form takes the focus")
        # Each bad value is refused in the page, under its field, and nothing is sent.
        bad = (("最低书价", "abc", "最低书价：请输入数字"),
               ("参考排位", "1.5", "参考排位：请输入整数"),
               ("书名", "红" * 400, "书名：最多 1024 字节"))
        for label, value, _ in bad:
            b.type(label, value)
        b.button("保存").click()
        for label, _, message in bad:
            b.until(lambda: message in b.text(), f"the message {message!r}")
            check(b.field(label).get_attribute("aria-invalid") == "true", f"{label} is marked")
        now = goods(red)
        check(now["minPrice"] == 9.9 and now["bookName"] == "红楼梦" and now["queryIndex"] == 1, f"nothing saved: {now}")
        b.shot("book-edit-error")
        b.type("书名", "红楼梦")
        b.type("参考排位", "1")
        b.type("最低书价", "30")
        b.field("保存后重新定价").click()
        b.button("保存").click()
        b.until(lambda: "已保存：最低书价。" in b.text(), "the save's answer naming the floor and nothing else")
        check(not b.css("main form.edit-form"), "the form closed")
        check(field_value("最低书价") == "30.00", f"the new floor on the page: {field_value('最低书价')}")
        check(goods(red)["minPrice"] == 30, "the service has the new floor")
        # Requeued, the book is priced again at a coming tick, and the new floor decides.
        wait_for(lambda: goods(red)["finalPrice"] == 30, 30, "the next cycle to use the new floor")
        b.d.refresh()
        b.until(lambda: field_value("最终价格") == "30.00", "the new final price on the page")
        check("下限 30.00 已触发" in b.text("details.decision[open] .formula"), "the newest decision applied the floor")
        check(b.side_scroll() <= 0, "no sideways page scroll")
        b.shot("book-edited")

    results.run("book edit", book_edit, b)

    def book_pause_resume_delete():
        b.open(base + f"/ui/#/books/{three}")
        b.until(lambda: b.one("button[data-pause]").text == "暂停", "the pause button")
        b.one("button[data-pause]").click()
        b.until(lambda: "已暂停：" in b.text(), "the pause's answer")
        check(field_value("状态") == "已暂停" and b.css("[data-paused-note]"), "the page says the book is paused")
        check(goods(three)["status"] == "paused", "the service has it paused")
        check(b.one("button[data-pause]").text == "恢复", "the same button now resumes")
        b.shot("book-paused")
        # The overview counts it among the books by status.
        b.open(base + "/ui/#/")
        b.until(lambda: b.text("[data-count='paused']") == "1", "one paused book on the overview")
        check(api.get("/api/stats")["data"]["counts"]["paused"] == 1, "as the stats count it")
        b.shot("overview-paused")
        b.open(base + f"/ui/#/books/{three}")
        b.button("恢复").click()
        b.until(lambda: "已恢复：" in b.text(), "the resume's answer")
        check(goods(three)["status"] == "priced" and field_value("状态") == "已定价", "priced again, not paused")
        # A delete asks first, naming the book; Esc answers no.
        gone = fillers[0]
        name = goods(gone)["bookName"]
        b.open(base + f"/ui/#/books/{gone}")
        b.button("删除").click()
        dialog = b.one("dialog[open]", "the delete's question")
        check(f"删除《{name}》（#{gone}）？" in dialog.text, f"the question names the book: {dialog.text!r}")
        check(b.d.switch_to.active_element.text == "取消", "the focus starts on cancel")
        b.shot("book-delete-confirm")
        ActionChains(b.d).send_keys(Keys.ESCAPE).perform()
        b.until(lambda: not b.css("dialog[open]"), "the question closed")
        b.until(lambda: "没有删除。" in b.text(), "the answer no")
        check(api.get(f"/api/goods/detail?id={gone}")["code"] == 200, "the book is still there")
        b.button("删除").click()
        b.one("dialog[open] button[data-confirm]").click()
        b.until(lambda: f"《{name}》（#{gone}）已删除" in b.text(), "the delete's answer")
        check(api.get(f"/api/goods/detail?id={gone}")["code"] == 404, "the book is gone")
        b.shot("book-deleted")

    results.run("book pause, resume, delete", book_pause_resume_delete, b)

    def bulk_pause_resume():
        b.open(base + "/ui/#/books")
        b.one("[data-bulk]")
        check(selected() == "勾选图书后可批量操作", f"nothing chosen yet: {selected()!r}")
        check(not bar_button("暂停").is_enabled(), "no action before a tick")
        two = fillers[-2:]  # the newest, on the first page
        # A tick from the keyboard, one by the pointer.
        b.one(f"main td input[type='checkbox'][value='{two[0]}']").send_keys(Keys.SPACE)
        tick(two[1])
        b.until(lambda: selected() == "已选 2 本", "two chosen")
        b.shot("books-selected")
        bar_button("暂停").click()
        b.until(lambda: "已暂停 2 本" in b.text(), "the pause's answer")
        paused = sorted(g["id"] for g in api.get("/api/goods/list?status=paused")["data"]["items"])
        check(paused == sorted(two), f"the two ticked books paused: {paused}")
        check(selected() == "勾选图书后可批量操作", "the choice cleared after the action")
        # The status filter finds them; the page's own tick takes both, and resume them.
        Select(b.field("状态")).select_by_value("paused")
        b.until(lambda: "status=paused" in b.d.current_url and len(rows()) == 2
                and all("已暂停" in r.text for r in rows()), "the two paused books")
        b.one("input[data-tick-page]").click()
        b.until(lambda: selected() == "已选 2 本", "the page's tick takes both")
        bar_button("恢复").click()
        b.until(lambda: "已恢复 2 本" in b.text(), "the resume's answer")
        check(api.get("/api/goods/list?status=paused")["data"]["total"] == 0, "nothing paused now")
        b.until(lambda: "没有符合条件的图书" in b.text(), "the paused filter empty")

    results.run("bulk pause and resume", bulk_pause_resume, b)

    def bulk_margins():
        pair = [red, solitude]
        b.open(base + "/ui/#/books")
        for i in pair:
            tick(i)
        b.until(lambda: selected() == "已选 2 本", "two chosen")
        bar_button("设置价格参数").click()
        panel = b.one("[data-margins]", "the margins panel")
        check("已选 2 本" in panel.text, f"the panel says what it acts on: {panel.text!r}")
        check(b.d.switch_to.active_element.get_attribute("name") == "minPrice", "the panel takes the focus")
        b.button("预估影响").click()
        b.until(lambda: "请至少填写一项" in b.text("[data-margins]"), "an empty change refused")
        b.type("最低书价", "50")
        check(not b.css("[data-apply-margins]"), "no confirm before the what-if")
        b.button("预估影响").click()
        apply = b.one("[data-apply-margins]", "the confirm, after the what-if")
        if whatif_built:
            view = b.one("[data-whatif]", "the what-if's figures")
            want = api.json("/api/goods/whatif", {"ids": pair, "set": {"minPrice": 50}})["data"]
            for k in ("matched", "changed", "up", "down"):
                check(view.get_attribute(f"data-{k}") == str(want[k]), f"{k}: {view.get_attribute(f'data-{k}')} == {want[k]}")
            diff = want["sumAfter"] - want["sumBefore"]
            signed = "0.00" if abs(diff) < 0.005 else f"{diff:+.2f}" if diff > 0 else f"{diff:.2f}"
            check(b.text("[data-sum-diff]") == signed, f"the sums' difference: {b.text('[data-sum-diff]')} == {signed}")
            for move in want["largest"]:
                check(move["bookName"] in view.text, f"the move of {move['bookName']} listed")
            check(apply.text == f"确认修改 {want['matched']} 本", f"the confirm says how many: {apply.text!r}")
        else:
            b.one("[data-whatif-missing]", "the note that this service has no what-if")
            check(apply.text == "确认修改 2 本", f"the dry run's count on the confirm: {apply.text!r}")
            results.skip("what-if figures", "route not built (POST /api/goods/whatif answers 404); "
                                            "the margins were set after the dry run's count instead")
        check(b.side_scroll() <= 0, "no sideways page scroll")
        b.shot("books-margins")
        # A changed value takes the what-if away: its figures no longer apply.
        b.field("最低书价").send_keys("5")
        b.until(lambda: not b.css("[data-apply-margins]"), "the confirm gone with the value it was for")
        b.type("最低书价", "50")
        b.button("预估影响").click()
        b.one("[data-apply-margins]").click()
        b.until(lambda: "已修改 2 本的价格参数" in b.text(), "the change's answer")
        check([goods(i)["minPrice"] for i in pair] == [50, 50], "both floors changed")
        check(goods(three)["minPrice"] == 9.9, "the book not chosen kept its floor")
        check(not b.css("[data-margins]"), "the panel closed")

    results.run("bulk margins", bulk_margins, b)

    def import_page():
        b.open(base + "/ui/#/import")
        b.button("检查").click()
        b.until(lambda: "请先选择一个 .xlsx 或 CSV 文件" in b.text(), "no file chosen")
        old_workbook = os.path.join(stack.work, "stock.xls")
        with open(old_workbook, "wb") as f:
            f.write(b"\xd0\xcf\x11\xe0")
        b.one("input[type='file']").send_keys(old_workbook)
        b.button("检查").click()
        b.until(lambda: "stock.xls 是旧版 Excel 97-2003 工作簿" in b.text(), "an .xls workbook refused by the page")
        # An .xlsx goes to the service as it is, which reads it by its bytes: this one is no zip.
        workbook = os.path.join(stack.work, "stock.xlsx")
        with open(workbook, "wb") as f:
            f.write(b"PK\x03\x04")
        b.one("input[type='file']").send_keys(workbook)
        b.button("检查").click()
        b.until(lambda: "读取Excel文件失败" in b.text() or "这个服务还不能导入" in b.text(), "a broken workbook refused")
        # The export, a floor changed, a column the service does not know and a bad row, saved as
        # a Chinese Windows' Excel saves "CSV": GB18030 with CRLF.
        table = list(csv.reader(io.StringIO(api.raw("/api/goods/export.csv").decode("utf-8-sig"))))
        col = {name: i for i, name in enumerate(table[0])}
        for row in table[1:]:
            if row[col["id"]] == str(red):
                row[col["min_price"]] = "55"
        bad = [""] * len(table[0])
        for name, value in (("isbn", "9787000000001"), ("book_name", "坏行"), ("out_id", "BAD1"), ("user_id", "u7"),
                            ("min_price", "abc")):
            bad[col[name]] = value
        table.append(bad)
        bad_line = len(table)
        table = [row + [name] for row, name in zip(table, ["note"] + [""] * (len(table) - 1))]
        path = os.path.join(stack.work, "stock-edited.csv")
        with open(path, "w", encoding="gb18030", newline="") as f:
            csv.writer(f, lineterminator="\r\n").writerows(table)
        b.one("input[type='file']").send_keys(path)
        b.button("检查").click()
        if not import_built:
            b.until(lambda: "这个服务还不能导入" in b.text(), "the page says the service cannot import")
            results.skip("import dry run and apply", "route not built (POST /api/goods/import answers 404)")
            return
        before = goods(red)["minPrice"]
        b.one("[data-import-result] [data-updated]", "the dry run's counts")
        shown = {k: b.one(f"[data-import-result] [data-{k}]").get_attribute(f"data-{k}")
                 for k in ("added", "updated", "unchanged", "errors")}
        check(shown["added"] == "0" and shown["updated"] == "1" and shown["errors"] == "1", f"the counts: {shown}")
        with open(path, "rb") as f:
            dry = api.call("POST", "/api/goods/import?dryRun=1", f.read(), "text/csv")["data"]
        check(shown["unchanged"] == str(dry["unchanged"]), f"the unchanged rows as the service counts them: {shown}")
        line = b.until(lambda: next((r for r in b.css("[data-import-result] table.grid tbody tr")
                                     if r.text.split()[:1] == [str(bad_line)]), None), f"the error on line {bad_line}")
        check("min_price" in line.text, f"the error names its column: {line.text!r}")
        check("note" in b.text("[data-unknown-columns]"), "the unknown column named")
        apply = b.one("[data-import-apply]")
        check(not apply.is_enabled(), "with an error nothing applies until the bad rows are skipped")
        check(goods(red)["minPrice"] == before, "the check changed nothing")
        check(b.side_scroll() <= 0, "no sideways page scroll")
        b.shot("import-checked")
        b.one("[data-skip-errors]").click()
        apply.click()
        b.one("[data-import-applied]", "the import's answer")
        check(goods(red)["minPrice"] == 55, "the changed floor imported")
        check(api.get("/api/goods/list?q=BAD1")["data"]["total"] == 0, "the bad row skipped")
        b.shot("import-applied")

    results.run("import page", import_page, b)

    def bulk_delete_matching():
        n = api.get("/api/goods/list?q=" + urllib.parse.quote("填充书"))["data"]["total"]
        check(n > 50, f"more books match than a page holds ({n})")
        b.open(base + "/ui/#/books")
        b.type("搜索", "填充书").send_keys(Keys.ENTER)
        b.until(lambda: "q=" in b.d.current_url and len(rows()) == 50, "a page of the books that match")
        b.one("input[data-tick-page]").click()
        b.until(lambda: selected() == "已选 50 本", "the page's tick takes its 50")
        b.button(f"选择全部 {n} 本符合条件的图书").click()
        b.until(lambda: selected() == f"已选全部 {n} 本符合条件的图书", "every book that matches")
        check(b.d.execute_script("return [...document.querySelectorAll('main td input[type=checkbox]')].every(x => x.checked)"),
              "every row ticked")
        bar_button("删除").click()
        dialog = b.one("dialog[open]", "the delete's question, after the dry run")
        check(f"删除 {n} 本图书？" in dialog.text and "搜索：“填充书”" in dialog.text, f"how many and which: {dialog.text!r}")
        check(api.get("/api/goods/list")["data"]["total"] == n + 3, "the dry run deleted nothing")
        b.shot("books-delete-confirm")
        dialog.find_element(By.CSS_SELECTOR, "button[data-confirm]").click()
        b.until(lambda: f"已删除 {n} 本" in b.text(), "the delete's answer")
        left = sorted(g["id"] for g in api.get("/api/goods/list")["data"]["items"])
        check(left == sorted([red, solitude, three]), f"only the three known books are left: {left}")
        b.until(lambda: "没有符合条件的图书" in b.text(), "nothing matches any more")

    results.run("bulk delete of all that match", bulk_delete_matching, b)

    def english():
        b.open(base + "/ui/#/books")
        b.button("English").click()
        b.until(lambda: selected() == "Tick books to act on many at once", "the bar in English")
        tick(red)
        b.until(lambda: selected() == "1 selected", "one selected")
        labels = [x.text for x in b.css("[data-bulk] button") if x.is_displayed()]
        for want in ("Reprice now", "Pause", "Resume", "Set margins", "Delete"):
            check(want in labels, f"{want} in {labels}")
        b.open(base + "/ui/#/import")
        b.until(lambda: b.text("h1") == "Import" and "Spreadsheet file" in b.text(), "the import page in English")
        b.shot("import-english")
        b.button("中文").click()
        b.until(lambda: b.text("h1") == "导入", "Chinese again")

    results.run("steering in English", english, b)

    def keyboard():
        b.open(base + "/ui/#/books")
        b.one(f"main td input[type='checkbox'][value='{red}']").send_keys(Keys.SPACE)
        b.until(lambda: selected() == "已选 1 本", "a tick by the space bar")
        bar_button("设置价格参数").send_keys(Keys.ENTER)
        b.one("[data-margins]", "the panel opened by Enter")
        check(not b.d.execute_script(UNLABELLED_JS), "every control of the books page is labelled")
        b.open(base + f"/ui/#/books/{red}")
        b.one("button[data-edit]").send_keys(Keys.ENTER)
        b.one("main form.edit-form", "the edit opened by Enter")
        ActionChains(b.d).send_keys(Keys.TAB).perform()
        check(b.d.switch_to.active_element.get_attribute("name") == "bookName", "Tab moves through the form")
        check(not b.d.execute_script(UNLABELLED_JS), "every control of the edit is labelled")
        b.open(base + "/ui/#/import")
        b.one("input[type='file']")
        check(not b.d.execute_script(UNLABELLED_JS), "every control of the import page is labelled")

    results.run("steering by keyboard", keyboard, b)

    def phone():
        b.size(390, 844)
        try:
            b.open(base + "/ui/#/books")
            tick(red)
            b.until(lambda: selected() == "已选 1 本", "one chosen")
            check(b.side_scroll() <= 0, "no sideways page scroll on the books page")
            b.shot("books-selected")
            bar_button("设置价格参数").click()
            b.type("最低书价", "45")
            b.button("预估影响").click()
            b.one("[data-apply-margins]", "the confirm after the what-if")
            check(b.side_scroll() <= 0, "no sideways page scroll with the what-if")
            b.shot("books-margins")
            b.open(base + f"/ui/#/books/{red}")
            b.one("button[data-edit]").click()
            b.field("最低书价")
            check(b.side_scroll() <= 0, "no sideways page scroll with the edit open")
            b.shot("book-edit")
            # The book's other actions wait while the form is open.
            check(not b.css("button[data-delete]")[0].is_displayed(), "no delete beside an open edit")
            b.button("取消").click()
            b.until(lambda: b.d.switch_to.active_element.get_attribute("data-edit") is not None,
                    "the focus back on the edit button")
            b.button("删除").click()
            b.one("dialog[open]", "the delete's question")
            check(b.side_scroll() <= 0, "no sideways page scroll with the question")
            b.shot("book-delete-confirm")
            ActionChains(b.d).send_keys(Keys.ESCAPE).perform()
            b.open(base + "/ui/#/import")
            b.one("input[type='file']")
            check(b.side_scroll() <= 0, "no sideways page scroll on the import page")
            b.shot("import")
        finally:
            b.size(1280, 800)

    results.run("steering@390", phone, b)

    def page_errors():
        # A route not built yet answers 404, which the browser logs; nothing else may be logged.
        missing = [path for path, built in (("/api/goods/whatif", whatif_built), ("/api/goods/import", import_built))
                   if not built]
        problems = [p for p in b.console_problems() if not ("404" in p and any(path in p for path in missing))]
        check(not problems, f"the pages logged no error: {problems}")

    results.run("steering: no page errors", page_errors, b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--shots", default=os.path.join(ROOT, "tests/browser/screenshots"))
    ap.add_argument("--limit", type=int, default=900, help="seconds the whole run may take")
    ap.add_argument("--only", help="run only the checks whose names hold this text")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    def out_of_time(*_):
        print("console_test: the run took longer than --limit; stopping", flush=True)
        raise SystemExit(1)

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(args.limit)

    stack = Stack(build)
    browser = None
    results = Results(args.only)
    try:
        stack.start_tools()
        port = stack.start_service("svc")
        api = Api(port)
        base = f"http://127.0.0.1:{port}"
        api.call("POST", "/api/token/add", json.dumps([{"username": "demo", "token": "demo-token-1"}]).encode())
        register_books(api)
        wait_for(lambda: api.get("/api/goods/list?status=priced")["data"]["total"] >= 2, 60,
                 "two books to be priced")
        ids = {g["isbn"]: g["id"] for g in api.get("/api/goods/list?limit=500")["data"]["items"]}
        red = ids["9787020002207"]
        browser = Browser(os.path.abspath(args.shots))
        shutil.rmtree(browser.shots, ignore_errors=True)
        b = browser

        for width, height in ((1280, 800), (390, 844)):
            b.size(width, height)
            suffix = f"@{width}"

            def overview():
                b.open(base + "/")
                check(b.d.current_url.startswith(base + "/ui/"), f"/ leads to /ui/, not {b.d.current_url}")
                b.one("[data-count='total']", "the overview's counts")
                stats = api.get("/api/stats")["data"]["counts"]
                shown = lambda k: int(b.text(f"[data-count='{k}']").replace(",", ""))
                check(shown("total") == stats["total"], f"total {shown('total')} == {stats['total']}")
                check(shown("priced") >= 2, "at least two books priced")
                check(shown("waiting") + shown("priced") == shown("total"), "waiting + priced = total")
                b.one("[data-attention]", "the attention list or its calm line")
                main_text = b.text()
                for word in ("待定价", "已定价", "重试中", "下次定价", "最新定价记录"):
                    check(word in main_text, f"the overview says {word}")
                # The chart was drawn (Chart.js sized its canvas) and the latest decisions lead to books.
                b.until(lambda: b.d.execute_script(
                    "const c=document.querySelector('.chart-box canvas'); return c && c.width > 0"), "the chart")
                # Each of the latest decisions leads to its book.
                rows = b.css("[data-latest] tbody tr")
                check(1 <= len(rows) <= 10, f"up to 10 latest decisions, not {len(rows)}")
                for r in rows:
                    check(r.find_elements(By.CSS_SELECTOR, "a[href*='#/books/']"), f"a link to the book in {r.text!r}")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("overview")

            results.run("overview" + suffix, overview, b)

            def books():
                b.open(base + "/ui/#/books")
                b.one("[data-total]")
                b.until(lambda: "51" in b.text("[data-total]") or "50" in b.text("[data-total]"), "the page's range")
                rows = b.css("main table.grid tbody tr")
                check(len(rows) == 50, f"a page holds 50 books, not {len(rows)}")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("books")
                # The next page holds the rest; back returns to the first.
                next_link = b.until(lambda: next(iter(b.css("a[rel='next']")), None), "the next page link")
                next_link.click()
                b.until(lambda: "after=" in b.d.current_url and len(b.css("main table.grid tbody tr")) == 5,
                        "the second page with the last 5 books")
                b.d.back()
                b.until(lambda: "after=" not in b.d.current_url and len(b.css("main table.grid tbody tr")) == 50,
                        "back on the first page")
                # The status filter.
                Select(b.field("状态")).select_by_value("priced")
                b.until(lambda: "status=priced" in b.d.current_url, "the filter in the address")
                b.until(lambda: b.css("main table.grid tbody tr") and all(
                    "已定价" in r.text for r in b.css("main table.grid tbody tr")), "only priced books")
                # The search.
                Select(b.field("状态")).select_by_value("all")
                b.until(lambda: "status=" not in b.d.current_url, "the filter cleared")
                b.type("搜索", "红楼梦").send_keys(Keys.ENTER)
                b.until(lambda: len(b.css("main table.grid tbody tr")) == 1 and "红楼梦" in b.text("main table.grid"),
                        "one book found by its title")
                # The export of the same filter.
                for f in os.listdir(b.downloads):
                    os.remove(os.path.join(b.downloads, f))
                b.button("导出 CSV").click()
                b.until(lambda: "已下载 goods.csv" in b.text(), "the export's message")
                path = os.path.join(b.downloads, "goods.csv")
                wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 15, "goods.csv on disk")
                lines = open(path, encoding="utf-8-sig").read().splitlines()
                check(lines[0].startswith("id,isbn,book_name"), f"the CSV's header: {lines[0]!r}")
                check(len(lines) == 2 and "红楼梦" in lines[1], f"the CSV holds the one book found: {lines}")
                b.shot("books-search")
                # The book against the market: its price, the lowest listing, the gap and the shop.
                heads = [th.text for th in b.css("main table.grid thead th")]
                for word in ("我的价", "最低价", "差价", "店铺已收到"):
                    check(any(word in x for x in heads), f"the column {word} in {heads}")
                row = b.text("main table.grid tbody tr")
                check("31.00" in row and "-5.20" in row, f"the lowest listing (18.50 + 12.50) and the gap in {row!r}")
                check("已收到" in row, f"the shop has the price: {row!r}")
                # Sorted by my price, low to high, then high to low; the header says which.
                b.type("搜索", "").send_keys(Keys.ENTER)
                b.until(lambda: "q=" not in b.d.current_url, "the search cleared")
                b.one("button.sort[data-sort='price']").click()
                b.until(lambda: "sort=price" in b.d.current_url and b.css("th[aria-sort='ascending'] button[data-sort='price']"),
                        "sorted by price, low to high")

                def prices():
                    col = [th.text for th in b.css("main table.grid thead th")].index(
                        next(x for x in [th.text for th in b.css("main table.grid thead th")] if "我的价" in x))
                    cells = [r.find_elements(By.CSS_SELECTOR, "td")[col].text for r in b.css("main table.grid tbody tr")]
                    return [float(c) for c in cells if c not in ("", "—")]
                b.until(lambda: len(prices()) >= 2, "priced books on the sorted page")
                check(prices() == sorted(prices()), f"low to high: {prices()}")
                b.one("button.sort[data-sort='price']").click()
                b.until(lambda: "sort=-price" in b.d.current_url and b.css("th[aria-sort='descending']"), "high to low")
                b.until(lambda: len(prices()) >= 2, "priced books on the sorted page")
                check(prices() == sorted(prices(), reverse=True), f"high to low: {prices()}")
                b.shot("books-sorted")
                # The two new filters are among the statuses.
                options = [o.get_attribute("value") for o in Select(b.field("状态")).options]
                check("unsynced" in options and "due" in options, f"the shop and repricing filters in {options}")

            results.run("books" + suffix, books, b)

            def book():
                b.open(base + f"/ui/#/books/{red}")
                first = b.one("details.decision[open]", "the newest decision, unfolded")
                formula = b.text("details.decision[open] .formula")
                check("25.80 + 6.00 − 1.00 − 5.00 = 25.80 → 下限 9.90 未触发 → 25.80" in formula, f"formula: {formula}")
                chosen = b.css("details.decision[open] tr.chosen")
                check(len(chosen) == 1 and chosen[0].text.startswith("1"), "the first listing is highlighted")
                body = first.text
                check("第 1 条" in body, "the pick is explained")
                # Priced again at the same price (reprice now, in the wide pass), nothing went out.
                check("已同步：店铺已收到这个价格" in body or "价格未变，未发送" in body, "the shop sync in words")
                # What the shop was sent and how it answered are folded under the technical details.
                check("sale_price" not in body and "HTTP" not in body, f"no technical detail unfolded: {body}")
                b.one("details.decision[open] details.tech > summary", "the technical details").click()
                tech = b.text("details.decision[open] details.tech")
                check("sale_price=2580" in tech or "价格未变，未发送" in body, f"what the shop was sent: {tech}")
                check("搜索地址" in tech and "HTTP 状态" in tech, f"the search address and status: {tech}")
                check("demo…" in tech and "demo-token-1" not in b.d.page_source, "the token is masked, never whole")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("book")
                b.button("重新同步到店铺").click()
                b.until(lambda: "已重新同步到店铺：店铺已收到 25.80" in b.text(), "the resend's result")
                # The page reads the book again: the newest decision notes the resend (in its folded
                # technical details), no reload.
                b.until(lambda: "resend: status 200" in b.d.execute_script(
                    "return document.querySelector('details.decision[open] details.tech').textContent"),
                        "the resend noted in the newest decision")
                decided = len(api.get(f"/api/goods/detail?id={red}")["data"]["records"])
                b.button("重新定价").click()
                b.until(lambda: "已排队" in b.text(), "the requeue's result")
                # Reprice now keeps the price until a new one is found.
                check("保留现价 25.80" in b.text(), "the requeue says the price is kept")
                check("已定价" in b.text("dl.fields") and "25.80" in b.text("dl.fields"), "the book keeps its price")
                # The book is priced again by a coming tick: one more decision appears.
                wait_for(lambda: len(api.get(f"/api/goods/detail?id={red}")["data"]["records"]) > decided, 30,
                         "one more decision after the requeue")
                b.open(base + "/ui/#/")
                b.open(base + f"/ui/#/books/{red}")
                b.until(lambda: len(b.css("details.decision")) == decided + 1, "every decision listed")
                b.until(lambda: b.d.execute_script(
                    "const c=document.querySelector('.chart-box canvas'); return c && c.width > 0"),
                    "the final price chart")
                # The competition chart: my price, the followed listing and the lowest one.
                b.until(lambda: b.d.execute_script(
                    "const c=document.querySelector('[data-competition-chart] canvas'); return c && c.width > 0"),
                    "the competition chart")
                label = b.one("[data-competition-chart] canvas").get_attribute("aria-label")
                check("我的价 25.80" in label and "最低挂牌 31.00" in label, f"the chart in words: {label!r}")
                listings = b.text("details.decision[open] table.grid")
                check("旧书小站" in listings and "九五品" in listings, f"the listing's shop and condition: {listings!r}")
                b.shot("book-requeued")
                # A listing position beyond the listings takes the last one, and the floor decides.
                b.open(base + f"/ui/#/books/{ids['9787536692930']}")
                b.one("details.decision[open]", "the other book's decision")
                body = b.text("details.decision[open]")
                check("参考排位 9 超出范围，取最后一条" in body, f"the pick beyond the listings: {body}")
                check(b.text("details.decision[open] .floor.applied").startswith("下限 20.00 已触发"), "the floor step highlighted")
                check("→ 20.00" in b.text("details.decision[open] .formula"), "the floor is the price")
                # A book that does not exist says so.
                b.open(base + "/ui/#/books/999999")
                b.until(lambda: "没有 ID 为 999999 的图书" in b.text(), "the unknown book's message")

            results.run("book" + suffix, book, b)

            def preview():
                before = api.get("/api/goods/list")["data"]["total"]
                b.open(base + "/ui/#/preview")
                b.button("试算").click()
                b.until(lambda: "请填写 ISBN 或书名" in b.text(), "the missing search term's message")
                b.type("ISBN", "9787020002207")
                b.type("参考排位", "1")
                b.type("最低运费", "5")
                b.type("最低书价", "30")
                b.button("试算").click()
                b.one("[data-preview-note]", "the preview's result")
                text = b.text()
                check("没有存入任何图书" in text and "没有同步到店铺" in text, "the note that nothing was stored or sent")
                check(len(b.css("main .formula .floor.applied")) == 1, "the floor step is highlighted")
                check("已定价 30.00" in text, f"the floor decides the price")
                check(api.get("/api/goods/list")["data"]["total"] == before, "no book was stored")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("preview")

            results.run("preview" + suffix, preview, b)

            def slow_preview():
                # A search that takes 12 s: after 10 s the page says what it is waiting for.
                b.open(base + "/ui/#/preview")
                b.type("ISBN", Stack.SLOW_ISBN)
                b.button("试算").click()
                b.until(lambda: "仍在等待市场搜索的结果" in b.text("#waits"), "the still-waiting line", timeout=15)
                b.shot("preview-waiting")
                b.one("[data-preview-note]", "the slow preview's result")
                b.until(lambda: b.css("#waits[hidden]"), "the still-waiting line gone")
                check("已定价 40.00" in b.text(), "the slow preview's price")

            if width >= 1000:
                results.run("slow preview", slow_preview, b)

            def tokens():
                name = f"spare{width}"
                secret = f"spare-secret-{width}"
                b.open(base + "/ui/#/tokens")
                b.one("main table.grid", "the token pool")
                # Adding a token pasted whole is for technical users: folded away under the login.
                b.one("details.tech > summary", "the folded token form").click()
                add = b.one("details.tech form", "the token form")
                add.find_element(By.CSS_SELECTOR, "input[name='username']").send_keys(name)
                add.find_element(By.CSS_SELECTOR, "input[name='token']").send_keys(secret)
                add.find_element(By.CSS_SELECTOR, "button[type='submit']").click()
                b.until(lambda: "账号已添加" in b.text(), "the add's result")
                row = b.until(lambda: next((r for r in b.css("main table.grid tbody tr") if name in r.text), None),
                              "the new token's row")
                check("spar…" in row.text and secret not in b.d.page_source, "the new token is masked")
                for btn in row.find_elements(By.TAG_NAME, "button"):
                    if btn.text == "停用":
                        btn.click()
                        break
                b.until(lambda: "已停用" in b.text(), "the disable's result")
                listed = {x["Username"]: x for x in api.get("/api/token/list")["data"]}
                check(listed[name]["IsEnable"] is False and listed[name]["Token"] == secret,
                      "the token is disabled and kept whole")
                b.until(lambda: any(name in r.text and "停用" in r.text for r in b.css("main table.grid tbody tr")),
                        "the row shows the token disabled")
                # A login adds the token it gets; a wrong password says why.
                login = next(f for f in b.css("main form") if f.find_elements(By.NAME, "password"))
                user = login.find_element(By.CSS_SELECTOR, "input[name='username']")
                password = login.find_element(By.CSS_SELECTOR, "input[name='password']")
                user.clear()
                user.send_keys("alice")
                password.send_keys("wrong")
                login.find_element(By.CSS_SELECTOR, "button[type='submit']").click()
                b.until(lambda: "账号或密码错误" in b.text(), "the login's error text")
                password.clear()
                password.send_keys("secret1")
                login.find_element(By.CSS_SELECTOR, "button[type='submit']").click()
                b.until(lambda: "登录成功" in b.text(), "the login's result")
                check("tok-alice" not in b.d.page_source, "the new token is never shown")
                check(any(x["Token"] == "tok-alice" for x in api.get("/api/token/list")["data"]),
                      "the login's token is in the pool")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("tokens")

            results.run("tokens" + suffix, tokens, b)

            def settings():
                b.open(base + "/ui/#/settings")
                b.field("最低书价")
                before = api.get("/api/config/price/get")["data"]
                b.type("最低书价", "abc")
                b.type("参考排位", "1.5")
                b.button("保存").click()
                b.until(lambda: "最低书价：请输入数字" in b.text() and "参考排位：请输入整数" in b.text(),
                        "the fields' messages")
                check(b.field("最低书价").get_attribute("aria-invalid") == "true", "the bad field is marked")
                check(api.get("/api/config/price/get")["data"] == before, "nothing was saved")
                b.shot("settings-error")
                b.type("最低书价", "-2")
                b.type("参考排位", "2")
                b.button("保存").click()
                b.until(lambda: "最低书价：不能小于 0" in b.text(), "the negative amount's message")
                value = "12.5" if width >= 1000 else "8.25"
                b.type("最低书价", value)
                b.button("保存").click()
                b.until(lambda: "设置已保存" in b.text(), "the save's result")
                after = api.get("/api/config/price/get")["data"]
                check(after["MinPrice"] == float(value) and after["QueryIndex"] == 2, f"saved: {after}")
                check(b.field("最低书价").get_attribute("value") == f"{float(value):.2f}", "the form shows what is in force")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("settings")

                # With config.yaml gone the get answers an error: the page shows it above the form,
                # which is still there, empty, and saves only what is filled in.
                conf = os.path.join(stack.work, "svc", "config", "config.yaml")
                os.rename(conf, conf + ".away")
                try:
                    b.d.refresh()
                    b.until(lambda: "读取配置失败: open ./config/config.yaml" in b.text("main .msg-error"),
                            "the get's error on the page")
                    message = b.one("main .msg-error")
                    check(message.location["y"] < b.field("兜底价").location["y"], "the message stands above the form")
                    check(all(b.field(name).get_attribute("value") == "" for name in ("兜底价", "最低书价", "参考排位")),
                          "the form is empty")
                    b.type("兜底价", "3.5")
                    b.button("保存").click()
                    b.until(lambda: "设置已保存" in b.text(), "the save while the settings cannot be read")
                    b.shot("settings-unread")
                finally:
                    os.rename(conf + ".away", conf)
                now = api.get("/api/config/price/get")["data"]
                check(now["NewPrice"] == 3.5 and now["MinPrice"] == float(value) and now["QueryIndex"] == 2,
                      f"only the filled-in field changed: {now}")

            results.run("settings" + suffix, settings, b)

            def log():
                b.open(base + "/ui/#/log")
                b.until(lambda: len(b.css(".log-box li")) > 5, "log entries")
                b.type("筛选", "回调")
                b.until(lambda: b.css(".log-box li") and all("回调" in li.text for li in b.css(".log-box li")),
                        "only the lines with the filter's text")
                b.shot("log-filtered")
                b.field("筛选").clear()
                b.field("筛选").send_keys(" ")
                b.field("筛选").send_keys(Keys.BACKSPACE)
                b.until(lambda: len(b.css(".log-box li")) > 5, "every line again")
                # New lines arrive while the page follows the end; scrolling up stops the following.
                # A registration writes its own line, so the check does not depend on the cycles
                # still having books to price by the time this page is opened; ISBN "0" is answered
                # without storing a book, so the other pages' counts stay as they are.
                def new_line(n):
                    api.form("/api/goods/query", {"isbn": "0", "book_name": f"日志新行 {n}"})
                count = len(b.css(".log-box li"))
                new_line(width)
                b.until(lambda: len(b.css(".log-box li")) > count, "new lines while following", timeout=15)
                b.d.execute_script("document.querySelector('.log-box').scrollTop = 0")
                b.until(lambda: "已暂停跟随" in b.text(), "the paused note")
                new_line(width + 1)
                b.until(lambda: b.d.execute_script("return document.querySelector('.log-box').scrollTop") == 0
                        and len(b.css(".log-box li")) > count + 1, "lines added without scrolling", timeout=15)
                b.button("回到最新").click()
                b.until(lambda: "正在跟随" in b.text(), "following again")
                check(b.side_scroll() <= 0, "no sideways page scroll")
                b.shot("log")

            results.run("log" + suffix, log, b)

        b.size(1280, 800)

        def language():
            b.open(base + "/ui/#/books")
            b.button("English").click()
            b.until(lambda: "Books" in b.text("h1") and "Overview" in b.text("nav"), "the English page")
            b.d.refresh()
            b.until(lambda: "Books" in b.text("h1"), "English kept after a reload")
            b.open(base + f"/ui/#/books/{red}")
            b.until(lambda: "floor 9.90 not applied" in b.text(), "the decision in English")
            b.shot("book-english")
            b.button("中文").click()
            b.until(lambda: "定价记录" in b.text(), "Chinese again")

        results.run("language", language, b)

        def keyboard():
            b.open(base + "/ui/#/")
            b.d.refresh()  # a fresh load: the focus starts at the top of the document
            b.one("[data-count='total']")
            # Tab reaches the menu, Enter follows a link, and the focused control is outlined.
            reached = None
            for _ in range(12):
                ActionChains(b.d).send_keys(Keys.TAB).perform()
                el = b.d.switch_to.active_element
                if el.tag_name == "a" and (el.get_attribute("href") or "").endswith("#/books"):
                    reached = el
                    break
            check(reached is not None, "Tab reaches the books link")
            outline = b.d.execute_script("return getComputedStyle(document.activeElement).outlineStyle")
            check(outline not in ("none", ""), f"the focused link is outlined ({outline})")
            ActionChains(b.d).send_keys(Keys.ENTER).perform()
            b.until(lambda: b.d.current_url.endswith("#/books"), "Enter opens the books")
            unlabelled = b.d.execute_script(UNLABELLED_JS)
            check(not unlabelled, f"every control has a label: {unlabelled}")

        results.run("keyboard", keyboard, b)

        def page_errors():
            problems = b.console_problems()
            check(not problems, f"the page logged no error: {problems}")

        results.run("no page errors", page_errors, b)

        # A stock of more than 200 books whose oldest was priced last, and a log of more than 1000
        # entries before the page is opened.
        big_port = stack.start_service("big")
        big_api = Api(big_port)
        big = f"http://127.0.0.1:{big_port}"
        oldest = register_beyond_200(big_api)

        def overview_beyond_200():
            check(big_api.get("/api/stats")["data"]["counts"]["total"] > 200, "more than 200 books")
            b.open(big + "/ui/#/")
            link = b.one(f"[data-latest] a[href='#/books/{oldest}']", "the oldest book's decision in the latest")
            check(link.text == "最早登记的书", f"the decision names its book: {link.text!r}")
            row = link.find_element(By.XPATH, "./ancestor::tr")
            price = big_api.get(f"/api/goods/detail?id={oldest}")["data"]["goods"]["finalPrice"]
            check("已定价" in row.text and f"{price:.2f}" in row.text, f"the decision's outcome and {price}: {row.text!r}")
            b.shot("overview-beyond-200")

        results.run("overview beyond 200 books", overview_beyond_200, b)

        def log_from_before():
            before = big_api.get("/api/log?limit=1")["data"]["last"]
            check(before > 1000, f"more than 1000 entries before the page opens ({before})")
            b.open(big + "/ui/#/log")
            seqs = lambda: b.d.execute_script(
                "return [...document.querySelectorAll('.log-box li')].map(li => Number(li.dataset.seq))")
            b.until(lambda: (seqs() or [0])[-1] >= before, f"the entries up to {before}")
            shown = seqs()
            check(shown[0] == 1, f"from the first entry the service keeps, not {shown[0]}")
            gaps = [(x, y) for x, y in zip(shown, shown[1:]) if y != x + 1]
            check(not gaps, f"no entry left out: {gaps[:5]}")
            check(b.side_scroll() <= 0, "no sideways page scroll")
            b.shot("log-from-before")

        results.run("log from before the page", log_from_before, b)

        # A token the marketplace no longer takes: its searches are refused. Without a fallback price
        # the decision is a refusal in red; with one, the fallback in amber, with the refusal beside it.
        expired_port = stack.start_service("expired")
        expired_api = Api(expired_port)
        expired = f"http://127.0.0.1:{expired_port}"

        def refused_search():
            expired_api.call("POST", "/api/token/add",
                             json.dumps([{"username": "old", "token": "expired-token"}]).encode())
            book = lambda isbn, out: expired_api.form("/api/goods/query", {
                "isbn": isbn, "out_id": out, "user_id": "u7", "min_price": "60"})["id"]
            records = lambda i: expired_api.get(f"/api/goods/detail?id={i}")["data"]["records"]
            first = book("9787020002207", "R1")
            wait_for(lambda: records(first), 30, "the refused search's record")
            expired_api.form("/api/config/price/set", {"new_price": "9.9"})
            second = book("9787536692930", "R2")
            wait_for(lambda: any(r["outcome"] == "fallback" for r in records(second)), 30, "the fallback's record")
            b.open(expired + f"/ui/#/books/{first}")
            view = b.one("details.decision[open]", "the refused search's decision")
            text = view.text
            check("市场拒绝: 请先登录" in text, f"the marketplace's message: {text}")
            check("is-bad" in view.get_attribute("class"), "a refusal in the colour of a failure")
            b.shot("book-refused")
            b.open(expired + f"/ui/#/books/{second}")
            view = b.one("details.decision[open]", "the fallback's decision")
            text = view.text
            check("兜底价 60.00" in text and "市场拒绝: 请先登录" in text, f"the fallback, floored, and why: {text}")
            check("按最低书价 60.00" in text, f"the floor raised the fallback: {text}")
            check("is-ok" not in view.get_attribute("class"), "a fallback is never shown in green")
            b.shot("book-refused-fallback")
            # The overview's latest decisions carry the cause too.
            b.open(expired + "/ui/#/")
            latest = b.one("[data-latest]", "the latest decisions")
            b.until(lambda: "市场拒绝 请先登录" in latest.text, "the refusal among the latest decisions")
            # The overview opens with what needs the seller: the refused account, with its fix.
            item = b.one("li[data-kind='token_refused']", "the refused account on the attention list")
            check("Lorvo 账号 old 被市场拒绝" in item.text and "重新登录" in item.text, f"what and how: {item.text!r}")
            check(b.css("li[data-kind='pricing_stopped']"), "pricing has stopped, as the only account is refused")
            check(b.side_scroll() <= 0, "no sideways page scroll")
            b.shot("overview-attention")

        results.run("refused search", refused_search, b)

        # The guard rails: two first prices that follow a listing far below the rest wait for review.
        # The overview draws the eye to them, the book's page and the review page answer them.
        guarded_port = stack.start_service("guarded", "outlier_percent: 50\n")
        guarded_api = Api(guarded_port)
        guarded = f"http://127.0.0.1:{guarded_port}"

        def review():
            guarded_api.call("POST", "/api/token/add",
                             json.dumps([{"username": "demo", "token": "demo-token-1"}]).encode())
            held = [guarded_api.form("/api/goods/query", {"isbn": isbn, "book_name": f"离群的书 {n}", "out_id": f"H{n}",
                                                          "user_id": "u7"})["id"]
                    for n, isbn in enumerate(Stack.OUTLIER_ISBNS)]
            wait_for(lambda: guarded_api.get("/api/stats")["data"]["counts"].get("held") == 2, 30, "two held prices")
            b.open(guarded + "/ui/#/")
            item = b.one("li[data-kind='held']", "the held prices on the attention list")
            check("2 个新价格变动过大" in item.text and item.find_elements(By.CSS_SELECTOR, "a[href='#/review']"),
                  f"the item says how many and leads to the review: {item.text!r}")
            check(b.text("[data-count='held']") == "2", "the counts table has them")
            b.shot("overview-held")
            # The held book's own page: the proposal, its reason, and the two answers.
            b.open(guarded + f"/ui/#/books/{held[0]}")
            box = b.one(f"[data-held-book='{held[0]}']", "the held book's proposal")
            check("10.00" in box.text and "低于中位数75.6%" in box.text, f"the price and why: {box.text!r}")
            view = b.one("details.decision[open]", "the held decision")
            check("待审核 10.00" in view.text and "is-ok" not in view.get_attribute("class"),
                  f"a held decision, not in green: {view.text!r}")
            b.shot("book-held")
            b.open(guarded + "/ui/#/review")
            b.one("[data-review-count='2']", "two rows to review")
            check("低于中位数75.6%" in b.text() and "首次定价" in b.text(), "each row's reason and change")
            b.shot("review")
            b.one(f"button[data-approve='{held[0]}']").click()
            b.until(lambda: "已通过 1 个" in b.text("main .msg-ok"), "the approval's answer")
            b.one("[data-review-count='1']", "one row left")
            wait_for(lambda: guarded_api.get(f"/api/goods/detail?id={held[0]}")["data"]["goods"]["finalPrice"] == 10,
                     10, "the approved price stored")
            # The rest by ticking it and rejecting the selection: with a fallback price set, the book
            # takes it (the seller's own price is never held), so it does not come back for review.
            guarded_api.form("/api/config/price/set", {"new_price": "30"})
            b.one(f"input[type='checkbox'][value='{held[1]}']").click()
            b.button("拒绝所选").click()
            b.one("[data-review-empty]", "nothing left to review")
            check("没有等待审核的价格" in b.text(), "the empty state says so")
            check(guarded_api.get(f"/api/goods/detail?id={held[1]}")["data"]["goods"]["finalPrice"] == 30,
                  "the rejected book has the fallback price")
            check(b.side_scroll() <= 0, "no sideways page scroll")
            b.shot("review-empty")
            # A service without a guard rail says how to turn the review on.
            b.open(base + "/ui/#/review")
            b.until(lambda: "未开启价格护栏" in b.text(), "the review page without guard rails")

        results.run("review", review, b)

        # The API key: asked once, kept for the tab, a wrong one said so.
        key = "console-test-key-0123456789"
        keyed_port = stack.start_service("keyed", f"api_key: {key}\n")
        keyed = f"http://127.0.0.1:{keyed_port}"

        def api_key():
            b.open(keyed + "/ui/#/")
            dialog = b.one("dialog[open]", "the key prompt")
            check("需要 API 密钥" in dialog.text, "the prompt says what it needs")
            b.shot("key-prompt")
            # Esc closes the prompt: the page says why it is empty and opens the prompt again.
            ActionChains(b.d).send_keys(Keys.ESCAPE).perform()
            b.until(lambda: not b.css("dialog[open]"), "the prompt closed")
            note = b.one(".key-needed:not([hidden])", "the closed prompt's message")
            check("没有 API 密钥" in note.text, f"the message says what is missing: {note.text!r}")
            b.shot("key-closed")
            b.button("输入 API 密钥").click()
            b.one("dialog[open]", "the prompt opened again")
            check(not b.css(".key-needed:not([hidden])"), "the message gone while the prompt is open")
            field = b.field("API 密钥")
            field.send_keys("not-the-key")
            field.send_keys(Keys.ENTER)
            b.until(lambda: b.css("dialog[open]") and "密钥不正确" in b.css("dialog[open]")[0].text,
                    "the wrong key's message")
            b.shot("key-wrong")
            field = b.field("API 密钥")
            field.send_keys(key)
            field.send_keys(Keys.ENTER)
            b.one("[data-count='total']", "the overview behind the key")
            check(not b.css("dialog[open]"), "the prompt is gone")
            check(not b.css(".key-needed:not([hidden])"), "no message of a missing key")
            # Kept for the tab: another page asks nothing.
            b.open(keyed + "/ui/#/tokens")
            b.one("main table.grid, main p.empty", "the tokens behind the key")
            check(not b.css("dialog[open]"), "no second prompt")
            b.shot("key-accepted")

        results.run("api key", api_key, b)

        attention_of_every_kind(stack, b, results)
        steer_the_stock(stack, b, results)
    except Exception as e:  # noqa: BLE001
        results.failed.append(f"setup: {e}")
        traceback.print_exc()
    finally:
        signal.alarm(0)
        if browser:
            browser.quit()
        stack.stop()
    if results.skipped:
        print("skipped:", ", ".join(results.skipped))
    if results.failed:
        print("failed:", ", ".join(results.failed))
    print(f"{results.passed} passed, {len(results.failed)} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())

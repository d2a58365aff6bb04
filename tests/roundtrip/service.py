"""The built program in a temp folder of its own, for the spreadsheet checks of this folder.

    with Service(build_dir) as svc:
        svc.register(isbn="9787020002207", out_id="00123", ...)
        body = svc.get("/api/goods/export.xlsx?lang=zh")
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The books every check registers: an out_id with leading zeros and a 13-digit ISBN (what a
# spreadsheet turns into numbers), Chinese titles, a comma, a text that looks like a formula.
BOOKS = [
    {"isbn": "9787020002207", "book_name": "红楼梦", "author": "曹雪芹", "publishing": "人民文学出版社",
     "out_id": "00123", "quality": "九品", "query_index": "1", "user_id": "0042",
     "placeholder_down_price": "1", "min_shipping_fee": "5", "min_price": "12.5"},
    {"isbn": "9787544253994", "book_name": "百年孤独, 典藏版", "author": "加西亚·马尔克斯",
     "publishing": "南海出版公司", "out_id": "SH0002", "quality": "八五品", "query_index": "2",
     "user_id": "shop-1", "placeholder_down_price": "0.5", "min_shipping_fee": "4", "min_price": "20"},
    {"isbn": "7101003044", "book_name": "=SUM(1)", "author": "作者甲", "publishing": "中华书局",
     "out_id": "000", "quality": "全新", "query_index": "1", "user_id": "shop-1",
     "placeholder_down_price": "0", "min_shipping_fee": "0", "min_price": "8"},
]


class Service:
    def __init__(self, build_dir):
        self.program = os.path.join(os.path.abspath(build_dir), "goods-pricing")
        self.dir = tempfile.mkdtemp(prefix="goods-pricing-sheet-")
        self.port = free_port()
        self.proc = None

    def __enter__(self):
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "config", "config.yaml"), "w") as f:
            f.write(f'port: "{self.port}"\ntimer_interval: 3600\n')
        self.log = open(os.path.join(self.dir, "service.log"), "wb")
        self.proc = subprocess.Popen([self.program], cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        self.__exit__(None, None, None)
        raise RuntimeError("the service did not start")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, target, body=None, content_type=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{target}", data=body, method=method)
        if content_type:
            req.add_header("Content-Type", content_type)
        with urllib.request.urlopen(req, timeout=60) as res:
            return res.read()

    def get(self, target):
        return self.request("GET", target)

    def register(self, book):
        answer = json.loads(self.request("POST", "/api/goods/query", urllib.parse.urlencode(book).encode(),
                                         "application/x-www-form-urlencoded"))
        assert answer.get("code") == 200, answer

    def register_books(self):
        for book in BOOKS:
            self.register(book)

    def import_sheet(self, body, dry_run):
        try:
            answer = self.request("POST", "/api/goods/import" + ("?dryRun=1" if dry_run else ""), body,
                                  "application/octet-stream")
        except urllib.error.HTTPError as e:
            answer = e.read()
        return json.loads(answer)

    def stock(self):
        """Every book's registered fields, by id."""
        answer = json.loads(self.get("/api/goods/list?status=all&limit=500"))
        return {g["id"]: g for g in answer["data"]["items"]}

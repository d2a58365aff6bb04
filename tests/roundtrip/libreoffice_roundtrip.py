#!/usr/bin/python3
"""The spreadsheet round trip with a real program: the .xlsx export, opened and saved again by
LibreOffice as a seller's Excel or WPS would save it (an .xlsx, and a "CSV" in GB18030, the code
page of a Chinese Windows), one floor edited, imported: the dry run and then the import say that
one book changes, and only its floor does; the out_id 00123 and the ISBN keep their digits.

    libreoffice_roundtrip.py --build BUILD_DIR

Exit 0 when all hold, 1 with the failures listed; 77 when soffice or openpyxl is missing.
"""
import argparse
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

try:
    import openpyxl
except ImportError:
    print("skipped: python3-openpyxl is not installed (scripts/install-deps.sh --tests)")
    sys.exit(77)

# LibreOffice's CSV filter: comma, double quote, character set 85 (GB18030 in LibreOffice's
# numbering of encodings), from line 1.
CSV_GB18030 = "csv:Text - txt - csv (StarCalc):44,34,85,1"
EDITED_OUT_ID = "SH0002"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def soffice(profile, work, target, source):
    """Opens source in LibreOffice and saves it as target (a --convert-to filter); the new file's path."""
    out = os.path.join(work, "out-" + target.split(":")[0])
    os.makedirs(out, exist_ok=True)
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                    "--convert-to", target, "--outdir", out, source],
                   check=True, timeout=300, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    name = os.path.splitext(os.path.basename(source))[0] + "." + target.split(":")[0]
    return os.path.join(out, name)


def registered(stock):
    """The fields an import may set, of every book."""
    fields = ("isbn", "bookName", "author", "publishing", "outId", "quality", "queryIndex", "userId",
              "placeholderDownPrice", "minShippingFee", "minPrice")
    return {i: {f: g.get(f) for f in fields} for i, g in stock.items()}


def import_round(svc, name, body, new_floor):
    before = registered(svc.stock())
    edited_id = next(i for i, g in before.items() if g["outId"] == EDITED_OUT_ID)
    dry = svc.import_sheet(body, dry_run=True)
    data = dry.get("data") or {}
    check(dry.get("code") == 200 and data.get("updated") == 1 and data.get("unchanged") == len(before) - 1 and
          data.get("added") == 0 and data.get("errors") == 0 and not data.get("unknownColumns"),
          f"{name}: the dry run finds the one edited floor: {dry}")
    check(registered(svc.stock()) == before, f"{name}: the dry run changed nothing")
    done = svc.import_sheet(body, dry_run=False)
    check(done.get("code") == 200 and (done.get("data") or {}).get("applied") is True, f"{name}: imported: {done}")
    want = {i: dict(g) for i, g in before.items()}
    want[edited_id]["minPrice"] = new_floor
    after = registered(svc.stock())
    check(after == want, f"{name}: only that floor changed" + ("" if after == want else f": {after} != {want}"))
    first = next((g for g in after.values() if g["isbn"] == "9787020002207"), None)
    check(first is not None and first["outId"] == "00123" and first["userId"] == "0042",
          f"{name}: out_id 00123, user_id 0042 and the ISBN survived: {first}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    if not shutil.which("soffice"):
        print("skipped: soffice (LibreOffice) is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="goods-pricing-roundtrip-")
    profile = os.path.join(work, "lo-profile")
    try:
        with Service(args.build) as svc:
            svc.register_books()
            export = os.path.join(work, "goods.xlsx")
            with open(export, "wb") as f:
                f.write(svc.get("/api/goods/export.xlsx?lang=zh"))

            # .xlsx: the floor edited in the sheet, then the file opened and saved by LibreOffice.
            wb = openpyxl.load_workbook(export)
            ws = wb.worksheets[0]
            col = {c.value: i for i, c in enumerate(ws[1])}
            for row in ws.iter_rows(min_row=3):
                if row[col["out_id"]].value == EDITED_OUT_ID:
                    row[col["min_price"]].value = 25.5
            edited = os.path.join(work, "goods-edited.xlsx")
            wb.save(edited)
            saved = soffice(profile, work, "xlsx", edited)
            with open(saved, "rb") as f:
                body = f.read()
            check(body.startswith(b"PK\x03\x04"), "LibreOffice saved an .xlsx")
            import_round(svc, "LibreOffice .xlsx", body, 25.5)

            # CSV in GB18030: the export saved by LibreOffice, the floor edited in the text.
            saved = soffice(profile, work, CSV_GB18030, export)
            with open(saved, "rb") as f:
                raw = f.read()
            try:
                raw.decode("utf-8")
                utf8 = True
            except UnicodeDecodeError:
                utf8 = False
            text = raw.decode("gb18030")
            check(not utf8 and "红楼梦" in text and "最低书价" in text, "LibreOffice wrote GB18030")
            rows = list(csv.reader(io.StringIO(text, newline="")))
            keys = rows[0]
            first = next((r for r in rows if len(r) == len(keys) and r[keys.index("isbn")] == "9787020002207"), None)
            check(first is not None and first[keys.index("out_id")] == "00123",
                  f"the CSV keeps 00123 and the ISBN's digits: {first}")
            for row in rows:
                if len(row) == len(keys) and row[keys.index("out_id")] == EDITED_OUT_ID:
                    row[keys.index("min_price")] = "30.00"
            out = io.StringIO()
            csv.writer(out, lineterminator="\r\n").writerows(rows)
            import_round(svc, "LibreOffice CSV GB18030", out.getvalue().encode("gb18030"), 30.0)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

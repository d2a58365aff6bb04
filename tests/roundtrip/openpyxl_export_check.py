#!/usr/bin/python3
"""Reads the .xlsx export with openpyxl, as another program than ours would read it: ISBN, out_id
and user_id are string cells (never numbers), amounts numbers, dates dates, the titles in the
chosen language above a hidden row of keys, the header frozen, an autofilter over the data.

    openpyxl_export_check.py --build BUILD_DIR

Exit 0 when all hold, 1 with the failures listed, 77 (skipped) without openpyxl.
"""
import argparse
import datetime
import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Service  # noqa: E402

try:
    import openpyxl
except ImportError:
    print("skipped: python3-openpyxl is not installed (scripts/install-deps.sh --tests)")
    sys.exit(77)

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    with Service(args.build) as svc:
        svc.register_books()
        for lang, titles in (("zh", {"isbn": "ISBN", "book_name": "书名", "out_id": "外部编号", "min_price": "最低书价",
                                     "status": "状态"}),
                             ("en", {"isbn": "ISBN", "book_name": "Title", "out_id": "out_id", "min_price": "Floor",
                                     "status": "Status"})):
            body = svc.get(f"/api/goods/export.xlsx?lang={lang}")
            ws = openpyxl.load_workbook(io.BytesIO(body)).worksheets[0]
            keys = [c.value for c in ws[1]]
            col = {k: i for i, k in enumerate(keys)}
            check(ws.row_dimensions[1].hidden, f"{lang}: the row of keys is hidden")
            check(all(ws.cell(2, col[k] + 1).value == t for k, t in titles.items()),
                  f"{lang}: titles {[c.value for c in ws[2]]}")
            check(ws.freeze_panes == "A3", f"{lang}: header frozen ({ws.freeze_panes})")
            check(bool(ws.auto_filter.ref) and ws.auto_filter.ref.startswith("A2:"),
                  f"{lang}: autofilter {ws.auto_filter.ref}")
            rows = {r[col["out_id"]].value: r for r in ws.iter_rows(min_row=3)}
            check(set(rows) == {"00123", "SH0002", "000"}, f"{lang}: out_ids as written: {sorted(rows, key=str)}")
            first = rows.get("00123")
            if not first:
                continue
            for key, want in (("isbn", "9787020002207"), ("out_id", "00123"), ("user_id", "0042")):
                cell = first[col[key]]
                check(cell.data_type == "s" and cell.value == want, f"{lang}: {key} a string cell {cell.value!r}")
            for key, want in (("min_price", 12.5), ("min_shipping_fee", 5), ("placeholder_down_price", 1)):
                cell = first[col[key]]
                check(cell.data_type == "n" and cell.value == want and cell.number_format == "0.00",
                      f"{lang}: {key} a number with two decimals {cell.value!r} {cell.number_format}")
            cell = first[col["created_at"]]
            check(isinstance(cell.value, datetime.datetime), f"{lang}: created_at a date {cell.value!r}")
            cell = first[col["id"]]
            check(cell.data_type == "n", f"{lang}: id a number {cell.value!r}")
            check(first[col["status"]].value == ("待定价" if lang == "zh" else "waiting"),
                  f"{lang}: status in words {first[col['status']].value!r}")
            check(rows["000"][col["book_name"]].data_type == "s", f"{lang}: a title like a formula stays text")
            width = ws.column_dimensions[openpyxl.utils.get_column_letter(col["placeholder_down_price"] + 1)].width
            check(width and width >= 12, f"{lang}: the columns fit their titles ({width})")
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

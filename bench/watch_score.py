#!/usr/bin/env python3
"""Scores a watch run of bench/watch_run.sh: WORK holds ids.txt, shops.txt, the
history file h.sqlite3, watch-DAY.jsonl, truth-DAY.json, exit-DAY, time-DAY and
runs.txt. Usage: watch_score.py WORK DAYS"""
import json, os, re, sqlite3, sys

work, days = sys.argv[1], int(sys.argv[2])
ids = set(open(os.path.join(work, "ids.txt")).read().split())
shops = set(open(os.path.join(work, "shops.txt")).read().split("\n")) - {""}
kinds = {"new", "removed", "missing", "relisted", "price_down", "price_up", "sold_out", "restocked", "sales", "title"}
reports, unchecked, seconds, rows = {}, {}, {}, {}
for day in range(days + 1):
    reports[day], unchecked[day] = [], set()
    for line in open(os.path.join(work, f"watch-{day}.jsonl")):
        o = json.loads(line)
        if o["kind"] in kinds:
            reports[day].append((o["id"], o["kind"]))
        elif o["kind"] == "unchecked":
            unchecked[day].add(o["id"])
    start, end = map(float, open(os.path.join(work, f"time-{day}")).read().split())
    seconds[day] = end - start
for line in open(os.path.join(work, "runs.txt")):
    f = line.rstrip("\n").split("\t")
    rows[int(f[0])] = (int(f[4]), f[6])

# Which cells each day's run read well, item by item (run N is day N-1).
FAILED_TEXTS = {"无时间", "获取数据失败！"}
PARTS = {"title": (0, 1), "price": (0, 1, 2), "sales": (0, 1, 2), "stock": (0, 1, 2), "delist": (0, 1, 3)}
good = {}  # (id, cell) -> days it was read well
listed = {}  # id -> days a row of it was recorded
db = sqlite3.connect(os.path.join(work, "h.sqlite3"))
for run, link, failures, *cells in db.execute(
        "SELECT run, link, failures, title, price, sales, stock, delist FROM observations ORDER BY id"):
    m = re.search(r"[?&]id=(\d+)", link)
    if not m:
        continue
    listed.setdefault(m.group(1), set()).add(run - 1)
    for name, value in zip(("title", "price", "sales", "stock", "delist"), cells):
        if value and value not in FAILED_TEXTS and not any((failures >> (8 * p)) & 255 for p in PARTS[name]):
            good.setdefault((m.group(1), name), set()).add(run - 1)
CELL = {"price_down": "price", "price_up": "price", "sold_out": "stock", "restocked": "stock", "sales": "sales",
        "relisted": "delist", "title": "title", "removed": "title"}


def visible(c):
    if c["kind"] in ("new", "missing"):
        return c["seller"] in shops and c["id"] not in ids
    return c["id"] in ids or c["seller"] in shops


def seen_after(tday, tid, kind, seller):
    """The days from the move on when the watch could see it; None without a baseline."""
    if kind == "new":
        return sorted(d for d in listed.get(tid, ()) if d >= tday) or None
    if kind == "missing":
        if not any(d < tday for d in good.get((tid, "title"), ())):
            return None
        return [d for d in range(tday, days + 1) if "shop:" + seller not in unchecked[d]] or None
    cell = good.get((tid, CELL[kind]), set())
    if not any(d < tday for d in cell):
        return None
    return sorted(d for d in cell if d >= tday) or None


truth = []
for day in range(1, days + 1):
    for c in json.load(open(os.path.join(work, f"truth-{day}.json")))["changes"]:
        if visible(c):
            truth.append((day, c["id"], c["kind"], c["seller"]))

# A report explains every move of its item and kind up to its day not yet
# explained (two price cuts read as one, say).
matched, false = {}, []
for day in range(1, days + 1):
    for rid, kind in reports[day]:
        explained = [n for n, (tday, tid, tkind, _) in enumerate(truth)
                     if n not in matched and tid == rid and tkind == kind and tday <= day]
        for n in explained:
            matched[n] = day
        if not explained:
            false.append((day, rid, kind))
on_time = late = missed = blind = 0
for n, (tday, tid, tkind, seller) in enumerate(truth):
    after = seen_after(tday, tid, tkind, seller)
    if not after:
        blind += 1  # perhaps told with a later move of the same kind, as one change
    elif n in matched:
        if after and matched[n] == after[0]:
            on_time += 1
        else:
            late += 1
    else:
        missed += 1
        print("  missed:", tday, tid, tkind, "readable on days", after)
seen = on_time + late + missed
print(f"moves of watched items and shops: {len(truth)} over {days} days; {blind} could not be seen "
      f"(the cell never read well before the move, or never after it)")
print(f"recall: {on_time + late}/{seen} = {100.0 * (on_time + late) / max(seen, 1):.1f}% of the moves that could be "
      f"seen (on the first good reading after the move: {on_time}, later: {late}, missed: {missed})")
total = sum(len(reports[d]) for d in range(1, days + 1))
print(f"false changes: {len(false)} of {total} reported")
for f in false[:20]:
    print("  false:", *f)
total_s = total_n = 0
for day in range(days + 1):
    n, state = rows.get(day + 1, (0, "?"))
    code = open(os.path.join(work, f"exit-{day}")).read().strip()
    total_s += seconds[day]
    total_n += n
    print(f"day {day}: {n} items read, {len(unchecked[day])} unchecked, {len(reports[day])} changes, exit {code}, "
          f"run {state}, {seconds[day]:.1f} s")
print(f"time: {1000.0 * total_s / max(total_n, 1):.2f} s per 1 000 watched items (--delay 0)")

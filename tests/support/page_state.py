"""The page's last reported state in an end-to-end report, read by a Python expression over `s`.

    page_state.py REPORT SECONDS EXPR

With SECONDS 0 it prints the expression's value (a text as it is, anything else as JSON). Else it
waits up to SECONDS for the expression to hold and exits 1 with the last state when it never did.
"""
import json
import re
import sys
import time

report, timeout, expr = sys.argv[1], float(sys.argv[2]), sys.argv[3]


def last():
    found = None
    try:
        with open(report, encoding="utf-8") as f:
            for line in f:
                if line.startswith("page ") and "\"name\":\"state\"" in line:
                    try:
                        found = json.loads(line[5:])["detail"]
                    except ValueError:
                        pass
    except OSError:
        pass
    return found


end = time.time() + timeout
while True:
    s = last()
    value = None
    if s is not None:
        try:
            value = eval(expr, {"s": s, "re": re})
        except Exception:
            value = None
    if timeout <= 0:
        print(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))
        sys.exit(0)
    if value:
        sys.exit(0)
    if time.time() > end:
        print("last page state: " + json.dumps(s, ensure_ascii=False)[:2000])
        sys.exit(1)
    time.sleep(0.05)

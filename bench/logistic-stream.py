#!/usr/bin/env python3
"""Classify-then-learn over a date-ordered stream, for tuning a method.

The corpus's messages (ham: easy-ham-1, easy-ham-2, hard-ham-1; spam:
spam-1, spam-2) are sorted by their Date header and cut in two halves,
stream A (the earlier) and stream B. Each message of the chosen stream is
classified by brenvok-mail with --method, then learned as what it is, from
an empty store. Prints 1 - ROC area (ties count a half) and the errors and
uncertain verdicts at the method's cut-offs.

    logistic-stream.py BRENVOK_MAIL CORPUS_DATA A|B [--method=logistic]
"""
import argparse
import email.utils
import os
import subprocess
import sys
import tempfile

HAM = ["easy-ham-1", "easy-ham-2", "hard-ham-1"]
SPAM = ["spam-1", "spam-2"]


def date_of(path):
    with open(path, "rb") as f:
        head = f.read(65536).split(b"\n\n", 1)[0]
    for line in head.split(b"\n"):
        if line[:5].lower() == b"date:":
            try:
                d = email.utils.parsedate_to_datetime(
                    line[5:].decode("latin-1").strip())
                return d.timestamp()
            except (TypeError, ValueError, IndexError, OverflowError):
                return None
    return None


def messages(data):
    out = []
    for folders, junk in ((HAM, False), (SPAM, True)):
        for folder in folders:
            d = os.path.join(data, folder)
            for name in sorted(os.listdir(d)):
                if name.endswith(".txt"):
                    p = os.path.join(d, name)
                    out.append((date_of(p) or 0.0, p, junk))
    out.sort()
    return out


def one_minus_auc(scored):
    spam = sorted(p for p, j in scored if j)
    ham = sorted(p for p, j in scored if not j)
    # For each ham, the spam scored at or below it (ties a half).
    import bisect
    wrong = 0.0
    for h in ham:
        lo = bisect.bisect_left(spam, h)
        hi = bisect.bisect_right(spam, h)
        wrong += lo + (hi - lo) / 2
    return wrong / (len(spam) * len(ham))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("data")
    ap.add_argument("stream", choices=["A", "B"])
    ap.add_argument("--method", default="logistic")
    args = ap.parse_args()
    all_messages = messages(args.data)
    half = len(all_messages) // 2
    stream = all_messages[:half] if args.stream == "A" else all_messages[half:]
    scored, verdicts = [], {}
    with tempfile.TemporaryDirectory() as d:
        for _, path, junk in stream:
            r = subprocess.run(
                [args.program, "-D", d, "-q", "classify", "--format=tsv",
                 "--method=" + args.method, path],
                capture_output=True, text=True)
            fields = r.stdout.rstrip("\n").split("\t")
            if len(fields) == 3 and fields[2]:
                prob = float(fields[2])
                scored.append((prob, junk))
                key = (fields[1], junk)
                verdicts[key] = verdicts.get(key, 0) + 1
            r = subprocess.run(
                [args.program, "-D", d, "-q", "learn",
                 "--junk" if junk else "--clean", path],
                capture_output=True, text=True)
            if r.returncode != 0:
                print("learn failed:", path, r.stderr, file=sys.stderr)
    print("stream %s: %d messages (%d spam), 1 - AUC = %.4f %%" %
          (args.stream, len(scored), sum(1 for _, j in scored if j),
           100 * one_minus_auc(scored)))
    for (v, j), n in sorted(verdicts.items()):
        print("  %s %s: %d" % ("spam" if j else "ham ", v, n))


if __name__ == "__main__":
    main()

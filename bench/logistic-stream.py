#!/usr/bin/env python3
"""Classify-then-learn over a date-ordered stream, for tuning a method.

The corpus's messages (ham: easy-ham-1, easy-ham-2, hard-ham-1; spam:
spam-1, spam-2) whose Date header can be read are sorted by that date (ties
by path) and cut in two halves, stream A (the earlier) and stream B; a
message without a readable date is left out, and a year such as 0102 (a
year counted from 1900, printed as it is) is read as 2002. These are the
streams of the online benchmark (online.py). Each message of the chosen stream is
classified by brenvok-mail with --method, then learned as what it is, from
an empty store. Prints 1 - ROC area (ties count a half) and the errors and
uncertain verdicts at the method's cut-offs.

    logistic-stream.py BRENVOK_MAIL CORPUS_DATA A|B [--method=logistic]
    logistic-stream.py --self-test
"""
import argparse
import email.parser
import email.utils
import os
import subprocess
import sys
import tempfile

HAM = ["easy-ham-1", "easy-ham-2", "hard-ham-1"]
SPAM = ["spam-1", "spam-2"]


def date_of(path):
    """Unix time of the message's Date header, or None when it has none
    that can be read (a year of 100 to 199 is counted from 1900)."""
    with open(path, "rb") as f:
        head = email.parser.BytesHeaderParser().parse(f)
    text = head.get("Date")
    fields = email.utils.parsedate_tz(str(text)) if text is not None else None
    if fields is None:
        return None
    fields = list(fields)
    if 100 <= fields[0] < 200:
        fields[0] += 1900
    try:
        return email.utils.mktime_tz(tuple(fields))
    except (OverflowError, ValueError):
        return None


def messages(data):
    """[(date, path, junk)] of every dated message, in date order (ties by
    path)."""
    out = []
    for folders, junk in ((HAM, False), (SPAM, True)):
        for folder in folders:
            d = os.path.join(data, folder)
            for name in sorted(os.listdir(d)):
                if name.endswith(".txt"):
                    p = os.path.join(d, name)
                    date = date_of(p)
                    if date is not None:
                        out.append((date, p, junk))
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


def self_test():
    """The dates that decide the streams, and the ROC area, against cases
    worked out by hand."""
    failures, checked = [], 0
    with tempfile.TemporaryDirectory() as d:
        for folder in HAM + SPAM:
            os.mkdir(os.path.join(d, folder))
        cases = (
            # A year of 0102 is 2002 (its weekday is 2002's), not year 102.
            ("easy-ham-1", "1.txt", "Thu, 22 Aug 0102 12:07:35 +0800",
             1029989255),
            ("spam-1", "2.txt", "Thu, 22 Aug 2002 12:36:23 +0100",
             1030016183),
            # No date that can be read: left out, not put first.
            ("spam-2", "3.txt", "2002/09/14 Sat 02:29:32 CDT", None),
            ("hard-ham-1", "4.txt", None, None),
        )
        for folder, name, date, _ in cases:
            with open(os.path.join(d, folder, name), "w") as f:
                f.write("From: a@b\n" + ("Date: %s\n" % date if date else "")
                        + "\nbody\n")
        for folder, name, _, want in cases:
            checked += 1
            got = date_of(os.path.join(d, folder, name))
            if got != want:
                failures.append("date of %s/%s: got %r, want %r"
                                % (folder, name, got, want))
        got = [(t, os.path.relpath(p, d), j) for t, p, j in messages(d)]
        want = [(1029989255, "easy-ham-1/1.txt", False),
                (1030016183, "spam-1/2.txt", True)]
        checked += 1
        if got != want:
            failures.append("stream: got %r, want %r" % (got, want))
    # Ham 0.1 0.35 0.4 0.8, spam 0.3 0.8 0.9: 3 pairs the wrong way round
    # and one tie of 12.
    checked += 1
    got = one_minus_auc([(0.1, False), (0.4, False), (0.35, False),
                         (0.8, False), (0.8, True), (0.9, True), (0.3, True)])
    if abs(got - 3.5 / 12) > 1e-12:
        failures.append("1 - AUC: got %r, want %r" % (got, 3.5 / 12))
    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (checked - len(failures), len(failures)))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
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

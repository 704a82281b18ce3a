#!/usr/bin/env python3
"""Classify-then-learn over one half of the online benchmark's stream, for
tuning a method through brenvok-mail itself.

The stream is the online benchmark's (online.py): the corpus's dated
messages in date order, cut in two halves, stream A (the earlier) and
stream B. Each message of the chosen half is classified by brenvok-mail with
--method, then learned as what it is, from an empty store. Prints 1 - ROC
area (ties count a half) and the verdicts the method's cut-offs give.

    logistic-stream.py BRENVOK_MAIL CORPUS_DATA A|B [--method=logistic]
    logistic-stream.py --self-test
"""
import argparse
import bisect
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import online  # noqa: E402  (the stream, as the online benchmark makes it)


def one_minus_auc(scored):
    """1 - ROC area of [(probability, is_spam)], ties counted a half."""
    spam = sorted(p for p, j in scored if j)
    ham = sorted(p for p, j in scored if not j)
    # For each ham, the spam scored at or below it (ties a half).
    wrong = 0.0
    for h in ham:
        lo = bisect.bisect_left(spam, h)
        hi = bisect.bisect_right(spam, h)
        wrong += lo + (hi - lo) / 2
    return wrong / (len(spam) * len(ham))


def self_test():
    """The ROC area against a case worked out by hand."""
    failures = []
    # Ham 0.1 0.35 0.4 0.8, spam 0.3 0.8 0.9: 3 pairs the wrong way round
    # and one tie of 12.
    got = one_minus_auc([(0.1, False), (0.4, False), (0.35, False),
                         (0.8, False), (0.8, True), (0.9, True), (0.3, True)])
    if abs(got - 3.5 / 12) > 1e-12:
        failures.append("1 - AUC: got %r, want %r" % (got, 3.5 / 12))
    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (1 - len(failures), len(failures)))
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
    whole, _, _, _, _ = online.dated_stream(args.data)
    half = len(whole) // 2
    stream = whole[:half] if args.stream == "A" else whole[half:]
    scored, verdicts = [], {}
    with tempfile.TemporaryDirectory() as d:
        for path, junk in stream:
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

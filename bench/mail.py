"""Times brenvok-mail against brenvok on the SpamAssassin public corpus.

Both learn easy-ham-1 as clean and spam-1 as junk with brenvok into one data
directory; then, with runs interleaved and medians taken:
  classify: brenvok-mail classify on easy-ham-2, hard-ham-1 and spam-2 as one
            mbox, against brenvok on the same messages as files, both in one
            process;
  filter:   brenvok-mail filter with one process per message (the message on
            standard input), against brenvok with one process per message
            file, on a sample.
Per-message figures are wall time divided by the number of messages. The
verdicts of both programs are compared, message by message.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

FROM_LINE = b"From bench@example.com Mon Dec 21 10:00:00 2026\n"


def messages(corpus, folder):
    path = os.path.join(corpus, folder)
    return sorted(os.path.join(path, f) for f in os.listdir(path)
                  if f.endswith(".txt"))


def timed(argv, env, stdin=subprocess.DEVNULL):
    start = time.perf_counter()
    out = subprocess.run(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    return time.perf_counter() - start, out


def write_mbox(files, path):
    """Writes files as an mbox whose messages are their bytes exactly: a
    message that does not end in a line feed gets none (the reader gives
    back what lies before the separator), so only messages that end in one,
    and hold no line that a reader would take for a separator, go in."""
    kept = []
    with open(path, "wb") as out:
        for f in files:
            data = open(f, "rb").read()
            if not data.endswith(b"\n") or b"\nFrom " in data:
                continue
            out.write(FROM_LINE + data + b"\n")
            kept.append(f)
    return kept


def brenvok_verdicts(out):
    words = {"This is a junk mail": "junk", "This is a clean mail": "clean",
             "could not be classified": "uncertain"}
    verdicts = []
    for line in out.decode("utf-8", "replace").splitlines():
        for text, word in words.items():
            if text in line:
                verdicts.append((word, line.rsplit("prob: ", 1)[1].rstrip(")")))
                break
        else:
            verdicts.append(("error", ""))
    return verdicts


def mail_verdicts(out):
    # tsv gives every digit of the probability; brenvok prints six decimals.
    verdicts = []
    for line in out.decode("utf-8", "replace").splitlines():
        word, prob = line.split("\t")[1:3]
        verdicts.append((word, "%f" % float(prob)))
    return verdicts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brenvok", required=True)
    parser.add_argument("--mail", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sample", type=int, default=300)
    args = parser.parse_args()
    brenvok = os.path.abspath(args.brenvok)
    mail = os.path.abspath(args.mail)

    with tempfile.TemporaryDirectory(prefix="brenvok-mail-bench-") as work:
        env = dict(os.environ, XDG_DATA_HOME=work)
        subprocess.run([brenvok, "-c"] + messages(args.corpus, "easy-ham-1"),
                       env=env, stdout=subprocess.DEVNULL, check=True)
        subprocess.run([brenvok, "-j"] + messages(args.corpus, "spam-1"),
                       env=env, stdout=subprocess.DEVNULL, check=True)
        files = []
        for folder in ("easy-ham-2", "hard-ham-1", "spam-2"):
            files += messages(args.corpus, folder)
        mbox = os.path.join(work, "corpus.mbox")
        files = write_mbox(files, mbox)
        sample = files[::max(1, len(files) // args.sample)][:args.sample]

        one_brenvok, one_mail, per_brenvok, per_mail = [], [], [], []
        same = None
        for _ in range(args.runs):
            wall, out_b = timed([brenvok] + files, env)
            one_brenvok.append(wall)
            wall, out_m = timed([mail, "-q", "classify", "--format=tsv", mbox],
                                env)
            one_mail.append(wall)
            if same is None:
                same = brenvok_verdicts(out_b) == mail_verdicts(out_m)

            start = time.perf_counter()
            for f in sample:
                subprocess.run([brenvok, f], env=env, stdout=subprocess.DEVNULL)
            per_brenvok.append(time.perf_counter() - start)
            start = time.perf_counter()
            for f in sample:
                with open(f, "rb") as stdin:
                    subprocess.run([mail, "filter"], env=env, stdin=stdin,
                                   stdout=subprocess.DEVNULL)
            per_mail.append(time.perf_counter() - start)

        def ms(values, n):
            return statistics.median(values) / n * 1000

        n, k = len(files), len(sample)
        print(f"classify, one process, {n} messages (median of {args.runs}):")
        print(f"  brenvok, message files:   {ms(one_brenvok, n):.3f} ms/message")
        print(f"  brenvok-mail, one mbox:   {ms(one_mail, n):.3f} ms/message")
        print(f"  same verdicts and probabilities: {'yes' if same else 'NO'}")
        print(f"one process per message, {k} messages:")
        print(f"  brenvok FILE:             {ms(per_brenvok, k):.3f} ms/message")
        print(f"  brenvok-mail filter <MSG: {ms(per_mail, k):.3f} ms/message")
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())

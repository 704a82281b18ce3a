"""Measures the care of the learned data on the SpamAssassin corpus.

A store is trained on easy-ham-1 (clean) and spam-1 (junk), and the test
set is easy-ham-2 and hard-ham-1 (ham) and spam-2 (spam), as in bench.py.
In one run this measures:

- dump and load --replace: the reloaded store dumps byte for byte alike
  and classifies the whole test set alike;
- compact: database sizes and buckets before and after, and the classify
  speed on the same store before and after (whole test set in one
  process, and one brenvok process per message on a sample), runs
  interleaved, medians and their ratio;
- prune --max-count=1: what goes, and the test set's errors after it;
- train on errors: the messages learned and the test set's false
  positives and negatives, against training on every message.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def message_files(corpus, folder):
    path = os.path.join(corpus, folder)
    return sorted(os.path.join(path, f) for f in os.listdir(path)
                  if f.endswith(".txt"))


def copy_folder(files, to):
    """A directory of message files, as brenvok-mail reads a folder."""
    os.makedirs(to)
    for f in files:
        shutil.copy(f, os.path.join(to, os.path.basename(f)))
    return to


def timed(argv, env=None):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env)
    return proc, time.perf_counter() - start


def mail(prog, store, *args):
    proc, wall = timed([prog, "-q", "-D", store, *args])
    if proc.returncode not in (0, 1, 2):
        sys.exit(f"brenvok-mail {' '.join(args)} failed ({proc.returncode}):"
                 f" {proc.stderr.decode(errors='replace')}")
    return proc.stdout.decode("utf-8", "replace"), wall


def errors(prog, store, ham_dirs, spam_dirs):
    """Counts of the test set's verdicts: FP, FN, uncertain ham/spam."""
    out, _ = mail(prog, store, "classify", "--format=tsv", *ham_dirs, *spam_dirs)
    r = {"fp": 0, "fn": 0, "unsure_ham": 0, "unsure_spam": 0, "n_ham": 0,
         "n_spam": 0}
    for line in out.splitlines():
        label, verdict, _ = line.split("\t")
        spam = any(label.startswith(d + "/") for d in spam_dirs)
        r["n_spam" if spam else "n_ham"] += 1
        if spam and verdict == "clean":
            r["fn"] += 1
        elif not spam and verdict == "junk":
            r["fp"] += 1
        elif verdict == "uncertain":
            r["unsure_spam" if spam else "unsure_ham"] += 1
    return r, out


def copy_store(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)


def status_counts(store):
    text = open(os.path.join(store, "status.dat")).read()
    return {k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", text)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mail", required=True)
    ap.add_argument("--brenvok", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sample", type=int, default=300)
    ap.add_argument("--markdown")
    args = ap.parse_args()
    prog = os.path.abspath(args.mail)

    work = tempfile.mkdtemp(prefix="brenvok-care-")
    try:
        c = args.corpus
        ham_train = copy_folder(message_files(c, "easy-ham-1"),
                                os.path.join(work, "train-ham"))
        spam_train = copy_folder(message_files(c, "spam-1"),
                                 os.path.join(work, "train-spam"))
        ham_test = [copy_folder(message_files(c, "easy-ham-2"),
                                os.path.join(work, "test-ham-easy")),
                    copy_folder(message_files(c, "hard-ham-1"),
                                os.path.join(work, "test-ham-hard"))]
        spam_test = [copy_folder(message_files(c, "spam-2"),
                                 os.path.join(work, "test-spam"))]
        n_train = len(os.listdir(ham_train)) + len(os.listdir(spam_train))

        full = os.path.join(work, "full", "Brenvok")
        _, t1 = mail(prog, full, "learn", "--clean", ham_train)
        _, t2 = mail(prog, full, "learn", "--junk", spam_train)
        full_err, full_out = errors(prog, full, ham_test, spam_test)
        full_counts = status_counts(full)
        full_learned = (full_counts["junk_learn_count"] +
                        full_counts["clean_learn_count"])
        check, _ = mail(prog, full, "check")

        # dump -> load --replace into an empty directory.
        dump_a, _ = mail(prog, full, "dump")
        dump_file = os.path.join(work, "full.dump")
        mail(prog, full, "dump", "-o", dump_file)
        reloaded = os.path.join(work, "reloaded", "Brenvok")
        mail(prog, reloaded, "load", "--replace", dump_file)
        dump_b, _ = mail(prog, reloaded, "dump")
        _, reloaded_out = errors(prog, reloaded, ham_test, spam_test)
        same_status = (open(os.path.join(full, "status.dat")).read() ==
                       open(os.path.join(reloaded, "status.dat")).read())
        tokens = dump_a.count("\n") - 2

        # compact a copy of the trained store.
        before = os.path.join(work, "before", "Brenvok")
        after = os.path.join(work, "after", "Brenvok")
        copy_store(full, before)
        copy_store(full, after)
        compact_report, compact_wall = mail(prog, after, "compact")
        dump_c, _ = mail(prog, after, "dump")
        _, after_out = errors(prog, after, ham_test, spam_test)

        # Classify speed, before and after, interleaved.
        tests = ham_test + spam_test
        whole = {"before": [], "after": []}
        for _ in range(args.runs):
            for name, store in (("before", before), ("after", after)):
                _, wall = mail(prog, store, "classify", *tests)
                whole[name].append(wall)
        sample = []
        for d in tests:
            files = sorted(os.listdir(d))
            step = max(1, len(files) * len(tests) // args.sample)
            sample += [os.path.join(d, f) for f in files[::step]]
        sample = sample[:args.sample]
        per_msg = {"before": [], "after": []}
        for _ in range(args.runs):
            for name, store in (("before", before), ("after", after)):
                env = dict(os.environ, XDG_DATA_HOME=os.path.dirname(store))
                start = time.perf_counter()
                for f in sample:
                    subprocess.run([args.brenvok, f], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=env)
                per_msg[name].append((time.perf_counter() - start) / len(sample))

        # prune the rare tokens of another copy.
        pruned = os.path.join(work, "pruned", "Brenvok")
        copy_store(full, pruned)
        prune_report, _ = mail(prog, pruned, "prune", "--max-count=1")
        prune_check, _ = mail(prog, pruned, "check")
        prune_err, _ = errors(prog, pruned, ham_test, spam_test)

        # train on errors from an empty store.
        trained = os.path.join(work, "trained", "Brenvok")
        proc, train_wall = timed([prog, "-D", trained, "train",
                                  "--junk=" + spam_train,
                                  "--clean=" + ham_train])
        if proc.returncode != 0:
            sys.exit("train failed: " + proc.stderr.decode(errors="replace"))
        passes = proc.stdout.decode().splitlines()
        train_out_v, _ = mail(prog, trained, "check")
        seen = re.search(r"seen.db: (\d+) learned message", train_out_v)
        counts = status_counts(trained)
        train_err, _ = errors(prog, trained, ham_test, spam_test)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    wb, wa = med(whole["before"]), med(whole["after"])
    pb, pa = med(per_msg["before"]), med(per_msg["after"])
    n_test = full_err["n_ham"] + full_err["n_spam"]

    def err_row(name, r, learned):
        return (f"| {name} | {learned} | {r['fp']} ({100 * r['fp'] / r['n_ham']:.2f}%)"
                f" | {r['fn']} ({100 * r['fn'] / r['n_spam']:.2f}%)"
                f" | {r['unsure_ham']}/{r['unsure_spam']} |")

    lines = [
        "# Care of the learned data on the SpamAssassin corpus",
        "",
        f"Trained on easy-ham-1 + spam-1 ({n_train} messages), tested on "
        f"easy-ham-2 + hard-ham-1 ({full_err['n_ham']} ham) and spam-2 "
        f"({full_err['n_spam']} spam). Timings are medians of {args.runs} "
        "interleaved runs.",
        "",
        "## Dump and load",
        "",
        f"- {tokens} tokens; `load --replace` of the dump into an empty "
        f"directory dumps byte for byte alike: "
        f"{'yes' if dump_a == dump_b else 'NO'}; status.dat alike: "
        f"{'yes' if same_status else 'NO'}; the {n_test} test verdicts alike: "
        f"{'yes' if full_out == reloaded_out else 'NO'}.",
        "",
        "## Compact",
        "",
        "```",
        compact_report.strip(),
        "```",
        "",
        f"- compact took {compact_wall:.2f} s; the store dumps alike after it: "
        f"{'yes' if dump_a == dump_c else 'NO'}; the test verdicts alike: "
        f"{'yes' if full_out == after_out else 'NO'}.",
        "",
        "| classify | before compact | after compact | before/after |",
        "|---|---|---|---|",
        f"| whole test set, one brenvok-mail process | {wb:.2f} s | {wa:.2f} s"
        f" | {wb / wa:.2f}x |",
        f"| one brenvok process per message ({len(sample)} messages) | "
        f"{1000 * pb:.2f} ms | {1000 * pa:.2f} ms | {pb / pa:.2f}x |",
        "",
        "## Prune --max-count=1",
        "",
        "```",
        prune_report.strip(),
        prune_check.strip(),
        "```",
        "",
        "## Training on errors",
        "",
        "`train --junk=spam-1 --clean=easy-ham-1` (margin 0.05) from an empty "
        f"store, {train_wall:.1f} s:",
        "",
        "```",
        "\n".join(passes),
        "```",
        "",
        "| store | messages learned | false positives | false negatives | "
        "uncertain ham/spam |",
        "|---|---|---|---|---|",
        err_row("every training message learned", full_err,
                f"{full_learned} (the other {n_train - full_learned} are "
                "copies the ledger skipped)"),
        err_row("train on errors", train_err,
                f"{seen.group(1) if seen else '?'} distinct "
                f"({counts.get('junk_learn_count', 0)} junk + "
                f"{counts.get('clean_learn_count', 0)} clean learnings)"),
        err_row("full training, then prune --max-count=1", prune_err,
                full_learned),
        "",
        f"Full training took {t1 + t2:.1f} s.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        open(args.markdown, "w").write(text)


if __name__ == "__main__":
    main()

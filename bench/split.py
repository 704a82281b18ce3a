"""Accuracy on random half/half splits of the whole corpus.

Beside the time split of bench.py (older mail trained, newer tested), this
protocol shuffles all messages of the corpus with a fixed seed, learns the
first half and classifies the second, for several seeds. It compares
brenvok (the designed classifier), brenvok-mail --method=fisher on the very
databases brenvok learned, and bogofilter, each with its own verdicts and
with the area under the ROC curve of its own probabilities.

brenvok prints probabilities with six decimals, which ties many messages;
the ranking uses brenvok-mail's --method=designed tsv output instead (all
digits), after checking that its verdicts are brenvok's.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench import messages, report  # corpus folders; printing the report

HAM = ("easy-ham-1", "easy-ham-2", "hard-ham-1")
SPAM = ("spam-1", "spam-2")


def output(argv, env=None):
    proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    return proc.stdout.decode("utf-8", "replace")


def brenvok_verdicts(text):
    verdicts = []
    for line in text.splitlines():
        if "This is a junk mail" in line:
            verdicts.append("S")
        elif "This is a clean mail" in line:
            verdicts.append("H")
        else:
            verdicts.append("U")
    return verdicts


def mail_tsv(text):
    """(verdicts, probabilities) of brenvok-mail classify --format=tsv."""
    letter = {"junk": "S", "clean": "H", "uncertain": "U"}
    verdicts, probs = [], []
    for line in text.splitlines():
        _, verdict, prob = line.rsplit("\t", 2)
        verdicts.append(letter.get(verdict, "E"))
        probs.append(float(prob) if prob else 0.5)
    return verdicts, probs


def bogofilter_terse(text):
    verdicts, probs = [], []
    for line in text.splitlines():
        _, verdict, prob = line.rsplit(" ", 2)
        verdicts.append(verdict)
        probs.append(float(prob))
    return verdicts, probs


def one_minus_auc(ham_probs, spam_probs):
    """1 - area under the ROC curve, ties counted half (Mann-Whitney)."""
    scored = sorted([(p, 0) for p in ham_probs] + [(p, 1) for p in spam_probs])
    rank_sum, i = 0.0, 0
    while i < len(scored):
        j = i
        while j < len(scored) and scored[j][0] == scored[i][0]:
            j += 1
        mid_rank = (i + 1 + j) / 2.0  # ranks i+1 .. j share their mean
        rank_sum += mid_rank * sum(1 for k in range(i, j) if scored[k][1])
        i = j
    n_spam, n_ham = len(spam_probs), len(ham_probs)
    auc = (rank_sum - n_spam * (n_spam + 1) / 2.0) / (n_spam * n_ham)
    return 1.0 - auc


def counts(verdicts, probs, is_spam):
    ham_v = [v for v, s in zip(verdicts, is_spam) if not s]
    spam_v = [v for v, s in zip(verdicts, is_spam) if s]
    ham_p = [p for p, s in zip(probs, is_spam) if not s]
    spam_p = [p for p, s in zip(probs, is_spam) if s]
    return {
        "fp": ham_v.count("S"), "fn": spam_v.count("H"),
        "unsure_ham": ham_v.count("U"), "unsure_spam": spam_v.count("U"),
        "n_ham": len(ham_v), "n_spam": len(spam_v),
        "one_minus_auc": one_minus_auc(ham_p, spam_p),
    }


def run_seed(seed, corpus, brenvok, mail, workdir):
    labelled = [(p, False) for f in HAM for p in messages(corpus, f)]
    labelled += [(p, True) for f in SPAM for p in messages(corpus, f)]
    random.Random(seed).shuffle(labelled)
    half = len(labelled) // 2
    train, test = labelled[:half], labelled[half:]
    train_ham = [p for p, s in train if not s]
    train_spam = [p for p, s in train if s]
    files = [p for p, _ in test]
    is_spam = [s for _, s in test]

    home = os.path.join(workdir, f"brenvok-{seed}")
    env = dict(os.environ, XDG_DATA_HOME=home)
    output([brenvok, "-c"] + train_ham, env)
    output([brenvok, "-j"] + train_spam, env)
    designed = brenvok_verdicts(output([brenvok] + files, env))
    mail_designed, designed_probs = mail_tsv(output(
        [mail, "-q", "classify", "--format=tsv", "--method=designed"] + files,
        env))
    if mail_designed != designed:
        differ = sum(a != b for a, b in zip(mail_designed, designed))
        print(f"seed {seed}: brenvok-mail --method=designed differs from "
              f"brenvok on {differ} verdicts", file=sys.stderr)
    fisher, fisher_probs = mail_tsv(output(
        [mail, "-q", "classify", "--format=tsv", "--method=fisher"] + files,
        env))

    bogo = os.path.join(workdir, f"bogofilter-{seed}")
    os.makedirs(bogo)
    output(["bogofilter", "-d", bogo, "-n", "-B"] + train_ham)
    output(["bogofilter", "-d", bogo, "-s", "-B"] + train_spam)
    bogo_v, bogo_p = bogofilter_terse(output(
        ["bogofilter", "-d", bogo, "-T", "-B"] + files))

    for got in (designed, fisher, bogo_v):
        if len(got) != len(files):
            sys.exit(f"seed {seed}: {len(got)} verdicts for {len(files)} files")
    return {
        "brenvok (designed)": counts(designed, designed_probs, is_spam),
        "brenvok-mail --method=fisher": counts(fisher, fisher_probs, is_spam),
        "bogofilter": counts(bogo_v, bogo_p, is_spam),
    }, len(train_ham), len(train_spam)


def cell(values, fmt, total=None):
    """The median, then every seed's value."""
    med = statistics.median(values)
    text = fmt.format(med)
    if total is not None:
        text += f" ({100.0 * med / total:.2f}%)"
    return text + " [" + " / ".join(fmt.format(v) for v in values) + "]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brenvok", required=True)
    parser.add_argument("--brenvok-mail", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--seeds", default="1,2,3")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    brenvok = os.path.abspath(args.brenvok)
    mail = os.path.abspath(args.brenvok_mail)

    workdir = tempfile.mkdtemp(prefix="brenvok-split-")
    per_seed = []
    try:
        for seed in seeds:
            result, n_ham, n_spam = run_seed(seed, args.corpus, brenvok, mail,
                                             workdir)
            per_seed.append(result)
            print(f"seed {seed} done", file=sys.stderr)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    first = per_seed[0]["brenvok (designed)"]
    n_test_ham, n_test_spam = first["n_ham"], first["n_spam"]
    lines = [
        f"Random half/half splits of the whole corpus, seeds "
        f"{', '.join(map(str, seeds))}: trained on about {n_ham} ham + "
        f"{n_spam} spam, tested on about {n_test_ham} ham + {n_test_spam} "
        f"spam. Each cell: the median, then [each seed].",
        "",
        "| method | false pos. (ham as junk) | false neg. (spam as clean) | "
        "uncertain ham | uncertain spam | 1 - ROC AUC (%) |",
        "|---|---|---|---|---|---|",
    ]
    medians = {}
    for name in per_seed[0]:
        rows = [r[name] for r in per_seed]
        get = lambda key: [row[key] for row in rows]  # noqa: E731
        auc = [100.0 * v for v in get("one_minus_auc")]
        medians[name] = {
            "fp": statistics.median(get("fp")),
            "fn_pct": statistics.median(
                [100.0 * r["fn"] / r["n_spam"] for r in rows]),
            "auc": statistics.median(auc),
        }
        lines.append(
            f"| {name} | {cell(get('fp'), '{:g}', n_test_ham)} | "
            f"{cell(get('fn'), '{:g}', n_test_spam)} | "
            f"{cell(get('unsure_ham'), '{:g}')} | "
            f"{cell(get('unsure_spam'), '{:g}')} | {cell(auc, '{:.3f}')} |")
    d = medians["brenvok (designed)"]
    f = medians["brenvok-mail --method=fisher"]
    lines += [
        "",
        f"Fisher against its targets (medians): false positives {f['fp']:g} "
        f"(designed {d['fp']:g}, target at most that: "
        f"{'met' if f['fp'] <= d['fp'] else 'missed'}); false negatives "
        f"{f['fn_pct']:.2f}% (target at most 1.5%: "
        f"{'met' if f['fn_pct'] <= 1.5 else 'missed'}); 1 - AUC "
        f"{f['auc']:.3f}% (target at most 0.12%: "
        f"{'met' if f['auc'] <= 0.12 else 'missed'}).",
    ]
    report(lines, args.markdown)


if __name__ == "__main__":
    main()

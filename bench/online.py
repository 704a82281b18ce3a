"""Online accuracy: every dated message classified, then learned, in order.

Beside the time split of bench.py (older folders learned, newer tested) and
the random splits of split.py, this protocol follows mail as it arrives:
every message of the corpus whose Date header can be read is sorted by that
date (ties by path), classified by each method from what it has learned so
far, and then learned with its true label, ham as clean and spam as junk.
Two ways of learning: every message after it is classified ("learn
everything"), or only a message whose verdict was wrong or uncertain
("train on error").

Streams: the whole stream; stream A, the first half of it, and stream B, the
second half. Stream B is counted twice: learned from an empty store, and
continued after stream A was classified and learned first (which is the
whole stream counted from B's first message on). Cut-offs for the
brenvok-mail methods that take them are chosen on stream A's probabilities
alone and then tried on stream B.

Methods: designed (brenvok's own verdicts, learned with brenvok -j/-c; the
ranking from brenvok-mail --method=designed's full-precision probabilities,
which are checked to give brenvok's verdicts), fisher (brenvok-mail
--method=fisher on databases learned with brenvok -j/-c), bogofilter (its own
verdicts and spamicity, bogofilter -TT, learned with -s/-n in a store of its
own), and any other brenvok-mail method by name, classified with
brenvok-mail classify --method=NAME and learned with brenvok-mail learn.

Each message costs one process per classification and per learning. Streams
run in order, each in one worker; the workers (separate stores) run side
by side.
"""

import argparse
import concurrent.futures
import decimal
import email.parser
import email.utils
import math
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (corpus folders, defaults, report)
import split  # noqa: E402  (output parsers, ROC area and verdict counts)
from service import version_of  # noqa: E402

VARIANTS = {"all": "learn everything", "errors": "train on error"}
PROTOCOLS = {
    "whole": "the whole stream",
    "b-empty": "stream B, learned from an empty store",
    "b-continued": "stream B, continued after learning stream A",
}
FROM = 1000  # the second count starts at this message (1-based)
# The rules that choose cut-offs on stream A (see choose_cutoffs): within
# bogofilter's errors there, or by weighing the errors and the uncertain.
RULES = ("matched", "weighted")


# ---------------------------------------------------------------------------
# The stream

def message_date(path):
    """(Unix time of the Date header, whether its year was mended), or None
    when the message has no Date header that can be read. A year such as
    0102 is a year counted from 1900 printed as it is (the weekday beside
    it is 2002's): it is read as 1900 + 102."""
    with open(path, "rb") as f:
        head = email.parser.BytesHeaderParser().parse(f)
    text = head.get("Date")
    fields = email.utils.parsedate_tz(str(text)) if text is not None else None
    if fields is None:
        return None
    fields = list(fields)
    mended = 100 <= fields[0] < 200
    if mended:
        fields[0] += 1900
    try:
        return email.utils.mktime_tz(tuple(fields)), mended
    except (OverflowError, ValueError):
        return None


def dated_stream(corpus, limit=None):
    """[(path, is_spam)] of every dated message in date order (ties by path),
    the count of messages left out, the count whose year was mended, and the
    first and last dates."""
    dated, undated, mended = [], 0, 0
    for folders, is_spam in ((split.HAM, False), (split.SPAM, True)):
        for folder in folders:
            for path in bench.messages(corpus, folder):
                got = message_date(path)
                if got is None:
                    undated += 1
                    continue
                dated.append((got[0], path, is_spam))
                mended += got[1]
    dated.sort()
    if limit:
        dated = dated[:limit]
    first = time.strftime("%Y-%m-%d", time.gmtime(dated[0][0]))
    last = time.strftime("%Y-%m-%d", time.gmtime(dated[-1][0]))
    return [(p, s) for _, p, s in dated], undated, mended, first, last


# ---------------------------------------------------------------------------
# Classifying and learning one message

class Failure(Exception):
    pass


def call(argv, env=None, stdin_path=None):
    """(status, stdout) of argv."""
    with open(stdin_path or os.devnull, "rb") as stdin:
        proc = subprocess.run(argv, env=env, stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), \
        proc.stderr.decode("utf-8", "replace")


def must(argv, env=None, stdin_path=None):
    status, out, err = call(argv, env, stdin_path)
    if status != 0:
        raise Failure(f"{' '.join(argv)} exited {status}: {err[-1000:]}")
    return out


class Tools:
    def __init__(self, brenvok, mail):
        self.brenvok, self.mail = brenvok, mail


def cutoff_options(cutoffs):
    if cutoffs is None:
        return []
    junk, clean = cutoffs
    return [f"--junk-cutoff={junk}", f"--clean-cutoff={clean}"]


def mail_classify(tools, data_dir, method, path, cutoffs=None):
    """(verdict, probability) of brenvok-mail classify, or None when the
    store has no databases yet (status 66)."""
    # A single message's classify exits with its verdict (0, 1 or 2).
    status, out, err = call([tools.mail, "-q", "-D", data_dir, "classify",
                             "--format=tsv", "--format=file",
                             "--method=" + method]
                            + cutoff_options(cutoffs) + [path])
    if status == 66 and "no databases" in err:
        return None
    if status not in (0, 1, 2):
        raise Failure(f"brenvok-mail classify --method={method} {path} "
                      f"exited {status}: {err[-1000:]}")
    verdicts, probs = split.mail_tsv(out)
    if len(verdicts) != 1:
        raise Failure(f"{len(verdicts)} verdicts for {path}")
    return verdicts[0], probs[0]


class Store:
    """A store of its own and the way it learns: brenvok (-j/-c, with
    XDG_DATA_HOME), brenvok-mail learn, or bogofilter (-s/-n)."""

    def __init__(self, tools, learner, folder):
        self.tools, self.learner, self.folder = tools, learner, folder
        os.makedirs(folder)
        self.env = dict(os.environ, XDG_DATA_HOME=folder)
        self.data_dir = os.path.join(folder, "Brenvok")
        self.learned_any = False

    def learn(self, path, junk):
        self.learned_any = True
        if self.learner == "brenvok":
            must([self.tools.brenvok, "-j" if junk else "-c", path], self.env)
        elif self.learner == "mail":
            must([self.tools.mail, "-q", "-D", self.data_dir, "learn",
                  "--format=file", "--junk" if junk else "--clean", path])
        else:
            must(["bogofilter", "-d", self.folder, "-s" if junk else "-n"],
                 stdin_path=path)

    def classify(self, method, path, cutoffs=None):
        """(verdict S/H/U/E, probability, brenvok-mail --method=designed's
        verdict where it is checked against brenvok's). Before its first
        learning a store may have no databases, which brenvok-mail (status
        66) and bogofilter (status 3) refuse to read: the message is then
        uncertain, at 0.5, as brenvok's verdict on an empty store."""
        if method == "bogofilter":
            status, out, err = call(["bogofilter", "-d", self.folder, "-TT"],
                                    stdin_path=path)
            if status == 3 and not self.learned_any:
                return "U", 0.5, None
            verdict = {0: "S", 1: "H", 2: "U"}.get(status)
            try:
                prob = float(out.split()[0])
            except (IndexError, ValueError):
                verdict = None
            if verdict is None:
                raise Failure(f"bogofilter -TT < {path} exited {status}: "
                              f"{err[-1000:]}")
            return verdict, prob, None
        if method == "designed":
            status, out, err = call([self.tools.brenvok, path], self.env)
            verdicts = split.brenvok_verdicts(out)
            if status not in (0, 1, 2) or len(verdicts) != 1:
                raise Failure(f"brenvok {path} exited {status}: {err[-1000:]}")
            got = mail_classify(self.tools, self.data_dir, "designed", path)
            if got is None:
                raise Failure(f"brenvok-mail found no databases after brenvok "
                              f"classified {path}")
            return verdicts[0], got[1], got[0]
        got = mail_classify(self.tools, self.data_dir, method, path, cutoffs)
        if got is None:
            if self.learned_any:
                raise Failure(f"no databases in {self.data_dir} after "
                              "learning")
            return "U", 0.5, None
        return got[0], got[1], None


def learner_of(method):
    if method in ("designed", "fisher"):
        return "brenvok"
    return "bogofilter" if method == "bogofilter" else "mail"


def run_job(job):
    """Classifies, then learns, every message of job["stream"] in order, in a
    fresh store; returns every method's verdicts, probabilities and what
    was learned."""
    start = time.perf_counter()
    tools = Tools(job["brenvok"], job["mail"])
    folder = tempfile.mkdtemp(prefix="brenvok-online-")
    try:
        store = Store(tools, job["learner"], os.path.join(folder, "store"))
        out = {m: {"verdicts": [], "probs": [], "learned": []}
               for m in job["methods"]}
        mismatch = 0
        for path, is_spam in job["stream"]:
            truth = "S" if is_spam else "H"
            wrong = False
            for m in job["methods"]:
                verdict, prob, mail_verdict = store.classify(
                    m, path, job["cutoffs"])
                if mail_verdict is not None and mail_verdict != verdict:
                    mismatch += 1
                out[m]["verdicts"].append(verdict)
                out[m]["probs"].append(prob)
                wrong = wrong or verdict != truth
            learn = job["variant"] == "all" or wrong
            if learn:
                store.learn(path, is_spam)
            for m in job["methods"]:
                out[m]["learned"].append(learn)
        return {"key": job["key"], "methods": out, "mismatch": mismatch,
                "seconds": time.perf_counter() - start}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# Counting

def counted(verdicts, probs, is_spam):
    """split.counts, with no ROC area (None) when one class is missing."""
    if any(is_spam) and not all(is_spam):
        return split.counts(verdicts, probs, is_spam)
    ham_v = [v for v, s in zip(verdicts, is_spam) if not s]
    spam_v = [v for v, s in zip(verdicts, is_spam) if s]
    return {"fp": ham_v.count("S"), "fn": spam_v.count("H"),
            "unsure_ham": ham_v.count("U"), "unsure_spam": spam_v.count("U"),
            "n_ham": len(ham_v), "n_spam": len(spam_v),
            "one_minus_auc": None}


def tally(run, is_spam, begin, end=None):
    """counted() over messages [begin, end) of a run, with the count
    learned and the count that could not be classified."""
    v = run["verdicts"][begin:end]
    got = counted(v, run["probs"][begin:end], is_spam[begin:end])
    got["learned"] = sum(run["learned"][begin:end])
    got["errors"] = v.count("E")
    return got


def verdict_of(prob, cutoffs):
    junk, clean = cutoffs
    return "S" if prob >= junk else "H" if prob <= clean else "U"


# ---------------------------------------------------------------------------
# Choosing cut-offs

def roundest(lo, hi, lo_open, hi_open):
    """The number with the fewest decimals between lo and hi (each end open
    or closed, as a double compares), the one nearest the middle of those;
    None if there is none."""
    def inside(v):
        return (v > lo if lo_open else v >= lo) and \
            (v < hi if hi_open else v <= hi)

    mid = (decimal.Decimal(lo) + decimal.Decimal(hi)) / 2
    for digits in range(0, 18):
        step = decimal.Decimal(1).scaleb(-digits)
        first = (decimal.Decimal(lo) / step).to_integral_value(
            decimal.ROUND_FLOOR)
        last = (decimal.Decimal(hi) / step).to_integral_value(
            decimal.ROUND_CEILING)
        found = []
        k = first
        while k <= last:
            text = str((k * step).normalize())
            if "E" in text:
                text = format(k * step, "f")
            if inside(float(text)):
                found.append(text)
            k += 1
        if found:
            return min(found, key=lambda t: abs(decimal.Decimal(t) - mid))
    return None


def choose_cutoffs(probs, is_spam, fp_limit, fn_limit, fp_weight,
                   uncertain_weight):
    """(junk cut-off, clean cut-off, rule) from probabilities and labels: a
    message is junk at or above the junk cut-off and clean at or below the
    clean one. With limits, the pair with at most fp_limit false positives
    and fn_limit false negatives and the fewest uncertain messages (among
    those, the fewest fp_weight * FP + FN); without limits (or when no
    cut-offs between 0 and 1 keep within them), the pair of least
    fp_weight * FP + FN + uncertain_weight * uncertain. Each cut-off is the
    roundest number that gives the same verdicts."""
    values = sorted(set(probs))
    m = len(values)
    index = {v: i for i, v in enumerate(values)}
    ham = [0] * m
    spam = [0] * m
    for p, s in zip(probs, is_spam):
        (spam if s else ham)[index[p]] += 1
    # The clean set is values[:a], the junk set values[b:], a <= b.
    spam_below = [0] * (m + 1)  # false negatives with clean set values[:a]
    ham_from = [0] * (m + 1)    # false positives with junk set values[b:]
    count_below = [0] * (m + 1)
    for i in range(m):
        spam_below[i + 1] = spam_below[i] + spam[i]
        count_below[i + 1] = count_below[i] + ham[i] + spam[i]
    for i in range(m - 1, -1, -1):
        ham_from[i] = ham_from[i + 1] + ham[i]

    # A cut-off lies between 0 and 1: a probability of 1 is always junk,
    # one of 0 always clean.
    a_min = 1 if values[0] <= 0.0 else 0
    b_max = m - 1 if values[-1] >= 1.0 else m

    def cost(a, b):
        return fp_weight * ham_from[b] + spam_below[a]

    best = None
    if fp_limit is not None:
        # Both counts are monotonic: the pairs within the limits are those
        # with a <= a1 and b >= b0.
        bs = [b for b in range(a_min, b_max + 1) if ham_from[b] <= fp_limit]
        as_ = [a for a in range(a_min, m + 1) if spam_below[a] <= fn_limit]
        if bs and as_:
            b0, a1 = bs[0], as_[-1]
            if a1 <= b0:
                best = (a1, b0)
            else:
                k = min(range(b0, min(a1, b_max) + 1),
                        key=lambda k: (cost(k, k), k))
                best = (k, k)
            rule = "within bogofilter's false positives and false negatives"
    if best is None:
        best_cost = None
        lowest_a, lowest = a_min, None
        for b in range(a_min, b_max + 1):
            # the best a <= b: least spam_below[a] - weight * count_below[a]
            va = spam_below[b] - uncertain_weight * count_below[b]
            if lowest is None or va < lowest:
                lowest_a, lowest = b, va
            c = (fp_weight * ham_from[b] + uncertain_weight * count_below[b]
                 + lowest)
            if best_cost is None or c < best_cost:
                best_cost, best = c, (lowest_a, b)
        rule = (f"least {fp_weight:g} x FP + FN + {uncertain_weight:g} x "
                "uncertain")
    a, b = best
    lo = values[b - 1] if b > 0 else 0.0
    hi = values[b] if b < m else 1.0
    junk = roundest(lo, hi, b > 0, False)
    c_lo = values[a - 1] if a > 0 else 0.0
    c_hi = float(junk) if a == b else values[a] if a < m else 1.0
    clean = roundest(c_lo, c_hi, False, True)
    if junk is None or clean is None:
        raise Failure("no cut-offs can be written for these probabilities")
    return junk, clean, rule


# ---------------------------------------------------------------------------
# Probing brenvok-mail

def mail_method_takes(brenvok, mail, method, sample):
    """(known, takes cut-offs, why not known) for brenvok-mail classify
    --method=method."""
    folder = tempfile.mkdtemp(prefix="brenvok-online-probe-")
    try:
        # brenvok makes empty databases when it classifies in an empty
        # data directory: brenvok-mail then has a store to read.
        call([brenvok, sample], dict(os.environ, XDG_DATA_HOME=folder))
        base = [mail, "-q", "-D", os.path.join(folder, "Brenvok"),
                "classify", "--format=tsv", "--format=file",
                "--method=" + method]
        status, _, err = call(base + [sample])
        if status not in (0, 1, 2):
            return False, False, err.strip().splitlines()[0] if err else ""
        status, _, _ = call(base + ["--junk-cutoff=0.9", "--clean-cutoff=0.1",
                                    sample])
        return True, status in (0, 1, 2), ""
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# The report

def pct(n, total):
    return f"{n} ({100.0 * n / total:.2f}%)" if total else str(n)


def auc_text(value):
    return "-" if value is None else f"{100.0 * value:.3f}"


def table(rows):
    lines = [
        "| method | learning | learned | false pos. | false neg. | "
        "uncertain ham | uncertain spam | 1 - ROC AUC (%) | "
        f"from message {FROM:,}: false pos. | false neg. | uncertain "
        "ham/spam | 1 - ROC AUC (%) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, variant, a, b in rows:
        lines.append(
            f"| {name} | {VARIANTS[variant]} | {a['learned']} | "
            f"{pct(a['fp'], a['n_ham'])} | {pct(a['fn'], a['n_spam'])} | "
            f"{a['unsure_ham']} | {a['unsure_spam']} | "
            f"{auc_text(a['one_minus_auc'])} | "
            + (f"{pct(b['fp'], b['n_ham'])} | {pct(b['fn'], b['n_spam'])} | "
               f"{b['unsure_ham']}/{b['unsure_spam']} | "
               f"{auc_text(b['one_minus_auc'])} |" if b
               else "- | - | - | - |"))
    return lines


def safe_counts(run, is_spam, begin, end=None):
    """tally(), or None when no message is in the range."""
    if not is_spam[begin:end]:
        return None
    return tally(run, is_spam, begin, end)


# ---------------------------------------------------------------------------
# Self-test

def self_test():
    """Checks the ROC area, the verdict counts and the choice of cut-offs
    against cases worked out by hand."""
    failures = []
    checked = [0]

    def check(what, got, want):
        checked[0] += 1
        if got != want and not (isinstance(want, float)
                                and abs(got - want) < 1e-12):
            failures.append(f"{what}: got {got!r}, want {want!r}")

    # Ham 0.1 0.35 0.4 0.8, spam 0.3 0.8 0.9: of the 12 (spam, ham) pairs
    # the spam ranks above the ham in 8, one (0.8, 0.8) ties and counts half,
    # and 3 are the wrong way round: 1 - AUC = 3.5 / 12.
    check("1 - AUC with a tie", split.one_minus_auc(
        [0.1, 0.4, 0.35, 0.8], [0.8, 0.9, 0.3]), 3.5 / 12)
    check("1 - AUC when every spam is above every ham",
          split.one_minus_auc([0.2, 0.1], [0.3, 0.9]), 0.0)
    check("1 - AUC when all tie", split.one_minus_auc([0.5, 0.5], [0.5]), 0.5)

    run = {"verdicts": ["S", "H", "U", "H", "S", "U", "E"],
           "probs": [0.95, 0.05, 0.5, 0.02, 0.99, 0.6, 0.5],
           "learned": [True, False, True, True, False, True, True]}
    is_spam = [False, False, False, True, True, True, True]
    got = tally(run, is_spam, 0)
    for key, want in (("fp", 1), ("fn", 1), ("unsure_ham", 1),
                      ("unsure_spam", 1), ("n_ham", 3), ("n_spam", 4),
                      ("learned", 5), ("errors", 1)):
        check(f"tally {key}", got[key], want)
    later = tally(run, is_spam, 2)
    check("tally from the third message: false positives", later["fp"], 0)
    check("tally from the third message: learned", later["learned"], 4)

    check("verdict at the junk cut-off", verdict_of(0.99, (0.99, 0.45)), "S")
    check("verdict at the clean cut-off", verdict_of(0.45, (0.99, 0.45)), "H")
    check("verdict between", verdict_of(0.7, (0.99, 0.45)), "U")

    check("roundest in (0.9871, 0.9932]", roundest(0.9871, 0.9932, True,
                                                   False), "0.99")
    check("roundest in [0.2, 0.3) ", roundest(0.2, 0.3, False, True), "0.2")
    check("roundest in (0.2, 0.3]", roundest(0.2, 0.3, True, False), "0.3")

    # Ham 0.01 0.2 0.6 0.97, spam 0.3 0.8 0.985 0.999. Within one false
    # positive and no false negative, the fewest uncertain: clean up to 0.2
    # (0.3 is spam), junk from 0.8 (the ham at 0.97 is the false positive),
    # uncertain 0.3 and 0.6; the cut-offs are the roundest numbers in
    # [0.2, 0.3) and (0.6, 0.8].
    probs = [0.01, 0.2, 0.6, 0.97, 0.3, 0.8, 0.985, 0.999]
    labels = [False] * 4 + [True] * 4
    for limits, want, verdicts in (
            ((1, 0), ("0.2", "0.7"), ["H", "H", "U", "S", "U", "S", "S", "S"]),
            # One false negative allowed too: one split, nothing uncertain.
            ((1, 1), ("0.6", "0.7"), ["H", "H", "H", "S", "H", "S", "S", "S"]),
            # None allowed: everything from 0.3 to 0.97 is uncertain.
            ((0, 0), ("0.2", "0.98"), ["H", "H", "U", "U", "U", "U", "S",
                                       "S"])):
        junk, clean, rule = choose_cutoffs(probs, labels, limits[0],
                                           limits[1], 10, 0.1)
        check(f"cut-offs within {limits}", (clean, junk), want)
        check(f"rule within {limits}", rule.startswith("within"), True)
        check(f"verdicts within {limits}",
              [verdict_of(p, (float(junk), float(clean))) for p in probs],
              verdicts)
    # Without limits, the least 10 x FP + FN + 0.1 x uncertain: 0.4, for
    # the same four uncertain (a false negative instead of the uncertain
    # spam at 0.3 would cost 1.3, the false positive 10).
    junk, clean, rule = choose_cutoffs(probs, labels, None, None, 10, 0.1)
    check("weighted cut-offs", (clean, junk), ("0.2", "0.98"))
    check("weighted rule", rule.startswith("least"), True)

    for text, want in (("Thu, 22 Aug 0102 12:07:35 +0800",
                        (1029989255, True)),
                       ("Thu, 22 Aug 2002 12:36:23 +0100",
                        (1030016183, False)),
                       ("2002/09/14 Sat 02:29:32 CDT", None)):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write(f"From: a@b\nDate: {text}\n\nbody\n")
            f.flush()
            check(f"date of {text!r}", message_date(f.name), want)
    # The stream: in date order whatever the folder, a year of 0102 read as
    # 2002, a message without a date that can be read left out.
    with tempfile.TemporaryDirectory() as d:
        for folder in split.HAM + split.SPAM:
            os.mkdir(os.path.join(d, folder))
        for folder, name, date in (
                ("spam-1", "2.txt", "Thu, 22 Aug 2002 12:36:23 +0100"),
                ("easy-ham-1", "1.txt", "Thu, 22 Aug 0102 12:07:35 +0800"),
                ("spam-2", "3.txt", "2002/09/14 Sat 02:29:32 CDT"),
                ("hard-ham-1", "4.txt", None)):
            with open(os.path.join(d, folder, name), "w") as f:
                f.write("From: a@b\n" + (f"Date: {date}\n" if date else "")
                        + "\nbody\n")
        stream, undated, mended, _, _ = dated_stream(d)
        check("stream order", [(os.path.relpath(p, d), s) for p, s in stream],
              [("easy-ham-1/1.txt", False), ("spam-1/2.txt", True)])
        check("stream: left out", undated, 2)
        check("stream: years mended", mended, 1)

    for f in failures:
        print("FAIL " + f)
    print(f"{checked[0] - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--brenvok", default=bench.default_program("brenvok"))
    ap.add_argument("--brenvok-mail",
                    default=bench.default_program("brenvok-mail"))
    ap.add_argument("--corpus", default=bench.default_corpus())
    ap.add_argument("--methods", default="designed,fisher,logistic,bogofilter",
                    help="designed, fisher, bogofilter or any other "
                    "brenvok-mail method, comma-separated")
    ap.add_argument("--protocols", default=",".join(PROTOCOLS),
                    help="of " + ", ".join(PROTOCOLS))
    ap.add_argument("--variants", default=",".join(VARIANTS),
                    help="all (learn everything), errors (train on error)")
    ap.add_argument("--choose-cutoffs", action=argparse.BooleanOptionalAction,
                    default=True, help="choose the brenvok-mail methods' "
                    "cut-offs on stream A and try them on stream B")
    ap.add_argument("--fp-weight", type=float, default=10.0)
    ap.add_argument("--uncertain-weight", type=float, default=0.1)
    ap.add_argument("--jobs", type=int, default=6,
                    help="streams run side by side")
    ap.add_argument("--limit", type=int,
                    help="only the first N dated messages (for a quick try)")
    ap.add_argument("--markdown")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        sys.exit(self_test())

    started = time.perf_counter()
    load_before = os.getloadavg()[0]
    tools = Tools(os.path.abspath(args.brenvok),
                  os.path.abspath(args.brenvok_mail))
    protocols = [p for p in args.protocols.split(",") if p]
    variants = [v for v in args.variants.split(",") if v]
    for p in protocols:
        if p not in PROTOCOLS:
            sys.exit(f"unknown protocol {p}")
    for v in variants:
        if v not in VARIANTS:
            sys.exit(f"unknown variant {v}")

    stream, undated, mended, first, last = dated_stream(args.corpus,
                                                        args.limit)
    half = len(stream) // 2
    is_spam = [s for _, s in stream]
    is_spam_b = is_spam[half:]
    notes = []

    methods, takes_cutoffs = [], set()
    for m in [m for m in args.methods.split(",") if m]:
        if m == "bogofilter":
            methods.append(m)
            continue
        known, cut, why = mail_method_takes(tools.brenvok, tools.mail, m,
                                           stream[0][0])
        if not known:
            note = (f"brenvok-mail as built does not know --method={m} "
                    f"({why}): skipped.")
            print(note, file=sys.stderr)
            notes.append(note)
            continue
        methods.append(m)
        if cut and m != "designed":
            takes_cutoffs.add(m)
    if not methods:
        sys.exit("no method to run")

    # Jobs: a stream, a way of learning, a store and the methods classified
    # on it. Learning everything, the methods that learn the same way share
    # a store; training on error, each method learns on its own errors.
    streams = []
    if "whole" in protocols or "b-continued" in protocols or (
            args.choose_cutoffs and takes_cutoffs):
        streams.append("whole")
    if "b-empty" in protocols:
        streams.append("B")
    need_variants = list(variants)
    if args.choose_cutoffs and takes_cutoffs and "all" not in need_variants:
        need_variants.insert(0, "all")  # stream A's probabilities
    pending = []

    def job(stream_name, variant, learner, ms, cutoffs=None, label=None):
        key = (stream_name, variant, label or learner, tuple(ms))
        return {"key": key, "stream": stream if stream_name == "whole"
                else stream[half:], "variant": variant, "learner": learner,
                "methods": list(ms), "cutoffs": cutoffs,
                "brenvok": tools.brenvok, "mail": tools.mail}

    for s in streams:
        for v in need_variants:
            if v == "all":
                groups = {}
                for m in methods:
                    groups.setdefault(learner_of(m), []).append(m)
                for learner, ms in groups.items():
                    pending.append(job(s, v, learner, ms))
            else:
                for m in methods:
                    pending.append(job(s, v, learner_of(m), [m]))
    pending.sort(key=lambda j: -len(j["stream"]) * len(j["methods"]))

    results = {}  # (stream, variant, method, cut-offs rule or None) -> run
    mismatches = {}
    seconds = {}
    chosen = {}  # method -> {rule: (junk, clean)}
    limits = None  # bogofilter's false positives and negatives on stream A

    def run_of(s, v, m, rule=None):
        return results.get((s, v, m, rule))

    def cutoff_jobs():
        """The cut-off jobs that stream A's results now allow."""
        nonlocal limits
        out = []
        bogo = run_of("whole", "all", "bogofilter")
        if "bogofilter" in methods:
            if bogo is None:
                return out
            got = counted(bogo["verdicts"][:half], bogo["probs"][:half],
                          is_spam[:half])
            limits = (got["fp"], got["fn"])
        for m in sorted(takes_cutoffs - set(chosen)):
            a_run = run_of("whole", "all", m)
            if a_run is None:
                continue
            chosen[m] = {}
            for rule in RULES if limits else ("weighted",):
                junk, clean, _ = choose_cutoffs(
                    a_run["probs"][:half], is_spam[:half],
                    *(limits if rule == "matched" else (None, None)),
                    args.fp_weight, args.uncertain_weight)
                if (junk, clean) in chosen[m].values():
                    continue  # the same pair as the rule before
                chosen[m][rule] = (junk, clean)
                print(f"{m}, {rule}: --junk-cutoff={junk} "
                      f"--clean-cutoff={clean} on stream A", file=sys.stderr)
                for s in (["whole"] if "b-continued" in protocols else []) + (
                        ["B"] if "b-empty" in protocols else []):
                    for v in variants:
                        out.append(job(s, v, learner_of(m), [m],
                                       (junk, clean), rule))
        return out

    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        running = set()
        while pending or running:
            while pending and len(running) < args.jobs:
                running.add(pool.submit(run_job, pending.pop(0)))
            done, running = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                r = fut.result()
                s, v, label, ms = r["key"]
                rule = label if label in RULES else None
                for m, got in r["methods"].items():
                    results[(s, v, m, rule)] = got
                    if len(got["verdicts"]) != len(
                            stream if s == "whole" else stream[half:]):
                        raise Failure(f"{m}: verdicts missing")
                mismatches[r["key"]] = r["mismatch"]
                seconds[r["key"]] = r["seconds"]
                print(f"{s} / {VARIANTS[v]} / {', '.join(ms)}"
                      f"{f' ({rule} cut-offs)' if rule else ''}: "
                      f"{r['seconds']:.0f} s", file=sys.stderr)
            if args.choose_cutoffs and takes_cutoffs:
                # Ahead of the other streams still waiting.
                pending[:0] = cutoff_jobs()

    # -- the report -------------------------------------------------------
    elapsed = time.perf_counter() - started
    n_ham = is_spam.count(False)
    n_spam = len(stream) - n_ham
    versions = {
        "brenvok-mail": version_of([tools.mail, "--version"]),
        "bogofilter": version_of(["bogofilter", "-V"], r"version (\S+)"),
        "python": platform.python_version(),
    }
    names = {"designed": "brenvok (designed)", "bogofilter": "bogofilter"}

    def display(m):
        return names.get(m, f"brenvok-mail --method={m}")

    lines = [
        "# Online accuracy: classify each message, then learn it, in date "
        "order",
        "",
        f"{platform.system()} {platform.release()}, {bench.cpu_model()}, "
        f"{os.cpu_count()} cores (1-minute load average {load_before:.1f} "
        f"at the start, {os.getloadavg()[0]:.1f} at the end), "
        f"{time.strftime('%Y-%m-%d')}; {versions['brenvok-mail']} built from "
        f"{bench.source_commit()} (build-release), bogofilter "
        f"{versions['bogofilter']}, Python {versions['python']}. The whole "
        f"run took {elapsed / 60:.1f} minutes, {args.jobs} streams at a "
        "time.",
        "",
        f"The stream: the {len(stream)} messages of the SpamAssassin public "
        f"corpus ({n_ham} ham, {n_spam} spam) whose Date header can be read, "
        f"sorted by that date, ties by path ({first} to {last}); {undated} "
        f"left out for a Date header that cannot be read; {mended} dated "
        "with a year such as 0102, read as 1900 + 102. Stream A is the first "
        f"{half} of them ({is_spam[:half].count(False)} ham, "
        f"{sum(is_spam[:half])} spam), stream B the other "
        f"{len(stream) - half} ({is_spam_b.count(False)} ham, "
        f"{sum(is_spam_b)} spam). Every message is classified from what was "
        "learned before it, then learned with its true label (ham clean, "
        "spam junk): every one (learn everything), or only when its verdict "
        "was wrong or uncertain (train on error). One process per "
        "classification and per learning.",
        "",
        "Methods: brenvok (designed) gives brenvok's own verdicts, learned "
        "with brenvok -j/-c; its ranking is brenvok-mail --method=designed's "
        "full-precision probability on the same data directory. "
        "brenvok-mail --method=fisher is classified with its default "
        "cut-offs (junk at or above 0.99999925, clean at or below 0.425) on "
        "databases learned with brenvok -j/-c: learning everything, on the "
        "very databases the designed rows come from; training on error, in "
        "a store of its own trained on its own errors. bogofilter gives its "
        "own verdicts (exit status) and spamicity (-TT, 16 decimals), "
        "learned with -s/-n in a store of its own. Other brenvok-mail "
        "methods are classified with brenvok-mail classify --method=NAME and "
        "learned with brenvok-mail learn --junk/--clean. Before a store's "
        "first learning brenvok-mail and bogofilter find no databases to "
        "read: that message counts as uncertain at 0.5, brenvok's own "
        "verdict on an empty store. 1 - ROC AUC is "
        "computed from the full-precision probabilities, ties counted half; "
        f"the columns \"from message {FROM:,}\" count the messages from the "
        f"{FROM:,}th of the counted stream on.",
    ]
    checked = {k: n for k, n in mismatches.items() if "designed" in k[3]}
    if checked:
        differ = sum(checked.values())
        lines += ["", "brenvok-mail --method=designed gave brenvok's verdict "
                  f"on every message of the {len(checked)} streams the "
                  "designed method ran." if differ == 0 else
                  f"brenvok-mail --method=designed differs from brenvok on "
                  f"{differ} verdicts of the {len(checked)} streams the "
                  "designed method ran."]
    errors = sum(r["verdicts"].count("E") for r in results.values())
    if errors:
        lines += ["", f"{errors} classifications failed (counted neither "
                  "right nor wrong, learned in both variants)."]
    for note in notes:
        lines += ["", note]

    spans = {"whole": ("whole", 0), "b-empty": ("B", 0),
             "b-continued": ("whole", half)}
    for p in protocols:
        s, begin = spans[p]
        rows = []
        for m in methods:
            for v in variants:
                r = run_of(s, v, m)
                if r is None:
                    continue
                lab = is_spam if s == "whole" else is_spam_b
                rows.append((display(m), v, tally(r, lab, begin),
                             safe_counts(r, lab, begin + FROM - 1)))
        lines += ["", f"## {PROTOCOLS[p][0].upper()}{PROTOCOLS[p][1:]}", ""]
        span = is_spam[begin:] if s == "whole" else is_spam_b
        lines.append(f"{len(span)} messages counted "
                     f"({span.count(False)} ham, {sum(span)} spam).")
        lines.append("")
        lines += table(rows)

    rule_text = {
        "matched": "no more false positives and no more false negatives "
        "than bogofilter's own verdicts on stream A"
        + (f" ({limits[0]} and {limits[1]})" if limits else "")
        + f", with the fewest uncertain messages (then the least "
        f"{args.fp_weight:g} x FP + FN)",
        "weighted": f"the least {args.fp_weight:g} x FP + FN + "
        f"{args.uncertain_weight:g} x uncertain",
    }
    for m, pairs in sorted(chosen.items()):
        a_run = run_of("whole", "all", m)
        a_probs = a_run["probs"][:half]
        lines += ["", f"## Cut-offs for {display(m)}, chosen on stream A", ""]
        for rule, (junk, clean) in pairs.items():
            lines.append(f"- **--junk-cutoff={junk} --clean-cutoff={clean}**"
                         f" ({rule}): {rule_text[rule]}.")
        if len(pairs) < len(RULES) and limits:
            lines.append("- Both rules chose the same pair.")
        lines += [
            "",
            "Chosen from stream A's full-precision probabilities alone "
            "(learning everything, from an empty store); each cut-off is "
            "the number with the fewest decimals that gives the same "
            "verdicts on stream A (junk at or above the junk cut-off, clean "
            "at or below the clean one). The pair of the first rule is the "
            "one to make the default.",
            "",
            "| stream A, learning everything | false pos. | false neg. | "
            "uncertain ham | uncertain spam |",
            "|---|---|---|---|---|",
        ]
        a_rows = [(f"{display(m)}, default cut-offs",
                   a_run["verdicts"][:half])]
        for rule, pair in pairs.items():
            a_rows.append((f"{display(m)}, {rule} cut-offs",
                           [verdict_of(p, tuple(map(float, pair)))
                            for p in a_probs]))
        bogo = run_of("whole", "all", "bogofilter")
        if bogo is not None:
            a_rows.append(("bogofilter", bogo["verdicts"][:half]))
        for name, verdicts in a_rows:
            c = counted(verdicts, a_probs, is_spam[:half])
            lines.append(f"| {name} | {c['fp']} | {c['fn']} | "
                         f"{c['unsure_ham']} | {c['unsure_spam']} |")
        for p in ("b-empty", "b-continued"):
            if p not in protocols:
                continue
            s, begin = spans[p]
            lab = is_spam if s == "whole" else is_spam_b
            rows = []
            for v in variants:
                named = [(f"{display(m)}, {rule} cut-offs",
                          run_of(s, v, m, rule)) for rule in pairs]
                named += [(f"{display(m)}, default cut-offs", run_of(s, v, m)),
                          ("bogofilter", run_of(s, v, "bogofilter"))]
                for name, r in named:
                    if r is not None:
                        rows.append((name, v, tally(r, lab, begin),
                                     safe_counts(r, lab, begin + FROM - 1)))
            lines += ["", f"Stream B with the cut-offs chosen on stream A: "
                      f"{PROTOCOLS[p]}.", ""]
            lines += table(rows)
            base = run_of(s, "all", m)
            for rule, pair in pairs.items():
                same = run_of(s, "all", m, rule)
                if same is None or base is None:
                    continue
                again = [verdict_of(x, tuple(map(float, pair)))
                         for x in base["probs"]]
                alike = same["probs"] == base["probs"]
                lines += ["", f"Learning everything, the run with the {rule} "
                          "cut-offs gave the default run's probabilities on "
                          f"every message: {'yes' if alike else 'no'}"
                          "; its verdicts are those the cut-offs give these "
                          "probabilities: "
                          f"{'yes' if again == same['verdicts'] else 'no'}."]

    lines += ["", "Time of each stream (one worker each):", ""]
    for key, t in sorted(seconds.items(), key=lambda kv: -kv[1]):
        s, v, label, ms = key
        lines.append(f"- {'whole stream' if s == 'whole' else 'stream B'}, "
                     f"{VARIANTS[v]}, {', '.join(ms)}"
                     f"{f' ({label} cut-offs)' if label in RULES else ''}: "
                     f"{t:.0f} s")
    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

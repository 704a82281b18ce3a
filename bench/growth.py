"""Classification cost with a store grown by learning, against the same store
freshly compacted, at several sizes.

A store is grown by learning alone: the training set (easy-ham-1 clean,
spam-1 junk), then the same messages again in rounds with every word of
each body varied (a new suffix each round, as bench/scaling.py does), so
that each round adds some 48,000 tokens. It learns in --chunks chunks a
round, each with its share of ham and of spam, and after each chunk reads
the number of tokens (the records of junk.db and clean.db); when that
passes the next of --sizes, it is measured there:

- the store as learning left it ("grown"), and a copy of it rebuilt by
  `brenvok-mail compact` ("compacted"), which holds the same tokens;
- records, buckets and records per bucket of each database of both, read
  from the Depot file's header (the same figures as QDBM's dpmgr inform
  FILE), and the file sizes: a learned store keeps the bucket count it was
  created with, compact gives each database twice its records;
- classifying in one batch: `brenvok-mail classify` of the whole test set
  (easy-ham-2, hard-ham-1 and spam-2 as files) in one process, CPU (user +
  system, from wait4) per message;
- one process per message: `brenvok FILE` for each of --sample files of the
  test set, CPU per message (each process's own user + system time; an
  empty process's cost is printed beside it);
- runs of grown and compacted in turn, order turned each pair; medians
  per message and the median ratio grown / compacted of the pairs (min to
  max); the verdicts of both are compared.
The learning CPU per message between two sizes is printed too: what
learning pays to grow the store (and, once it rebuilds a store itself, to
rebuild it).

    python3 bench/growth.py [--brenvok PATH] [--brenvok-mail PATH]
        [--corpus DIR] [--sizes N,N,...] [--runs N] [--sample N]
        [--chunks N] [--learner brenvok-mail|brenvok] [--markdown FILE]

Defaults: both programs from build-release/ (else build/), the corpus where
bench/common.sh keeps it, sizes 60000,150000,300000,600000 tokens, 5 pairs
of runs, 200 messages one process each, 10 chunks a round, learning with
brenvok-mail learn (--learner brenvok: brenvok -c/-j). bench/growth.sh
[runs] fetches the corpus and builds the programs first.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (corpus folders, running, Depot counts, report)
from scaling import varied_copy  # noqa: E402  (a body with varied words)

DATABASES = ("junk.db", "clean.db")


def store_shape(store):
    """{database: (records, buckets, bytes)} of a data directory."""
    shape = {}
    for db in DATABASES:
        path = os.path.join(store, db)
        shape[db] = bench.depot_counts(path) + (os.path.getsize(path),)
    return shape


def tokens_of(shape):
    return sum(records for records, _, _ in shape.values())


def checked(result, what, ok=(0,)):
    out, _, cpu, _, status = result
    if status not in ok:
        sys.exit(f"{what} exited with {status}")
    return out, cpu


class Grower:
    """Learns the training set into one store, round after round."""

    def __init__(self, args, filt, work):
        self.learner = args.learner
        self.mail = args.brenvok_mail
        self.filt = filt
        self.store = os.path.join(filt.dir, "Brenvok")
        self.work = work
        ham = bench.messages(args.corpus, "easy-ham-1")
        spam = bench.messages(args.corpus, "spam-1")
        k = args.chunks
        self.chunks = [(ham[i * len(ham) // k:(i + 1) * len(ham) // k],
                        spam[i * len(spam) // k:(i + 1) * len(spam) // k])
                       for i in range(k)]
        self.round = 0
        self.next_chunk = 0
        self.learned = 0  # messages since the last take()
        self.cpu = 0.0

    def learn(self, files, junk):
        if self.learner == "brenvok":
            result = self.filt.learn(files, junk)
        else:
            result = bench.run([self.mail, "-q", "-D", self.store, "learn",
                                "--junk" if junk else "--clean"] + files,
                               self.filt.env())
        self.cpu += checked(result, self.learner + " learning")[1]
        self.learned += len(files)

    def step(self):
        """Learns the next chunk; returns the store's tokens after it."""
        ham, spam = self.chunks[self.next_chunk]
        for files, junk in ((ham, False), (spam, True)):
            if self.round > 0:
                varied = os.path.join(self.work, "varied")
                os.makedirs(varied, exist_ok=True)
                copies = []
                for i, src in enumerate(files):
                    dst = os.path.join(varied, "%d.txt" % i)
                    varied_copy(src, dst, b"q%d" % self.round)
                    copies.append(dst)
                self.learn(copies, junk)
                shutil.rmtree(varied)
            else:
                self.learn(files, junk)
        self.next_chunk += 1
        if self.next_chunk == len(self.chunks):
            self.next_chunk = 0
            self.round += 1
        return tokens_of(store_shape(self.store))

    def passes(self):
        """How many times over the training set has been learned."""
        return self.round + self.next_chunk / len(self.chunks)

    def take(self):
        """Learning CPU per message since the last take(), in ms."""
        ms = 1000 * self.cpu / max(self.learned, 1)
        self.learned, self.cpu = 0, 0.0
        return ms


def classify_costs(args, stores, tests, sample):
    """Batch and one-process CPU per message for each store, in pairs of
    runs; the batch's output of each store."""
    cost = {name: {"batch": [], "one": []} for name in stores}
    outputs = {}
    for r in range(args.runs):
        order = list(stores) if r % 2 == 0 else list(reversed(stores))
        for name in order:
            filt = stores[name]
            out, cpu = checked(bench.run(
                [args.brenvok_mail, "-q", "-D",
                 os.path.join(filt.dir, "Brenvok"), "classify"] + tests,
                filt.env()), "brenvok-mail classify", ok=(0, 1, 2))
            cost[name]["batch"].append(cpu / len(tests))
            outputs[name] = out
            cost[name]["one"].append(
                bench.per_process_cost(filt, sample)[1] / len(sample))
    return cost, outputs


def ratio_cell(grown, compacted):
    pairs = [g / c for g, c in zip(grown, compacted)]
    return (f"{statistics.median(pairs):.2f}x ({min(pairs):.2f}x to "
            f"{max(pairs):.2f}x)")


def main():
    ap = argparse.ArgumentParser(
        description="classification cost, grown store against compacted")
    ap.add_argument("--brenvok", default=bench.default_program("brenvok"))
    ap.add_argument("--brenvok-mail",
                    default=bench.default_program("brenvok-mail"))
    ap.add_argument("--corpus", default=bench.default_corpus())
    ap.add_argument("--sizes", default="60000,150000,300000,600000",
                    help="tokens at which to measure, comma-separated")
    ap.add_argument("--runs", type=int, default=5, help="pairs of runs")
    ap.add_argument("--sample", type=int, default=200,
                    help="messages for one process per message")
    ap.add_argument("--chunks", type=int, default=10,
                    help="chunks a round of learning is cut into")
    ap.add_argument("--learner", choices=("brenvok-mail", "brenvok"),
                    default="brenvok-mail")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    args.brenvok = os.path.abspath(args.brenvok)
    args.brenvok_mail = os.path.abspath(args.brenvok_mail)
    sizes = sorted(int(s) for s in args.sizes.split(","))
    if not os.path.isdir(os.path.join(args.corpus, "spam-2")):
        sys.exit(f"no corpus at {args.corpus}: bench/growth.sh fetches it")

    tests = (bench.messages(args.corpus, "easy-ham-2")
             + bench.messages(args.corpus, "hard-ham-1")
             + bench.messages(args.corpus, "spam-2"))
    sample = tests[::max(1, len(tests) // args.sample)][:args.sample]

    work = tempfile.mkdtemp(prefix="brenvok-growth-")
    rows = []
    try:
        stores = {"grown": bench.Brenvok(os.path.join(work, "grown"),
                                         args.brenvok),
                  "compacted": bench.Brenvok(os.path.join(work, "compacted"),
                                             args.brenvok)}
        grower = Grower(args, stores["grown"], work)
        empty_cpu = bench.empty_process(sample)[1] / len(sample)
        pending = list(sizes)
        while pending:
            tokens = grower.step()
            if tokens < pending[0]:
                continue
            while pending and pending[0] <= tokens:
                pending.pop(0)
            learn_ms = grower.take()
            grown_dir = os.path.join(stores["grown"].dir, "Brenvok")
            compact_dir = os.path.join(stores["compacted"].dir, "Brenvok")
            shutil.rmtree(stores["compacted"].dir, ignore_errors=True)
            shutil.copytree(grown_dir, compact_dir)
            _, wall, _, _, status = bench.run(
                [args.brenvok_mail, "-q", "-D", compact_dir, "compact"])
            if status != 0:
                sys.exit(f"brenvok-mail compact exited with {status}")
            cost, outputs = classify_costs(args, stores, tests, sample)
            rows.append({
                "tokens": tokens, "passes": grower.passes(),
                "learn_ms": learn_ms,
                "compact_s": wall, "cost": cost,
                "shape": {name: store_shape(os.path.join(f.dir, "Brenvok"))
                          for name, f in stores.items()},
                "same": outputs["grown"] == outputs["compacted"],
            })
            print(f"{tokens} tokens measured", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    lines = [
        f"Classification cost per message, a store grown by learning "
        f"({args.learner}) against a copy of it freshly compacted; test set "
        f"{len(tests)} messages in one brenvok-mail classify process, and "
        f"{len(sample)} of them one brenvok process each (an empty process "
        f"costs {1000 * empty_cpu:.2f} ms of CPU); CPU is user + system, "
        f"median of {args.runs} pairs of runs; ratios grown / compacted pair "
        "by pair (median, min to max).",
        "",
        "| tokens | batch CPU ms/msg, grown | compacted | grown / compacted "
        "| one process CPU ms/msg, grown | compacted | grown / compacted | "
        "verdicts alike |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        g, c = row["cost"]["grown"], row["cost"]["compacted"]
        lines.append(
            f"| {row['tokens']} | {1000 * med(g['batch']):.3f} | "
            f"{1000 * med(c['batch']):.3f} | "
            f"{ratio_cell(g['batch'], c['batch'])} | "
            f"{1000 * med(g['one']):.2f} | {1000 * med(c['one']):.2f} | "
            f"{ratio_cell(g['one'], c['one'])} | "
            f"{'yes' if row['same'] else 'NO'} |")
    lines += [
        "",
        "Records, buckets and records per bucket of each database (from the "
        "Depot headers), file sizes, learning CPU per message on the way to "
        "each size, and how long compact took.",
        "",
        "| tokens | passes learned | store | junk.db records / buckets | per "
        "bucket | clean.db records / buckets | per bucket | MB | learn CPU "
        "ms/msg | compact s |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        for name, shape in row["shape"].items():
            (jr, jb, js), (cr, cb, cs) = shape["junk.db"], shape["clean.db"]
            learn, compact = ((f"{row['learn_ms']:.3f}", "")
                              if name == "grown" else
                              ("", f"{row['compact_s']:.2f}"))
            lines.append(
                f"| {row['tokens']} | {row['passes']:.1f} | {name} | "
                f"{jr} / {jb} | {jr / jb:.2f} | {cr} / {cb} | {cr / cb:.2f} | "
                f"{(js + cs) / 1e6:.1f} | {learn} | {compact} |")
    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

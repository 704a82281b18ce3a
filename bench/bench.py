"""Runs the benchmark protocol for brenvok, bogofilter and spamprobe.

Each filter starts from an empty database in a folder of its own, learns
easy-ham-1 as clean and spam-1 as junk, and classifies easy-ham-2 and
hard-ham-1 (ham) and spam-2 (spam): once with all files in one process,
and once with one process per message on a sample, as a delivery agent
runs it. Runs are interleaved across the filters; timings are medians.
"""

import argparse
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def messages(corpus, folder):
    path = os.path.join(corpus, folder)
    return sorted(os.path.join(path, f) for f in os.listdir(path)
                  if f.endswith(".txt"))


TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def quiet(argv, what):
    """Runs argv, which must succeed; returns its output."""
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"{what} exited with {proc.returncode}:\n"
                 + proc.stderr.decode("utf-8", "replace")[-2000:])
    return proc.stdout.decode("utf-8", "replace")


# The corpus folders the store benchmarks train on and test with.
STORE_FOLDERS = ("easy-ham-1", "easy-ham-2", "hard-ham-1", "spam-1",
                 "spam-2")


def training_split(corpus, train):
    """The first train / 2 messages of easy-ham-1 (clean) and the rest of
    train from spam-1 (junk), and every other message of STORE_FOLDERS in
    a fixed shuffled order: (ham, spam, tests)."""
    import random
    files = {f: messages(corpus, f) for f in STORE_FOLDERS}
    half = train // 2
    ham = files["easy-ham-1"][:half]
    spam = files["spam-1"][:train - half]
    trained = set(ham + spam)
    tests = [f for folder in STORE_FOLDERS for f in files[folder]
             if f not in trained]
    random.Random(1).shuffle(tests)
    return ham, spam, tests


def source_commit():
    """The last commit that changed anything but bench/, for a report."""
    return subprocess.run(["git", "-C", TOP, "log", "-1", "--format=%h", "--",
                           ".", ":!bench"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL,
                          text=True).stdout.strip() or "?"


def cpu_model():
    """The processor's model name, for a report."""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            return m.group(1) if m else "?"
    except OSError:
        return "?"


def default_program(name):
    """NAME as built in build-release/ (bench/common.sh builds there), else
    in build/, from the top of the tree."""
    for build in ("build-release", "build"):
        path = os.path.join(TOP, build, name)
        if os.path.exists(path):
            return path
    return os.path.join(TOP, "build-release", name)


def depot_counts(path):
    """(records, buckets) of a QDBM Depot file, read from its header: the
    bucket count is the 32-bit number at offset 32, the record count the
    one at offset 40, in the byte order its magic names ("[depot]" little
    endian, "[DEPOT]" big). dpmgr inform FILE prints the same two."""
    with open(path, "rb") as f:
        head = f.read(48)
    order = {b"[depot]": "<", b"[DEPOT]": ">"}.get(head[:7])
    if order is None or len(head) < 48:
        raise ValueError(path + ": not a Depot file")
    buckets, = struct.unpack_from(order + "i", head, 32)
    records, = struct.unpack_from(order + "i", head, 40)
    return records, buckets


def default_corpus():
    """Where bench/common.sh keeps the SpamAssassin corpus."""
    cache = os.environ.get("BRENVOK_BENCH_CACHE",
                           os.path.expanduser("~/.cache/brenvok-bench"))
    return os.path.join(cache, "package", "data")


TIME = "/usr/bin/time"


def run(argv, env=None, stdin=None):
    """Runs argv; returns (stdout, wall seconds, cpu seconds, peak kB, status).

    The peak is taken by GNU time around the program: a child forked from
    this interpreter would report the interpreter's own size as its peak.
    """
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as peak:
        start = time.perf_counter()
        proc = subprocess.Popen([TIME, "-q", "-f", "%M", "-o", peak.name] + argv,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=stdin, env=env)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        text = peak.read().split()
        rss = int(text[-1]) if text and text[-1].isdigit() else usage.ru_maxrss
    return (out.decode("utf-8", "replace"), wall,
            usage.ru_utime + usage.ru_stime, rss, proc.returncode)


class Filter:
    name = ""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, self.name)

    def reset(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def db_size(self):
        total = 0
        for root, _, files in os.walk(self.dir):
            total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
        return total


class Brenvok(Filter):
    name = "brenvok"

    def __init__(self, workdir, program):
        super().__init__(workdir)
        self.program = os.path.abspath(program)

    def env(self):
        return dict(os.environ, XDG_DATA_HOME=self.dir)

    def learn(self, files, junk):
        return run([self.program, "-j" if junk else "-c"] + files, self.env())

    def classify(self, files):
        out, wall, cpu, rss, _ = run([self.program] + files, self.env())
        verdicts = []
        for line in out.splitlines():
            if "This is a junk mail" in line:
                verdicts.append("S")
            elif "This is a clean mail" in line:
                verdicts.append("H")
            else:
                verdicts.append("U")
        return verdicts, wall, cpu, rss

    def one(self, path):
        return [self.program, path], self.env(), None


class Bogofilter(Filter):
    name = "bogofilter"

    def learn(self, files, junk):
        return run(["bogofilter", "-d", self.dir, "-s" if junk else "-n", "-B"]
                   + files)

    def classify(self, files):
        out, wall, cpu, rss, _ = run(["bogofilter", "-d", self.dir, "-t", "-B"]
                                     + files)
        return [line[:1] for line in out.splitlines()], wall, cpu, rss

    def one(self, path):
        return ["bogofilter", "-d", self.dir], None, path


class Spamprobe(Filter):
    name = "spamprobe"

    def learn(self, files, junk):
        return run(["spamprobe", "-d", self.dir, "spam" if junk else "good"]
                   + files)

    def classify(self, files):
        out, wall, cpu, rss, _ = run(["spamprobe", "-d", self.dir, "score"]
                                     + files)
        verdicts = ["S" if line.startswith("SPAM") else "H"
                    for line in out.splitlines()]
        return verdicts, wall, cpu, rss

    def one(self, path):
        return ["spamprobe", "-d", self.dir, "score"], None, path


def per_process_cost(filt, files):
    """Runs one process per message over files; returns the wall seconds of
    the whole and the CPU seconds (user and system) the processes used."""
    cpu = 0.0
    start = time.perf_counter()
    for path in files:
        argv, env, stdin_path = filt.one(path)
        with open(stdin_path or os.devnull, "rb") as stdin:
            proc = subprocess.Popen(argv, env=env, stdin=stdin,
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
        cpu += usage.ru_utime + usage.ru_stime
    return time.perf_counter() - start, cpu


def per_process(filt, files):
    """Wall seconds for one process per message over files."""
    return per_process_cost(filt, files)[0]


class TrueProcess:
    """An empty process, run as the filters are: what any process costs."""

    def one(self, path):
        return ["/bin/true"], None, path


def empty_process(files):
    return per_process_cost(TrueProcess(), files)


def report(lines, markdown=None):
    """Prints the report's lines, and writes them to markdown when given."""
    text = "\n".join(lines) + "\n"
    print(text)
    if markdown:
        with open(markdown, "w") as out:
            out.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brenvok", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sample", type=int, default=300,
                        help="messages for the one-process-per-message mode")
    parser.add_argument("--markdown")
    args = parser.parse_args()

    ham_train = messages(args.corpus, "easy-ham-1")
    spam_train = messages(args.corpus, "spam-1")
    ham_test = messages(args.corpus, "easy-ham-2") + messages(args.corpus,
                                                              "hard-ham-1")
    spam_test = messages(args.corpus, "spam-2")
    tests = ham_test + spam_test
    step = max(1, len(tests) // args.sample)
    sample = tests[::step][:args.sample]

    workdir = tempfile.mkdtemp(prefix="brenvok-bench-")
    filters = [Brenvok(workdir, args.brenvok), Bogofilter(workdir),
               Spamprobe(workdir)]
    stats = {f.name: {k: [] for k in ("learn_wall", "learn_cpu", "class_wall",
                                      "class_cpu", "one_wall", "one_cpu",
                                      "rss")}
             for f in filters}
    stats["true"] = {"one_wall": [], "one_cpu": []}
    verdicts = {}
    sizes = {}

    for r in range(args.runs):
        for f in filters:
            f.reset()
            s = stats[f.name]
            _, w1, c1, m1, _ = f.learn(ham_train, junk=False)
            _, w2, c2, m2, _ = f.learn(spam_train, junk=True)
            s["learn_wall"].append(w1 + w2)
            s["learn_cpu"].append(c1 + c2)
            v, w, c, m = f.classify(tests)
            s["class_wall"].append(w)
            s["class_cpu"].append(c)
            s["rss"].append(max(m1, m2, m))
            verdicts[f.name] = v
            sizes[f.name] = f.db_size()
            wall, cpu = per_process_cost(f, sample)
            s["one_wall"].append(wall)
            s["one_cpu"].append(cpu)
        wall, cpu = empty_process(sample)
        stats["true"]["one_wall"].append(wall)
        stats["true"]["one_cpu"].append(cpu)
        print(f"run {r + 1} of {args.runs} done", file=sys.stderr)

    n_learn = len(ham_train) + len(spam_train)
    n_test = len(tests)
    empty = statistics.median(stats["true"]["one_wall"]) / len(sample)
    empty_cpu = statistics.median(stats["true"]["one_cpu"]) / len(sample)
    rows = []
    for f in filters:
        s = stats[f.name]
        v = verdicts[f.name]
        ham_v, spam_v = v[:len(ham_test)], v[len(ham_test):]
        fp = ham_v.count("S")
        fn = spam_v.count("H")
        med = {k: statistics.median(x) for k, x in s.items()}
        rows.append({
            "name": f.name,
            "fp": fp, "fp_pct": 100.0 * fp / len(ham_test),
            "fn": fn, "fn_pct": 100.0 * fn / len(spam_test),
            "unsure_ham": ham_v.count("U"), "unsure_spam": spam_v.count("U"),
            "missing": n_test - len(v),
            "learn_rate": n_learn / med["learn_wall"],
            "learn_cpu_ms": 1000.0 * med["learn_cpu"] / n_learn,
            "class_rate": n_test / med["class_wall"],
            "class_cpu_ms": 1000.0 * med["class_cpu"] / n_test,
            "one_ms": 1000.0 * med["one_wall"] / len(sample),
            "one_above_ms": 1000.0 * (med["one_wall"] / len(sample) - empty),
            "one_cpu_ms": 1000.0 * med["one_cpu"] / len(sample),
            "one_cpu_above_ms":
                1000.0 * (med["one_cpu"] / len(sample) - empty_cpu),
            "rss_mb": med["rss"] / 1024.0,
            "db_mb": sizes[f.name] / 1e6,
        })
    shutil.rmtree(workdir, ignore_errors=True)

    lines = [
        f"Benchmark of {platform.node()} ({os.cpu_count()} cores), "
        f"{time.strftime('%Y-%m-%d')}, median of {args.runs} interleaved runs; "
        f"trained on {len(ham_train)} ham + {len(spam_train)} spam, tested on "
        f"{len(ham_test)} ham + {len(spam_test)} spam; one process per message "
        f"on {len(sample)} of them (an empty process costs {1000 * empty:.2f} ms, "
        f"{1000 * empty_cpu:.2f} ms of CPU).",
        "",
        "| filter | false pos. | false neg. | unsure ham/spam | learn msg/s "
        "(wall) | learn CPU ms/msg | classify msg/s | classify CPU ms/msg | "
        "per process ms (above empty) | per process CPU ms (above empty) | "
        "peak RSS MB | database MB |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['fp']} ({r['fp_pct']:.2f}%) | {r['fn']} "
            f"({r['fn_pct']:.2f}%) | {r['unsure_ham']}/{r['unsure_spam']} | "
            f"{r['learn_rate']:.0f} | {r['learn_cpu_ms']:.3f} | "
            f"{r['class_rate']:.0f} | {r['class_cpu_ms']:.3f} | "
            f"{r['one_ms']:.2f} ({r['one_above_ms']:.2f}) | "
            f"{r['one_cpu_ms']:.2f} ({r['one_cpu_above_ms']:.2f}) | {r['rss_mb']:.1f} | "
            f"{r['db_mb']:.1f} |")
    b = rows[0]
    lines.append("")
    for peer in rows[1:]:
        lines.append(
            f"brenvok / {peer['name']}: classify rate "
            f"{b['class_rate'] / peer['class_rate']:.2f}x, learn CPU per message "
            f"{b['learn_cpu_ms'] / peer['learn_cpu_ms']:.2f}x, learn wall rate "
            f"{b['learn_rate'] / peer['learn_rate']:.2f}x, per-process cost above "
            f"empty {b['one_above_ms'] / max(peer['one_above_ms'], 1e-9):.2f}x, "
            f"per-process CPU {b['one_cpu_ms'] / peer['one_cpu_ms']:.2f}x (above "
            f"empty {b['one_cpu_above_ms'] / max(peer['one_cpu_above_ms'], 1e-9):.2f}x), "
            f"peak RSS {b['rss_mb'] / peer['rss_mb']:.2f}x")
    report(lines, args.markdown)


if __name__ == "__main__":
    main()

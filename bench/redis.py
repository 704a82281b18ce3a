"""A store on a Redis server against the same store in QDBM files:
brenvok-mail classifying and learning on both, and what the store costs
the server in memory.

A Redis server of the benchmark's own runs on a Unix socket in a fresh
temporary folder (never the machine's):

    redis-server --port 0 --unixsocket DIR/redis.sock --unixsocketperm 700
        --save '' --appendonly no --daemonize no --dir DIR

A Redis store is a data directory whose store.conf names that server and a
namespace of its own; a QDBM store is a data directory of Depot files. Both
start from the same training: the first --train / 2 messages of easy-ham-1
learned as clean and of spam-1 as junk (two batches each, the same command
lines). The rest of the corpus, in a fixed shuffled order, is the test set.

Classifying, on one trained store of each engine:
- one process per message: brenvok-mail -D DIR filter --log=stderr with the
  message file on standard input, --messages of them one after another (1
  client), and --clients loops of --client-messages each at once;
- a batch: brenvok-mail -D DIR classify FILE..., one process of --batch
  files (1 client), and --clients of them at once, of --client-batch files
  each.
A delivery counts when it exits with 0 and writes the message back with an
X-Brenvok field; a batch when it exits with
0 and prints a verdict line for every file. The one-client batch outputs of
the two engines are compared line for line.

Learning as junk, each phase on a fresh trained store of each engine, the
messages being the first corpus files outside the training that the
ledger takes as new messages (a trial run on a scratch store finds them):
- one process per message: learn --junk FILE, --learn-messages of them (1
  client), and --clients loops at once of --client-learn files each;
- a batch: learn --junk FILE..., one process of --learn-batch files, and
  --clients of them at once of --client-learn-batch files each.
The concurrent learners learn into one store: for QDBM one data directory,
whose lock they take in turn; for Redis one namespace, each client with a
data directory of its own naming it (as hosts that share the store have),
and once more with all clients on one data directory naming it (as on one
host). The concurrent classifying clients likewise. Each concurrent
learner is also given the first --overlap of its neighbour's files, woven
into its own, so that two learners offer the same message at about the
same time and the ledger must keep it to one learning. All learners run
with -v. Afterwards the store must pass brenvok-mail check (exit 0), its
junk_learn_count must have grown by the number of distinct messages given
to learners that exited with 0, every such message must be reported
"learned as junk" by exactly one learner, and for Redis the ledger hash
(HLEN seen) must have grown by the same number.

Timed for each process: the wall seconds from its start to its exit and
its CPU (user and system seconds from wait4); for Redis also the server's
CPU over the phase (utime and stime from /proc/PID/stat, in clock ticks).
The phases run --rounds times, the stores in turn, the order rotated each
round (QDBM, Redis, Redis on one data directory; then Redis, ...); medians
of the rounds are reported, and the ratio Redis (a data directory a
client) / QDBM taken round by round.

Commands: once more, untimed, with MONITOR listening on a connection of
this script's own, on a fresh trained Redis store: 20 messages filtered a
process each, 200 classified in one batch, 20 learned a process each and
200 in one batch; the commands that the clients sent and those that the
server's scripts ran (MONITOR's "lua" lines), per message.

Memory: on a second fresh server, the whole corpus is learned into one
namespace folder by folder (easy-ham-1, easy-ham-2, hard-ham-1 as clean,
spam-1, spam-2 as junk, one batch each); after each, INFO's used_memory
against the empty server's, the tokens (HLEN junk + HLEN clean), the
ledger's entries (HLEN seen) and MEMORY USAGE of each hash. At the end the
ledger hash is deleted, and the drop in used_memory is its cost. The same
folders learned into a QDBM store give its files' size for comparison.

    python3 bench/redis.py [--brenvok-mail PATH] [--corpus DIR]
        [--redis-server PATH] [--rounds N] [--train N] [--clients N]
        [--messages N] [--client-messages N] [--batch N]
        [--client-batch N] [--learn-messages N] [--client-learn N]
        [--learn-batch N] [--client-learn-batch N] [--overlap F]
        [--no-memory] [--markdown FILE]

Defaults: brenvok-mail from build-release/ (else build/), the corpus where
bench/common.sh keeps it, 5 rounds, 1,000 training messages, 16 clients;
classifying 300 messages a process each (1 client) and 100 per client, a
batch of 2,000 (1 client) and of 500 per client; learning 300 messages a
process each (1 client) and 60 per client, a batch of 2,000 (1 client)
and of 200 per client; an overlap of 0.25. bench/redis.sh installs
redis-server and hiredis, fetches the corpus, builds build-release and
writes bench/redis-results.md.
"""

import argparse
import math
import multiprocessing
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (corpus folders, defaults, report)

HAM = ("easy-ham-1", "easy-ham-2", "hard-ham-1")
# The stores compared: engine, and whether the concurrent clients of a Redis
# store share one data directory (as on one host) rather than each having
# one of its own (as hosts sharing the store have).
VARIANTS = {"qdbm": ("qdbm", False), "redis": ("redis", False),
            "redis-one-dir": ("redis", True)}
NAMES = {"qdbm": "QDBM", "redis": "Redis",
         "redis-one-dir": "Redis, one data dir"}
TICK = os.sysconf("SC_CLK_TCK")


quiet = bench.quiet


class Redis:
    """A redis-server of this script's own on a Unix socket in a fresh
    temporary folder, stopped by its pid."""

    def __init__(self, program, parent):
        self.dir = tempfile.mkdtemp(prefix="redis-", dir=parent)
        self.socket = os.path.join(self.dir, "redis.sock")
        self.cli_program = os.path.join(os.path.dirname(program), "redis-cli")
        if not os.path.exists(self.cli_program):
            self.cli_program = shutil.which("redis-cli") or "redis-cli"
        self.proc = subprocess.Popen(
            [program, "--port", "0", "--unixsocket", self.socket,
             "--unixsocketperm", "700", "--save", "", "--appendonly", "no",
             "--daemonize", "no", "--dir", self.dir,
             "--logfile", os.path.join(self.dir, "redis.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for _ in range(500):
            if self.proc.poll() is not None:
                sys.exit(f"redis-server ended at once; see {self.dir}"
                         "/redis.log")
            if os.path.exists(self.socket) and self.cli("PING") == "PONG":
                break
            time.sleep(0.01)
        else:
            self.stop()
            sys.exit("redis-server did not answer within 5 s")

    def cli(self, *args):
        proc = subprocess.run([self.cli_program, "-s", self.socket, *args],
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        return proc.stdout.decode("utf-8", "replace").strip()

    def info(self, section):
        fields = {}
        for line in self.cli("INFO", section).splitlines():
            key, sep, value = line.strip().partition(":")
            if sep:
                fields[key] = value
        return fields

    def used_memory(self):
        return int(self.info("memory")["used_memory"])

    def cpu(self):
        """The server's user and system seconds so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def hlen(self, key):
        return int(self.cli("HLEN", key) or 0)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class Store:
    """A data directory: QDBM files in it, or a store.conf naming a
    namespace on the server."""

    def __init__(self, engine, program, path, redis=None, namespace=None,
                 shared=False):
        self.engine = engine
        self.shared = shared
        self.program = program
        self.dir = path
        self.redis = redis
        self.namespace = namespace
        os.makedirs(path)
        if engine == "redis":
            with open(os.path.join(path, "store.conf"), "w") as f:
                f.write(f"[store]\nengine=redis\nserver=unix:{redis.socket}\n"
                        f"namespace={namespace}\n")

    def client_dir(self, k):
        """The data directory of client k: the store's own for QDBM (and
        for a Redis store whose clients share one); for Redis one of the
        client's own with the same store.conf."""
        if self.engine != "redis" or self.shared:
            return self.dir
        path = os.path.join(self.dir, f"client{k}")
        if not os.path.isdir(path):
            os.makedirs(path)
            shutil.copyfile(os.path.join(self.dir, "store.conf"),
                            os.path.join(path, "store.conf"))
        return path

    def key(self, name):
        return f"brenvok:{{{self.namespace}}}:{name}"

    def train(self, ham, spam):
        quiet([self.program, "-D", self.dir, "-q", "learn", "--clean"] + ham,
              f"{self.engine}: learn --clean")
        quiet([self.program, "-D", self.dir, "-q", "learn", "--junk"] + spam,
              f"{self.engine}: learn --junk")

    def counts(self):
        out = quiet([self.program, "-D", self.dir, "stats"],
                    f"{self.engine}: stats")
        return {k: int(v) for k, v in
                re.findall(r"^(\w+_learn_count): (\d+)$", out, re.M)}

    def check(self):
        proc = subprocess.run([self.program, "-D", self.dir, "check"],
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return proc.returncode, (proc.stdout + proc.stderr).decode(
            "utf-8", "replace")

    def remove(self):
        if self.engine == "redis":
            self.redis.cli("DEL", *(self.key(k) for k in
                                    ("junk", "clean", "seen", "meta")))
        shutil.rmtree(self.dir)


def run_jobs(jobs, ready, go, conn):
    """One client, a process of its own (forked): runs its jobs, (argv,
    stdin file or None), one after another from go, and sends back each
    as (start, end, cpu seconds, exit status, stdout, stderr)."""
    records = []
    err = tempfile.TemporaryFile()
    ready.wait()
    go.wait()
    for argv, stdin_path in jobs:
        with open(stdin_path or os.devnull, "rb") as stdin:
            err.seek(0)
            err.truncate()
            start = time.perf_counter()
            proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=err)
            out = proc.stdout.read()
            _, status, usage = os.wait4(proc.pid, 0)
            end = time.perf_counter()
            proc.stdout.close()
        err.seek(0)
        records.append((start, end, usage.ru_utime + usage.ru_stime,
                        os.waitstatus_to_exitcode(status), out, err.read()))
    conn.send(records)
    conn.close()


def clients(job_lists):
    """Runs each list of jobs in a client process of its own, all started
    together; returns the records of each client and the wall seconds from
    the start to the last exit."""
    ready = multiprocessing.Barrier(len(job_lists) + 1)
    go = multiprocessing.Event()
    procs = []
    for jobs in job_lists:
        mine, theirs = multiprocessing.Pipe(duplex=False)
        proc = multiprocessing.Process(target=run_jobs, daemon=True,
                                       args=(jobs, ready, go, theirs))
        proc.start()
        theirs.close()
        procs.append((proc, mine))
    ready.wait()
    t0 = time.perf_counter()
    go.set()
    results = []
    for proc, conn in procs:
        results.append(conn.recv())
        proc.join()
    end = max(r[1] for records in results for r in records)
    return results, end - t0


def nearest_rank(values, p):
    values = sorted(values)
    return values[max(0, math.ceil(p * len(values)) - 1)]


class Phase:
    """One phase's run on one store: what its processes did, timed."""

    def __init__(self, store, job_lists, batch):
        redis = store.redis if store.engine == "redis" else None
        if redis:
            cpu0 = redis.cpu()
        self.results, self.wall = clients(job_lists)
        self.server_cpu = redis.cpu() - cpu0 if redis else None
        self.batch = batch
        self.records = [r for records in self.results for r in records]
        # The messages of each process: its files, or its standard input.
        self.sizes = [len(files_of(job)) for jobs in job_lists
                      for job in jobs]

    def figures(self):
        """Per message: wall and CPU in ms (for a batch, the process's over
        its files), p99 of the processes' walls and server CPU; messages a
        second over the phase."""
        messages = sum(self.sizes)
        per = [(r[1] - r[0]) / size
               for r, size in zip(self.records, self.sizes)]
        f = {"messages": messages,
             "wall": 1000 * statistics.median(per),
             "p99": 1000 * nearest_rank(per, 0.99),
             "cpu": 1000 * sum(r[2] for r in self.records) / messages,
             "rate": messages / self.wall}
        if self.server_cpu is not None:
            f["server"] = 1000 * self.server_cpu / messages
            f["busy"] = 100 * self.server_cpu / self.wall
        return f


def files_of(job):
    """The message files of a job: those after its command's name and
    options, or the one on its standard input."""
    argv, stdin = job
    if stdin:
        return [stdin]
    for at, a in enumerate(argv):
        if a in ("classify", "--junk"):
            return argv[at + 1:]
    raise ValueError(argv)


def delivery_ok(status, out):
    if out.startswith(b"From "):
        out = out[out.find(b"\n") + 1:]
    return status == 0 and out.startswith(b"X-Brenvok: ")


def batch_ok(status, out, n):
    return (status == 0
            and len(VERDICT.findall(out.decode("utf-8", "replace"))) == n)


def woven(own, other, overlap):
    """own with the first overlap * len(own) files of other woven in, one
    after each of own's first ones."""
    extra = other[:round(overlap * len(own))]
    out = []
    for i, f in enumerate(own):
        out.append(f)
        if i < len(extra):
            out.append(extra[i])
    return out


# A learner's -v line for a message learned: the file's name, then ":N"
# (the message's number in the file) when the file starts with a "From "
# line.
LEARNED = re.compile(r"^(/.*?)(?::\d+)?: learned as junk$", re.M)
# classify's verdict line of a message.
VERDICT = re.compile(r"^/.*?(?::\d+)?: (?:junk|clean|uncertain) ", re.M)


def count_commands(server, store, tests, pool):
    """The commands the clients send, and those the server's scripts run,
    per message, under MONITOR: (what, messages, client, script)."""
    prog = store.program
    ops = [
        ("filter, a process per message",
         [([prog, "-D", store.dir, "filter", "--log=stderr"], m)
          for m in tests[:20]], 20),
        ("classify, one batch of 200",
         [([prog, "-D", store.dir, "classify"] + tests[:200], None)], 200),
        ("learn --junk, a process per message",
         [([prog, "-D", store.dir, "learn", "--junk", m], None)
          for m in pool[:20]], 20),
        ("learn --junk, one batch of 200",
         [([prog, "-D", store.dir, "learn", "--junk"] + pool[20:220], None)],
         200),
    ]
    # MONITOR on a connection of this script's own: every command the
    # server runs comes back as a status line, "+TIME [DB SOURCE] ...".
    mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mon.connect(server.socket)
    mon.sendall(b"MONITOR\r\n")
    data = bytearray()
    while b"\r\n" not in data:
        data += mon.recv(65536)
    end = f"brenvok-bench-{len(ops)}".encode()
    try:
        for k, (_, jobs, _) in enumerate(ops):
            server.cli("ECHO", f"brenvok-bench-{k}")
            for argv, stdin in jobs:
                with open(stdin or os.devnull, "rb") as f:
                    subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        server.cli("ECHO", end.decode())
        mon.settimeout(10)
        while end not in data[-4096:]:
            chunk = mon.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    finally:
        mon.close()
    counts = [[0, 0] for _ in ops]
    k = -1
    for line in bytes(data).split(b"\r\n"):
        m = re.search(rb'"ECHO" "brenvok-bench-(\d+)"', line)
        if m:
            k = int(m.group(1))
        elif 0 <= k < len(ops) and b"] \"" in line:
            counts[k][1 if b" [0 lua] " in line else 0] += 1
    return [(what, n, c / n, lua / n)
            for (what, _, n), (c, lua) in zip(ops, counts)]


def learn_consistency(store, before, before_seen, phase, given):
    """The store after a learning phase: check's exit status, the growth of
    junk_learn_count and of the ledger against the distinct messages given
    to learners that exited with 0, and the messages reported learned by
    none or by more than one learner."""
    status, text = store.check()
    grown = store.counts()["junk_learn_count"] - before
    ok_files = set()
    learned = {}
    statuses = {}
    for records, files in zip(phase.results, given):
        for rec, job_files in zip(records, files):
            statuses[rec[3]] = statuses.get(rec[3], 0) + 1
            if rec[3] == 0:
                ok_files.update(job_files)
            for name in LEARNED.findall(rec[4].decode("utf-8", "replace")):
                learned[name] = learned.get(name, 0) + 1
    twice = sum(1 for n in learned.values() if n > 1)
    missing = len(ok_files - set(learned))
    seen = None
    if store.engine == "redis":
        seen = store.redis.hlen(store.key("seen")) - before_seen
    consistent = (status == 0 and grown == len(ok_files) and twice == 0
                  and missing == 0 and (seen is None or seen == grown))
    return {"check": status, "check_text": text, "grown": grown,
            "expected": len(ok_files), "twice": twice, "missing": missing,
            "seen": seen, "statuses": statuses, "consistent": consistent}


def main():
    ap = argparse.ArgumentParser(
        description="brenvok-mail on a Redis store against QDBM files")
    ap.add_argument("--brenvok-mail",
                    default=bench.default_program("brenvok-mail"))
    ap.add_argument("--corpus", default=bench.default_corpus())
    ap.add_argument("--redis-server",
                    default=shutil.which("redis-server") or
                    "/usr/bin/redis-server")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--train", type=int, default=1000,
                    help="messages of the first training, half of each class")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--messages", type=int, default=300,
                    help="classify, one process each, 1 client")
    ap.add_argument("--client-messages", type=int, default=100,
                    help="classify, one process each, per concurrent client")
    ap.add_argument("--batch", type=int, default=2000,
                    help="classify, files of the 1-client batch")
    ap.add_argument("--client-batch", type=int, default=500,
                    help="classify, files of each concurrent client's batch")
    ap.add_argument("--learn-messages", type=int, default=300,
                    help="learn, one process each, 1 client")
    ap.add_argument("--client-learn", type=int, default=60,
                    help="learn, one process each, per concurrent client")
    ap.add_argument("--learn-batch", type=int, default=2000,
                    help="learn, files of the 1-client batch")
    ap.add_argument("--client-learn-batch", type=int, default=200,
                    help="learn, files of each concurrent client's batch")
    ap.add_argument("--overlap", type=float, default=0.25,
                    help="share of a concurrent learner's files that its "
                    "neighbour is given too")
    ap.add_argument("--no-memory", action="store_true",
                    help="leave out the memory measurement")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    prog = os.path.abspath(args.brenvok_mail)
    if not os.path.isdir(os.path.join(args.corpus, "spam-2")):
        sys.exit(f"no corpus at {args.corpus}: bench/redis.sh fetches it")
    if not os.access(args.redis_server, os.X_OK):
        sys.exit("redis-server is needed (Debian package redis-server)")
    version = subprocess.run([args.redis_server, "--version"],
                             stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"v=(\S+)", version)
    version = m.group(1) if m else version.strip()

    ham, spam, tests = bench.training_split(args.corpus, args.train)
    n = args.clients

    def test_slice(start, count):
        return [tests[(start + i) % len(tests)] for i in range(count)]

    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="brenvok-redis-bench-")
    server = None
    rows = {}         # (phase, engine) -> list of figures per round
    consistency = {}  # (phase, engine) -> list of results per round
    failures = []
    memory = None
    commands = None
    same_verdicts = None
    serial = 0
    try:
        server = Redis(args.redis_server, work)

        def new_store(variant):
            nonlocal serial
            serial += 1
            engine, shared = VARIANTS[variant]
            return Store(engine, prog, os.path.join(work, f"{engine}{serial}"),
                         server, f"bench{serial}", shared)

        # The messages to learn: the first test files that the ledger of a
        # trained store takes as new, in the test order.
        trial = new_store("qdbm")
        trial.train(ham, spam)
        out = quiet([prog, "-D", trial.dir, "-v", "learn", "--junk"] + tests,
                    "brenvok-mail learn (trial)")
        trial.remove()
        pool = LEARNED.findall(out)
        need = max(args.learn_messages, args.learn_batch,
                   n * args.client_learn, n * args.client_learn_batch)
        if len(pool) < need:
            sys.exit(f"only {len(pool)} new messages to learn, {need} needed")

        def filter_jobs(msgs):
            return [([prog, "-D", "{dir}", "filter", "--log=stderr"], m)
                    for m in msgs]

        def classify_jobs(msgs):
            return [([prog, "-D", "{dir}", "classify"] + msgs, None)]

        def learn_jobs(msgs, batch):
            if batch:
                return [([prog, "-D", "{dir}", "-v", "learn", "--junk"]
                         + msgs, None)]
            return [([prog, "-D", "{dir}", "-v", "learn", "--junk", m], None)
                    for m in msgs]

        def own(k, count):
            return pool[k * count:(k + 1) * count]

        def learn_lists(count, batch):
            lists = [woven(own(k, count), own((k + 1) % n, count),
                           args.overlap) for k in range(n)]
            return [learn_jobs(lst, batch) for lst in lists]

        classify_phases = [
            ("classify, a process per message", 1, False,
             [filter_jobs(tests[:args.messages])]),
            ("classify, a process per message", n, False,
             [filter_jobs(test_slice(k * args.client_messages,
                                     args.client_messages))
              for k in range(n)]),
            ("classify, one batch", 1, True,
             [classify_jobs(tests[:args.batch])]),
            ("classify, one batch", n, True,
             [classify_jobs(test_slice(k * len(tests) // n, args.client_batch))
              for k in range(n)]),
        ]
        learn_phases = [
            ("learn, a process per message", 1, False,
             [learn_jobs(pool[:args.learn_messages], False)]),
            ("learn, a process per message", n, False,
             learn_lists(args.client_learn, False)),
            ("learn, one batch", 1, True,
             [learn_jobs(pool[:args.learn_batch], True)]),
            ("learn, one batch", n, True,
             learn_lists(args.client_learn_batch, True)),
        ]

        def on(store, job_lists):
            """The jobs on store: for QDBM all clients on its data
            directory; for Redis each client with a data directory of its
            own naming the same namespace, as hosts sharing the store
            have."""
            out = []
            for k, jobs in enumerate(job_lists):
                d = store.client_dir(k) if len(job_lists) > 1 else store.dir
                out.append([([a.replace("{dir}", d) for a in argv], stdin)
                            for argv, stdin in jobs])
            return out

        batch_out = {}
        for r in range(args.rounds):
            engines = tuple(VARIANTS)[r % 3:] + tuple(VARIANTS)[:r % 3]
            stores = {}
            for e in engines:
                stores[e] = new_store(e)
                stores[e].train(ham, spam)
            os.sync()
            for name, c, batch, job_lists in classify_phases:
                for e in engines:
                    if VARIANTS[e][1] and c == 1:
                        continue
                    phase = Phase(stores[e], on(stores[e], job_lists), batch)
                    bad = 0
                    for records, jobs in zip(phase.results, job_lists):
                        for rec, job in zip(records, jobs):
                            if batch:
                                good = batch_ok(rec[3], rec[4],
                                                len(files_of(job)))
                            else:
                                good = delivery_ok(rec[3], rec[4])
                            if not good:
                                bad += 1
                                failures.append(
                                    f"{name}, {c} client(s), {e}: exit "
                                    f"{rec[3]}: " + rec[5].decode(
                                        "utf-8", "replace")[-300:])
                    if batch and c == 1:
                        batch_out.setdefault(e, phase.results[0][0][4])
                    f = phase.figures()
                    f["bad"] = bad
                    rows.setdefault((name, c, e), []).append(f)
            for e in engines:
                stores[e].remove()
            for name, c, batch, job_lists in learn_phases:
                for e in engines:
                    if VARIANTS[e][1] and c == 1:
                        continue
                    store = new_store(e)
                    store.train(ham, spam)
                    before = store.counts()["junk_learn_count"]
                    before_seen = (server.hlen(store.key("seen"))
                                   if store.engine == "redis" else None)
                    os.sync()
                    given = [[files_of(job) for job in jobs]
                             for jobs in job_lists]
                    phase = Phase(store, on(store, job_lists), batch)
                    f = phase.figures()
                    cons = learn_consistency(store, before, before_seen,
                                             phase, given)
                    f["bad"] = sum(v for k, v in cons["statuses"].items()
                                   if k != 0)
                    rows.setdefault((name, c, e), []).append(f)
                    consistency.setdefault((name, c, e), []).append(cons)
                    if not cons["consistent"]:
                        failures.append(
                            f"{name}, {c} client(s), {e}, round {r + 1}: "
                            f"check {cons['check']}, learned "
                            f"{cons['grown']} of {cons['expected']}, "
                            f"{cons['twice']} learned twice, "
                            f"{cons['missing']} not reported learned, "
                            f"ledger +{cons['seen']}, exits "
                            f"{cons['statuses']}"
                            + ("" if cons["check"] == 0 else
                               ": " + cons["check_text"][-300:]))
                    store.remove()
            print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
        same_verdicts = batch_out.get("qdbm") == batch_out.get("redis")
        store = new_store("redis")
        store.train(ham, spam)
        commands = count_commands(server, store, tests, pool)
        store.remove()

        if not args.no_memory:
            memory = measure_memory(args, prog, work)
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    report(args, version, load_before, rows, consistency, failures,
           same_verdicts, commands, memory, len(pool))


def measure_memory(args, prog, work):
    """The whole corpus learned folder by folder into one namespace of a
    fresh server, and into a QDBM store: a row after each folder."""
    server = Redis(args.redis_server, work)
    try:
        store = Store("redis", prog, os.path.join(work, "memory-redis"),
                      server, "memory")
        qdbm = Store("qdbm", prog, os.path.join(work, "memory-qdbm"))
        empty = server.used_memory()
        steps = []
        learned = 0
        files = {f: bench.messages(args.corpus, f)
                 for f in bench.STORE_FOLDERS}
        for folder in bench.STORE_FOLDERS:
            how = "--clean" if folder in HAM else "--junk"
            start = time.perf_counter()
            quiet([prog, "-D", store.dir, "-q", "learn", how]
                  + files[folder], f"redis: learn {how} {folder}")
            wall = time.perf_counter() - start
            quiet([prog, "-D", qdbm.dir, "-q", "learn", how] + files[folder],
                  f"qdbm: learn {how} {folder}")
            learned += len(files[folder])
            usage = {k: int(server.cli("MEMORY", "USAGE", store.key(k),
                                       "SAMPLES", "0") or 0)
                     for k in ("junk", "clean", "seen")}
            qsize = sum(os.path.getsize(os.path.join(qdbm.dir, f))
                        for f in ("junk.db", "clean.db"))
            steps.append({
                "folder": folder, "how": how, "files": learned,
                "wall": wall,
                "used": server.used_memory() - empty,
                "tokens": (server.hlen(store.key("junk"))
                           + server.hlen(store.key("clean"))),
                "seen": server.hlen(store.key("seen")),
                "usage": usage, "qdbm": qsize,
                "encoding": server.cli("OBJECT", "ENCODING",
                                       store.key("junk"))})
        status, text = store.check()
        if status != 0:
            sys.exit(f"check of the memory store exited {status}: {text}")
        before = server.used_memory()
        server.cli("DEL", store.key("seen"))
        ledger = before - server.used_memory()
        return {"empty": empty, "steps": steps, "ledger": ledger}
    finally:
        server.stop()


def summarize(rows, consistency, memory, n):
    """A few sentences of the figures, made from them."""

    def ratio(name, c, key, a="redis", b="qdbm"):
        ra, rb = rows.get((name, c, a)), rows.get((name, c, b))
        if not ra or not rb:
            return None
        return median([x[key] / y[key] for x, y in zip(ra, rb)])

    def med(name, c, e, key):
        fs = rows.get((name, c, e))
        vals = [f[key] for f in fs if key in f] if fs else []
        return median(vals) if vals else None

    out = []
    cp, cb = "classify, a process per message", "classify, one batch"
    lp, lb = "learn, a process per message", "learn, one batch"
    need = [ratio(cp, 1, "wall"), ratio(cp, n, "wall"), ratio(cb, 1, "wall"),
            med(cp, n, "redis", "rate"), med(cp, n, "qdbm", "rate"),
            med(cp, n, "redis", "busy")]
    if None not in need:
        r1, r16, b1, rate_r, rate_q, busy = need
        out.append(
            f"Classifying a process per message, Redis took {r1:.2f} times "
            f"QDBM's wall time per message with 1 client and {r16:.2f} "
            f"times with {n} clients ({rate_r:.0f} against {rate_q:.0f} "
            f"messages/s, redis-server busy {busy:.0f}% of the phase); in "
            f"one batch it took {b1:.1f} times QDBM's.")
    need = [ratio(lp, 1, "wall"), ratio(lp, n, "rate"), ratio(lb, 1, "wall"),
            ratio(lb, n, "rate")]
    if None not in need:
        l1, l16, b1, b16 = need
        out.append(
            f"Learning a process per message, Redis took {l1:.2f} times "
            f"QDBM's wall time with 1 client and gave {l16:.1f} times its "
            f"messages/s with {n} learners; in one batch {b1:.2f} times its "
            f"wall time with 1 client and {b16:.2f} times its messages/s "
            f"with {n}.")
    bad = {k: v for k, v in consistency.items()
           if not all(x["consistent"] for x in v)}
    checks = all(x["check"] == 0 for v in consistency.values() for x in v)
    if consistency and not bad:
        out.append("Every learned store passed check, and its learn count "
                   "grew by the distinct messages learned.")
    elif consistency:
        parts = []
        for (name, c, e), v in sorted(bad.items()):
            extra = [x["grown"] - x["expected"] for x in v]
            parts.append(f"{name} ({c} clients, {NAMES[e]}) in "
                         f"{sum(1 for x in v if not x['consistent'])} of "
                         f"{len(v)} runs, by {min(extra)} to {max(extra)}")
        good = sorted({NAMES[e] for (_, _, e) in consistency} -
                      {NAMES[e] for (_, _, e) in bad})
        out.append(
            ("Check exited 0 on every learned store, but" if checks else
             "Some stores failed check, and") +
            " junk_learn_count grew by more than the distinct messages "
            "learned, as messages that two learners offered at once were "
            "learned by both, while the ledger kept one entry each: "
            + "; ".join(parts) + ". "
            + (", ".join(good) + " stayed consistent in every run."
               if good else "No store stayed consistent."))
    if memory:
        last = memory["steps"][-1]
        tokens_only = last["used"] - memory["ledger"]
        out.append(
            "The whole corpus took "
            f"{tokens_only / 1e6 / last['tokens'] * 1e5:.2f}"
            f" MB of used_memory per 100,000 tokens (without the ledger) "
            "and "
            f"{memory['ledger'] / 1e6 / last['seen'] * 1e3:.3f} MB per 1,000 "
            "ledger entries.")
    return " ".join(out)


def median(values):
    return statistics.median(values)


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def report(args, version, load_before, rows, consistency, failures,
           same_verdicts, commands, memory, pool):
    commit = bench.source_commit()
    model = bench.cpu_model()
    n = args.clients
    lines = [
        "# brenvok-mail on a Redis store against QDBM files",
        "",
        f"{platform.system()} {platform.release()}, {model}, "
        f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}; "
        f"1-minute load average {load_before:.1f} at the start, "
        f"{os.getloadavg()[0]:.1f} at the end), "
        f"{time.strftime('%Y-%m-%d')}; Redis {version} (a server of the "
        "benchmark's own on a Unix socket, no persistence); brenvok-mail "
        f"built from {commit}. Every store trained on "
        f"{args.train // 2} clean (easy-ham-1) and "
        f"{args.train - args.train // 2} "
        "junk (spam-1) messages; the test set is the rest of the corpus in a "
        f"fixed shuffled order, the messages learned are the first {pool} of "
        "it that the ledger takes as new. Medians of "
        f"{args.rounds} rounds, the stores in turn, the order rotated each "
        "round.",
        "",
        "Per message: for a process per message the median of the "
        "processes' wall times (p99 by nearest rank); for a batch its "
        "process's wall time over its files. CPU is the client processes' "
        "user + system time over the messages; server CPU is "
        "redis-server's over the same phase, and server busy its CPU over "
        "the phase's wall time. Messages/s is the messages over the "
        "phase's wall time, all clients together. Failed: processes that "
        "did not exit 0 with a complete output. A process per message: "
        "brenvok-mail filter < FILE, or learn --junk FILE; a batch: "
        "classify FILE..., or learn --junk FILE.... The clients of a QDBM "
        "store share its data directory; those of a Redis store each have "
        "a data directory of their own naming one namespace (\"Redis\"), "
        "or all share one (\"Redis, one data dir\"). Concurrent learners "
        f"are also given {args.overlap:.0%} of a neighbour's files, counted "
        "in their messages.",
        "",
        "| phase | clients | engine | messages | wall ms/msg | p99 ms | "
        "CPU ms/msg | server CPU ms/msg | server busy | messages/s | "
        "failed |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    phases = [("classify, a process per message", 1),
              ("classify, a process per message", n),
              ("classify, one batch", 1), ("classify, one batch", n),
              ("learn, a process per message", 1),
              ("learn, a process per message", n),
              ("learn, one batch", 1), ("learn, one batch", n)]
    ratios = []
    for (name, c) in phases:
        for e in VARIANTS:
            fs = rows.get((name, c, e))
            if not fs:
                continue

            def med(k):
                vals = [f[k] for f in fs if k in f]
                return median(vals) if vals else None

            p99 = fmt(med("p99"), 2) if (name.endswith("message")
                                         or c > 1) else "-"
            busy = "-" if med("busy") is None else f"{med('busy'):.0f}%"
            lines.append(
                f"| {name} | {c} | {NAMES[e]} | "
                f"{med('messages'):.0f} | {fmt(med('wall'))} | {p99} | "
                f"{fmt(med('cpu'))} | {fmt(med('server'))} | "
                f"{busy} | "
                f"{med('rate'):.0f} | "
                f"{sum(f['bad'] for f in fs)} |")
        q, rd = rows.get((name, c, "qdbm")), rows.get((name, c, "redis"))
        if q and rd:
            ratios.append((name, c, [a["wall"] / b["wall"]
                                     for a, b in zip(rd, q)],
                           [(a["cpu"] + a["server"]) / b["cpu"]
                            for a, b in zip(rd, q)],
                           [a["rate"] / b["rate"] for a, b in zip(rd, q)]))
    lines += [
        "",
        "Redis / QDBM, round by round: median (min to max). CPU counts the "
        "Redis server's with the clients'.",
        "",
        "| phase | clients | wall per message | CPU per message | "
        "messages/s |",
        "|---|---|---|---|---|",
    ]

    def rng(vals):
        return (f"{median(vals):.2f} ({min(vals):.2f} to "
                f"{max(vals):.2f})")

    for name, c, w, cpu, rate in ratios:
        lines.append(f"| {name} | {c} | {rng(w)} | {rng(cpu)} | {rng(rate)} |")

    lines += [
        "",
        f"The learned stores, all rounds: check's exit status, "
        "junk_learn_count's growth against the distinct messages given to "
        "learners that exited 0, messages reported learned by more than one "
        "learner, and for Redis the ledger's growth (HLEN seen). "
        f"{n} concurrent learners each had {args.overlap:.0%} of their "
        "neighbour's files woven into theirs.",
        "",
        "| phase | clients | engine | check | learned / expected | "
        "learned twice | ledger growth | learner exits | consistent |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for (name, c, e), cs in sorted(
            consistency.items(),
            key=lambda kv: (phases.index(kv[0][:2]),
                            tuple(VARIANTS).index(kv[0][2]))):
        exits = {}
        for cons in cs:
            for k, v in cons["statuses"].items():
                exits[k] = exits.get(k, 0) + v
        lines.append(
            f"| {name} | {c} | {NAMES[e]} | "
            f"{' '.join(str(x['check']) for x in cs)} | "
            + " ".join(f"{x['grown']}/{x['expected']}" for x in cs) + " | "
            f"{sum(x['twice'] for x in cs)} | "
            + (' '.join(str(x['seen']) for x in cs)
               if VARIANTS[e][0] == "redis" else "-")
            + " | "
            + ", ".join(f"{v}× {k}" for k, v in sorted(exits.items()))
            + f" | {sum(1 for x in cs if x['consistent'])} of {len(cs)} |")
    lines += [
        "",
        "The one-client batch verdicts of the two engines: "
        + ("identical, line for line." if same_verdicts else "DIFFERENT."),
    ]
    if commands:
        lines += [
            "",
            "Commands per message on the Redis store (untimed, under "
            "MONITOR): those the client sent, and those the server's "
            "scripts ran for them.",
            "",
            "| what | messages | client commands/msg | script commands/msg |",
            "|---|---|---|---|",
        ]
        lines += [f"| {what} | {n} | {c:.2f} | {lua:.2f} |"
                  for what, n, c, lua in commands]
    if memory:
        steps = memory["steps"]
        last = steps[-1]
        mb = 1e6
        lines += [
            "",
            "## Memory",
            "",
            "The whole corpus learned into one namespace of a fresh server "
            "(empty: used_memory "
            f"{memory['empty'] / mb:.2f} MB), one folder after another, one "
            "batch each (learn --clean or --junk DIR); used_memory is over "
            "the empty server's. MEMORY USAGE (SAMPLES 0) of each hash; the "
            "QDBM store's junk.db + clean.db after the same learning.",
            "",
            "| after | messages | tokens | ledger entries | used_memory MB | "
            "MB per 100,000 tokens | junk + clean MB | seen MB | "
            "MB per 1,000 ledger entries | QDBM files MB | learn wall s |",
            "|---|---|---|---|---|---|---|---|---|---|---|",
        ]
        for s in steps:
            u = s["usage"]
            lines.append(
                f"| {s['how']} {s['folder']} | {s['files']} | {s['tokens']} | "
                f"{s['seen']} | {s['used'] / mb:.2f} | "
                f"{s['used'] / mb / s['tokens'] * 1e5:.2f} | "
                f"{(u['junk'] + u['clean']) / mb:.2f} | "
                f"{u['seen'] / mb:.2f} | "
                f"{u['seen'] / mb / s['seen'] * 1e3:.3f} | "
                f"{s['qdbm'] / mb:.2f} | {s['wall']:.2f} |")
        tokens_only = last["used"] - memory["ledger"]
        lines += [
            "",
            f"After the whole corpus: {last['tokens']} tokens (hash encoding "
            f"{last['encoding']}), {last['seen']} ledger entries; "
            f"used_memory over the empty server {last['used'] / mb:.2f} MB, "
            f"{last['used'] / mb / last['tokens'] * 1e5:.2f} MB per 100,000 "
            "tokens with the ledger. Deleting the ledger hash freed "
            f"{memory['ledger'] / mb:.2f} MB, "
            f"{memory['ledger'] / mb / last['seen'] * 1e3:.3f} MB per 1,000 "
            "entries; without it the tokens and counters take "
            f"{tokens_only / mb:.2f} MB, "
            f"{tokens_only / mb / last['tokens'] * 1e5:.2f} MB per 100,000 "
            "tokens.",
        ]
    summary = summarize(rows, consistency, memory, n)
    if summary:
        # After the first paragraph, the one on the machine and the stores.
        lines[4:4] = ["## What the numbers show", "", summary, ""]
    if failures:
        lines += ["", "## Failures", ""]
        lines += [f"- {f}" for f in failures[:40]]
        if len(failures) > 40:
            lines.append(f"- ... and {len(failures) - 40} more")
    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

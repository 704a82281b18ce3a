"""What the service saves a delivery: brenvok-mail's thin client (filter
--server) and brenvok-client, both answered by brenvok-mail serve, against
the one-process filter and bogofilter, in CPU per message and under the
load of 64 delivery loops.

Every store starts from the same training, as bench/redis.py trains: the
first --train / 2 messages of easy-ham-1 learned as clean and of spam-1 as
junk. The rest of the corpus, in a fixed shuffled order, is the test set.
The stores: a QDBM data directory (no store.conf); with --redis, also a
data directory whose store.conf names a namespace on a redis-server of
the benchmark's own on a Unix socket in a temporary folder (bench/redis.py
starts it); and bogofilter's, trained on the same messages (bogofilter -n
-B, -s -B). The service runs in the foreground on a Unix socket of its
own, one per store and number of workers, and is stopped with SIGTERM by
its pid:

    brenvok-mail -D STORE serve --socket=PATH --log=none [--workers=16]

The commands a delivery runs, a process per message with the message file
on its standard input, as a delivery agent pipes mail through a filter:

    brenvok-mail -D STORE filter --log=stderr                 (one process)
    brenvok-mail -D STORE filter --log=stderr --server=unix:PATH  (client)
    brenvok-client -D STORE --log=stderr --server=unix:PATH   (brenvok-client)
    bogofilter -d STORE -p -e

brenvok-client hands over to the brenvok-mail measured
(BRENVOK_MAIL_PROGRAM) when the service gives no answer; the settings files
of every command are files of the benchmark's own that do not exist.

Before anything is timed, every test message is filtered once by the one
process on each store and by bogofilter, and the SHA-256 of each output
kept: a delivery is right when it exits with 0 and its output has that
digest, the one-process filter's for both brenvok-mail commands, so a
request that the service lost, cut short or answered otherwise shows. A
client that got no answer filters the message itself and says so on
standard error ("...; filtering here"): such deliveries are counted too,
as fallbacks, right or not. Both clients share one service in the paired
rounds.

CPU per message, paired: --rounds rounds, each of --messages test messages
(other ones each round) delivered one after another by each command in
turn, the order rotated each round, after a warm-up of 20 messages each.
A process's CPU is its user + system time (getrusage of the reaped child);
the service's is the time on CPU of its parent and worker processes over
the same messages, from /proc/PID/task/TID/schedstat (nanoseconds), and so
is the redis-server's on a Redis store, counted for both brenvok-mail
commands. The ratios are taken round by round; the service meets its aim
when a client's and the service's CPU together are at most half the
one-process filter's.

Load: --loops loops at once, each a process of this script's own that
delivers one message after another, a process each, for --load-seconds,
the loops taking the test messages in turn: against one service of the
default 4 workers, one of 16, the one-process filter and bogofilter, on
each store, and brenvok-client against 4. Reported: deliveries, those that were wrong, fell back or
exited with anything but 0, deliveries per second over the time until the
last ended, the 50th and 99th percentiles (nearest rank) and the maximum
of a delivery's wall time from its start to its exit, and the CPU per
delivery (the deliveries' own, from getrusage of each loop's children,
with the service's and redis-server's over the phase). A delivery still
running after --limit seconds is killed and counts as a failed exit.

The milter (serve --milter) is not driven here: it is measured on its own.

    python3 bench/service.py [--brenvok-mail PATH] [--brenvok-client PATH]
        [--corpus DIR]
        [--train N] [--rounds N] [--messages N] [--loops N]
        [--load-seconds SECS] [--limit SECS] [--redis | --no-redis]
        [--redis-server PATH] [--markdown FILE]

Defaults: brenvok-mail and brenvok-client from build-release/ (else
build/), the corpus where
bench/common.sh keeps it, 1,000 training messages, 5 rounds of 300
messages, 64 loops for 20 seconds each, a limit of 30 seconds, the Redis
store when redis-server is there. bench/service.sh installs bogofilter and
redis-server, fetches the corpus, builds build-release and writes
bench/service-results.md.
"""

import argparse
import concurrent.futures
import hashlib
import math
import multiprocessing
import os
import platform
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (corpus folders, defaults, report)
import deliveries  # noqa: E402  (bogofilter's store and training)
# bench/redis.py (this folder comes first on the path): its redis-server
# of the benchmark's own and its stores.
import redis as redis_bench  # noqa: E402

FALLBACK = b"filtering here"
# The commands answered by the service.
CLIENTS = ("thin client", "brenvok-client")
WARMUP = 20
# Processes that do no filtering, timed with the commands for scale: what
# a process costs to start and end, and brenvok-mail's own start.
START = (("/bin/true", lambda prog: ["/bin/true"]),
         ("brenvok-mail --version", lambda prog: [prog, "--version"]))


def cpu_of_tree(pid):
    """Seconds on CPU so far of process pid and its descendants, every
    thread, from schedstat; and the ids of those processes, so that a
    worker that ended in between (its time lost) shows."""
    total = 0
    pids = []
    todo = [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return total / 1e9, frozenset(pids)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def deliver(argv, path, limit):
    """One delivery, the message file on its standard input: (exit status
    or None when killed at the limit, stdout, stderr)."""
    with open(path, "rb") as stdin:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return None, out, err
    return proc.returncode, out, err


def digest(data):
    return hashlib.sha256(data).digest()


class Service:
    """brenvok-mail serve on a Unix socket of its own, in the foreground;
    stopped with SIGTERM by its pid."""

    def __init__(self, prog, store_dir, path, workers):
        self.path = path
        self.workers = workers
        argv = [prog, "-D", store_dir, "serve", f"--socket={path}",
                "--log=none"]
        if workers != 4:
            argv.append(f"--workers={workers}")
        # What it writes on standard error (nothing, with --log=none)
        # goes to a file beside the socket, so that no pipe can fill.
        self.err_path = path + ".err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL,
                                         stderr=err)
        for _ in range(500):
            if self.proc.poll() is not None:
                sys.exit("brenvok-mail serve ended at once:\n"
                         + self.errors())
            if (os.path.exists(path) and self.answers()
                    and len(self.cpu()[1]) == workers + 1):
                return
            time.sleep(0.01)
        self.stop()
        sys.exit("brenvok-mail serve did not answer within 5 s")

    def answers(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.path)
            s.sendall(b"BRENVOK/1 PING\r\nLength: 0\r\n\r\n")
            s.settimeout(2)
            return s.recv(64).startswith(b"BRENVOK/1 0")
        except OSError:
            return False
        finally:
            s.close()

    def cpu(self):
        return cpu_of_tree(self.proc.pid)

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Meter:
    """CPU of the processes that serve the deliveries besides their own:
    the service's and the redis-server's, over a phase."""

    def __init__(self, service, redis):
        self.service = service
        self.redis = redis

    def start(self):
        self.s0 = self.service.cpu() if self.service else (0, None)
        self.r0 = cpu_of_tree(self.redis.proc.pid) if self.redis else (0, 0)

    def stop(self):
        s1 = self.service.cpu() if self.service else (0, None)
        r1 = cpu_of_tree(self.redis.proc.pid) if self.redis else (0, 0)
        return {"service": s1[0] - self.s0[0], "redis": r1[0] - self.r0[0],
                # Workers that ended or started in between: their time is
                # not all counted.
                "respawned": s1[1] != self.s0[1]}


def verdict_of(kind, status, out, err, want):
    """(right, fell back) of one delivery; a process started only for its
    cost is right when it exits with 0."""
    right = status == 0 and (kind == "start" or digest(out) == want)
    return right, kind == "client" and FALLBACK in err


def loop(commands, paths, wants, first, step, limit, ready, go, stop, conn):
    """One delivery loop, a process of its own (forked): delivers messages
    first, first + step, ... one after another from go until stop; sends
    back every delivery as (start, end, status, right, fell back), and the
    deliveries' CPU and the first few stderr texts of those that went
    wrong."""
    kind, argv = commands
    records = []
    errors = []
    i = first
    ready.wait()
    go.wait()
    cpu0 = children_cpu()
    while not stop.is_set():
        k = i % len(paths)
        i += step
        start = time.perf_counter()
        status, out, err = deliver(argv, paths[k], limit)
        end = time.perf_counter()
        right, fell = verdict_of(kind, status, out, err, wants[k])
        records.append((start, end, status, right, fell))
        if (not right or fell) and len(errors) < 5:
            errors.append(f"{os.path.basename(paths[k])}: exit {status}: "
                          + err.decode("utf-8", "replace")[-300:])
    conn.send((records, children_cpu() - cpu0, errors))
    conn.close()


def load(command, paths, wants, loops, seconds, limit, offset, meter):
    """--loops loops of command for seconds: the phase's figures."""
    ready = multiprocessing.Barrier(loops + 1)
    go = multiprocessing.Event()
    stop = multiprocessing.Event()
    procs = []
    for k in range(loops):
        mine, theirs = multiprocessing.Pipe(duplex=False)
        proc = multiprocessing.Process(
            target=loop, daemon=True,
            args=(command, paths, wants, offset + k, loops, limit, ready, go,
                  stop, theirs))
        proc.start()
        theirs.close()
        procs.append((proc, mine))
    ready.wait()
    meter.start()
    t0 = time.perf_counter()
    go.set()
    time.sleep(seconds)
    stop.set()
    records, cpu, errors = [], 0.0, []
    for proc, conn in procs:
        r, c, e = conn.recv()
        records += r
        cpu += c
        errors += e
        proc.join()
    other = meter.stop()
    if not records:
        sys.exit(f"no delivery in {seconds:g} s of {command[1][0]} loops")
    walls = sorted(end - start for start, end, *_ in records)
    n = len(records)
    span = max(end for _, end, *_ in records) - t0
    return {"n": n, "rate": n / span,
            "p50": nearest_rank(walls, 0.50), "p99": nearest_rank(walls, 0.99),
            "max": walls[-1],
            "wrong": sum(1 for r in records if not r[3]),
            "fell": sum(1 for r in records if r[4]),
            "failed": sum(1 for r in records if r[2] != 0),
            "cpu": (cpu + other["service"] + other["redis"]) / n,
            "redis_busy": other["redis"] / span if meter.redis else None,
            "respawned": other["respawned"], "errors": errors}


def nearest_rank(values, p):
    return values[max(0, math.ceil(p * len(values)) - 1)]


def serial(command, paths, wants, limit, meter):
    """The messages one after another: the phase's CPU and wall times."""
    kind, argv = command
    for path in paths[:WARMUP]:
        deliver(argv, path, limit)
    cpu = 0.0
    walls = []
    wrong = fell = 0
    errors = []
    meter.start()
    for path in paths[WARMUP:]:
        before = children_cpu()
        start = time.perf_counter()
        status, out, err = deliver(argv, path, limit)
        walls.append(time.perf_counter() - start)
        cpu += children_cpu() - before
        right, f = verdict_of(kind, status, out, err,
                              wants[path] if wants else None)
        wrong += not right
        fell += f
        if (not right or f) and len(errors) < 5:
            errors.append(f"{os.path.basename(path)}: exit {status}: "
                          + err.decode("utf-8", "replace")[-300:])
    other = meter.stop()
    n = len(walls)
    return {"n": n, "client": cpu / n, "service": other["service"] / n,
            "redis": other["redis"] / n,
            "total": (cpu + other["service"] + other["redis"]) / n,
            "wall": statistics.median(walls), "wrong": wrong, "fell": fell,
            "respawned": other["respawned"], "errors": errors}


def expected(argv, paths):
    """The digest of argv's output for every message, 8 at a time; the
    messages on which it did not exit 0 are reported."""
    def one(path):
        status, out, err = deliver(argv, path, 60)
        if status != 0:
            sys.exit(f"{' '.join(argv)} < {path} exited {status}:\n"
                     + err.decode("utf-8", "replace")[-2000:])
        return path, digest(out)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return dict(pool.map(one, paths))


def version_of(argv, pattern=None):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    text = proc.stdout.strip().splitlines()[0] if proc.stdout.strip() else "?"
    if pattern:
        m = re.search(pattern, text)
        text = m.group(1) if m else text
    return text


def main():
    ap = argparse.ArgumentParser(
        description="brenvok-mail's thin client and service against the "
        "one-process filter and bogofilter: CPU per message and load")
    ap.add_argument("--brenvok-mail",
                    default=bench.default_program("brenvok-mail"))
    ap.add_argument("--brenvok-client",
                    default=bench.default_program("brenvok-client"))
    ap.add_argument("--corpus", default=bench.default_corpus())
    ap.add_argument("--train", type=int, default=1000,
                    help="messages of the training, half of each class")
    ap.add_argument("--rounds", type=int, default=5,
                    help="paired rounds of the CPU measurement")
    ap.add_argument("--messages", type=int, default=300,
                    help="messages of each command in a round")
    ap.add_argument("--loops", type=int, default=64,
                    help="delivery loops at once under load")
    ap.add_argument("--load-seconds", type=float, default=20,
                    help="seconds of each load phase")
    ap.add_argument("--limit", type=float, default=30,
                    help="seconds after which a delivery is killed")
    ap.add_argument("--redis", action=argparse.BooleanOptionalAction,
                    default=None,
                    help="also a store on a Redis server (default: when "
                    "redis-server is there)")
    ap.add_argument("--redis-server",
                    default=shutil.which("redis-server") or
                    "/usr/bin/redis-server")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    prog = os.path.abspath(args.brenvok_mail)
    client = os.path.abspath(args.brenvok_client)
    if not os.access(client, os.X_OK):
        sys.exit(f"no brenvok-client at {client}")
    if not os.path.isdir(os.path.join(args.corpus, "spam-2")):
        sys.exit(f"no corpus at {args.corpus}: bench/service.sh fetches it")
    if shutil.which("bogofilter") is None:
        sys.exit("bogofilter is needed (Debian package bogofilter)")
    have_redis = os.access(args.redis_server, os.X_OK)
    if args.redis and not have_redis:
        sys.exit("redis-server is needed (Debian package redis-server)")
    use_redis = have_redis if args.redis is None else args.redis

    ham, spam, tests = bench.training_split(args.corpus, args.train)
    need = args.rounds * (args.messages + WARMUP)
    if len(tests) < need:
        sys.exit(f"{len(tests)} test messages, {need} needed")

    versions = {
        "brenvok-mail": version_of([prog, "--version"]),
        "bogofilter": version_of(["bogofilter", "-V"],
                                 r"version (\S+)"),
        "python": platform.python_version(),
    }
    if use_redis:
        versions["redis"] = version_of([args.redis_server, "--version"],
                                       r"v=(\S+)")
    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="brenvok-service-bench-")
    # What brenvok-client hands over to; no settings file for anyone.
    os.environ["BRENVOK_MAIL_PROGRAM"] = prog
    os.environ["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    os.environ["BRENVOK_MAIL_SYSTEM_CONFIG"] = os.path.join(work, "none.conf")
    server = None
    cpu_rows = {}    # (store, command) -> figures of each round
    load_rows = []   # (store, command, workers, figures)
    same_as_qdbm = None
    try:
        stores = {"QDBM": redis_bench.Store("qdbm", prog,
                                            os.path.join(work, "qdbm"))}
        if use_redis:
            server = redis_bench.Redis(args.redis_server, work)
            stores["Redis"] = redis_bench.Store(
                "redis", prog, os.path.join(work, "redis"), server, "service")
        for store in stores.values():
            store.train(ham, spam)
        bogo = deliveries.Bogofilter(os.path.join(work, "bogofilter"))
        bogo.train(ham, spam)
        os.sync()

        def one_process(d):
            return [prog, "-D", d, "filter", "--log=stderr"]

        def tiny_client(d, socket_path):
            return [client, "-D", d, "--log=stderr",
                    f"--server=unix:{socket_path}"]

        wants = {}
        for name, store in stores.items():
            wants[name] = expected(one_process(store.dir), tests)
        wants["bogofilter"] = expected(bogo.delivery(), tests)
        if "Redis" in wants:
            same_as_qdbm = wants["Redis"] == wants["QDBM"]
        print("expected outputs done", file=sys.stderr)

        # CPU per message, paired rounds.
        for name, store in stores.items():
            redis = server if store.engine == "redis" else None
            service = Service(prog, store.dir,
                              os.path.join(work, f"{name}.sock"), 4)
            try:
                commands = [
                    ("one process", ("one", one_process(store.dir)),
                     Meter(None, redis), wants[name]),
                    ("thin client", ("client", one_process(store.dir)
                                     + [f"--server=unix:{service.path}"]),
                     Meter(service, redis), wants[name]),
                    ("brenvok-client",
                     ("client", tiny_client(store.dir, service.path)),
                     Meter(service, redis), wants[name]),
                ]
                if name == "QDBM":
                    commands.append(("bogofilter -p -e",
                                     ("bogofilter", bogo.delivery()),
                                     Meter(None, None),
                                     wants["bogofilter"]))
                    # What starting a process costs at all, for scale.
                    for label, argv in START:
                        commands.append((label, ("start", argv(prog)),
                                         Meter(None, None), None))
                per = args.messages + WARMUP
                for r in range(args.rounds):
                    msgs = tests[r * per:(r + 1) * per]
                    k = r % len(commands)
                    for label, command, meter, want in (commands[k:]
                                                        + commands[:k]):
                        f = serial(command, msgs, want, args.limit, meter)
                        cpu_rows.setdefault((name, label), []).append(f)
            finally:
                status = service.stop()
                if status != 0:
                    sys.exit(f"brenvok-mail serve exited {status}:\n"
                             + service.errors())
            print(f"{name}: CPU rounds done", file=sys.stderr)

        # Load.
        offset = 0
        for name, store in stores.items():
            redis = server if store.engine == "redis" else None
            phases = [("one process", 0), ("thin client", 4),
                      ("thin client", 16), ("brenvok-client", 4)]
            if name == "QDBM":
                phases.append(("bogofilter -p -e", 0))
            for label, workers in phases:
                service = None
                want = [wants[name][p] for p in tests]
                meter_redis = redis
                if label in CLIENTS:
                    service = Service(
                        prog, store.dir,
                        os.path.join(work, f"{name}-{label[0]}{workers}.sock"),
                        workers)
                    command = ("client", one_process(store.dir)
                               + [f"--server=unix:{service.path}"])
                    if label == "brenvok-client":
                        command = ("client",
                                   tiny_client(store.dir, service.path))
                elif label == "one process":
                    command = ("one", one_process(store.dir))
                else:
                    command = ("bogofilter", bogo.delivery())
                    want = [wants["bogofilter"][p] for p in tests]
                    meter_redis = None
                try:
                    f = load(command, tests, want, args.loops,
                             args.load_seconds, args.limit, offset,
                             Meter(service, meter_redis))
                finally:
                    if service:
                        status = service.stop()
                        if status != 0:
                            sys.exit(f"brenvok-mail serve exited {status}:\n"
                                     + service.errors())
                offset += 7919  # each phase starts on other messages
                load_rows.append((name, label, workers, f))
                print(f"{name}: load, {label}"
                      + (f", {workers} workers" if workers else "")
                      + " done", file=sys.stderr)
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)

    report(args, versions, load_before, cpu_rows, load_rows, same_as_qdbm,
           len(tests))


def ratios(cpu_rows, store, a, b):
    ra, rb = cpu_rows.get((store, a)), cpu_rows.get((store, b))
    if not ra or not rb:
        return None
    return [x["total"] / y["total"] for x, y in zip(ra, rb)]


def rng(values, digits=2):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}..{max(values):.{digits}f})")


def summarize(cpu_rows, load_rows):
    out = []
    for store in ("QDBM", "Redis"):
        for label in CLIENTS:
            r = ratios(cpu_rows, store, label, "one process")
            if not r:
                continue
            med = statistics.median(r)
            if max(r) <= 0.5:
                verdict = "meets the target of half in every round"
            elif med <= 0.5:
                verdict = ("meets the target of half in the median but not "
                           "in every round")
            else:
                verdict = "does not meet the target of half"
            out.append(
                f"On the {store} store "
                f"{'the ' if label == 'thin client' else ''}{label} and the "
                "service together "
                f"spend {med:.2f} ({min(r):.2f}..{max(r):.2f}) times the "
                f"one-process filter's CPU per message: it {verdict}.")
    tiny = cpu_rows.get(("QDBM", "brenvok-client"))
    if tiny:
        out.append(
            "brenvok-client alone spends "
            f"{1000 * statistics.median(f['client'] for f in tiny):.3f} ms "
            "of CPU per message on the QDBM store.")
    one = cpu_rows.get(("QDBM", "one process"))
    true = cpu_rows.get(("QDBM", "/bin/true"))
    start = cpu_rows.get(("QDBM", "brenvok-mail --version"))
    if one and true and start:
        def med(fs):
            return statistics.median(f["total"] for f in fs)
        out.append(
            f"Starting and ending a process costs {1000 * med(true):.2f} ms "
            f"here (/bin/true) and brenvok-mail --version "
            f"{1000 * med(start):.2f} ms, while the target leaves the client "
            f"and the service together {500 * med(one):.2f} ms, half the "
            f"one-process filter's {1000 * med(one):.2f} ms.")
    b = ratios(cpu_rows, "QDBM", "thin client", "bogofilter -p -e")
    a = ratios(cpu_rows, "QDBM", "one process", "bogofilter -p -e")
    c = ratios(cpu_rows, "QDBM", "brenvok-client", "bogofilter -p -e")
    if a and b and c:
        out.append(
            f"Against bogofilter -p -e the one-process filter spends "
            f"{statistics.median(a):.2f} times its CPU, the thin client "
            f"with the service {statistics.median(b):.2f} times and "
            f"brenvok-client with the service {statistics.median(c):.2f} "
            "times.")
    for store in ("QDBM", "Redis"):
        rows = {(label, w): f for s, label, w, f in load_rows if s == store}
        one, four = rows.get(("one process", 0)), rows.get(("thin client", 4))
        sixteen = rows.get(("thin client", 16))
        tiny = rows.get(("brenvok-client", 4))
        if not (one and four and sixteen and tiny):
            continue
        bad = sum(f["wrong"] + f["fell"] + f["failed"]
                  for (label, _), f in rows.items()
                  if label != "bogofilter -p -e")
        lost = ("no delivery was wrong, fell back or failed" if bad == 0 else
                f"{bad} deliveries were wrong, fell back or failed (see the "
                "table)")
        out.append(
            f"Under {store} load the service gave {four['rate']:.0f} "
            f"deliveries/s with 4 workers and {sixteen['rate']:.0f} with 16 "
            f"to the thin client and {tiny['rate']:.0f} with 4 to "
            f"brenvok-client, against {one['rate']:.0f} for the one-process "
            f"filter (p99 {1000 * four['p99']:.1f}, "
            f"{1000 * sixteen['p99']:.1f}, {1000 * tiny['p99']:.1f} and "
            f"{1000 * one['p99']:.1f} ms), and {lost}.")
    return " ".join(out)


def report(args, versions, load_before, cpu_rows, load_rows, same_as_qdbm,
           n_tests):
    commit = bench.source_commit()
    model = bench.cpu_model()
    ms = 1000
    lines = [
        "# The service and its thin client against the one-process filter",
        "",
        f"{platform.system()} {platform.release()}, {model}, "
        f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}; "
        f"1-minute load average {load_before:.1f} at the start, "
        f"{os.getloadavg()[0]:.1f} at the end), "
        f"{time.strftime('%Y-%m-%d')}; {versions['brenvok-mail']} built "
        f"from {commit} (build-release), bogofilter {versions['bogofilter']}"
        + (f", Redis {versions['redis']} (a server of the benchmark's own on "
           "a Unix socket, no persistence)" if "redis" in versions else "")
        + f", Python {versions['python']}. Every store trained on "
        f"{args.train // 2} clean (easy-ham-1) and "
        f"{args.train - args.train // 2} junk (spam-1) messages; the test "
        f"set is the other {n_tests} corpus messages in a fixed shuffled "
        "order. One process: brenvok-mail -D STORE filter --log=stderr < "
        "FILE; thin client: the same with --server=unix:PATH, answered by "
        "brenvok-mail -D STORE serve --socket=PATH --log=none; "
        "brenvok-client: brenvok-client -D STORE --log=stderr "
        "--server=unix:PATH < FILE, answered by the same service; bogofilter: "
        "bogofilter -d STORE -p -e < FILE, on a store trained on the same "
        "messages.",
        "",
        "## What the numbers show",
        "",
        summarize(cpu_rows, load_rows),
        "",
        "## CPU per message",
        "",
        f"{args.rounds} rounds of {args.messages} messages delivered one "
        "after another by each command in turn (other messages each round, "
        "the same for every command within it; the order rotated each "
        f"round; {WARMUP} messages of warm-up before each). Client: the "
        "delivery processes' user + system time; service: brenvok-mail "
        "serve's parent and 4 workers, and redis-server: its threads, on "
        "CPU over the same messages. Medians of the rounds; wall is the "
        "median delivery's. Wrong: output not byte-identical to the "
        "one-process filter's (bogofilter's own for bogofilter); fell back: "
        "the client got no answer and filtered the message itself. "
        "/bin/true and brenvok-mail --version, given the same messages on "
        "their standard input, filter nothing: they show what starting a "
        "process costs.",
        "",
        "| store | command | client ms/msg | service ms/msg | "
        "redis-server ms/msg | total CPU ms/msg | wall ms/msg | wrong | "
        "fell back |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for (store, label), fs in cpu_rows.items():
        def med(k):
            return statistics.median(f[k] for f in fs)
        service = f"{ms * med('service'):.3f}" if label in CLIENTS \
            else "-"
        redis = f"{ms * med('redis'):.3f}" if store == "Redis" else "-"
        lines.append(
            f"| {store} | {label} | {ms * med('client'):.3f} | {service} | "
            f"{redis} | {ms * med('total'):.3f} | {ms * med('wall'):.2f} | "
            f"{sum(f['wrong'] for f in fs)} | {sum(f['fell'] for f in fs)} |")
    lines += [
        "",
        "Total CPU per message, ratio round by round: median (min..max).",
        "",
        "| store | client | with the service / one process | target | "
        "with the service / bogofilter | brenvok-client / thin client |",
        "|---|---|---|---|---|---|",
    ]
    for store in ("QDBM", "Redis"):
        for label in CLIENTS:
            r = ratios(cpu_rows, store, label, "one process")
            if not r:
                continue
            met = ("met in every round" if max(r) <= 0.5 else
                   "met in the median only" if statistics.median(r) <= 0.5
                   else "not met")
            b = ratios(cpu_rows, store, label, "bogofilter -p -e")
            t = (ratios(cpu_rows, store, label, "thin client")
                 if label == "brenvok-client" else None)
            lines.append(f"| {store} | {label} | {rng(r)} | at most 0.50: "
                         f"{met} | {rng(b) if b else '-'} | "
                         f"{rng(t) if t else '-'} |")
    lines += [
        "",
        "## Load",
        "",
        f"{args.loops} loops at once, each delivering one message after "
        f"another, a process each, for {args.load_seconds:g} s (the phases "
        "one after another, in the order of the table); deliveries still "
        "running at the end finish and count. Per s: deliveries over the "
        "time until the last ended; wall times from a delivery's start to "
        "its exit, percentiles by nearest rank; CPU: the deliveries' own "
        "with the service's and redis-server's over the phase, per "
        "delivery; redis-server busy: its CPU over the phase's wall time "
        "(it runs its commands on one thread). Wrong: output not "
        "byte-identical to the expected one; "
        "fell back: the client filtered the message itself; failed: exit "
        "status not 0 (or killed after "
        f"{args.limit:g} s).",
        "",
        "| store | command | workers | deliveries | per s | p50 ms | "
        "p99 ms | max ms | CPU ms/msg | redis-server busy | wrong | "
        "fell back | failed |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for store, label, workers, f in load_rows:
        busy = ("-" if f["redis_busy"] is None else
                f"{100 * f['redis_busy']:.0f}%")
        lines.append(
            f"| {store} | {label} | {workers or '-'} | {f['n']} | "
            f"{f['rate']:.0f} | {ms * f['p50']:.1f} | {ms * f['p99']:.1f} | "
            f"{ms * f['max']:.1f} | {ms * f['cpu']:.3f} | {busy} | "
            f"{f['wrong']} | {f['fell']} | {f['failed']} |")
    notes = []
    if same_as_qdbm is not None:
        notes.append(
            "The one-process filter's outputs on the Redis store are "
            + ("byte-identical to those on the QDBM store, message for "
               "message." if same_as_qdbm else
               "NOT all byte-identical to those on the QDBM store."))
    respawned = [f"{s}, {label}" for (s, label), fs in cpu_rows.items()
                 if any(f["respawned"] for f in fs)]
    respawned += [f"{s}, load, {w} workers" for s, label, w, f in load_rows
                  if f["respawned"]]
    if respawned:
        notes.append("A worker of the service ended and was started again "
                     "during: " + "; ".join(respawned) + " (its CPU before "
                     "it ended is not counted).")
    notes.append("The milter (serve --milter) is not measured here but on "
                 "its own; this benchmark drives the service's own socket "
                 "protocol only.")
    lines += ["", "## Notes", ""] + [f"- {n}" for n in notes]
    errors = [f"{s}, {label}: {e}" for (s, label), fs in cpu_rows.items()
              for f in fs for e in f["errors"]]
    errors += [f"{s}, load, {label}, {w or '-'} workers: {e}"
               for s, label, w, f in load_rows for e in f["errors"]]
    if errors:
        lines += ["", "## Deliveries that went wrong (the first few)", ""]
        lines += ["- " + e.replace("\n", " ") for e in errors[:20]]
    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

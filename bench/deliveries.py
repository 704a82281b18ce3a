"""How long mail deliveries wait while a long learning run goes on:
brenvok-mail against bogofilter.

Each filter gets a store of its own in a fresh temporary folder, first
trained on 500 corpus messages (the first 250 of easy-ham-1 as clean, the
first 250 of spam-1 as junk). Then one learner learns 4,000 more corpus
messages as junk, from a directory of message files:

    brenvok-mail -D STORE -q learn --junk DIR
    bogofilter -d STORE -s -B DIR/FILE...       (its bulk learner)

They are the first files of the rest of the corpus (spam-1, spam-2,
easy-ham-1, easy-ham-2, hard-ham-1, in that order) that brenvok-mail's
ledger takes as new messages, found by a trial run on a scratch copy, so
that both learn the very same messages; the ham among them is learned as
junk too, which costs a learner what learning it as clean would. This is
done --rounds times, each time on a fresh copy of the trained store. The
learn counts and the learner's exit status are checked afterwards; a
learner that gives up waiting for the lock (75) is reported, not fatal,
and so is one still running after --learner-limit seconds, which is
stopped then (SIGTERM, and SIGKILL 5 seconds later): a writer that never
finds the store free of readers would otherwise hold the benchmark up
for good.

While the learner runs, 32 delivery loops, each a process of this script
of its own, start one delivery after another, a process per message, the
message written to its standard input and its output read back, as a
delivery agent pipes mail through a filter:

    brenvok-mail -D STORE filter --timeout=2 --log=stderr
    bogofilter -d STORE -p -e

until the learner has exited; a delivery started before then counts as
one during learning. The loops are started and ready before the learner
starts, and go the moment it has. The messages are all corpus messages in
a fixed shuffled order, the loops taking them in turn. A delivery gave a
verdict when brenvok-mail's output starts with an "X-Brenvok: " field
(after a leading "From " line) and its standard error says nothing of
"busy", or when bogofilter exits with 0, 1 or 2 and its output's header
holds an "X-Bogosity: " field. A delivery still running after --limit
seconds is killed and counts as one without a verdict.

The same loops also run for --baseline seconds with no learner, before
the learning (on the trained store) and after it (on the grown store of
the last round), so that what the learner costs the deliveries is told
from what the store's size costs them. Reported for each filter and
phase: deliveries, those without a verdict, deliveries per second, and the
50th and 99th percentiles (nearest rank) and the maximum of a delivery's
wall time from its start to its exit; and for the learner, the median of
the rounds of its wall time and CPU (user and system time from wait4), and
its wall time in one more run with no delivery going on, and its CPU
per message learned against bogofilter's.
At most the 32 deliveries and the learner run at once (besides the loops'
own processes, which wait for their delivery).

    python3 bench/deliveries.py [--brenvok-mail PATH] [--corpus DIR]
        [--train N] [--messages N] [--rounds N] [--loops N]
        [--baseline SECS] [--timeout SECS] [--limit SECS]
        [--learner-limit SECS] [--filters LIST] [--raw FILE]
        [--markdown FILE]

Defaults: brenvok-mail from build-release/ (else build/), the corpus where
bench/common.sh keeps it, 500 and 4,000 messages, 5 rounds, 32 loops, 5
seconds of baseline, filter --timeout=2, a limit of 300 seconds for a
delivery and of 300 seconds for a learner, both
filters. bench/deliveries.sh installs bogofilter, fetches the corpus,
builds build-release and writes bench/deliveries-results.md.
"""

import argparse
import csv
import math
import multiprocessing
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (corpus folders, defaults, report)

# The folders the learner's messages come from, in order, after the
# messages of the first training.
LEARN_FOLDERS = ("spam-1", "spam-2", "easy-ham-1", "easy-ham-2", "hard-ham-1")


quiet = bench.quiet


def header_of(out):
    """The header of a message as written out, without a leading "From "
    line."""
    if out.startswith(b"From "):
        out = out[out.find(b"\n") + 1:]
    for end in (b"\n\n", b"\r\n\r\n"):
        at = out.find(end)
        if at >= 0:
            return out[:at + 1]
    return out


class BrenvokMail:
    name = "brenvok-mail"

    def __init__(self, program, store, timeout):
        self.program = program
        self.store = store
        self.timeout = timeout

    def train(self, ham, spam):
        quiet([self.program, "-D", self.store, "-q", "learn", "--clean"]
              + ham, "brenvok-mail learn --clean")
        quiet([self.program, "-D", self.store, "-q", "learn", "--junk"]
              + spam, "brenvok-mail learn --junk")

    def learner(self, folder, files):
        return [self.program, "-D", self.store, "-q", "learn", "--junk",
                folder]

    def delivery(self):
        return [self.program, "-D", self.store, "filter",
                f"--timeout={self.timeout:g}", "--log=stderr"]

    @staticmethod
    def verdict(status, out, err):
        if out.startswith(b"From "):
            out = out[out.find(b"\n") + 1:]
        return (status == 0 and out.startswith(b"X-Brenvok: ")
                and b"busy" not in err)

    def junk_learned(self):
        with open(os.path.join(self.store, "status.dat")) as f:
            m = re.search(r"^junk_learn_count=(\d+)$", f.read(), re.M)
        return int(m.group(1)) if m else 0


class Bogofilter:
    name = "bogofilter"

    def __init__(self, store):
        self.store = store

    def train(self, ham, spam):
        os.makedirs(self.store, exist_ok=True)
        quiet(["bogofilter", "-d", self.store, "-n", "-B"] + ham,
              "bogofilter -n -B")
        quiet(["bogofilter", "-d", self.store, "-s", "-B"] + spam,
              "bogofilter -s -B")

    def learner(self, folder, files):
        return ["bogofilter", "-d", self.store, "-s", "-B"] + files

    def delivery(self):
        return ["bogofilter", "-d", self.store, "-p", "-e"]

    @staticmethod
    def verdict(status, out, err):
        return status in (0, 1, 2) and (
            b"\nX-Bogosity: " in b"\n" + header_of(out))

    def junk_learned(self):
        # bogoutil -w prints "spam good" counts of each word asked for; the
        # message counts are kept as the word .MSG_COUNT.
        proc = subprocess.run(
            ["bogoutil", "-w", os.path.join(self.store, "wordlist.db")],
            input=b".MSG_COUNT\n", stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        for line in proc.stdout.decode("utf-8", "replace").splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[0] == ".MSG_COUNT":
                return int(fields[1])
        sys.exit("bogoutil -w gave no .MSG_COUNT")


def loop(argv, verdict, messages, first, step, limit, ready, go, stop,
         conn):
    """One delivery loop, a process of its own (forked: the messages and
    the verdict test come with it): delivers messages first, first + step,
    ... one after another from go until stop, and sends back every delivery
    as (start, end, verdict), in perf_counter seconds, the system's
    monotonic clock."""
    records = []
    i = first
    ready.wait()
    go.wait()
    while not stop.is_set():
        data = messages[i % len(messages)]
        i += step
        start = time.perf_counter()
        try:
            proc = subprocess.run(argv, input=data, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=limit)
            end = time.perf_counter()
            ok = verdict(proc.returncode, proc.stdout, proc.stderr)
        except subprocess.TimeoutExpired:
            end = time.perf_counter()
            ok = False
        records.append((start, end, ok))
    conn.send(records)
    conn.close()


class Loops:
    """--loops delivery loops, each a process of its own, so that starting
    the deliveries and reading their output is not held up by one
    interpreter's lock: their start-up is over before go(), and stop()
    lets each finish the delivery in hand."""

    def __init__(self, filt, messages, loops, limit, offset):
        self.ready = multiprocessing.Barrier(loops + 1)
        self.go_event = multiprocessing.Event()
        self.stop_event = multiprocessing.Event()
        self.procs = []
        for k in range(loops):
            mine, theirs = multiprocessing.Pipe(duplex=False)
            proc = multiprocessing.Process(
                target=loop, daemon=True,
                args=(filt.delivery(), filt.verdict, messages, offset + k,
                      loops, limit, self.ready, self.go_event,
                      self.stop_event, theirs))
            proc.start()
            theirs.close()
            self.procs.append((proc, mine))
        self.ready.wait()

    def go(self):
        self.go_event.set()

    def stop(self):
        self.stop_event.set()
        records = []
        for proc, conn in self.procs:
            records += conn.recv()
            proc.join()
        return records


def nearest_rank(sorted_values, p):
    return sorted_values[max(0, math.ceil(p * len(sorted_values)) - 1)]


def summary(records, seconds):
    walls = sorted(end - start for start, end, _ in records)
    return {"n": len(records),
            "missed": sum(1 for *_, ok in records if not ok),
            "rate": len(records) / seconds,
            "p50": nearest_rank(walls, 0.50), "p99": nearest_rank(walls, 0.99),
            "max": walls[-1]}


def run_filter(filt, messages, folder, files, args, raw):
    """The phases for one filter: the idle loops on the trained store, the
    learner once alone, then --rounds learning runs with the loops, each on
    a fresh copy of the trained store, then the idle loops on the grown
    store of the last. Returns the phases' summaries, the learner's figures
    of each round and its wall seconds alone."""
    phases = {}
    offset = 0

    def deliveries(phase, seconds):
        nonlocal offset
        loops = Loops(filt, messages, args.loops, args.limit, offset)
        offset += 7919  # each phase starts on other messages
        t0 = time.perf_counter()
        loops.go()
        time.sleep(seconds)
        records = loops.stop()
        # Deliveries still running at the stop finish into the records;
        # the rate is over the time until the last of them ended.
        phases[phase] = summary(records,
                                max(end for _, end, _ in records) - t0)
        raw.extend((filt.name, phase, 0, s - t0, e - t0, ok)
                   for s, e, ok in records)

    trained = filt.store + ".trained"
    shutil.copytree(filt.store, trained)
    deliveries("idle, before", args.baseline)
    # The learner once with no deliveries, for its wall time alone.
    alone = time.perf_counter()
    quiet(filt.learner(folder, files), f"{filt.name} learner")
    alone = time.perf_counter() - alone
    during = []
    rounds = []
    for r in range(args.rounds):
        shutil.rmtree(filt.store)
        shutil.copytree(trained, filt.store)
        os.sync()
        before = filt.junk_learned()
        loops = Loops(filt, messages, args.loops, args.limit, offset)
        offset += 7919
        start = time.perf_counter()
        proc = subprocess.Popen(filt.learner(folder, files),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        loops.go()
        # The learner's standard error is read by a thread, so that a
        # learner that writes much of it never blocks on the pipe.
        err = []
        reader = threading.Thread(
            target=lambda: err.append(proc.stderr.read()))
        reader.start()
        killed = threading.Event()
        exited = threading.Event()

        def kill():
            # bogofilter waiting for its lock does not stop on SIGTERM, so
            # a learner still there 5 seconds later gets SIGKILL.
            killed.set()
            proc.terminate()
            if not exited.wait(5):
                proc.kill()

        timer = threading.Timer(args.learner_limit, kill)
        timer.start()
        # Waited for without reaping it, so that the timer cannot signal
        # another process that took its id.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        end = time.perf_counter()
        exited.set()
        timer.cancel()
        timer.join()
        _, status, usage = os.wait4(proc.pid, 0)
        records = loops.stop()
        reader.join()
        status = os.waitstatus_to_exitcode(status)
        learned = filt.junk_learned() - before
        # A learner that gave up waiting for the lock (75, busy) or was
        # killed at the limit is part of the result: its status and what it
        # learned are reported.
        if killed.is_set():
            status = "killed"
        elif status not in (0, 75) or (status == 0
                                       and learned != len(files)):
            sys.exit(f"{filt.name} learner exited with {status}, learned "
                     f"{learned} of {len(files)}:\n"
                     + err[0].decode("utf-8", "replace")[-2000:])
        mine = [rec for rec in records if rec[0] < end]
        during += mine
        raw.extend((filt.name, "learning", r + 1, s - start, e - start, ok)
                   for s, e, ok in mine)
        rounds.append({"wall": end - start, "user": usage.ru_utime,
                       "sys": usage.ru_stime, "n": len(mine),
                       "status": status, "learned": learned})
    phases["learning"] = summary(during, sum(r["wall"] for r in rounds))
    deliveries("idle, after", args.baseline)
    shutil.rmtree(trained)
    return phases, rounds, alone


def main():
    ap = argparse.ArgumentParser(
        description="delivery wall times while a long learning run goes on: "
        "brenvok-mail against bogofilter")
    ap.add_argument("--brenvok-mail",
                    default=bench.default_program("brenvok-mail"))
    ap.add_argument("--corpus", default=bench.default_corpus())
    ap.add_argument("--train", type=int, default=500,
                    help="messages of the first training, half of each class")
    ap.add_argument("--messages", type=int, default=4000,
                    help="messages the learner learns")
    ap.add_argument("--rounds", type=int, default=5,
                    help="learning runs, each on a fresh copy of the store")
    ap.add_argument("--loops", type=int, default=32,
                    help="parallel delivery loops")
    ap.add_argument("--baseline", type=float, default=5,
                    help="seconds of deliveries with no learner, before and "
                    "after")
    ap.add_argument("--timeout", type=float, default=2,
                    help="brenvok-mail filter --timeout")
    ap.add_argument("--limit", type=float, default=300,
                    help="seconds after which a delivery is killed")
    ap.add_argument("--learner-limit", type=float, default=300,
                    help="seconds after which a learner is killed")
    ap.add_argument("--filters", default="brenvok-mail,bogofilter")
    ap.add_argument("--raw", help="CSV of every delivery")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    mail_prog = os.path.abspath(args.brenvok_mail)
    if not os.path.isdir(os.path.join(args.corpus, "spam-2")):
        sys.exit(f"no corpus at {args.corpus}: bench/deliveries.sh fetches it")
    names = args.filters.split(",")
    if "bogofilter" in names and shutil.which("bogofilter") is None:
        sys.exit("bogofilter is needed (Debian package bogofilter)")

    half = args.train // 2
    ham = bench.messages(args.corpus, "easy-ham-1")[:half]
    spam = bench.messages(args.corpus, "spam-1")[:args.train - half]
    trained = set(ham + spam)
    candidates = [f for folder in LEARN_FOLDERS
                  for f in bench.messages(args.corpus, folder)
                  if f not in trained]
    everything = [f for folder in ("easy-ham-1", "easy-ham-2", "hard-ham-1",
                                   "spam-1", "spam-2")
                  for f in bench.messages(args.corpus, folder)]
    random.Random(1).shuffle(everything)
    messages = []
    for f in everything:
        with open(f, "rb") as m:
            messages.append(m.read())

    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="brenvok-deliveries-")
    raw = []
    results = {}
    try:
        # The first candidates the ledger lets through as new messages.
        trial = BrenvokMail(mail_prog, os.path.join(work, "trial"),
                            args.timeout)
        trial.train(ham, spam)
        out = quiet([mail_prog, "-D", trial.store, "-v", "learn", "--junk"]
                    + candidates, "brenvok-mail learn (trial)")
        shutil.rmtree(trial.store)
        new = [m.group(1) for m in
               re.finditer(r"^(.*):\d+: learned as junk$", out, re.M)]
        if len(new) < args.messages:
            sys.exit(f"only {len(new)} new messages to learn")
        folder = os.path.join(work, "learn")
        os.makedirs(folder)
        files = []
        for f in new[:args.messages]:
            # The folder's name keeps names of different folders apart.
            copy = os.path.join(folder, os.path.basename(os.path.dirname(f))
                                + "." + os.path.basename(f))
            shutil.copyfile(f, copy)
            files.append(copy)

        for name in names:
            store = os.path.join(work, name)
            if name == "brenvok-mail":
                filt = BrenvokMail(mail_prog, store, args.timeout)
            elif name == "bogofilter":
                filt = Bogofilter(store)
            else:
                sys.exit(f"unknown filter {name}")
            filt.train(ham, spam)
            os.sync()
            results[name] = run_filter(filt, messages, folder, files, args,
                                       raw)
            print(f"{name} done", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.raw:
        with open(args.raw, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(["filter", "phase", "round", "start_s", "end_s",
                          "verdict"])
            for name, phase, r, s, e, ok in raw:
                out.writerow([name, phase, r, f"{s:.6f}", f"{e:.6f}",
                              int(ok)])

    # The program's source: the last commit that changed anything outside
    # bench/.
    commit = subprocess.run(["git", "-C", bench.TOP, "log", "-1",
                             "--format=%h", "--", ".", ":!bench"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True).stdout.strip() or "?"
    lines = [
        f"Deliveries during a long learning run, on {os.cpu_count()} cores "
        f"(nproc {len(os.sched_getaffinity(0))}; 1-minute load average "
        f"{load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the "
        "end), "
        f"{time.strftime('%Y-%m-%d')}, "
        f"brenvok-mail built from {commit}. Each store was trained on "
        f"{len(ham)} clean and {len(spam)} junk messages; then one learner "
        f"learns {len(files)} message files as junk, {args.rounds} times, "
        "each on a fresh copy of that store, while "
        f"{args.loops} loops deliver one message after another, a process "
        f"each (brenvok-mail filter --timeout={args.timeout:g}, bogofilter "
        f"-p -e), on all {len(messages)} corpus messages in turn. Idle: the "
        f"same loops for {args.baseline:g} s with no learner, on the "
        "trained store before the learning and on the grown one after it. "
        "Wall times from a delivery's start to its exit, percentiles by "
        "nearest rank; \"learning\" counts the deliveries started while a "
        "learner ran, of all rounds.",
        "",
        "| filter | phase | deliveries | without verdict | per s | p50 ms | "
        "p99 ms | max ms |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for name, (phases, _, _) in results.items():
        for phase in ("idle, before", "learning", "idle, after"):
            s = phases[phase]
            lines.append(
                f"| {name} | {phase} | {s['n']} | {s['missed']} | "
                f"{s['rate']:.0f} | {1000 * s['p50']:.1f} | "
                f"{1000 * s['p99']:.1f} | {1000 * s['max']:.1f} |")
    lines += [
        "",
        f"The learner, median of the {args.rounds} rounds (min to max); "
        "alone: one more run on a fresh copy with no delivery running:",
        "",
        "| learner | learned | exit statuses | wall s | CPU s | user s | "
        "sys s | deliveries a round | wall s alone |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    learners = {"brenvok-mail": "brenvok-mail learn --junk DIR",
                "bogofilter": "bogofilter -s -B FILE..."}

    def med(rounds, f):
        values = [f(r) for r in rounds]
        return (f"{statistics.median(values):.2f} ({min(values):.2f} to "
                f"{max(values):.2f})")

    for name, (_, rounds, alone) in results.items():
        lines.append(
            f"| {learners[name]} | "
            f"{statistics.median(r['learned'] for r in rounds):g} of "
            f"{len(files)} | {' '.join(str(r['status']) for r in rounds)} | "
            f"{med(rounds, lambda r: r['wall'])} | "
            f"{med(rounds, lambda r: r['user'] + r['sys'])} | "
            f"{med(rounds, lambda r: r['user'])} | "
            f"{med(rounds, lambda r: r['sys'])} | "
            f"{statistics.median(r['n'] for r in rounds):g} | {alone:.2f} |")

    # The learner's CPU per message learned, from the same rounds: the
    # median of the CPU of the rounds that learned all the messages, over
    # their number.
    def per_message(name):
        done = [r["user"] + r["sys"] for r in results[name][1]
                if r["status"] == 0 and r["learned"] == len(files)]
        if not done:
            return None, 0
        return 1000 * statistics.median(done) / len(files), len(done)

    if "brenvok-mail" in results and "bogofilter" in results:
        (mine, n_mine) = per_message("brenvok-mail")
        (theirs, n_theirs) = per_message("bogofilter")

        def ms(value, n):
            return ("no round learned them all" if value is None else
                    f"{value:.3f} ms ({n} of {args.rounds} rounds)")

        ratio = ("" if mine is None or theirs is None else
                 f", {mine / theirs:.2f} times bogofilter's")
        lines += [
            "",
            "Learner CPU per message, the median CPU of the rounds that "
            f"learned all {len(files)} messages over their number: "
            f"brenvok-mail {ms(mine, n_mine)}, bogofilter "
            f"{ms(theirs, n_theirs)}{ratio}.",
        ]
    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

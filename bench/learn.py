"""Learning a batch of message files: brenvok-mail learn against brenvok.

Both programs learn the same message files (1,000 of spam-2 as junk, or
with --clean 1,000 of easy-ham-2 as clean) into a fresh copy of one
starting store: easy-ham-1 learned as clean and spam-1 as junk by
brenvok-mail learn, so that it has the ledger seen.db as a mail system's
store has. The messages are the first files of the folder that
brenvok-mail's ledger does not skip as copies of messages learned before
(a trial run on a scratch copy finds them), so both programs learn the
very same messages; the learn count in status.dat is checked after each
run. Each copy is written out to disk (sync) before its run, so that no
dirty page of the copy is left for the learner's fsync to write.

    brenvok -j FILE...                                 (XDG_DATA_HOME=HOME)
    brenvok-mail -q -D HOME/Brenvok learn --junk FILE...   (the same HOME)

Measured, in pairs of runs whose order turns each pair (A B, B A, ...):
- CPU: the user and system seconds of the learning process (its rusage
  from wait4), and the wall seconds from its start to its exit;
- how long the databases' lock is held: while the learner runs, a thread
  of this script reads /proc/locks every --poll milliseconds and notes
  when the learner's process holds a lock (Depot's fcntl write locks on
  junk.db, clean.db and seen.db; a BSD lock would count too). The time
  held is from the first to the last poll that saw one, summed over the
  stretches if it lets go in between (their number is printed). The
  thread polls from before the learner starts (the first read of
  /proc/locks after a quiet while waits some milliseconds for the kernel),
  and the learner is not traced, so this comes from the same runs as the
  CPU and wall figures; it is exact to about one poll interval at each
  end;
- system calls: one more run of each, untimed, under strace -f -c counts
  fsync and fdatasync, msync, rename (renameat, renameat2), pwrite64
  (pwritev) and write.
Medians are printed, and the ratios brenvok-mail / brenvok taken pair by
pair (median, min and max).

    python3 bench/learn.py [--brenvok PATH] [--brenvok-mail PATH]
        [--corpus DIR] [--runs N] [--messages N] [--clean] [--poll MS]
        [--markdown FILE]

Defaults: both programs from build-release/ (else build/), the corpus where
bench/common.sh keeps it, 5 pairs of runs, 1,000 messages, polls every
0.5 ms. bench/learn.sh [runs] installs strace, fetches the corpus and
builds the programs first.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (corpus folders, defaults, Depot counts, report)

# The columns of system calls, and the calls each one counts.
SYSCALLS = {
    "fsync": ("fsync", "fdatasync"),
    "msync": ("msync",),
    "rename": ("rename", "renameat", "renameat2"),
    "pwrite": ("pwrite64", "pwritev", "pwritev2"),
    "write": ("write", "writev"),
}


class LockWatch(threading.Thread):
    """Notes, from /proc/locks, how long process pid holds a file lock.

    It is started before the process and polls from then on: the first
    read of /proc/locks after a quiet while waits for the kernel (an RCU
    grace period, some milliseconds), later ones while it keeps reading do
    not. The process's id is set once it is started; its start-up takes
    some milliseconds before it can open a database."""

    def __init__(self, interval):
        super().__init__(daemon=True)
        self.pid = None
        self.interval = interval
        self.polling = threading.Event()
        self.done = threading.Event()
        self.held = 0.0  # seconds, summed over the stretches
        self.holds = 0  # stretches in which a lock was held

    def holding(self):
        with open("/proc/locks") as f:
            for line in f:
                # "1: POSIX  ADVISORY  WRITE PID MAJ:MIN:INODE START END";
                # a waiter's line has "->" after the number.
                fields = line.split()
                if (len(fields) > 4 and fields[1] != "->"
                        and fields[4] == self.pid):
                    return True
        return False

    def run(self):
        since = last = None
        while not self.done.is_set():
            held = self.holding()
            now = time.perf_counter()
            self.polling.set()
            if held:
                if since is None:
                    since = now
                    self.holds += 1
                last = now
            elif since is not None:
                self.held += last - since
                since = None
            time.sleep(self.interval)
        if since is not None:
            self.held += last - since


def run_learner(argv, env, poll, err_path):
    """Runs argv with its lock watched; returns user, sys and wall seconds,
    seconds the lock was held and the number of holds."""
    watch = LockWatch(poll)
    watch.start()
    watch.polling.wait()  # the slow first read is over
    time.sleep(0.01)
    with open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        watch.pid = str(proc.pid)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    watch.done.set()
    watch.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        with open(err_path, errors="replace") as f:
            tail = f.read()[-2000:]
        sys.exit(f"{argv[0]} exited with {proc.returncode}:\n{tail}")
    return {"user": usage.ru_utime, "sys": usage.ru_stime,
            "cpu": usage.ru_utime + usage.ru_stime, "wall": wall,
            "lock": watch.held, "holds": watch.holds}


def count_calls(argv, env, out):
    """System calls of one run under strace -f -c, by the columns of
    SYSCALLS."""
    names = [n for calls in SYSCALLS.values() for n in calls]
    # A regular expression: names this architecture lacks (rename on
    # arm64) are then no error.
    trace = "trace=/^(" + "|".join(names) + ")$"
    proc = subprocess.run(["strace", "-f", "-c", "-o", out, "--seccomp-bpf",
                           "-e", trace] + argv, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        sys.exit(f"strace {argv[0]} exited with {proc.returncode}")
    calls = {}
    with open(out) as f:
        for line in f:
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            fields = line.split()
            if (len(fields) >= 5 and fields[3].isdigit()
                    and fields[-1] != "total"):
                calls[fields[-1]] = int(fields[3])
    return {col: sum(calls.get(n, 0) for n in names)
            for col, names in SYSCALLS.items()}


def mail(prog, store, *args):
    proc = subprocess.run([prog, "-D", store, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        sys.exit(f"brenvok-mail {args[0]} exited with {proc.returncode}")
    return proc.stdout.decode("utf-8", "replace")


def learn_count(store, cls):
    with open(os.path.join(store, "status.dat")) as f:
        m = re.search(rf"^{cls}_learn_count=(\d+)$", f.read(), re.M)
    return int(m.group(1)) if m else 0


def fresh_copy(start, home):
    shutil.rmtree(home, ignore_errors=True)
    shutil.copytree(start, home)
    os.sync()


def med_range(values, fmt):
    return (f"{format(statistics.median(values), fmt)}x "
            f"({format(min(values), fmt)}x to {format(max(values), fmt)}x)")


def main():
    ap = argparse.ArgumentParser(
        description="brenvok-mail learn against brenvok -j: CPU, wall, lock "
        "held, system calls")
    ap.add_argument("--brenvok", default=bench.default_program("brenvok"))
    ap.add_argument("--brenvok-mail",
                    default=bench.default_program("brenvok-mail"))
    ap.add_argument("--corpus", default=bench.default_corpus())
    ap.add_argument("--runs", type=int, default=5, help="pairs of runs")
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--clean", action="store_true",
                    help="learn easy-ham-2 as clean instead of spam-2 as junk")
    ap.add_argument("--poll", type=float, default=0.5,
                    help="milliseconds between reads of /proc/locks")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    brenvok = os.path.abspath(args.brenvok)
    mail_prog = os.path.abspath(args.brenvok_mail)
    if not os.path.isdir(os.path.join(args.corpus, "spam-2")):
        sys.exit(f"no corpus at {args.corpus}: bench/learn.sh fetches it")
    if shutil.which("strace") is None:
        sys.exit("strace is needed (Debian package strace)")
    cls, folder = ("clean", "easy-ham-2") if args.clean else ("junk", "spam-2")
    names = {"brenvok": f"brenvok -{cls[0]}",
             "mail": f"brenvok-mail learn --{cls}"}

    work = tempfile.mkdtemp(prefix="brenvok-learn-")
    try:
        start = os.path.join(work, "start", "Brenvok")
        mail(mail_prog, start, "-q", "learn", "--clean",
             *bench.messages(args.corpus, "easy-ham-1"))
        mail(mail_prog, start, "-q", "learn", "--junk",
             *bench.messages(args.corpus, "spam-1"))
        tokens = sum(bench.depot_counts(os.path.join(start, db))[0]
                     for db in ("junk.db", "clean.db"))

        # The first files the ledger lets through as new messages.
        trial = os.path.join(work, "trial", "Brenvok")
        shutil.copytree(start, trial)
        out = mail(mail_prog, trial, "-v", "learn", f"--{cls}",
                   *bench.messages(args.corpus, folder))
        shutil.rmtree(os.path.dirname(trial))
        files = [m.group(1) for m in
                 re.finditer(rf"^(.*):\d+: learned as {cls}$", out, re.M)]
        if len(files) < args.messages:
            sys.exit(f"only {len(files)} new messages in {folder}")
        files = files[:args.messages]

        home = os.path.join(work, "home")
        store = os.path.join(home, "Brenvok")
        env = dict(os.environ, XDG_DATA_HOME=home)
        argvs = {"brenvok": [brenvok, f"-{cls[0]}"] + files,
                 "mail": [mail_prog, "-q", "-D", store, "learn", f"--{cls}"]
                 + files}
        before = learn_count(start, cls)
        errors = os.path.join(work, "stderr")
        runs = {k: [] for k in argvs}
        for r in range(args.runs):
            order = ("brenvok", "mail") if r % 2 == 0 else ("mail", "brenvok")
            for k in order:
                fresh_copy(start, store)
                runs[k].append(run_learner(argvs[k], env, args.poll / 1000,
                                           errors))
                if runs[k][-1]["lock"] == 0:
                    sys.exit(f"{names[k]}: /proc/locks never showed its lock")
                learned = learn_count(store, cls) - before
                if learned != len(files):
                    sys.exit(f"{names[k]} learned {learned} of {len(files)}")
            print(f"pair {r + 1} of {args.runs} done", file=sys.stderr)
        calls = {}
        for k in argvs:
            fresh_copy(start, store)
            calls[k] = count_calls(argvs[k], env, os.path.join(work, "strace"))
        fs_type = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work],
                                 stdout=subprocess.PIPE,
                                 text=True).stdout.strip() or "?"
    finally:
        shutil.rmtree(work, ignore_errors=True)

    n = len(files)
    lines = [
        f"Learning {n} message files of {folder} as {cls} into a fresh copy "
        f"of a store of {tokens} tokens (easy-ham-1 clean and spam-1 junk, "
        f"learned by brenvok-mail) on {fs_type}; median of {args.runs} pairs "
        f"of runs, the lock read from /proc/locks every {args.poll:g} ms; "
        "system calls counted by strace -f -c in one more run of each.",
        "",
        "| program | user ms | sys ms | CPU ms | CPU ms/msg | wall ms | lock "
        "held ms | held/wall | holds | " + " | ".join(SYSCALLS) + " |",
        "|---|" + "---|" * (8 + len(SYSCALLS)),
    ]
    for k in argvs:
        med = {f: statistics.median(run[f] for run in runs[k])
               for f in runs[k][0]}
        lines.append(
            f"| {names[k]} | {1000 * med['user']:.0f} | "
            f"{1000 * med['sys']:.0f} | {1000 * med['cpu']:.0f} | {1000 * med['cpu'] / n:.3f} | "
            f"{1000 * med['wall']:.0f} | {1000 * med['lock']:.0f} | "
            f"{med['lock'] / med['wall']:.2f} | {med['holds']:g} | "
            + " | ".join(str(calls[k][c]) for c in SYSCALLS) + " |")
    ratio = {f: [m[f] / b[f] for m, b in zip(runs["mail"], runs["brenvok"])]
             for f in ("cpu", "wall", "lock")}
    lines += [
        "",
        f"{names['mail']} / {names['brenvok']}, the median of the "
        f"{args.runs} pair ratios (min to max): CPU "
        f"{med_range(ratio['cpu'], '.2f')}, wall "
        f"{med_range(ratio['wall'], '.2f')}, lock held "
        f"{med_range(ratio['lock'], '.2f')}.",
    ]
    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

"""What the milter costs a message against the one-process filter: CPU per
message, paired round by round, on the test corpus (tests/data/corpus, the
store trained on all of it).

Each round delivers the same messages twice: once through the one-process
filter (brenvok-mail -D STORE filter < FILE, a process each; its CPU is the
children's user + system time), and once to brenvok-mail serve --milter,
driven by miltertest as a mail server would (tests/milter/send.lua, which
also checks that each message came back tagged), one connection per
message as Postfix opens one per SMTP session, which commonly carries one
message. The milter's CPU is the time on CPU of its process over those
messages, all its threads, from schedstat; miltertest's own time is the
mail server's and not counted. The order of the two turns each round. The
aim: the milter at most a quarter of the one-process filter. Each round
also sends the same messages in one session (tests/milter/session.lua,
checking each field too), which shows what a message costs without its
connection.

    python3 bench/milter.py --brenvok-mail PATH [--rounds N] [--markdown FILE]
"""
import argparse
import os
import platform
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from service import cpu_of_tree  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def corpus():
    out = []
    for kind in ("junk", "clean"):
        d = os.path.join(SRC, "tests", "data", "corpus", kind)
        out += sorted(os.path.join(d, f) for f in os.listdir(d)
                      if f.endswith(".eml"))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brenvok-mail", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--markdown")
    args = ap.parse_args()
    prog = os.path.abspath(args.brenvok_mail)
    if shutil.which("miltertest") is None:
        sys.exit("miltertest is not installed")
    messages = corpus()
    work = tempfile.mkdtemp(prefix="brenvok-milter-bench-")
    store = os.path.join(work, "store")
    junk = [m for m in messages if "/junk/" in m]
    clean = [m for m in messages if "/clean/" in m]
    subprocess.run([prog, "-D", store, "-q", "learn", "--junk"] + junk,
                   check=True)
    subprocess.run([prog, "-D", store, "-q", "learn", "--clean"] + clean,
                   check=True)
    sock = os.path.join(work, "milter.sock")
    milter = subprocess.Popen([prog, "-D", store, "serve",
                               "--milter=unix:" + sock, "--log=none"])
    for _ in range(500):
        if os.path.exists(sock):
            break
        time.sleep(0.01)
    send = os.path.join(SRC, "tests", "milter", "send.lua")
    # The field each message must come back with: the filter's own.
    values = {}
    for m in messages:
        with open(m, "rb") as stdin:
            out = subprocess.run([prog, "-D", store, "filter", "--log=none"],
                                 stdin=stdin, capture_output=True,
                                 check=True).stdout
        for line in out.split(b"\n"):
            if line.startswith(b"X-Brenvok:"):
                values[m] = line[len(b"X-Brenvok:"):].rstrip(b"\r").decode()
                break

    def filter_round():
        before = children_cpu()
        for m in messages:
            with open(m, "rb") as stdin:
                subprocess.run([prog, "-D", store, "filter", "--log=none"],
                               stdin=stdin, stdout=subprocess.DEVNULL,
                               check=True)
        return (children_cpu() - before) / len(messages)

    listing = os.path.join(work, "messages.tsv")
    with open(listing, "w") as out:
        for m in messages:
            out.write(f"{m}\t{values[m]}\n")
    session_lua = os.path.join(SRC, "tests", "milter", "session.lua")

    def session_round():
        before, _ = cpu_of_tree(milter.pid)
        subprocess.run(["miltertest", "-s", session_lua, "-D",
                        "socket=unix:" + sock, "-D", "list=" + listing],
                       stdout=subprocess.DEVNULL, check=True)
        after, _ = cpu_of_tree(milter.pid)
        return (after - before) / len(messages)

    def milter_round():
        before, _ = cpu_of_tree(milter.pid)
        for m in messages:
            subprocess.run(["miltertest", "-s", send, "-D",
                            "socket=unix:" + sock, "-D", "file=" + m, "-D",
                            "expect=tagged", "-D", "value=" + values[m]],
                           stdout=subprocess.DEVNULL,
                           check=True)
        after, _ = cpu_of_tree(milter.pid)
        return (after - before) / len(messages)

    rows = []
    try:
        milter_round()  # warm-up
        for r in range(args.rounds):
            if r % 2 == 0:
                f = filter_round()
                m = milter_round()
            else:
                m = milter_round()
                f = filter_round()
            rows.append((f, m, session_round()))
    finally:
        milter.send_signal(signal.SIGTERM)
        milter.wait()
        shutil.rmtree(work, ignore_errors=True)
    ratios = [m / f for f, m, _ in rows]
    session_ratios = [s / f for f, _, s in rows]
    f_ms = statistics.median(f for f, _, _ in rows) * 1000
    m_ms = statistics.median(m for _, m, _ in rows) * 1000
    s_ms = statistics.median(s for _, _, s in rows) * 1000
    ratio = statistics.median(ratios)
    verdict = "met" if ratio <= 0.25 else "not met"
    text = (
        "# The milter against the one-process filter\n\n"
        f"{platform.system()} {platform.release()}, {os.cpu_count()} cores "
        f"(1-minute load {os.getloadavg()[0]:.1f} at the end), "
        f"{time.strftime('%Y-%m-%d')}; {len(messages)} messages of "
        "tests/data/corpus a round, the store trained on all of them, "
        f"{args.rounds} paired rounds, the order turned each round.\n\n"
        "| | CPU ms per message (median of rounds) |\n|---|---|\n"
        f"| one-process filter (`filter < FILE`) | {f_ms:.3f} |\n"
        f"| milter (`serve --milter`, its process only), a connection "
        f"per message | {m_ms:.3f} |\n"
        f"| milter, all the messages in one session | {s_ms:.3f} |\n\n"
        f"Milter / one-process filter, round by round, a connection per "
        f"message: {ratio:.3f} ({min(ratios):.3f} to {max(ratios):.3f}); "
        f"the aim of at most 0.25 is {verdict}. In one session: "
        f"{statistics.median(session_ratios):.3f} "
        f"({min(session_ratios):.3f} to {max(session_ratios):.3f}), so a "
        f"connection costs the milter about {m_ms - s_ms:.3f} ms of its "
        "own. Every message came back tagged with the filter's own field "
        "(send.lua and session.lua check it).\n")
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(text)


if __name__ == "__main__":
    main()

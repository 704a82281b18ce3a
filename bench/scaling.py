"""How brenvok's costs grow, with bogofilter beside it for comparison.

1. With the store: both filters learn the corpus training set once, then
   `rounds` times over with every word of every body varied (a suffix per
   round), so that the store grows about tenfold; the test set is
   classified in one process and one process per message on a sample after
   the first and after the last round.
2. With the message: plain-text messages of 10 KB to 10 MB made of corpus
   text are classified and learned, one process each, against the store
   trained once; time and peak RSS of each.
3. Big messages: 10 MB and 100 MB messages whose one text part is plain
   text, base64-encoded text or HTML, through brenvok-mail filter (on
   standard input, --max-size raised) and classify (the file), against
   bogofilter; peak RSS and the verdict with its probability, for each
   brenvok-mail given (--before: an older build beside this one).

    python3 bench/scaling.py --brenvok build-release/brenvok --corpus DIR
    python3 bench/scaling.py --brenvok build-release/brenvok --corpus DIR \
        --big-only --before old-build/brenvok-mail

brenvok-mail is taken from beside brenvok unless --brenvok-mail names it.
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the protocol's filters and helpers)


def varied_copy(src, dst, suffix):
    """Writes src to dst with a suffix on every word of its body."""
    with open(src, "rb") as f:
        data = f.read()
    head, sep, body = data.partition(b"\n\n")
    body = re.sub(rb"([A-Za-z]{3,})", lambda m: m.group(1) + suffix, body)
    with open(dst, "wb") as f:
        f.write(head + sep + body)


def tokens_in(filt):
    """Records in both of brenvok's stores (-s -v lists one per line)."""
    out, _, _, _, _ = bench.run([filt.program, "-s", "-v"], filt.env())
    counters = ("junk_words:", "nojunk_words:", "junk_learned_num:",
                "nojunk_learned_num:")
    return sum(1 for line in out.splitlines()
               if re.match(r"^\S+: -?\d+$", line) and not line.startswith(counters))


def classify_costs(filters, tests, sample, runs):
    rows = {}
    for f in filters:
        batch, one = [], []
        for _ in range(runs):
            _, wall, cpu, rss = f.classify(tests)
            batch.append(cpu)
            one.append(bench.per_process(f, sample))
        rows[f.name] = (1000 * statistics.median(batch) / len(tests),
                        1000 * statistics.median(one) / len(sample))
    return rows


def make_message(corpus_files, size, path):
    """A plain-text message of about size bytes of corpus body text."""
    text = []
    total = 0
    i = 0
    while total < size:
        with open(corpus_files[i % len(corpus_files)], "rb") as f:
            body = f.read().partition(b"\n\n")[2]
        body = body.replace(b"\r", b"")
        text.append(body)
        total += len(body)
        i += 1
    body = b"".join(text)[:size]
    with open(path, "wb") as f:
        f.write(b"From: a@example.org\nTo: b@example.org\nSubject: size "
                + str(size).encode() + b"\nContent-Type: text/plain; "
                b"charset=us-ascii\n\n" + body)


def big_message(corpus_files, kind, size, path):
    """A message of about size bytes whose one text part is corpus body
    text: plain, base64-encoded or HTML."""
    import base64
    head = (b"From: a@example.org\nTo: b@example.org\nSubject: %s %d\n"
            % (kind.encode(), size))
    if kind == "plain":
        make_message(corpus_files, size, path)
        return
    tmp = path + ".body"
    if kind == "base64":
        make_message(corpus_files, size * 3 // 4, tmp)
        with open(tmp, "rb") as f:
            body = f.read().partition(b"\n\n")[2]
        part = (b"Content-Type: text/plain; charset=iso-8859-1\n"
                b"Content-Transfer-Encoding: base64\n\n"
                + base64.encodebytes(body))
    else:
        make_message(corpus_files, size * 4 // 5, tmp)
        with open(tmp, "rb") as f:
            body = f.read().partition(b"\n\n")[2]
        paras = body.replace(b"&", b"&amp;").replace(b"<", b"&lt;").split(b"\n\n")
        part = (b"Content-Type: text/html; charset=us-ascii\n\n"
                b"<html><body>\n"
                + b"\n".join(b"<p>" + p + b"</p>" for p in paras)
                + b"\n</body></html>\n")
    os.unlink(tmp)
    with open(path, "wb") as f:
        f.write(head + part)


def big_messages(args, mail_tools, bogofilter, brenvok_dir, corpus_files,
                 workdir):
    """Part 3: peak RSS and verdicts of big messages, as table lines."""
    names = list(mail_tools)
    lines = [
        "",
        "Big messages, one text part each: peak RSS (MB) of one process, "
        "median of " + f"{args.runs} runs, and the verdict line "
        "(brenvok-mail: verdict and probability of classify; filter's "
        "X-Brenvok field says the same). "
        + "; ".join(f"{n}: {p}" for n, p in mail_tools.items()) + ".",
        "",
        "| message | size MB | "
        + " | ".join(f"{n} filter | {n} classify" for n in names)
        + " | bogofilter | verdicts |",
        "|---|---|" + "---|---|" * len(names) + "---|---|",
    ]
    for size in (10_000_000, 100_000_000):
        for kind in ("plain", "base64", "html"):
            path = os.path.join(workdir, f"big-{kind}-{size}.eml")
            big_message(corpus_files, kind, size, path)
            cells = [kind, f"{os.path.getsize(path) / 1e6:.1f}"]
            verdicts = []
            for name, tool in mail_tools.items():
                base = [tool, "-q", "-D", os.path.join(brenvok_dir, "Brenvok")]
                for argv, stdin in ((base + ["filter", "--max-size=1G"], path),
                                    (base + ["classify", path], None)):
                    rsss, out = [], ""
                    for _ in range(args.runs):
                        with open(stdin or os.devnull, "rb") as inp:
                            out, _, _, rss, _ = bench.run(argv, None, inp)
                        rsss.append(rss)
                    cells.append(f"{statistics.median(rsss) / 1024:.1f}")
                    if stdin is None:
                        verdicts.append(f"{name}: "
                                        + out.strip().rpartition(": ")[2])
                    else:
                        field = out.partition("\n")[0]
                        verdicts.append(f"{name} filter: "
                                        + field.partition(": ")[2])
            rsss = []
            for _ in range(args.runs):
                with open(path, "rb") as inp:
                    out, _, _, rss, _ = bench.run(
                        ["bogofilter", "-d", bogofilter.dir, "-v"], None, inp)
                rsss.append(rss)
            cells.append(f"{statistics.median(rsss) / 1024:.1f}")
            verdicts.append("bogofilter: " + out.strip().partition(": ")[2])
            cells.append("; ".join(verdicts))
            lines.append("| " + " | ".join(cells) + " |")
            os.unlink(path)
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brenvok", required=True)
    parser.add_argument("--brenvok-mail")
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sample", type=int, default=200)
    parser.add_argument("--markdown")
    parser.add_argument("--big-only", action="store_true",
                        help="only part 3, the big messages")
    parser.add_argument("--before",
                        help="an older brenvok-mail to measure in part 3 too")
    args = parser.parse_args()
    mail_tool = args.brenvok_mail or os.path.join(
        os.path.dirname(os.path.abspath(args.brenvok)), "brenvok-mail")

    ham_train = bench.messages(args.corpus, "easy-ham-1")
    spam_train = bench.messages(args.corpus, "spam-1")
    tests = (bench.messages(args.corpus, "easy-ham-2")
             + bench.messages(args.corpus, "hard-ham-1")
             + bench.messages(args.corpus, "spam-2"))
    step = max(1, len(tests) // args.sample)
    sample = tests[::step][:args.sample]

    workdir = tempfile.mkdtemp(prefix="brenvok-scaling-")
    brenvok = bench.Brenvok(workdir, args.brenvok)
    bogofilter = bench.Bogofilter(workdir)
    filters = [brenvok, bogofilter]
    lines = []

    if args.big_only:
        for f in filters:
            f.reset()
            f.learn(ham_train, junk=False)
            f.learn(spam_train, junk=True)
        tools = {"after": mail_tool}
        if args.before:
            tools = {"before": os.path.abspath(args.before), "after": mail_tool}
        lines += big_messages(args, tools, bogofilter, brenvok.dir, ham_train,
                              workdir)[1:]
        shutil.rmtree(workdir, ignore_errors=True)
        bench.report(lines, args.markdown)
        return

    # 1. Growth with the store.
    for f in filters:
        f.reset()
        f.learn(ham_train, junk=False)
        f.learn(spam_train, junk=True)
    small = tokens_in(brenvok)
    before = classify_costs(filters, tests, sample, args.runs)
    varied = os.path.join(workdir, "varied")
    for r in range(1, args.rounds + 1):
        os.makedirs(varied, exist_ok=True)
        suffix = b"q%d" % r
        for group, junk in ((ham_train, False), (spam_train, True)):
            copies = []
            for i, src in enumerate(group):
                dst = os.path.join(varied, "%d-%d.txt" % (junk, i))
                varied_copy(src, dst, suffix)
                copies.append(dst)
            for f in filters:
                f.learn(copies, junk=junk)
        shutil.rmtree(varied)
        print(f"round {r} of {args.rounds} learned", file=sys.stderr)
    large = tokens_in(brenvok)
    after = classify_costs(filters, tests, sample, args.runs)
    # A store trained this far holds several records per bucket; compact
    # gives each database twice its records in buckets.
    _, _, _, _, status = bench.run(
        [mail_tool, "-q", "-D", os.path.join(brenvok.dir, "Brenvok"),
         "compact"], brenvok.env())
    if status != 0:
        sys.exit(f"{mail_tool} compact failed ({status})")
    compacted = classify_costs([brenvok], tests, sample, args.runs)
    lines += [
        f"Classification cost per message as the store grows: brenvok's stores "
        f"hold {small} tokens after learning the training set once and {large} "
        f"after {args.rounds} more rounds with varied words; median of "
        f"{args.runs} runs.",
        "",
        "| filter | batch ms/msg, small store | batch ms/msg, large store | "
        "growth | one process ms, small | one process ms, large | growth |",
        "|---|---|---|---|---|---|---|",
    ]
    for f in filters:
        b0, o0 = before[f.name]
        b1, o1 = after[f.name]
        lines.append(f"| {f.name} | {b0:.3f} | {b1:.3f} | {b1 / b0:.2f}x | "
                     f"{o0:.2f} | {o1:.2f} | {o1 / o0:.2f}x |")
    b0, o0 = before[brenvok.name]
    b1, o1 = compacted[brenvok.name]
    lines.append(f"| brenvok, large store compacted | {b0:.3f} | {b1:.3f} | "
                 f"{b1 / b0:.2f}x | {o0:.2f} | {o1:.2f} | {o1 / o0:.2f}x |")

    # 2. Growth with the message, against a store trained once.
    for f in filters:
        f.reset()
        f.learn(ham_train, junk=False)
        f.learn(spam_train, junk=True)
    lines += [
        "",
        "Cost of one message by its size, one process each, against the store "
        "trained once; median of "
        f"{args.runs} runs (learning into a copy of the store each time).",
        "",
        "| size | brenvok classify ms | RSS MB | brenvok learn ms | RSS MB | "
        "bogofilter classify ms | RSS MB | bogofilter learn ms | RSS MB |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for size in (10_000, 100_000, 1_000_000, 10_000_000):
        path = os.path.join(workdir, "size-%d.eml" % size)
        make_message(ham_train, size, path)
        cells = [f"{size // 1000} KB" if size < 1_000_000 else f"{size // 1_000_000} MB"]
        for f in filters:
            for learn in (False, True):
                walls, rsss = [], []
                for _ in range(args.runs):
                    saved = f.dir + ".saved"
                    if learn:
                        shutil.copytree(f.dir, saved)
                    if isinstance(f, bench.Brenvok):
                        argv = [f.program] + (["-j"] if learn else []) + [path]
                        env, stdin = f.env(), None
                    else:
                        argv = ["bogofilter", "-d", f.dir] + (["-s"] if learn else [])
                        env, stdin = None, path
                    start = time.perf_counter()
                    with open(stdin or os.devnull, "rb") as inp:
                        _, wall, _, rss, _ = bench.run(argv, env, inp)
                    walls.append(wall)
                    rsss.append(rss)
                    if learn:
                        shutil.rmtree(f.dir)
                        shutil.move(saved, f.dir)
                cells.append(f"{1000 * statistics.median(walls):.1f}")
                cells.append(f"{statistics.median(rsss) / 1024:.1f}")
        lines.append("| " + " | ".join(cells) + " |")

    # 3. Big messages.
    tools = {"after": mail_tool}
    if args.before:
        tools = {"before": os.path.abspath(args.before), "after": mail_tool}
    lines += big_messages(args, tools, bogofilter, brenvok.dir, ham_train,
                          workdir)
    shutil.rmtree(workdir, ignore_errors=True)

    bench.report(lines, args.markdown)


if __name__ == "__main__":
    main()

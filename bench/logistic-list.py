#!/usr/bin/env python3
"""Prints the online benchmark's dated stream (stream A, then stream B) as
"S<TAB>path" or "H<TAB>path" lines, the input of bench/logistic-features.

    logistic-list.py CORPUS_DATA > LIST
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import online  # noqa: E402  (the stream, as the online benchmark makes it)


def main():
    stream, _, _, _, _ = online.dated_stream(sys.argv[1])
    for path, is_spam in stream:
        print(("S" if is_spam else "H") + "\t" + path)


if __name__ == "__main__":
    main()

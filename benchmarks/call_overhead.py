"""Call overhead of the runtime's native functions against `def`s of the same signature.

Each call shape runs through the probe extension (tests/runtime_probe) and through a
plain Python function; the figures are nanoseconds per call, best of the repeats.

Usage: python benchmarks/call_overhead.py [--number 200000] [--repeat 5]
Builds the probe into build/probe when it is missing (or uses EMBERKIT_PROBE_DIR).
Prints figures; asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from runtime_probe import load_probe  # noqa: E402


def one(a):
    return dict(locals())


def with_default(a, b=2):
    return dict(locals())


def keyword_only(a, *, k, m=1):
    return dict(locals())


def everything(a, *args, **kwargs):
    return dict(locals())


def shapes_to_time(shapes):
    """(label, native call, Python call): the same arguments through both."""
    x = object()
    return [
        ("f(x)", lambda: shapes.one(x), lambda: one(x)),
        ("f(a=x)", lambda: shapes.one(a=x), lambda: one(a=x)),
        ("f(x) with a default", lambda: shapes.with_default(x), lambda: with_default(x)),
        ("f(x, k=x) keyword-only", lambda: shapes.keyword_only(x, k=x), lambda: keyword_only(x, k=x)),
        ("f(x, x, k=x) *args **kwargs", lambda: shapes.everything(x, x, k=x), lambda: everything(x, x, k=x)),
    ]


def best_ns(call, number, repeat):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    shapes = load_probe()
    # Both sides return their bound arguments as a dict, as the probe's shapes do.
    baseline = best_ns(lambda: None, options.number, options.repeat)
    print(f"{'call':32} {'native ns':>10} {'def ns':>10}  (empty lambda {baseline:.0f} ns, included)")
    for label, native, python in shapes_to_time(shapes):
        native_ns = best_ns(native, options.number, options.repeat)
        python_ns = best_ns(python, options.number, options.repeat)
        print(f"{label:32} {native_ns:10.0f} {python_ns:10.0f}")


if __name__ == "__main__":
    main()

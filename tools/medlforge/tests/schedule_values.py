#!/usr/bin/env python3
"""Schedule values of the MEDL generator, computed apart from its C++ code.

For every parameter set below it prints one line:
  n d r i g l  C I N M S R W T K
where K is the number of N-frame slots of the application mode. "/" and
"mod" truncate toward zero, as the generator's arithmetic does.

Run without arguments to print the table; with --check FILE to compare the
table with FILE (exit status 1 on a difference).
"""
import sys

# (n, d, r, ifg, g, layout)
PARAMETER_SETS = [
    (4, 4, 2, 101, 50, 1),             # the defaults
    (4, 4, 2, 101, 50, 0),             # the defaults, layout NNNN-IIII
    (3, 7, 3, 60, 32, 1),              # the third fixture set: N-frames longer than I-frames
    (17, 4, 2, 101, 50, 1),            # a second membership word
    (4, 16, 2, 101, 50, 1),            # the longest data
    (4, 4, 2, 70, 50, 1),              # M + ifg an exact multiple of g
    (4, 4, 2, 59, 1, 1),               # the shortest slot that an 80-bit frame can use
    (5, 3, 3, 60, 7, 1),               # odd counts everywhere
    (5, 3, 3, 60, 7, 0),
    (2, 1, 8, 101, 1, 1),              # the longest cycle with two nodes
    (64, 16, 8, 182, 1, 0),            # the largest values accepted with 64 nodes
    (64, 1, 1, 34, 1, 1),              # the shortest slot with 64 nodes
]


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def tmod(a, b):
    return a - b * tdiv(a, b)


def n_frame_slots(n, r, layout):
    """Counts the N-frame slots with the two loops of the frame layouts."""
    count = 0
    if layout == 0:
        for k in range(0, r, 2):
            count += n
    else:
        for k in range(r):
            count += len(range(k % 2, n, 2))
    return count


def values(n, d, r, ifg, g, layout):
    c = tdiv(n + 15, 16) + 2
    i = 16 * c + 32
    nf = 8 * d + 32
    m = nf if nf >= i else i
    s = (m + ifg) - tmod(m + ifg, g) + g
    return (c, i, nf, m, s, n * s, tdiv(d + 1, 2) + 1, r * n, n_frame_slots(n, r, layout))


def table():
    lines = []
    for params in PARAMETER_SETS:
        lines.append(" ".join(str(v) for v in params + values(*params)))
    return "\n".join(lines) + "\n"


def main():
    text = table()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.stderr.write("schedule values differ from " + sys.argv[2] + "\n")
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

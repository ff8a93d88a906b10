#!/usr/bin/env python3
"""Reference for the paced clock correction, written apart from the C++ code.

Prints one line per clock update: the update time, the correction step k,
the pending correction after it, the correction reference time after it,
the 32-bit macrotick counter and the fractional carry in microseconds.
Usage: clock_paced.py > fixtures/clock_paced.txt
"""
import math

MICROTICK_INT = 20
MICROTICK_FRAC = 16384          # q = 20.25
DRIFT = 0.00015
FREE_RUNNING = 9
START_COUNTER = 0xFFFFFFF0      # the counter wraps during the run

Q = MICROTICK_INT + MICROTICK_FRAC / 65536


def mt_to_us(m):
    return m * Q / (20 * (1 + DRIFT))


def us_to_mt(t):
    return t * 20 * (1 + DRIFT) / Q


def run(pending, times):
    ref = 0.0
    last = 0.0
    carry = 0.0
    counter = START_COUNTER
    rows = []
    for now in times:
        if pending == 0:
            k = 0
        elif now - ref <= 0:
            k = pending
        else:
            a = math.trunc((now - ref) / mt_to_us(FREE_RUNNING + 1))
            k = pending if a + 1 >= abs(pending) else int(math.copysign(a + 1, pending))
        pending -= k
        ref += mt_to_us(FREE_RUNNING) * abs(k)
        f = us_to_mt(now - last + carry) + k / Q
        last = now
        whole = math.trunc(f)
        carry = mt_to_us(f - whole)
        counter = (counter + whole) % 2**32
        rows.append((now, k, pending, ref, counter, carry))
    return rows


TIMES = [12.0, 12.5, 25.3, 40.0, 41.0, 57.25, 100.0, 180.0, 260.0]
print("# initial pending, time, k, pending after, reference time, counter, carry (us)")
for initial in (23, -17, 1, 400):
    for row in run(initial, TIMES):
        print(initial, "%.17g %d %d %.17g %d %.17g" % row)

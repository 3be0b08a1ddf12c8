#!/usr/bin/env python3
"""Proves, with exact integers, what shortest_decimal's 64-bit fractions rely
on: a scaled value that is not an integer is never too close to one.

For a double c * 2^q, shortest.cpp works in units of 10^k / 4 with
k = floor(log10(2^q)): x is v = 4c * 2^q * 10^-k there and its interval ends
are v -+ 2 * 2^q * 10^-k. Each is found as a product that keeps 64 fractional
bits and is rounded to odd (the floor, with its last bit set when the value
is not an integer). The table's g = 10^-k * 2^-r rounded up by less than 1
puts the product above v by less than cp * 2^-128 < 2^-69 (cp < 2^59 is the
shifted significand); cutting it to 64 fractional bits then takes it down by
less than 2^-64. So the rounded-to-odd value is exact if every such v that
is not an integer is

  - more than 2^-69 below the next integer (or the floor would move up), and
  - at least 2^-64 above the integer below it when that one is even (else
    the odd bit is lost; below an odd integer the bit is set anyway).

Above an odd integer the distance does not matter, and some values come
much closer there (0.37 * 2^-64 at q = 664).

The fast route's ends need nothing from this: it adds the half-gap, itself
cut to 64 fractional bits, so its ends are within 2^-63 of the exact ones,
and it sends an end to the exact route when it falls within 4 * 2^-64 of an
integer. The closest a non-integral end comes to an integer is printed to
show how rarely that test fires for an end that is not an integer.

For each q it takes the least of those distances over every significand c
of that exponent (normal and subnormal alike) without enumerating c, by a
Euclid-like descent on (a*i + b) mod r. The lopsided interval of a
power-of-two significand uses k = floor(log10(3/4 * 2^q)) and 4c - 1 for
its lower end; it is one double per q, checked directly.

    tools/check_shortest_bound.py [--self-test] [--table shortest_table.h]

--table also checks that each entry of the generated table is the rounded-up
power of ten this argument assumes.
"""

import math
import random
import re
import sys
import time
from fractions import Fraction
from math import gcd

Q_MIN, Q_MAX = -1074, 971
SIGNIFICAND_BITS = 53
UNIT = Fraction(1, 2**64)
# Below an integer the product can overshoot by less than this.
OVERSHOOT = Fraction(1, 2**69)


def extreme_mod(n: int, m: int, a: int, b: int, want_max: bool) -> int:
    """min (or max) of (a*x + b) mod m over 0 <= x < n, in O(log m) steps.

    Within a run between wraps past m the values rise by a, so the minimum
    is at x = 0 or just after a wrap, the maximum at x = n - 1 or just
    before one. The value just after the t-th wrap is (b - t*m) mod a (and
    just before it that plus m - a), for t = 1..T, T the number of wraps:
    the same problem over T values modulo a. Keeping a <= m/2 (by
    (a*x + b) mod m = m - 1 - ((m - a)*x + m - 1 - b) mod m, which swaps
    min and max) halves the modulus each step.
    """
    assert n >= 1 and m >= 1
    # Each level's answer is sign * (inner answer) + offset, combined with
    # a fixed candidate; unwind them after the innermost problem is solved.
    stack = []
    a %= m
    b %= m
    while True:
        if a == 0 or n == 1:
            result = b
            break
        if 2 * a > m:
            stack.append(("flip", m))
            a, b, want_max = m - a, m - 1 - b, not want_max
            continue
        last = a * (n - 1) + b
        wraps = last // m
        if wraps == 0:
            result = last if want_max else b
            break
        if want_max:
            stack.append(("max", last % m, m - a))
        else:
            stack.append(("min", b, 0))
        n, m, a, b = wraps, a, (-m) % a, (b - m) % a
    for step in reversed(stack):
        if step[0] == "flip":
            result = step[1] - 1 - result
        elif step[0] == "max":
            result = max(step[1], result + step[2])
        else:
            result = min(step[1], result)
    return result


def residue_extremes(a: int, b: int, r: int, n: int):
    """(least nonzero, largest) of (a*i + b) mod r over 0 <= i < n, or None
    when every one is zero."""
    a %= r
    b %= r
    g = gcd(a, r)
    period = r // g
    n = min(n, period)  # the values repeat with this period
    pieces = [(0, n)]
    if b % g == 0:
        # (a*i + b) mod r is zero exactly at i = i0 mod period.
        i0 = (-(b // g)) * pow(a // g, -1, period) % period if period > 1 else 0
        if i0 < n:
            pieces = [(0, i0), (i0 + 1, n)]
    least = largest = None
    for start, end in pieces:
        if start >= end:
            continue
        offset = (a * start + b) % r
        lo = extreme_mod(end - start, r, a, offset, want_max=False)
        hi = extreme_mod(end - start, r, a, offset, want_max=True)
        least = lo if least is None else min(least, lo)
        largest = hi if largest is None else max(largest, hi)
    return None if least is None else (least, largest)


def approaches(start: Fraction, step: Fraction, n: int):
    """For v_i = start + i*step, 0 <= i < n: (least v - floor(v), least
    ceil(v) - v) over the v_i that are not integers, or None if all are."""
    r = start.denominator * step.denominator // gcd(start.denominator, step.denominator)
    extremes = residue_extremes(
        step.numerator * (r // step.denominator), start.numerator * (r // start.denominator), r, n
    )
    if extremes is None:
        return None
    least, largest = extremes
    return Fraction(least, r), Fraction(r - largest, r)


def floor_log(x: Fraction, base: int) -> int:
    """floor(log_base(x)) for a positive rational x, exactly: a guess from
    the bit lengths, corrected by comparing integers."""
    num, den = x.numerator, x.denominator

    def at_most(n):  # base^n <= x
        return den * base**n <= num if n >= 0 else den <= num * base**-n

    n = int((num.bit_length() - den.bit_length()) / math.log2(base))
    while not at_most(n):
        n -= 1
    while at_most(n + 1):
        n += 1
    return n


def significands(q: int):
    """The range of c for doubles c * 2^q: the smallest exponent is shared
    by the subnormals and the smallest normals."""
    top = 2**SIGNIFICAND_BITS - 1
    return (1 if q == Q_MIN else 2 ** (SIGNIFICAND_BITS - 1)), top


def alignment(q: int, k: int) -> int:
    """h in shortest.cpp: the significand is shifted left by h + 2."""
    return q + floor_log(Fraction(10) ** -k, 2) + 1


class Closest:
    """The closest approach of each kind seen so far, with its exponent."""

    def __init__(self):
        self.above_even = self.below = self.end = (Fraction(1), None)

    def add(self, q, above_even=None, below=None, end=None):
        for name, d in (("above_even", above_even), ("below", below), ("end", end)):
            if d is not None and d < getattr(self, name)[0]:
                setattr(self, name, (d, q))

    def check(self):
        assert self.above_even[0] >= UNIT, f"odd bit lost at q={self.above_even[1]}"
        assert self.below[0] > OVERSHOOT, f"floor moves up at q={self.below[1]}"


def values(start: Fraction, step: Fraction, n: int, closest: Closest, q: int, is_end: bool):
    # v above an even integer by d is v/2 above an integer by d/2.
    halves = approaches(start / 2, step / 2, n)
    whole = approaches(start, step, n)
    if halves is not None:
        closest.add(q, above_even=2 * halves[0])
    if whole is not None:
        closest.add(q, below=whole[1], end=min(whole) if is_end else None)


def prove() -> Closest:
    closest = Closest()
    for q in range(Q_MIN, Q_MAX + 1):
        k = floor_log(Fraction(2) ** q, 10)
        assert 1 <= alignment(q, k) <= 4, q  # so cp < 2^59
        unit = Fraction(2) ** q / Fraction(10) ** k
        c_lo, c_hi = significands(q)
        n = c_hi - c_lo + 1
        values(4 * c_lo * unit, 4 * unit, n, closest, q, is_end=False)
        # 4c - 2 and 4c + 2 for every c are 4c - 2 for c up to c_hi + 1.
        values((4 * c_lo - 2) * unit, 4 * unit, n + 1, closest, q, is_end=True)
        if q > Q_MIN:
            c = 2 ** (SIGNIFICAND_BITS - 1)
            k = floor_log(Fraction(3, 4) * Fraction(2) ** q, 10)
            assert 1 <= alignment(q, k) <= 4, q
            unit = Fraction(2) ** q / Fraction(10) ** k
            for m in (4 * c - 1, 4 * c, 4 * c + 2):
                values(m * unit, Fraction(0), 1, closest, q, is_end=False)
    closest.check()
    return closest


def brute_extreme(n, m, a, b, want_max):
    values = [(a * x + b) % m for x in range(n)]
    return max(values) if want_max else min(values)


def brute_approaches(start, step, n):
    above = below = None
    for i in range(n):
        v = start + i * step
        if v.denominator == 1:
            continue
        up, down = v - v.__floor__(), v.__ceil__() - v
        above = up if above is None else min(above, up)
        below = down if below is None else min(below, down)
    return None if above is None else (above, below)


def self_test():
    rng = random.Random(20261216)
    for _ in range(3000):
        m = rng.randint(1, 3000)
        n = rng.randint(1, 200)
        a = rng.randrange(m)
        b = rng.randrange(m)
        for want_max in (False, True):
            got = extreme_mod(n, m, a, b, want_max)
            want = brute_extreme(n, m, a, b, want_max)
            assert got == want, (n, m, a, b, want_max, got, want)
    # Arbitrary progressions, and ones shaped like the routine's: a power of
    # two over a power of five or the reverse, from a large start.
    for _ in range(1500):
        if rng.random() < 0.5:
            step = Fraction(rng.randint(0, 500), rng.randint(1, 500))
            start = Fraction(rng.randint(0, 5000), rng.randint(1, 500))
        else:
            e = rng.randint(-12, 12)
            step = 4 * Fraction(2) ** e / Fraction(10) ** (e * 3 // 10)
            start = rng.randint(1, 10**6) * step - rng.choice((0, 2)) * step / 4
        n = rng.randint(1, 300)
        assert approaches(start, step, n) == brute_approaches(start, step, n), (start, step, n)


def check_table(path: str) -> int:
    """Checks the generated header: one {high, low} entry for each power of
    ten the routine looks up, in order, each g being 10^e / 2^r rounded up by
    at most 1, with 2^127 <= g < 2^128. Returns the count."""
    entries = re.findall(r"\{0x([0-9a-f]{16}), 0x([0-9a-f]{16})\},\s*// 1e(-?\d+)", open(path).read())
    exponents = [int(e) for _, _, e in entries]
    needed = {-floor_log(Fraction(2) ** q, 10) for q in range(Q_MIN, Q_MAX + 1)}
    needed |= {-floor_log(Fraction(3, 4) * Fraction(2) ** q, 10) for q in range(Q_MIN + 1, Q_MAX + 1)}
    lowest, highest = min(needed), max(needed)
    assert exponents == list(range(lowest, highest + 1)), f"{path} does not hold 1e{lowest}..1e{highest}"
    for high, low, e in entries:
        g, e = int(high, 16) << 64 | int(low, 16), int(e)
        assert 2**127 <= g < 2**128, e
        power = Fraction(10) ** e
        r = floor_log(power, 2) - 127
        exact = power / Fraction(2) ** r
        assert exact < g <= exact + 1, f"1e{e}: entry is not 10^e / 2^r rounded up"
    return len(entries)


def in_units(d: Fraction) -> str:
    return f"{float(d / UNIT):.4g} * 2^-64"


def main(argv):
    if "--self-test" in argv:
        started = time.monotonic()
        self_test()
        print(f"extreme_mod and approaches agree with brute force ({time.monotonic() - started:.2f}s)")
    if "--table" in argv:
        path = argv[argv.index("--table") + 1]
        print(f"{check_table(path)} table entries are 10^e rounded up")
    started = time.monotonic()
    closest = prove()
    print(f"proved for q in [{Q_MIN}, {Q_MAX}] in {time.monotonic() - started:.2f}s; closest approaches:")
    for what, (distance, q), need in (
        ("above an even integer", closest.above_even, "needs 1 * 2^-64"),
        ("below an integer", closest.below, "needs > 2^-69"),
        ("a non-integral end", closest.end, "exact route within 4 * 2^-64"),
    ):
        print(f"  {what + ':':23} {in_units(distance)} at q={q} ({need})")


if __name__ == "__main__":
    main(sys.argv[1:])

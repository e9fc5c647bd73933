#!/usr/bin/env python3
"""Derives the message-bit conditions that the collision detector's filter
checks, and writes them as C++ rows (vector_conditions.inc).

A near-collision block built on a disturbance vector follows the vector's
local collisions from step 24 on.  In each step the signed differences of
the terms that meet in one bit position must cancel.  Where exactly two
terms meet in an otherwise empty neighbourhood (no carry can enter or leave),
trying every sign of every term of the step shows whether their signs are
forced equal or opposite.  A term's sign is the value of a bit of the first
message: of an expanded message word, or of a state word that appears again
(rotated) in later steps.  Chaining the forced relations through the state
bits leaves relations between expanded message bits alone: those are the
conditions.  Steps past 75 are left out: the attacks shape their last steps
freely to cancel the chaining value's difference.

Run from anywhere: derive_conditions.py DIR writes DIR/vector_conditions.inc
(the rows) and DIR/candidate_tests.inc (the same conditions as one C++
expression per vector, for the portable filter).
"""
import itertools
import sys

MASK = 0xFFFFFFFF
FIRST_STEP, LAST_STEP = 24, 75

VECTORS = ([("I", k, 0) for k in range(43, 53)] + [("I", k, 2) for k in range(46, 52)] +
           [("II", k, 0) for k in range(45, 57)] + [("II", k, 2) for k in (46, 49, 50, 51)])


def rol(x, n):
    n %= 32
    return ((x << n) | (x >> (32 - n))) & MASK


def disturbance(kind, k, b):
    """The vector's words -5..84: zero over the 16 words from step k except
    bit b of word k+15 and, for type II, bit b+31 of words k+1 and k+3;
    extended both ways by the message expansion."""
    dv = {k + i: 0 for i in range(16)}
    dv[k + 15] = 1 << b
    if kind == "II":
        dv[k + 1] = dv[k + 3] = rol(1 << b, 31)
    for i in range(k + 16, 85):
        dv[i] = rol(dv[i - 3] ^ dv[i - 8] ^ dv[i - 14] ^ dv[i - 16], 1)
    for i in range(k + 15, 10, -1):
        dv[i - 16] = rol(dv[i], 31) ^ dv[i - 3] ^ dv[i - 8] ^ dv[i - 14]
    return dv


def message_difference(dv):
    """Each disturbance and its five corrections, as the local collision places them."""
    return [dv[j] ^ rol(dv[j - 1], 5) ^ dv[j - 2] ^ rol(dv[j - 3], 30) ^ rol(dv[j - 4], 30) ^ rol(dv[j - 5], 30)
            for j in range(80)]


def bits(x):
    return [i for i in range(32) if x >> i & 1]


def step_terms(dv, dm, j):
    """(position, sign variable or None, kind, coefficient) of every difference in step j."""
    terms = []
    for q in bits(dv[j]):
        terms.append((q, ("a", j + 1, q), "named", -1))          # the new state word
    for q in bits(dv[j - 1]):
        terms.append(((q + 5) % 32, ("a", j, q), "named", 1))     # rotated by 5
    for q in bits(dv[j - 5]):
        terms.append(((q + 30) % 32, ("a", j - 4, q), "named", 1))  # the E input
    for p in range(32):
        inputs = [dv[j - 2] >> p & 1, dv[j - 3] >> ((p + 2) % 32) & 1, dv[j - 4] >> ((p + 2) % 32) & 1]
        if 20 <= j < 40 or j >= 60:
            if sum(inputs) % 2:
                terms.append((p, None, "free", 1))      # XOR passes every odd difference
        elif any(inputs):
            terms.append((p, None, "optional", 1))      # majority may or may not pass it
    for p in bits(dm[j]):
        terms.append((p, ("w", j, p), "named", 1))
    return terms


def forced_relations(terms):
    by_position = {}
    for t in terms:
        by_position.setdefault(t[0], []).append(t)
    relations = []
    for p, here in by_position.items():
        if p == 31 or len(here) != 2 or any(t[2] != "named" for t in here):
            continue
        if by_position.get(p - 1) or by_position.get(p + 1):
            continue
        if sum(2 ** t[0] for t in terms if t[0] < p) >= 2 ** p or len(terms) > 20:
            continue
        choices = [[1] if t[0] == 31 else [-1, 0, 1] if t[2] == "optional" else [-1, 1] for t in terms]
        iu, iv = terms.index(here[0]), terms.index(here[1])
        same = opposite = False
        for signs in itertools.product(*choices):
            if sum(s * t[3] * 2 ** t[0] for s, t in zip(signs, terms)) % 2 ** 32 == 0:
                if signs[iu] == signs[iv]:
                    same = True
                else:
                    opposite = True
                if same and opposite:
                    break
        if same != opposite:
            relations.append((here[0][1], here[1][1], 0 if same else 1))
    return relations


class ParityUnion:
    def __init__(self):
        self.parent, self.parity = {}, {}

    def find(self, a):
        if a not in self.parent:
            self.parent[a], self.parity[a] = a, 0
        if self.parent[a] == a:
            return a, 0
        root, p = self.find(self.parent[a])
        self.parent[a] = root
        self.parity[a] ^= p
        return root, self.parity[a]

    def join(self, a, b, parity):
        ra, pa = self.find(a)
        rb, pb = self.find(b)
        if ra == rb:
            if pa ^ pb != parity:
                raise SystemExit("contradictory relations")
            return
        self.parent[ra], self.parity[ra] = rb, pa ^ pb ^ parity


def conditions(vector):
    dv = disturbance(*vector)
    dm = message_difference(dv)
    union = ParityUnion()
    for j in range(FIRST_STEP, LAST_STEP + 1):
        for u, v, parity in forced_relations(step_terms(dv, dm, j)):
            union.join(u, v, parity)
    groups = {}
    for var in sorted(union.parent):
        if var[0] == "w" and var[1] <= LAST_STEP:
            root, parity = union.find(var)
            groups.setdefault(root, []).append((var, parity))
    found = []
    for members in groups.values():
        (first, p0) = members[0]
        for var, p in members[1:]:
            found.append((first[1], first[2], var[1], var[2], p0 ^ p))
    return sorted(found)


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "."
    derived = [conditions(vector) for vector in VECTORS]
    with open(directory + "/vector_conditions.inc", "w") as out:
        out.write("// Written by derive_conditions.py; do not edit.\n")
        out.write("// {vector, step, bit, step, bit, parity}: the two expanded message bits of\n")
        out.write("// an attack block built on the vector differ by the parity.\n")
        for index, found in enumerate(derived):
            for c in found:
                out.write("{%d, %d, %d, %d, %d, %d},\n" % ((index,) + c))
    with open(directory + "/candidate_tests.inc", "w") as out:
        out.write("// Written by derive_conditions.py; do not edit.\n")
        out.write("// One test a vector: its conditions in turn, the first that fails ending it.\n")
        for index, (vector, found) in enumerate(zip(VECTORS, derived)):
            tests = " &&\n    ".join("((w[%d] >> %d ^ w[%d] >> %d) & 1) == %d" % c for c in found)
            out.write("// %s(%d,%d)\nif (%s) {\n    candidates |= uint32_t(1) << %d;\n}\n" % (vector + (tests, index)))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes numpy_normals.json: normal draws of NumPy's legacy RandomState, for the random tests.

Each case seeds one RandomState and calls randn with each listed shape in turn, so the cached
second value of a polar pair carries over between draws. Small draws keep every value; large ones
keep a 64-bit FNV-1a hash over the little-endian bytes of all values plus a sample of them. Values
are written as hexadecimal floats, so nothing is lost on the way.

Run with Debian's python3-numpy:  /usr/bin/python3 make_numpy_normals.py
"""
import json
import os
import struct

import numpy as np

CASES = [
    (0, [[3], [1], [4, 64, 64], [5]]),
    (42, [[2], [16], [1, 4, 64, 64], [7]]),
    (1, [[2, 4, 96, 96]]),
    (12345, [[3, 5], [1], [4, 128, 128]]),
    (4294967295, [[10], [4, 8, 8]]),
]
FULL_LIMIT = 64
SAMPLE_STEP = 997


def fnv1a64(values):
    h = 0xCBF29CE484222325
    for byte in struct.pack("<%dd" % len(values), *values):
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def draw_record(shape, values):
    values = [float(v) for v in values.ravel()]
    record = {"shape": shape}
    if len(values) <= FULL_LIMIT:
        record["values"] = [v.hex() for v in values]
    else:
        record["fnv1a64"] = fnv1a64(values)
        picks = list(range(0, len(values), SAMPLE_STEP)) + [len(values) - 1]
        record["samples"] = [[i, values[i].hex()] for i in picks]
    return record


def main():
    cases = []
    for seed, shapes in CASES:
        state = np.random.RandomState(seed)
        cases.append({"seed": seed, "draws": [draw_record(s, state.randn(*s)) for s in shapes]})
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "numpy_normals.json")
    with open(out, "w") as f:
        json.dump({"generator": "numpy.random.RandomState.randn", "numpy": np.__version__, "cases": cases},
                  f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()

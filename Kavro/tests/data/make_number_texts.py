#!/usr/bin/python3
# Writes number_texts.txt: random doubles and 32-bit floats (by bit pattern) with the text that
# Python's repr(float) and NumPy's repr of a float32 give. Run once with Debian's python3 and
# python3-numpy; the tests read the committed file, so CI needs no Python.
import random
import struct

import numpy

rng = random.Random(20261214)
lines = []
for i in range(50000):
    if i % 2 == 0:
        bits = rng.getrandbits(64)
    else:  # biased towards the plain range, around 1e-6 ... 1e18
        exponent = rng.randint(1023 - 20, 1023 + 60)
        bits = (rng.getrandbits(1) << 63) | (exponent << 52) | rng.getrandbits(52)
    value = struct.unpack('<d', struct.pack('<Q', bits))[0]
    lines.append('d %016x %s' % (bits, repr(value)))
for i in range(50000):
    if i % 2 == 0:
        bits = rng.getrandbits(32)
    else:
        exponent = rng.randint(127 - 20, 127 + 60)
        bits = (rng.getrandbits(1) << 31) | (exponent << 23) | rng.getrandbits(23)
    value = numpy.frombuffer(struct.pack('<I', bits), dtype=numpy.float32)[0]
    lines.append('f %08x %s' % (bits, repr(value)))
with open('number_texts.txt', 'w') as out:
    out.write('\n'.join(lines) + '\n')

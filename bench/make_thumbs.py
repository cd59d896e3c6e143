"""Writes a thumbnail-cache-like file: the compound signature and the catalog stream's name, then
real pictures among many false starts (start markers followed by the first part of a real
picture cut off, or by a stray byte), with end markers in the noise between them.

usage: make_thumbs.py OUT MEGABYTES PICTURE...
"""
import random
import sys

out, megabytes, sources = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
pictures = [open(p, 'rb').read() for p in sources]
rng = random.Random(7)
target = int(megabytes * (1 << 20))
buf = bytearray(b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + 'Catalog'.encode('utf-16-le'))
while len(buf) < target:
    buf += rng.choice(pictures)
    for _ in range(rng.randrange(20, 60)):
        p = rng.choice(pictures)
        if rng.random() < 0.3:
            buf += b'\xFF\xD8\xFF\x00'
        else:
            buf += p[:rng.randrange(4, len(p) - 2)]
        buf += rng.randbytes(rng.randrange(16, 512))
        if rng.random() < 0.2:
            buf += b'\xFF\xD9'
with open(out, 'wb') as f:
    f.write(buf[:target] if len(buf) > target else buf)

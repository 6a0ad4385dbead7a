#!/usr/bin/env python3
"""The block cipher of encrypted table files, written from its description
alone (Python 3, standard library only), for two jobs:

  python3 tools/blowfish_rc4.py tables > engine/storage/nxllBlowfishRC4Tables.cpp
      the initial Blowfish P and S words: the fractional hex digits of pi,
      computed here with Machin's formula;
  python3 tools/blowfish_rc4.py golden
      the golden bytes that tests/engine/storage/nxseEncryptionEngineBlowfishRC4_test.cpp
      holds, printed as C++ initialisers.

The cipher is Blowfish with three changes (S-boxes indexed from the least
significant byte of F's input, key bytes packed little-endian and taken
cyclically over the whole key, an empty key replaced by " ") in a chained
mode whose output is XORed with an RC4 key stream; RC4 is re-keyed per run
from 32 Blowfish encryptions of the run's IV. Before anything is printed the
script checks its Blowfish against the published test vector (with the
published byte order) and its RC4 against the published "Key"/"Plaintext"
vector.
"""

import sys

M32 = 0xFFFFFFFF


def pi_hex_words(count):
    """The first count 32-bit words of pi's fractional part in hex."""
    digits = count * 8 + 16  # hex digits, with guard digits
    scale = 1 << (4 * digits + 32)

    def arctan_inv(x):
        # arctan(1/x) * scale
        total = term = scale // x
        x2 = x * x
        n = 1
        sign = -1
        while term:
            term //= x2
            total += sign * (term // (2 * n + 1))
            sign = -sign
            n += 1
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    frac = pi - 3 * scale
    frac >>= 32  # drop the guard bits of the extra scale
    words = []
    for k in range(count):
        shift = 4 * digits - 32 * (k + 1)
        words.append((frac >> shift) & M32)
    return words


INIT = pi_hex_words(18 + 4 * 256)
P_INIT = INIT[:18]
S_INIT = [INIT[18 + 256 * b: 18 + 256 * (b + 1)] for b in range(4)]


class Blowfish:
    def __init__(self, key, published=False):
        self.published = published
        self.P = list(P_INIT)
        self.S = [list(s) for s in S_INIT]
        if not published and len(key) == 0:
            key = b" "
        m = len(key)
        for k in range(18):
            b = [key[(4 * k + i) % m] for i in range(4)]
            if published:
                word = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]
            else:
                word = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)
            self.P[k] ^= word
        l = r = 0
        for k in range(0, 18, 2):
            l, r = self.encrypt(l, r)
            self.P[k], self.P[k + 1] = l, r
        for s in self.S:
            for k in range(0, 256, 2):
                l, r = self.encrypt(l, r)
                s[k], s[k + 1] = l, r

    def f(self, x):
        S = self.S
        if self.published:
            a, b, c, d = (x >> 24) & 255, (x >> 16) & 255, (x >> 8) & 255, x & 255
        else:
            a, b, c, d = x & 255, (x >> 8) & 255, (x >> 16) & 255, (x >> 24) & 255
        return ((((S[0][a] + S[1][b]) & M32) ^ S[2][c]) + S[3][d]) & M32

    def encrypt(self, l, r):
        P = self.P
        l ^= P[0]
        for k in range(1, 17):
            if k % 2:
                r ^= self.f(l) ^ P[k]
            else:
                l ^= self.f(r) ^ P[k]
        return r ^ P[17], l

    def decrypt(self, l, r):
        P = self.P
        l ^= P[17]
        for k in range(16, 0, -1):
            if k % 2 == 0:
                r ^= self.f(l) ^ P[k]
            else:
                l ^= self.f(r) ^ P[k]
        return r ^ P[0], l


class RC4:
    def __init__(self, key):
        self.s = list(range(256))
        self.i = self.j = 0
        if key:
            buf = (bytes(key) * (256 // len(key) + 1))[:256]
            self._schedule(buf)
        self.base = list(self.s)

    def _schedule(self, data):
        s = self.s
        j = 0
        for x in range(256):
            j = (j + s[x] + data[x]) & 255
            s[x], s[j] = s[j], s[x]
        self.i = self.j = 0

    def rekey(self, data):
        self.s = list(self.base)
        self._schedule(data)

    def next_byte(self):
        s = self.s
        self.i = (self.i + 1) & 255
        self.j = (self.j + s[self.i]) & 255
        s[self.i], s[self.j] = s[self.j], s[self.i]
        return s[(s[self.i] + s[self.j]) & 255]

    def next_word(self):
        w = 0
        for k in range(4):
            w |= self.next_byte() << (8 * k)
        return w


def le32(b, off):
    return int.from_bytes(b[off:off + 4], "little")


def put32(v):
    return v.to_bytes(4, "little")


class Run:
    """One run of the combined cipher under one key."""

    def __init__(self, key):
        self.bf = Blowfish(key)
        self.rc4 = RC4(key)

    def start(self, iv0, iv1):
        self.c0, self.c1 = iv0, iv1
        d = b""
        for x in range(32):
            a, b = self.bf.encrypt(iv0, x)
            d += put32(a) + put32(b ^ iv1)
        self.rc4.rekey(d)
        self.a0 = self.a1 = 0
        self.w1 = self.rc4.next_word()
        self.rc4.next_word()  # W2: only advances the stream

    def encrypt(self, data):
        out = b""
        for off in range(0, len(data), 8):
            p0, p1 = le32(data, off), le32(data, off + 4)
            x0, x1 = self.bf.encrypt(p0 ^ self.c0, p1 ^ self.c1)
            k0 = self.rc4.next_word()
            k1 = self.rc4.next_word()
            self.c0, self.c1 = x0 ^ k0, x1 ^ k1
            out += put32(self.c0) + put32(self.c1)
            self.a0 ^= p0
            self.a1 ^= p1
        return out

    def finish(self):
        k0 = self.rc4.next_word()
        k1 = self.rc4.next_word()
        c0, c1 = self.bf.encrypt(self.a0 ^ k0, self.a1 ^ k1)
        return put32(c0 ^ self.w1) + put32(c1 ^ self.w1)


def self_check():
    # Published Blowfish vectors (key, plain, cipher), byte order as published.
    for key, plain, cipher in [
        (bytes(8), (0, 0), (0x4EF99745, 0x6198DD78)),
        (b"\xff" * 8, (0xFFFFFFFF, 0xFFFFFFFF), (0x51866FD5, 0xB85ECB8A)),
        (bytes.fromhex("0123456789ABCDEF"), (0x11111111, 0x11111111), (0x61F9C380, 0x2281B096)),
    ]:
        bf = Blowfish(key, published=True)
        assert bf.encrypt(*plain) == cipher, "Blowfish vector"
        assert bf.decrypt(*cipher) == plain
    rc4 = RC4(b"Key")
    stream = bytes(rc4.next_byte() for _ in range(9))
    got = bytes(a ^ b for a, b in zip(b"Plaintext", stream))
    assert got == bytes.fromhex("BBF316E8D940AF0AD3"), "RC4 vector"


def c_bytes(data, indent="    "):
    lines = []
    for off in range(0, len(data), 16):
        lines.append(indent + ", ".join("0x%02X" % b for b in data[off:off + 16]) + ",")
    return "\n".join(lines)


def key_300():
    return bytes((7 * k + 3) & 255 for k in range(300))


def block_plain(n):
    # First n - 16 bytes of the golden block: byte k = (k * 31 + 7) mod 256.
    return bytes((k * 31 + 7) & 255 for k in range(n - 16))


class Draws:
    """The random source the test installs: 8-byte draws 0x01.., 0x09.., ..."""

    def __init__(self):
        self.n = 0

    def next8(self):
        out = bytes((8 * self.n + k + 1) & 255 for k in range(8))
        self.n += 1
        return out


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def golden():
    self_check()
    print("// EncryptPair(0x01234567, 0x89ABCDEF) under each key")
    for name, key in [("empty", b""), ("abc", b"abc"), ("300", key_300())]:
        bf = Blowfish(key)
        l, r = bf.encrypt(0x01234567, 0x89ABCDEF)
        assert bf.decrypt(l, r) == (0x01234567, 0x89ABCDEF)
        print("%-6s {0x%08X, 0x%08X}" % (name, l, r))

    # A new file with pass phrase "pass\0word": draws 1-2 data key, 3-4 salt,
    # 5 wrapping IV; then a block written at offset 4096 takes draw 6 as IV.
    phrase = b"pass\x00word"
    draws = Draws()
    data_key = draws.next8() + draws.next8()
    salt = draws.next8() + draws.next8()
    iv = draws.next8()
    run = Run(salt + phrase)
    run.start(le32(iv, 0), le32(iv, 4))
    wrapped = run.encrypt(data_key)
    area = salt + iv + wrapped + run.finish()
    assert len(area) == 48
    print("// area")
    print(c_bytes(area))

    block_iv = draws.next8()
    run = Run(data_key)
    run.start(le32(block_iv, 0), le32(block_iv, 4))
    body = run.encrypt(block_plain(4096))
    block = body + block_iv + run.finish()
    assert len(block) == 4096
    print("// block: first 32 bytes, last 32 bytes, FNV-1a 64 of all 4096")
    print(c_bytes(block[:32]))
    print(c_bytes(block[-32:]))
    print("0x%016X" % fnv1a64(block))


def tables():
    self_check()
    out = [
        "// Generated by tools/blowfish_rc4.py tables: the initial Blowfish P and S",
        "// words, the fractional hex digits of pi in order. Do not edit.",
        '#include "nxllBlowfishRC4.h"',
        "",
        "namespace nx {",
        "",
        "const uint32_t nxBlowfishInitialP[18] = {",
    ]
    for off in range(0, 18, 6):
        out.append("    " + ", ".join("0x%08X" % w for w in P_INIT[off:off + 6]) + ",")
    out.append("};")
    out.append("")
    out.append("const uint32_t nxBlowfishInitialS[4][256] = {")
    for s in S_INIT:
        out.append("    {")
        for off in range(0, 256, 6):
            out.append("        " + ", ".join("0x%08X" % w for w in s[off:off + 6]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    out.append("}  // namespace nx")
    print("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in ("tables", "golden"):
        sys.exit("usage: blowfish_rc4.py tables|golden")
    tables() if sys.argv[1] == "tables" else golden()

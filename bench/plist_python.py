#!/usr/bin/env python3
"""Times Python's plistlib on the binary property list that plist_bench writes, in the same unit
(MB/s, 10^6 bytes per second of the binary file), for comparison with BM_BinaryDecode/Encode.

  plist_python.py [FILE]   (default: $ZEVA_PLIST_BENCH_FILE or /tmp/zeva-plist-bench.bplist)
"""
import os
import plistlib
import sys
import timeit


def best_seconds(fn, repeat=5):
    number = 1
    while timeit.timeit(fn, number=number) < 0.2:
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ZEVA_PLIST_BENCH_FILE") or "/tmp/zeva-plist-bench.bplist"
    with open(path, "rb") as f:
        data = f.read()
    value = plistlib.loads(data)
    decode = best_seconds(lambda: plistlib.loads(data))
    encode = best_seconds(lambda: plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
    mb = len(data) / 1e6
    print(f"file: {path} ({len(data)} bytes)")
    print(f"plistlib binary decode: {decode * 1e3:8.2f} ms  {mb / decode:8.1f} MB/s")
    print(f"plistlib binary encode: {encode * 1e3:8.2f} ms  {mb / encode:8.1f} MB/s")


if __name__ == "__main__":
    main()

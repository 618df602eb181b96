#!/usr/bin/env python3
"""Times Python's plistlib on the binary property list that plist_bench writes, in the same unit
(MB/s, 10^6 bytes per second of the binary file), for comparison with BM_BinaryDecode/Encode.

  plist_python.py [BUILD_FOLDER | FILE]

A build folder (what scripts/bench passes) means the file plist-bench.bplist in it; when that file
is missing, the folder's bench/plist_bench is run briefly to write it. Without an argument:
$ZEVA_PLIST_BENCH_FILE.
"""
import os
import plistlib
import subprocess
import sys
import timeit

FILE_NAME = "plist-bench.bplist"


def best_seconds(fn, repeat=5):
    number = 1
    while timeit.timeit(fn, number=number) < 0.2:
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def bench_file(arg):
    if arg is None:
        path = os.environ.get("ZEVA_PLIST_BENCH_FILE")
        if not path:
            sys.exit("usage: plist_python.py BUILD_FOLDER | FILE (or $ZEVA_PLIST_BENCH_FILE)")
        return path
    if not os.path.isdir(arg):
        return arg
    path = os.path.join(arg, FILE_NAME)
    program = os.path.join(arg, "bench", "plist_bench")
    if not os.path.exists(path) and os.access(program, os.X_OK):
        env = dict(os.environ, ZEVA_PLIST_BENCH_FILE=path)
        subprocess.run([program, "--benchmark_filter=BM_BinaryDecode", "--benchmark_min_time=0.01"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
    return path


def main():
    path = bench_file(sys.argv[1] if len(sys.argv) > 1 else None)
    if not os.path.isfile(path):
        sys.exit(f"plist_python.py: no benchmark file at {path} (run plist_bench first)")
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

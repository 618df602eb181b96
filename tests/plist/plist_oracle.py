#!/usr/bin/env python3
"""Python's standard plistlib as an independent oracle for the property-list tests.

  plist_oracle.py make DIR     writes, for every case, DIR/<case>.xml and DIR/<case>.bin (made by
                               plistlib) and DIR/cases.json: {case: canonical form}
  plist_oracle.py canon FILE.. prints a JSON list with the canonical form of each file as plistlib
                               reads it

The canonical form is a JSON tree with explicit types, so that both sides compare exactly:
  {"int": "123"}  {"real": "<16 hex digits of the IEEE bits>"}  {"date": "<same, seconds since 2001>"}
  {"data": "<hex>"}  {"str": "..."}  {"bool": true}  {"uid": 5}  {"array": [...]}
  {"dict": [["key", value], ...]}   (insertion order kept)
"""
import datetime
import json
import plistlib
import struct
import sys

EPOCH_2001 = datetime.datetime(2001, 1, 1)


def canon(v):
    if isinstance(v, bool):
        return {"bool": v}
    if isinstance(v, int):
        return {"int": str(v)}
    if isinstance(v, float):
        return {"real": struct.pack(">d", v).hex()}
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None:
            v = v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        secs = (v - EPOCH_2001) / datetime.timedelta(seconds=1)
        return {"date": struct.pack(">d", secs).hex()}
    if isinstance(v, (bytes, bytearray)):
        return {"data": bytes(v).hex()}
    if isinstance(v, str):
        return {"str": v}
    if isinstance(v, plistlib.UID):
        return {"uid": v.data}
    if isinstance(v, list):
        return {"array": [canon(x) for x in v]}
    if isinstance(v, dict):
        return {"dict": [[k, canon(x)] for k, x in v.items()]}
    raise TypeError(type(v))


def D(*parts):
    return datetime.datetime(*parts)


def cases():
    nested = {"leaf": b"\x00\x01"}
    for i in range(12):
        nested = {f"level{i}": [nested, i, {"empty": {}}]}
    many = {f"key{i:03}": i * 1000 for i in range(40)}
    # No -0.0: plistlib's binary writer shares equal objects, and 0.0 == -0.0 in Python.
    c = {
        "integers": [0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
                     -1, -255, -2**31, -2**63],
        "two_pow_63": 2**63,
        "max_unsigned": 2**64 - 1,
        "minus_one": -1,
        "reals": [0.0, 1.5, 0.1, 1e300, -2.5e-300, 5e-324, float("inf"), float("-inf"), 1.0, 123456789.0],
        "dates": [EPOCH_2001, D(1970, 1, 1), D(1900, 6, 15, 12, 34, 56), D(2000, 12, 31, 23, 59, 59),
                  D(1, 1, 1), D(9999, 12, 31, 23, 59, 59), D(2038, 1, 19, 3, 14, 8), D(2024, 2, 29, 1, 2, 3)],
        "date_before_2001": D(1999, 3, 4, 5, 6, 7),
        "data": [b"", bytes(range(256)), b"\xff" * 1000],
        "strings": ["", "ascii", "ação é 日本語 🎉", "<&>\"' \t\n", "x" * 300, "\u00ff", "😀" * 20],
        "empty_dict": {},
        "empty_array": [],
        "empty_containers": {"a": [], "d": {}, "s": "", "b": b""},
        "booleans": [True, False],
        "nested": nested,
        "many_keys": many,
        "long_array": list(range(100)),
        "manifest_like": {
            "BackupKeyBag": b"\x01\x02\x03" * 50,
            "Lockdown": {"ProductVersion": "17.4", "UniqueDeviceID": "00008101-000A1B2C3D4E5F60",
                         "com.apple.MobileDeviceCrashCopy": {"ShouldSubmit": False}},
            "Applications": {f"com.example.app{i}": {"CFBundleIdentifier": f"com.example.app{i}",
                                                     "ContainerContentClass": "Data/Application",
                                                     "Path": f"/var/containers/Bundle/Application/{i:08X}"}
                             for i in range(30)},
            "Date": D(2024, 5, 6, 7, 8, 9),
            "IsEncrypted": False,
            "Version": "10.0",
            "SystemDomainsVersion": "24.0",
            "WasPasscodeSet": True,
        },
    }
    return c


BINARY_ONLY = {"uid_values": {"$top": {"root": plistlib.UID(1)}, "$objects": [plistlib.UID(0), plistlib.UID(300), plistlib.UID(2**40)]}}


def main():
    if sys.argv[1] == "make":
        out = sys.argv[2]
        table = {}
        for name, value in cases().items():
            with open(f"{out}/{name}.xml", "wb") as f:
                plistlib.dump(value, f, fmt=plistlib.FMT_XML, sort_keys=False)
            with open(f"{out}/{name}.bin", "wb") as f:
                plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
            table[name] = {"xml": True, "value": canon(value)}
        for name, value in BINARY_ONLY.items():
            with open(f"{out}/{name}.bin", "wb") as f:
                plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
            table[name] = {"xml": False, "value": canon(value)}
        with open(f"{out}/cases.json", "w") as f:
            json.dump(table, f)
    elif sys.argv[1] == "canon":
        res = []
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                res.append(canon(plistlib.load(f)))
        json.dump(res, sys.stdout)
    else:
        sys.exit("usage: plist_oracle.py make DIR | canon FILE...")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seeds of celular_manifesto_fuzz: a small Manifest.db (512-byte pages, the Files table
with a database and its "-wal" under HomeDomain) and the "-wal" of a small database in WAL mode.
Run from the source tree: python3 fuzz/celular_manifesto_seeds.py"""
import os
import shutil
import sqlite3
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "celular_manifesto_fuzz")


def manifest(path):
    db = sqlite3.connect(path)
    db.executescript(
        """
        PRAGMA page_size = 512;
        CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);
        CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);
        """
    )
    rows = [
        ("3d0d7e5fb2ce288813306e4d4636395e047a3d28", "HomeDomain", "Library/SMS/sms.db", 1, b"bplist00"),
        ("0123456789abcdef0123456789abcdef01234567", "HomeDomain", "Library/SMS/sms.db-wal", 1, None),
        ("31bb7ba8914766d4ba40d6dfb6113c8b614be442", "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", 1, None),
        ("ca3bc056d4da0bbf88b5fb3be254f3b7147e639c", "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite", 1, None),
        ("2b2b0084a1bc3a5ac8c27afdf14afb42c61a19ca", "HomeDomain", "Library", 2, None),
    ]
    db.executemany("INSERT INTO Files VALUES (?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def wal(folder, out):
    path = os.path.join(folder, "sms.db")
    db = sqlite3.connect(path)
    db.executescript(
        """
        PRAGMA page_size = 512;
        PRAGMA journal_mode = WAL;
        PRAGMA wal_autocheckpoint = 0;
        CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER);
        """
    )
    db.executemany("INSERT INTO message (text, date) VALUES (?, ?)", [("oi", 1), ("tudo bem?", 2)])
    db.commit()
    # The log is removed when the last connection closes: copy it while this one is open.
    shutil.copyfile(path + "-wal", out)
    db.close()


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        manifest(os.path.join(tmp, "Manifest.db"))
        shutil.copyfile(os.path.join(tmp, "Manifest.db"), os.path.join(OUT, "seed-manifest-db"))
        wal(tmp, os.path.join(OUT, "seed-sms-db-wal"))


if __name__ == "__main__":
    main()

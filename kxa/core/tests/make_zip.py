#!/usr/bin/python3
"""Writes a ZIP archive with Python's zipfile, an independent writer for the tests.

Usage: make_zip.py ARCHIVE MANIFEST.json
MANIFEST is a list of {"name", "data", "mode", "dir", "symlink", "stored"}; names are
stored exactly as given (absolute names and ".." included).
"""
import json
import stat
import sys
import zipfile


def main():
    archive, manifest = sys.argv[1], sys.argv[2]
    with open(manifest, encoding="utf-8") as f:
        items = json.load(f)
    with zipfile.ZipFile(archive, "w") as z:
        for item in items:
            info = zipfile.ZipInfo(item["name"], date_time=(2024, 1, 2, 3, 4, 6))
            info.create_system = 3  # Unix, so the mode below counts
            mode = item.get("mode", 0o644) & 0o7777
            if item.get("symlink"):
                kind = stat.S_IFLNK
                mode = 0o777
            elif item.get("dir"):
                kind = stat.S_IFDIR
            else:
                kind = stat.S_IFREG
            info.external_attr = (kind | mode) << 16
            if item.get("dir"):
                info.external_attr |= 0x10
            info.compress_type = zipfile.ZIP_STORED if item.get("stored") else zipfile.ZIP_DEFLATED
            z.writestr(info, item.get("data", "").encode("utf-8"))


if __name__ == "__main__":
    main()

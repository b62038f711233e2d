#!/usr/bin/env python3
"""Writes ZIP archives for the tests with Python's zipfile, a writer independent of ours.

  make_zip.py ARCHIVE MANIFEST.json
      MANIFEST is a JSON list of entries {"name": str} with optional "data" (text),
      "size" (that many pattern bytes instead of data), "mode" (Unix permission bits,
      default 0644), "dir" (a directory entry), "symlink" (a symbolic link whose target
      is data) and "stored" (no compression). Names are written exactly as given, so
      unsafe ones (absolute, "..") can be made on purpose.
  make_zip.py ARCHIVE NAME CONTENT [NAME CONTENT]...
      Stored entries; CONTENT is the text, or "@N" for N pattern bytes (packages large
      enough to report progress several times).
"""
import json
import stat
import sys
import zipfile


def pattern(size):
    block = bytes(range(256))
    return (block * (size // 256 + 1))[:size]


def write_manifest(archive, manifest):
    with open(manifest, encoding="utf-8") as f:
        items = json.load(f)
    with zipfile.ZipFile(archive, "w") as z:
        for item in items:
            info = zipfile.ZipInfo(item["name"], date_time=(2024, 1, 2, 3, 4, 6))
            info.create_system = 3  # Unix, so the mode below counts
            mode = item.get("mode", 0o644) & 0o7777
            if item.get("symlink"):
                kind, mode = stat.S_IFLNK, 0o777
            elif item.get("dir"):
                kind = stat.S_IFDIR
            else:
                kind = stat.S_IFREG
            info.external_attr = (kind | mode) << 16
            if item.get("dir"):
                info.external_attr |= 0x10  # MS-DOS directory bit
            info.compress_type = zipfile.ZIP_STORED if item.get("stored") else zipfile.ZIP_DEFLATED
            if "size" in item:
                data = pattern(item["size"])
            else:
                data = item.get("data", "").encode("utf-8")
            z.writestr(info, data)


def write_pairs(archive, pairs):
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        for name, value in zip(pairs[0::2], pairs[1::2]):
            z.writestr(name, pattern(int(value[1:])) if value.startswith("@") else value.encode())


def main(argv):
    if len(argv) == 3:
        write_manifest(argv[1], argv[2])
    elif len(argv) >= 4 and len(argv) % 2 == 0:
        write_pairs(argv[1], argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

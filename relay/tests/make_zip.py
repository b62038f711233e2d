#!/usr/bin/env python3
"""Writes a ZIP archive for the relay tests: make_zip.py MANIFEST OUT.

MANIFEST is a JSON list of entries: {"name": str, "data": str} with optional
"size" (that many pattern bytes instead of data), "mode" (unix permission
bits), "link" (true: a symbolic link whose target is data) and "dir" (true: a
directory entry). Names are written exactly as given, so unsafe ones can be
made on purpose.
"""
import json
import sys
import zipfile


def main():
    with open(sys.argv[1]) as manifest_file:
        manifest = json.load(manifest_file)
    with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in manifest:
            info = zipfile.ZipInfo(entry["name"], (2026, 1, 1, 0, 0, 0))
            info.create_system = 3  # unix, so the mode bits count
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = entry.get("mode", 0o644)
            if entry.get("link"):
                info.external_attr = (0o120000 | 0o777) << 16
            elif entry.get("dir"):
                info.external_attr = ((0o040000 | 0o755) << 16) | 0x10
            else:
                info.external_attr = (0o100000 | mode) << 16
            if "size" in entry:
                data = bytes((i * 13 + 5) % 256 for i in range(entry["size"]))
            else:
                data = entry.get("data", "").encode()
            archive.writestr(info, data)


if __name__ == "__main__":
    main()

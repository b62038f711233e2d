#!/usr/bin/env python3
"""Writes a ZIP archive for the update tests: make_zip.py OUT [NAME CONTENT]...

CONTENT is stored as given, or, when it is "@N", as N bytes of a repeating
pattern (for packages large enough to report progress several times).
"""
import sys
import zipfile


def content(manifest):
    if manifest.startswith("@"):
        size = int(manifest[1:])
        block = bytes(range(256))
        return (block * (size // 256 + 1))[:size]
    return manifest.encode()


def main(argv):
    out, pairs = argv[1], argv[2:]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, manifest in zip(pairs[0::2], pairs[1::2]):
            archive.writestr(name, content(manifest))


if __name__ == "__main__":
    main(sys.argv)

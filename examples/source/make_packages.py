#!/usr/bin/env python3
"""Writes the sample source's ZIP packages into DIR/packages.

Each package holds a small manifest and a data file; the contents and the
time stamps are fixed, so every build makes the same bytes.
"""
import os
import sys
import zipfile

PACKAGES = {
    "morl_english.zip": ("morl", "1.5000.1034"),
    "tolvane.zip": ("tolvane", "2.0.17"),
    "kxru.zip": ("kxru", "1.0.3"),
    "scan_engine.zip": ("scan_engine", "11.0.2580.1"),
    "quor.zip": ("quor", "4.2500.9"),
    "gromble_white.zip": ("gromble_white", "1.0.2"),
    "list_engine.zip": ("list_engine", "11.0.2580"),
}
STAMP = (2026, 1, 1, 0, 0, 0)


def add(archive, name, data, compress=zipfile.ZIP_DEFLATED, mode=0o644):
    info = zipfile.ZipInfo(name, STAMP)
    info.compress_type = compress
    info.external_attr = (0o100000 | mode) << 16
    archive.writestr(info, data)


def main():
    target = os.path.join(sys.argv[1], "packages")
    os.makedirs(target, exist_ok=True)
    for file_name, (component, version) in PACKAGES.items():
        path = os.path.join(target, file_name)
        with zipfile.ZipFile(path + ".tmp", "w") as archive:
            add(archive, component + "/manifest.txt",
                "component=%s\nversion=%s\n" % (component, version))
            # Some stored bulk so that progress events have something to show.
            add(archive, component + "/data.bin",
                bytes((i * 7 + len(component)) % 251 for i in range(96 * 1024)),
                compress=zipfile.ZIP_STORED)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()

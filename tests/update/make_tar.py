#!/usr/bin/env python3
"""Writes a gzip-compressed tar archive described by JSON, for the update tests.

usage: make_tar.py OUT.tar.gz < spec.json
spec: a list of entries {"name", "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chr",
      "data" (file), "target" (links), "mode", "mtime"}
"""
import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}


def main():
    spec = json.load(sys.stdin)
    with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for item in spec:
            info = tarfile.TarInfo(item["name"])
            info.type = TYPES[item.get("type", "file")]
            info.mode = item.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.mtime = item.get("mtime", 1_600_000_000)
            info.linkname = item.get("target", "")
            data = item.get("data", "").encode()
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)


if __name__ == "__main__":
    main()

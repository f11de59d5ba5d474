#!/usr/bin/env python3
"""Writes a gzip-compressed tar archive described by JSON, for the update tests.

usage: make_tar.py OUT.tar.gz [DAMAGE] < spec.json
spec: a list of entries {"name", "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chr",
      "data" (file), "target" (links), "mode", "mtime"}
DAMAGE, to write a package that does not decode exactly:
  crc           the gzip trailer's CRC-32 does not match the data
  length        the gzip trailer's length does not match the data
  stored-byte   stored (uncompressed) deflate blocks, one byte of the last file's data changed
  header        the second tar header's checksum does not match it
  trailing      bytes that are not gzip after the stream
  two-members   not damage: the tar split over two gzip members
"""
import gzip
import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}


def write_tar(spec, out):
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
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


def damaged(spec, tar, damage):
    if damage == "stored-byte":
        data = gzip.compress(tar, compresslevel=0, mtime=0)
        last = [item["data"] for item in spec if item.get("data")][-1].encode()
        at = data.rindex(last)
        return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
    if damage == "header":
        tar = bytearray(tar)
        tar[512] ^= 1
        return gzip.compress(bytes(tar), mtime=0)
    if damage == "two-members":
        half = len(tar) // 2
        return gzip.compress(tar[:half], mtime=0) + gzip.compress(tar[half:], mtime=0)
    data = bytearray(gzip.compress(tar, mtime=0))
    if damage == "crc":
        data[-8] ^= 1
    elif damage == "length":
        data[-4] ^= 1
    elif damage == "trailing":
        data += b"not gzip"
    else:
        raise SystemExit(f"unknown damage {damage}")
    return bytes(data)


def main():
    spec = json.load(sys.stdin)
    buffer = io.BytesIO()
    write_tar(spec, buffer)
    tar = buffer.getvalue()
    data = damaged(spec, tar, sys.argv[2]) if len(sys.argv) > 2 else gzip.compress(tar, mtime=0)
    with open(sys.argv[1], "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()

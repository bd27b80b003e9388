#!/usr/bin/env python3
"""Writes a tar archive, hostile or not, with Python's tarfile.

usage: archive_tool.py <description.json> <output>

The description is a JSON object:
  format       "gnu" (default), "pax" or "ustar"
  compress     true (default) for gzip, false for a plain tar
  global_pax   optional object: pax records of a global header ('g') that
               tarfile writes first
  zeros_after  optional count of zero bytes written after tarfile's end of
               archive, inside the same gzip member
  entries      list of objects, each with
    name_hex   the entry's path as hexadecimal bytes (any bytes, UTF-8 or not)
    type       type flag, one character ("0" by default)
    source     optional file whose bytes are the entry's data
    data_hex   optional data as hexadecimal bytes
    zeros      optional count of zero bytes as data
    link       optional link target
    pax        optional object of per-entry pax records
"""
import gzip
import io
import json
import sys
import tarfile

FORMATS = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}


class Zeros:
    """A file object that reads as `count` zero bytes, without holding them."""

    def __init__(self, count):
        self.left = count

    def read(self, size=-1):
        if size < 0 or size > self.left:
            size = self.left
        self.left -= size
        return bytes(size)


def entry_data(entry):
    if "source" in entry:
        with open(entry["source"], "rb") as source:
            data = source.read()
        return len(data), io.BytesIO(data)
    if "data_hex" in entry:
        data = bytes.fromhex(entry["data_hex"])
        return len(data), io.BytesIO(data)
    if "zeros" in entry:
        return entry["zeros"], Zeros(entry["zeros"])
    return 0, None


def write_tar(spec, stream):
    options = {"format": FORMATS[spec.get("format", "gnu")], "encoding": "utf-8", "errors": "surrogateescape"}
    if "global_pax" in spec:
        options["pax_headers"] = spec["global_pax"]
    with tarfile.open(fileobj=stream, mode="w", **options) as archive:
        for entry in spec["entries"]:
            name = bytes.fromhex(entry["name_hex"]).decode("utf-8", "surrogateescape")
            info = tarfile.TarInfo(name)
            info.type = entry.get("type", "0").encode("latin-1")
            info.mode = 0o755 if info.type == tarfile.DIRTYPE else 0o644
            info.mtime = 0
            info.linkname = entry.get("link", "")
            info.pax_headers = entry.get("pax", {})
            size, data = entry_data(entry)
            info.size = size
            archive.addfile(info, data)
    zeros = Zeros(spec.get("zeros_after", 0))
    while chunk := zeros.read(1 << 20):
        stream.write(chunk)


def main():
    with open(sys.argv[1], encoding="utf-8") as spec_file:
        spec = json.load(spec_file)
    with open(sys.argv[2], "wb") as output:
        if spec.get("compress", True):
            with gzip.GzipFile(fileobj=output, mode="wb", compresslevel=1, mtime=0) as stream:
                write_tar(spec, stream)
        else:
            write_tar(spec, output)


if __name__ == "__main__":
    main()

"""Builds a zip archive for the patch tests: `make_zip.py LAYOUT.json OUT.zip`.

LAYOUT is {"entries": [{"name": ..., "data_b64": ..., "method": "stored" | "deflate" | "bzip2",
"encrypted": bool, "declared_size": int, "corrupt": bool, "mode": int}]}. Names are written exactly as given (a
repeated name, "../x", "/abs" included). After writing, the archive is patched where the layout asks for
what zipfile will not write: the encryption flag, a declared size beyond the data, a damaged byte of
stored data (its CRC no longer matches).
"""

import base64
import json
import struct
import sys
import warnings
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def main():
    layout = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    entries = layout["entries"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # repeated names are wanted here
        with zipfile.ZipFile(out, "w") as archive:
            for entry in entries:
                info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
                info.compress_type = METHODS[entry.get("method", "deflate")]
                info.external_attr = entry.get("mode", 0o100644) << 16
                archive.writestr(info, base64.b64decode(entry.get("data_b64", "")))
    data = bytearray(open(out, "rb").read())

    # The central directory: its offset is in the end record (the archive has no comment).
    eocd = data.rfind(b"PK\x05\x06")
    (cd_offset,) = struct.unpack_from("<I", data, eocd + 16)
    pos = cd_offset
    for entry in entries:
        assert data[pos:pos + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
        (local,) = struct.unpack_from("<I", data, pos + 42)
        local_name_len, local_extra_len = struct.unpack_from("<HH", data, local + 26)
        if entry.get("encrypted"):
            for flags_at in (pos + 8, local + 6):
                (flags,) = struct.unpack_from("<H", data, flags_at)
                struct.pack_into("<H", data, flags_at, flags | 1)
        if "declared_size" in entry:
            struct.pack_into("<I", data, pos + 24, entry["declared_size"])
            struct.pack_into("<I", data, local + 22, entry["declared_size"])
        if entry.get("corrupt"):
            start = local + 30 + local_name_len + local_extra_len
            data[start] ^= 0x01
        pos += 46 + name_len + extra_len + comment_len
    open(out, "wb").write(bytes(data))


if __name__ == "__main__":
    main()

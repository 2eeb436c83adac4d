#!/usr/bin/env python3
"""Seeds for the communicator fuzzer: well-formed data frames for every
command, reports, a NOP answer, and a few broken frames. Each seed starts
with the 8-byte silence mask (no time-outs)."""
import pathlib
import sys


def frame(ftype, body):
    f = [0xCA, (len(body) + 2) & 0xFF, (len(body) + 2) >> 8, 0x00, ftype] + body
    return f + [sum(f[1:]) & 0xFF]


def data_frame(message, selector=0):
    body = [0] * 21
    body[20 - 5] = selector
    body[21 - 5], body[22 - 5] = 0x12, 0x34
    if selector:
        body += [0] * 14
    return frame(0x68, body + message)


seeds = {
    "identify": data_frame([0x00, 0x12, 0x34, 0x56, 0x78, 0x00]),
    "read_words": data_frame([0x04, 0, 0, 0, 0, 0x02, 0x05, 0x02]),
    "read_words_42": data_frame([0x04, 0, 0, 0, 0, 0x02, 0, 42]),
    "write_words": data_frame([0x03, 0, 0, 0, 0, 6, 40, 2, 0x12, 0x34, 0xAB, 0xCD]),
    "read_bits": data_frame([0x02, 0, 0, 0, 0, 2, 30, 3]),
    "write_bits": data_frame([0x01, 0, 0, 0, 0, 4, 0, 9, 0x05, 0x01]),
    "unknown": data_frame([0x05, 0, 0, 0, 0, 0]),
    "selector_40": data_frame([0x00, 0, 0, 0, 0, 0], selector=1),
    "report_release": frame(0x60, [0x01, 0x01, 0x00]),
    "release": frame(0x00, []),
    "short_data": frame(0x68, [0] * 10),
    "bad_checksum": data_frame([0x00, 0, 0, 0, 0, 0])[:-1] + [0x00],
}
out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus")
out.mkdir(parents=True, exist_ok=True)
for name, f in seeds.items():
    (out / name).write_bytes(bytes([0] * 8 + f))
(out / "two_frames").write_bytes(bytes([0] * 8 + seeds["read_words"] + seeds["identify"]))
# Checksums fixed by the harness (mask bit 63): a short message, a long frame.
fix = [0] * 7 + [0x80]
(out / "fixed_short_message").write_bytes(bytes(fix + data_frame([0x04, 0, 0])))
(out / "fixed_long_frame").write_bytes(bytes(fix + frame(0x68, [0] * 123)))

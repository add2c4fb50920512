#!/usr/bin/env python3
"""The wire of one of the guest's MIDI UARTs, a serial port of its own.
    wire_reader.py FIFO OUTPUT     reads the FIFO about as fast as MIDI drains
                                   (32 bytes every 10 ms, through a 4 KiB pipe)
                                   into OUTPUT until the guest closes its end
    wire_reader.py --check OUTPUT N [PART]   checks that OUTPUT holds the
                                   adaptor's part select F5 PART (1 unless
                                   given), then the guest tests' N-byte SysEx
                                   exactly"""
import fcntl
import os
import sys
import time

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def sysex(length):
    """The message the guest tests send: as sysex() in guest_tests.cpp."""
    data = bytearray(((i * 31 + i // 128) & 0x7F) for i in range(length))
    data[0], data[-1] = 0xF0, 0xF7
    return bytes(data)


def read(fifo, output):
    fd = os.open(fifo, os.O_RDONLY)
    fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
    with open(output, "wb", buffering=0) as out:
        while True:
            data = os.read(fd, 32)
            if not data:
                break
            out.write(data)
            time.sleep(0.01)


def check(output, length, part):
    with open(output, "rb") as wire:
        got = wire.read()
    name = os.path.basename(output)
    expected = bytes([0xF5, part]) + sysex(length)
    if got == expected:
        print(f"wire {name}: {len(got)} bytes, the part select and the {length}-byte message exactly")
        return 0
    same = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    print(f"wire {name}: FAIL: expected {len(expected)} bytes, got {len(got)}; first difference at byte {same}")
    return 1


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1))
    read(sys.argv[1], sys.argv[2])

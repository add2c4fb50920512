#!/usr/bin/env python3
"""The wire of one of the guest's MIDI UARTs, a serial port of its own.
    wire_reader.py FIFO OUTPUT     reads the FIFO about as fast as MIDI drains
                                   (32 bytes every 10 ms, through a 4 KiB pipe)
                                   into OUTPUT until the guest closes its end
    wire_reader.py --check OUTPUT N:PART...   checks that OUTPUT holds the
                                   guest tests' N-byte SysEx messages to the
                                   adaptor's part PART, in order and nothing
                                   else: the first after the part select
                                   F5 PART, each later one after it or right
                                   after the one before (the driver selects
                                   the part again after a pause)"""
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


def check(output, messages):
    with open(output, "rb") as wire:
        got = wire.read()
    name = os.path.basename(output)
    at = 0
    for index, (length, part) in enumerate(messages):
        select = bytes([0xF5, part])
        if got[at:at + 2] == select:
            at += 2
        elif index == 0:
            print(f"wire {name}: FAIL: no part select F5 {part:02X} at the start")
            return 1
        expected = sysex(length)
        if got[at:at + length] != expected:
            part_got = got[at:at + length]
            same = next((i for i, (a, b) in enumerate(zip(part_got, expected)) if a != b), len(part_got))
            print(f"wire {name}: FAIL: message {index + 1} of {len(messages)} ({length} bytes) from byte {at}: "
                  f"{len(part_got)} bytes there, first difference at its byte {same}")
            return 1
        at += length
    if at != len(got):
        print(f"wire {name}: FAIL: {len(got) - at} bytes more than the {len(messages)} messages")
        return 1
    sizes = ", ".join(str(length) for length, _ in messages)
    print(f"wire {name}: {len(got)} bytes, the part select and the messages of {sizes} bytes exactly")
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], [tuple(int(n) for n in sent.split(":")) for sent in sys.argv[3:]]))
    read(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (fuzz/corpus/<fuzzer>/): a few inputs each that reach the
interesting parts at once (a whole frame, a full queue, a sound configuration, the board's own
files, a pin created with a catalogue format, the property and method sets). The byte layouts
are the fuzzers' own: see how each fuzzer reads its input."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
u16 = lambda v: struct.pack('<H', v)
u32 = lambda v: struct.pack('<I', v)


def stream():
    def setup(acquiring=(1, 1, 1, 1), paused=(0, 0, 0, 0), fmt=1, scale=1, grey=0, slot=0):
        b = b''
        for s in range(4):
            b += bytes([acquiring[s] | paused[s] << 1, fmt, scale, grey])
        return b + bytes([slot])

    def header(slot, blocks, fill=0x11, channel=0):
        return bytes([0x00 | channel << 4, 0x00, fill, slot, 2, blocks]) + u32(0)

    def data(repeat, fill=0x22):
        return bytes([0x01, 0x01, fill, repeat - 1])

    take = lambda ch: bytes([0x05 | ch << 4])
    release = lambda ch: bytes([0x07 | ch << 4])
    one_frame = setup() + header(0, 38) + data(37) + take(3) + release(3)
    small = setup() + b''.join(header(s % 4, 1, fill=s) for s in range(10)) + take(3) + take(2)
    full_queue = setup() + b''.join(header(1, 1, fill=s) for s in range(9)) + take(2) + header(1, 1) + release(2)
    pause = setup() + bytes([0x0B | 3 << 4]) + header(0, 1) + bytes([0x0C | 3 << 4]) + header(0, 1) + take(3)
    response = setup() + bytes([0x02, 0x02, 0, 3, 0x20]) + u32(5) + u32(6) + bytes([0x02, 0x02, 0, 1, 0x10]) + u32(0) + u32(0)
    stop_start = setup() + header(0, 38) + data(10) + bytes([0x0A | 3 << 4, 0x09 | 3 << 4 | 0x40]) + header(0, 1) + take(3)
    raw = setup() + bytes([0x03, 0x33, 0]) + u16(600) + u32(0x4817DA4A) + u32(2) + u32(0) + u32(16384) + bytes(584)
    return {'one_frame': one_frame, 'small_frames': small, 'full_queue': full_queue, 'pause_resume': pause,
            'responses': response, 'stop_start': stop_start, 'raw_header': raw}


def descriptors():
    dev = bytes([18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x17, 0x48, 0, 1, 0, 0, 0, 1])

    def cfg(packet, interfaces=1, endpoints=2):
        lo, hi = packet & 0xFF, packet >> 8
        body = bytes([9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0]) + bytes([7, 5, 1, 2, lo, hi, 0]) + bytes([7, 5, 0x81, 2, lo, hi, 0])
        return bytes([9, 2, 9 + len(body), 0, interfaces, 1, 0, 0x80, 50]) + body

    return {'high_speed': bytes([0, len(dev)]) + dev + cfg(512),
            'full_speed': bytes([0, len(dev)]) + dev + cfg(64),
            'status_returned': bytes([1, len(dev)]) + dev + cfg(512),
            'allocation_fails': bytes([8, 6, len(dev)]) + dev + cfg(512),
            'changed_story': bytes([4, len(dev)]) + dev + bytes([9]) + cfg(512)[:9] + cfg(512)[:20],
            'more_interfaces': bytes([0, len(dev)]) + dev + cfg(512, 3),
            'stalled_select': bytes([2, len(dev)]) + dev + cfg(512)}


def client():
    return {'intersect': bytes([0, 0, 0, 0]) + u16(1024) + u16(1024),
            'intersect_size_query': bytes([0, 5, 1, 0]) + u16(1024) + u16(0),
            'create_pin': bytes([1, 0, 0, 0, 1]),
            'create_pin_acquire': bytes([1, 7, 0, 0, 1]),
            'procamp_get': bytes([2, 1, 0, 0, 24]) + bytes(24) + u16(40) + bytes(40),
            'procamp_set': bytes([2, 1, 0, 1, 24]) + bytes(24) + u16(40) + struct.pack('<6I', 0, 127, 1, 0, 0, 0) + bytes(16),
            'mode_item_method': bytes([3, 3, 1, 1, 0]) + u16(40) + bytes(24) + struct.pack('<iIii', 1, 0, 0, 0),
            'basic_support': bytes([2, 0, 0, 2, 0]) + u16(64) + bytes(64)}


def files():
    def modes(fmt, scale):
        return b''.join(struct.pack('<11I', fmt, scale, 3, 1, 0, 92, 128, 0, 0, 16384, 1) for _ in range(4))

    return {'no_mode_file': bytes([0, 0, 0]),
            'pal_modes': bytes([1]) + u16(176) + modes(2, 1),
            'short_140': bytes([1]) + u16(140) + modes(1, 3)[:140],
            'too_long_200': bytes([1]) + u16(200) + modes(1, 1) + bytes(24),
            'bad_firmware': bytes([2, 0, 0]) + b'F4817USB' + bytes(40)}


for name, seeds in (('stream', stream()), ('descriptors', descriptors()), ('client', client()), ('files', files())):
    folder = os.path.join(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'corpus'), name)
    os.makedirs(folder, exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join(folder, seed), 'wb') as out:
            out.write(data)

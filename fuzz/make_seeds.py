#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzzers into fuzz/corpus/<target>/.

Each fuzzer reads its input with libFuzzer's FuzzedDataProvider: byte blocks (the settings block,
the field text) from the front, integers from the back. Seed lays an input out the same way, so
every seed here starts the fuzzer on a case that means something: the defaults, the trigger
inside and far outside the frame, NaN and negative speeds, a stride wider than the width,
geometry no host sends, Shift-JIS text, numbers at the limits of a double.

Run from the repository root: python3 fuzz/make_seeds.py. The files it writes are committed;
the corpus directories also hold inputs the fuzzers found themselves (merged with -merge=1).
"""
import math
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Seed:
    """Builds one input: front bytes in order, integers pulled from the back."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the provider consumes them

    def block(self, data):
        self.front += data
        return self

    def int_range(self, lo, hi, value, bits=32):
        span = hi - lo
        result = value - lo
        assert 0 <= result <= span, (lo, hi, value)
        count = 0
        while count * 8 < bits and (span >> (count * 8)) > 0:
            count += 1
        for i in reversed(range(count)):
            self.back.append((result >> (8 * i)) & 0xFF)
        return self

    def boolean(self, value):
        return self.int_range(0, 255, 1 if value else 0, 8)

    def int32(self, value):
        return self.int_range(-(2**31), 2**31 - 1, value)

    def uint64(self, value):
        return self.int_range(0, 2**64 - 1, value, 64)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def settings_block(trigger_x=0, trigger_y=0, spread=3.0, mean=5.0, spread_range=5.0,
                   accel_x=0.0, accel_y=0.1, bgr=(0, 0, 0), geometry=(1, 1, 1)):
    return struct.pack("<iii3Bii5d", *geometry, *bgr, trigger_x, trigger_y, spread, mean,
                       spread_range, accel_x, accel_y)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


NAN = float("nan")
INF = float("inf")

# --- process_frame: block, geometry, frames -------------------------------------------------
SPECIAL_DOUBLES = [0.0, -0.0, 0.1, -1.0, 1e300, INF, -INF, NAN]  # the fuzzer's table


def frame_seed(block, width, height, stride_mode, stride_arg, frames, window=None):
    """window: None to keep the block's values, or (trigger_x, trigger_y, spread, mean, range,
    accel_x, accel_y) in the configuration window's units (speeds and accelerations × 100)."""
    s = Seed().block(block)
    if -2 <= width <= 64 and -2 <= height <= 64:
        s.int_range(0, 2, 0).int_range(-2, 64, width).int_range(-2, 64, height)
    elif height <= 6:
        s.int_range(0, 2, 1).int_range(-2, 700, width).int_range(-2, 6, height)
    else:
        s.int_range(0, 2, 2).int_range(-2, 6, width).int_range(-2, 700, height)
    s.int_range(0, 4, stride_mode)
    if stride_mode == 1:
        s.int_range(1, 8, stride_arg)
    elif stride_mode == 2:
        s.int_range(1, 3, stride_arg)
    elif stride_mode == 3:
        s.int_range(-3, max(width, 0) + 8, stride_arg)
    elif stride_mode == 4:
        s.int_range(0, 12, stride_arg, 64)
    s.boolean(window is not None)
    if window is not None:
        tx, ty, spread, mean, spread_range, ax, ay = window
        s.int_range(-1000, 3000, tx).int_range(-1000, 3000, ty).int_range(0, 200000, spread)
        s.int_range(0, 20000, mean).int_range(0, 20000, spread_range)
        s.int_range(-10000, 10000, ax).int_range(-10000, 10000, ay)
    s.int_range(1, 3, len(frames))
    for i, (first, number, change) in enumerate(frames):
        if i > 0:
            s.boolean(change is not None)
            if change is not None:
                value, what = change
                s.boolean(False).int_range(0, 7, SPECIAL_DOUBLES.index(value), 64)
                s.int_range(0, 3, what)
        for v in (first, number):
            if -20 <= v <= 200:
                s.boolean(True).int_range(-20, 200, v)
            else:
                s.boolean(False).int32(v)
    return s.data()


pf = "process_frame"
write(pf, "defaults-16x9-offsets", frame_seed(settings_block(), 16, 9, 0, 0,
                                                [(0, 0, None), (0, 5, None), (0, 40, None)]))
write(pf, "trigger-inside-stride-wider", frame_seed(
    settings_block(trigger_x=7, trigger_y=4, spread=1.5), 13, 8, 1, 5,
    [(10, 12, None), (10, 20, (-1.0, 1)), (10, 30, (0.1, 0))]))
write(pf, "trigger-far-outside", frame_seed(
    settings_block(trigger_x=-2**31, trigger_y=2**31 - 1, spread=1e-300), 9, 9, 0, 0,
    [(0, 3, None), (0, 2**31 - 1, None)]))
write(pf, "spread-zero-negative-zero", frame_seed(
    settings_block(spread=-0.0, mean=0.0, spread_range=0.0), 8, 8, 0, 0,
    [(0, 0, None), (0, 1, None), (0, 2, (0.0, 1))]))
write(pf, "spread-negative-range-negative", frame_seed(
    settings_block(trigger_x=3, trigger_y=3, spread=-2.0, mean=1.0, spread_range=-9.0), 7, 6,
    1, 2, [(5, 4, None), (5, 9, None)]))
write(pf, "nan-speeds-rebuild-every-frame", frame_seed(
    settings_block(spread=NAN, mean=NAN, spread_range=NAN), 5, 5, 0, 0,
    [(0, 1, None), (0, 2, None), (0, 3, (NAN, 3))]))
write(pf, "huge-acceleration-nan", frame_seed(
    settings_block(accel_x=1e300, accel_y=NAN), 10, 4, 0, 0,
    [(0, 50, None), (0, 60, (-INF, 0)), (0, 70, (NAN, 1))]))
write(pf, "offsets-negative-and-wrapping", frame_seed(
    settings_block(), 6, 6, 0, 0,
    [(2**31 - 1, -(2**31), None), (-5, -20, None), (200, -3, None)]))
write(pf, "width-zero", frame_seed(settings_block(), 0, 5, 1, 3, [(0, 9, None)]))
write(pf, "height-zero", frame_seed(settings_block(), 5, 0, 0, 0, [(0, 9, None)]))
write(pf, "height-negative", frame_seed(settings_block(), 5, -2, 0, 0, [(0, 9, None)]))
write(pf, "width-beyond-stride", frame_seed(settings_block(), 12, 6, 2, 3, [(0, 9, None)]))
write(pf, "stride-negative", frame_seed(settings_block(), 4, 4, 3, -3, [(0, 9, None)]))
for i in range(13):
    write(pf, "never-sent-geometry-%02d" % i, frame_seed(settings_block(), 0, 0, 4, i,
                                                            [(0, 9, None)]))
write(pf, "full-64x64", frame_seed(settings_block(trigger_x=32, trigger_y=32, spread=0.5,
                                                  accel_y=-0.3), 64, 64, 0, 0,
                                   [(0, 10, None), (0, 30, None)]))
write(pf, "wide-700x3-windows", frame_seed(settings_block(), 700, 3, 0, 0,
                                           [(0, 2, None), (0, 40, None), (0, 150, None)],
                                           window=(350, 1, 300, 500, 500, 0, 10)))
write(pf, "wide-far-trigger-stride", frame_seed(settings_block(), 613, 5, 1, 7,
                                                [(0, 20, None), (0, 90, None)],
                                                window=(-900, 2900, 5000, 2000, 4000, -300, 250)))
write(pf, "tall-4x700", frame_seed(settings_block(), 4, 700, 0, 0, [(0, 5, None), (0, 60, None)],
                                   window=(2, 300, 1000, 100, 200, 50, -50)))
write(pf, "window-values-square", frame_seed(settings_block(), 48, 40, 0, 0,
                                             [(3, 3, None), (3, 13, None), (3, 33, None)],
                                             window=(20, 10, 150, 300, 250, 10, 20)))
write(pf, "background-colour-change", frame_seed(
    settings_block(bgr=(1, 2, 3), spread=0.0), 4, 3, 0, 0, [(0, 1, None), (0, 5, (0.1, 2))]))

# --- edit_sequence: ops -----------------------------------------------------------------------
OP_BLOCK, OP_FIELD, OP_FRAME, OP_EXIT, OP_RELOAD, OP_SEED = 0, 1, 3, 5, 6, 7
EDIT_SPECIAL = [0.0, -0.0, 0.01, 3.0, 2000.0, -100.0, 1e300, -1e300, INF, -INF, NAN,
                5e-324]


class Session(Seed):
    def op(self, code):
        return self.int_range(0, 7, code)

    def whole_block(self, block):
        return self.op(OP_BLOCK).block(block)

    def field_window(self, slot, value):
        self.op(OP_FIELD).int_range(0, 12, slot, 64).int_range(0, 2, 0)
        if slot >= 8:
            return self.int_range(-10000, 200000, value)
        if 3 <= slot <= 5:
            return self.int_range(0, 255, value, 8)
        return self.int_range(-1000, 3000, value)

    def field_special(self, slot, value):
        self.op(OP_FIELD).int_range(0, 12, slot, 64).int_range(0, 2, 1)
        if slot >= 8:
            index = next(i for i, v in enumerate(EDIT_SPECIAL)
                         if struct.pack("<d", v) == struct.pack("<d", value))
            return self.int_range(0, 11, index, 64)
        return self.int_range(0, 6, value, 64)  # index into the fuzzer's int table

    def frame(self, width, height, stride_mode=0, stride_arg=0, first=0, number=0):
        self.op(OP_FRAME).int_range(-2, 20, width).int_range(-2, 20, height)
        self.int_range(0, 3, stride_mode)
        if stride_mode == 1:
            self.int_range(1, 5, stride_arg)
        elif stride_mode == 2:
            self.int_range(1, 3, stride_arg)
        elif stride_mode == 3:
            self.int_range(-3, 24, stride_arg)
        self.int_range(-5, 5, first)
        if -5 <= number <= 60:
            return self.boolean(True).int_range(-5, 60, number)
        return self.boolean(False).int32(number)


es = "edit_sequence"
write(es, "frames-edits-exit-frame", Session().op(OP_SEED).frame(8, 6).field_window(6, 3)
      .frame(8, 6, number=4).field_window(11, -250).frame(8, 6, number=5).op(OP_EXIT)
      .frame(8, 6, number=6).data())
write(es, "restore-block-then-frames", Session().frame(5, 5).whole_block(
    settings_block(trigger_x=2, spread=0.0, bgr=(9, 8, 7))).frame(5, 5, number=3)
      .frame(5, 5, 1, 2, number=3).data())
write(es, "geometry-changes", Session().frame(4, 4).frame(4, 4, 1, 3).frame(6, 2).frame(0, 3)
      .frame(3, 0).frame(3, -1).frame(7, 3, 2, 2).frame(7, 3).data())
write(es, "nan-speed-rebuilds", Session().field_special(9, NAN).frame(3, 3).frame(3, 3)
      .field_window(9, 500).frame(3, 3).frame(3, 3).data())
write(es, "negative-zero-spread-no-rebuild", Session().field_window(8, 0).frame(4, 4)
      .field_special(8, -0.0).frame(4, 4).data())
write(es, "trigger-there-and-back", Session().frame(4, 3).field_window(6, 1).field_window(6, 0)
      .frame(4, 3).field_window(6, 1).frame(4, 3).field_window(6, 0).frame(4, 3).data())
write(es, "exit-reload-build", Session().op(OP_SEED).frame(6, 6).op(OP_EXIT).op(OP_RELOAD)
      .frame(6, 6).op(OP_EXIT).op(OP_EXIT).frame(1, 1).data())
write(es, "colour-and-acceleration-only", Session().frame(5, 4).field_window(3, 200)
      .field_special(11, 1e300).field_special(12, NAN).frame(5, 4, number=9).data())
write(es, "geometry-fields-written-by-host", Session().frame(3, 3).field_special(0, 3)
      .field_special(2, 4).frame(3, 3).data())

# --- field_text: text at the front, value bits and two limits at the back ----------------------


def text_seed(text, value=0.0, lower=-1000, upper=3000):
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    return Seed().block(text).uint64(bits).int32(lower).int32(upper).data()


ft = "field_text"
texts = {
    "empty": b"",
    "300": b"300",
    "12abc": b"12abc",
    "blank-7": b" 7",
    "eight-nines": b"99999999",
    "int-overflow": b"-2147483649",
    "many-digits": b"+0000000000000000000000000012345",
    "white-space": b"\t\n\v\f\r -42",
    "decimal-1.239": b"1.239",
    "decimal-0.29": b"0.29",
    "exponent": b"1e3",
    "exponent-incomplete": b"1e+",
    "exponent-lone-e": b"2E",
    "point-forms": b".5",
    "point-trailing": b"5.",
    "point-alone": b"-.",
    "comma": b"1,5",
    "inf": b"inf",
    "infinity": b"-Infinity",
    "nan": b"nan(1)",
    "hex": b"0x1p3",
    "too-large": b"1e400",
    "too-small": b"-1e-400",
    "subnormal-min": b"4.9406564584124654e-324",
    "subnormal-half": b"2.4703282292062328e-324",
    "double-max": b"1.7976931348623157e308",
    "double-max-up": b"1.7976931348623159e308",
    "nine-nines": b"999999999",
    "minus-zero": b"-0",
    "sjis-fullwidth-12": "\uff11\uff12".encode("shift_jis"),
    "sjis-lead-after-digit": b"7\x83\x65" + "\u30af".encode("shift_jis"),
    "sjis-kana-text": "\u30af\u30aa\u30eb\u30d9".encode("shift_jis"),
    "nul-inside": b"12\x003",
    "thirty-one": b"1234567890.123456789012345678e-3",
}
for name, text in texts.items():
    write(ft, name, text_seed(text[:31]))
values = {
    "value-1e29": 1e29, "value-9.99e28": 9.99e28, "value-max": 1.7976931348623157e308,
    "value-min-subnormal": 5e-324, "value-minus-small": -0.001, "value-minus-zero": -0.0,
    "value-half-cent": 0.125, "value-inf": INF, "value-minus-inf": -INF, "value-nan": NAN,
    "value-position-limit": 21474836.48, "value-below-limit": -21474836.49,
}
for name, value in values.items():
    write(ft, name, text_seed(b"abc", value, -(2**31), 2**31 - 1))
write(ft, "limits-reversed", text_seed(b"50", 1.0, 100, 0))

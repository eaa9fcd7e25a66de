#!/usr/bin/python3
"""The shipped 32-bit quorvel.auf, executed: loaded into an emulated Windows process
(win32_host.py, windows_api.py) and driven as the host drives it, every entry called with a
stack aligned to 4 bytes and not to 16.

- Loading: the TLS callbacks and the entry point run only the runtime's start-up, checked
  against an allow-list of the calls it may make; unloading likewise.
- The engine: a table of cases run frame by frame through the processing callback, compared
  byte for byte with the native module of the same sources (build/native, through ctypes).
- The same numbers: the direction table and a field built for a fixed case hash to the values
  of tests/reference/golden_numbers.h, which the native and 64-bit Windows builds also meet.
- The window: message 1127 against the control table the 64-bit window test uses
  (tests/ui/expected_controls.inc) and the texts of ui/window_texts.h; then 1124, edit
  commits, up-down steps, key forwarding and 1128.
- Negative controls: a missing stub, a stub with the wrong calling convention and a
  misaligned 16-byte SSE access each fail the run.

- Fields past the size at which the build writes with streaming stores, at every width from 1
  to 8 with odd strides (--streaming: this test alone, which takes minutes; without it, every
  other test).

Usage: emu_test.py QUORVEL_AUF NATIVE_MODULE SOURCE_DIR [--streaming] [unittest options]
"""
import ctypes
import hashlib
import math
import re
import struct
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from unicorn import x86_const as X  # noqa: E402
from win32_host import EmulationFailure, Win32Host  # noqa: E402
from windows_api import Desktop, make_system  # noqa: E402

DLL = NATIVE = SOURCE = None

FIRST_FRAME = 1000  # the first frame of the host's selection
# A particle field's heap block starts with its speed table (32768 doubles); the cells follow.
FIELD_SPEED_TABLE_BYTES = 8 * 32768

# The settings block: offset and format of the fields the tests edit.
SETTINGS = {
    "blue": (0x0C, "<B"), "green": (0x0D, "<B"), "red": (0x0E, "<B"),
    "trigger_x": (0x0F, "<i"), "trigger_y": (0x13, "<i"), "spread_speed": (0x17, "<d"),
    "speed_mean": (0x1F, "<d"), "speed_range": (0x27, "<d"), "accel_x": (0x2F, "<d"),
    "accel_y": (0x37, "<d"),
}

# What the runtime's start-up may call while Windows attaches the DLL: its heap, msvcrt's own
# locks, its constructor list, semaphores for its own mutexes, and the check whether libgcc's
# DLL form is in the process. Nothing that loads a DLL or takes anyone else's lock.
ALLOWED_AT_ATTACH = {
    "kernel32.dll!InitializeCriticalSection", "kernel32.dll!CreateSemaphoreW",
    "kernel32.dll!GetModuleHandleA", "msvcrt.dll!_initterm", "msvcrt.dll!_lock",
    "msvcrt.dll!_unlock", "msvcrt.dll!malloc", "msvcrt.dll!calloc", "msvcrt.dll!realloc",
}
ALLOWED_AT_DETACH = {
    "kernel32.dll!EnterCriticalSection", "kernel32.dll!LeaveCriticalSection",
    "kernel32.dll!DeleteCriticalSection", "kernel32.dll!CloseHandle", "msvcrt.dll!free",
    "msvcrt.dll!_lock", "msvcrt.dll!_unlock",
}


def background_pixel(bgr):
    """The host's conversion of a colour, as both hosts here make it: any fixed mapping."""
    b, g, r = bgr
    return struct.pack("<hhh", b * 100 + 7, -g, r + 3000)


def picture(count, salt):
    """A frame whose every pixel differs from its neighbours, so a misplaced pixel shows."""
    if count > 100000:
        # Large frames from a hash stream (a loop in Python would take seconds): neighbours
        # differ but for a chance of 2^-48.
        return hashlib.shake_128(struct.pack("<II", count, salt)).digest(6 * count)
    out = bytearray()
    for i in range(count):
        v = (i * 2654435761 + salt) & 0xFFFFFFFF
        out += struct.pack("<hhh", v & 0x7FFF, i % 30000, -((v >> 17) & 0x3FFF))
    return bytes(out)


def wrap32(v):
    """v as a signed 32-bit integer, wrapped as the host's frame numbers wrap."""
    return (v + 2**31) % 2**32 - 2**31


def buffer_pixels(width, height, stride):
    return max(stride * height, 0) if stride > 0 and height > 0 else 64


def fnv1a(data, h=0xCBF29CE484222325):
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


# ---- Data shared with the C++ tests ------------------------------------------------------------

def c_strings(block):
    return [bytes(m, "latin-1").decode("unicode_escape").encode("latin-1")
            for m in re.findall(r'"((?:[^"\\]|\\.)*)"', block)]


def window_texts():
    text = (SOURCE / "ui" / "window_texts.h").read_text()
    face = c_strings(re.search(r"kFontFaceName\[\]\s*=\s*([^;]*);", text).group(1))[0]
    groups = c_strings(re.search(r"kGroupTexts\[kGroupCount\]\s*=\s*\{([^}]*)\}", text).group(1))
    labels = c_strings(re.search(r"kLabelTexts\[kValueFieldCount\]\s*=\s*\{([^}]*)\}", text).group(1))
    return face, groups, labels


def expected_controls():
    text = (SOURCE / "tests" / "ui" / "expected_controls.inc").read_text()
    groups = [int(y) for y in re.findall(r"^QV_GROUP\((\d+)\)", text, re.M)]
    names = ("label_x label_y label_width edit_id edit_x edit_y edit_width edit_style text_limit "
             "updown_id updown_style lower upper scaled").split()
    fields = []
    for args in re.findall(r"^QV_FIELD\(([^)]*)\)", text, re.M):
        values = [{"true": True, "false": False}.get(a.strip()) if a.strip() in ("true", "false")
                  else int(a.strip(), 0) for a in args.split(",")]
        fields.append(dict(zip(names, values)))
    return groups, fields


def golden_numbers():
    text = (SOURCE / "tests" / "reference" / "golden_numbers.h").read_text()
    values = {}
    for kind, name, value in re.findall(r"inline constexpr ([\w:]+) (\w+) = ([^;]+);", text):
        values[name] = float(value) if kind == "double" else int(value, 0)
    return values


# ---- The plug-in in the emulated process --------------------------------------------------------

class EmulatedPlugin:
    def __init__(self, adjust_stubs=None, patch=None):
        self.desktop = Desktop()
        stubs, data, bind = make_system(self.desktop)
        if adjust_stubs:
            adjust_stubs(stubs)
        self.host = host = Win32Host(DLL, stubs, data)
        bind(host)
        if patch:
            patch(host)
        self.colour_calls = 0
        self.seen_handles = []

        def query_selection(h, at):
            handle, first, last = h.args(at, 3)
            self.seen_handles.append(handle)
            h.write(first, struct.pack("<i", FIRST_FRAME))
            h.write(last, struct.pack("<i", FIRST_FRAME + 5))
            return 1

        def colour_to_yc(h, at):
            out, bgr, count = h.args(at, 3)
            self.colour_calls += 1
            if count == 1:
                h.write(out, background_pixel(h.read(bgr, 3)))
            return 1

        services = [0] * 66
        services[28] = host.host_function("host!query_selection", query_selection)
        services[30] = host.host_function("host!colour_to_yc", colour_to_yc)
        self.services = host.alloc_host(struct.pack("<66I", *services))
        self.edit_handle = host.alloc_host(b"\0" * 16)

        mark = len(host.calls)
        self.attach_result = host.attach_or_detach(1)
        self.attach_calls = host.calls[mark:]
        self.guard = host.symbol("___stack_chk_guard")
        self.guard_after_attach = host.u32(self.guard)
        self.get_filter_table()
        self.frame_area = host.host_next

    def get_filter_table(self):
        host = self.host
        self.descriptor = host.call(host.export("GetFilterTable"))
        host.put_u32(self.descriptor + 0x60, self.services)
        host.put_u32(self.descriptor + 0x68, host.base)
        self.settings = host.u32(self.descriptor + 0x4C)
        return self.descriptor

    def set(self, name, value):
        offset, fmt = SETTINGS[name]
        self.host.write(self.settings + offset, struct.pack(fmt, value))

    def get(self, name):
        offset, fmt = SETTINGS[name]
        return struct.unpack(fmt, self.host.read(self.settings + offset, struct.calcsize(fmt)))[0]

    def process_frame(self, width, height, stride, offset, image, scratch, **limits):
        host = self.host
        host.host_next = self.frame_area
        guard = b"\xA5" * 64
        image_at = host.alloc_host(image + guard, offset=8)
        scratch_at = host.alloc_host(scratch + guard, offset=8)
        info = bytearray(96)
        struct.pack_into("<IIiii", info, 4, image_at, scratch_at, width, height, stride)
        struct.pack_into("<i", info, 28, wrap32(FIRST_FRAME + offset))
        struct.pack_into("<I", info, 60, self.edit_handle)
        info_at = host.alloc_host(bytes(info))
        result = host.call(host.u32(self.descriptor + 0x30), (self.descriptor, info_at), **limits)
        after = (host.u32(info_at + 4), host.u32(info_at + 8))
        n = len(image)
        buffers = host.read(image_at, n + 64), host.read(scratch_at, n + 64)
        if any(b[n:] != guard for b in buffers):
            raise EmulationFailure("a write beyond the end of a frame buffer")
        return {"result": result, "exchanged": after == (scratch_at, image_at),
                "unchanged": after == (image_at, scratch_at),
                "image": buffers[0][:n], "scratch": buffers[1][:n]}

    def message(self, message, wparam=0, lparam=0):
        host = self.host
        result = host.call(host.u32(self.descriptor + 0x40),
                           (self.desktop.config_window, message, wparam, lparam, self.edit_handle,
                            self.descriptor))
        return result - (1 << 32) if result & 0x80000000 else result

    def detach(self):
        mark = len(self.host.calls)
        result = self.host.attach_or_detach(0)
        return result, self.host.calls[mark:]


# ---- The native module of the same sources ------------------------------------------------------

class Pixel(ctypes.Structure):
    _fields_ = [("y", ctypes.c_int16), ("cb", ctypes.c_int16), ("cr", ctypes.c_int16)]


QuerySelection = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                  ctypes.POINTER(ctypes.c_int))
ColourToYc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Pixel), ctypes.POINTER(ctypes.c_uint8),
                              ctypes.c_int)


class Services(ctypes.Structure):
    _fields_ = [("entries_0", ctypes.c_void_p * 28), ("query_selection", QuerySelection),
                ("entry_29", ctypes.c_void_p), ("colour_to_yc", ColourToYc),
                ("tail", ctypes.c_void_p * 33)]


class ProcInfo(ctypes.Structure):
    _fields_ = [("host_flags", ctypes.c_int32), ("image", ctypes.c_void_p),
                ("scratch", ctypes.c_void_p), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("stride", ctypes.c_int32),
                ("word_24", ctypes.c_int32), ("frame_number", ctypes.c_int32),
                ("words_32", ctypes.c_int32 * 7), ("edit_handle", ctypes.c_void_p),
                ("tail", ctypes.c_int32 * 8)]


class Descriptor(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint32), ("window_width", ctypes.c_int32),
                ("window_height", ctypes.c_int32), ("display_name", ctypes.c_void_p),
                ("zero_10", ctypes.c_void_p * 8), ("process_callback", ctypes.c_void_p),
                ("zero_34", ctypes.c_void_p * 3), ("window_callback", ctypes.c_void_p),
                ("zero_44", ctypes.c_void_p * 2), ("settings_data", ctypes.c_void_p),
                ("settings_size", ctypes.c_int32), ("info_text", ctypes.c_void_p),
                ("zero_58", ctypes.c_void_p * 2), ("services", ctypes.POINTER(Services)),
                ("zero_64", ctypes.c_void_p), ("module_instance", ctypes.c_void_p),
                ("zero_6c", ctypes.c_void_p * 5)]


ProcessCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Descriptor), ctypes.POINTER(ProcInfo))
WindowCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint, ctypes.c_size_t,
                                  ctypes.c_ssize_t, ctypes.c_void_p, ctypes.POINTER(Descriptor))


class NativePlugin:
    def __init__(self):
        if not Path(NATIVE).exists():
            raise FileNotFoundError(f"{NATIVE}: build the native preset first "
                                    "(scripts/test.sh builds it before this one)")
        self.lib = ctypes.CDLL(str(NATIVE))
        self.lib.GetFilterTable.restype = ctypes.POINTER(Descriptor)
        self.handle_word = ctypes.c_int(0)

        def query_selection(handle, first, last):
            first[0] = FIRST_FRAME
            last[0] = FIRST_FRAME + 5
            return 1

        def colour_to_yc(out, bgr, count):
            if count == 1:
                ctypes.memmove(out, background_pixel(bytes(bgr[:3])), 6)
            return 1

        self.services = Services()
        self.services.query_selection = QuerySelection(query_selection)
        self.services.colour_to_yc = ColourToYc(colour_to_yc)
        self.get_filter_table()

    def get_filter_table(self):
        self.descriptor = self.lib.GetFilterTable()
        self.descriptor.contents.services = ctypes.pointer(self.services)
        self.settings = self.descriptor.contents.settings_data
        self.process = ProcessCallback(self.descriptor.contents.process_callback)

    def message(self, message):
        """The host's window messages 1127 and 1128: the native window callback handles them as the
        Windows one does (1127 seeds the calling thread's generator with 0)."""
        callback = WindowCallback(self.descriptor.contents.window_callback)
        return callback(None, message, 0, 0, None, self.descriptor)

    def set(self, name, value):
        offset, fmt = SETTINGS[name]
        ctypes.memmove(self.settings + offset, struct.pack(fmt, value), struct.calcsize(fmt))

    def process_frame(self, width, height, stride, offset, image, scratch):
        guard = b"\xA5" * 64
        image_buf = ctypes.create_string_buffer(image + guard, len(image) + 64)
        scratch_buf = ctypes.create_string_buffer(scratch + guard, len(scratch) + 64)
        info = ProcInfo(image=ctypes.addressof(image_buf), scratch=ctypes.addressof(scratch_buf),
                        width=width, height=height, stride=stride,
                        frame_number=wrap32(FIRST_FRAME + offset),
                        edit_handle=ctypes.addressof(self.handle_word))
        result = self.process(self.descriptor, ctypes.byref(info))
        n = len(image)
        buffers = image_buf.raw[:n + 64], scratch_buf.raw[:n + 64]
        if any(b[n:] != guard for b in buffers):
            raise AssertionError("the native module wrote beyond the end of a frame buffer")
        after = (info.image, info.scratch)
        return {"result": result,
                "exchanged": after == (ctypes.addressof(scratch_buf), ctypes.addressof(image_buf)),
                "unchanged": after == (ctypes.addressof(image_buf), ctypes.addressof(scratch_buf)),
                "image": buffers[0][:n], "scratch": buffers[1][:n]}


# ---- The engine ----------------------------------------------------------------------------------

def frame(width, height, stride, *offsets):
    return [("frame", (width, height, stride), o) for o in offsets]


def edit(**fields):
    return [("set", name, value) for name, value in fields.items()]


NAN = float("nan")

# Each case starts from GetFilterTable (defaults: trigger 0, 0; spread 3; speeds 5 ± 2.5;
# acceleration 0, 0.1) and runs its steps in turn; every frame is compared.
ENGINE_CASES = [
    ("pixels in flight, frames before, at and after the selection",
     frame(23, 13, 23, -2, 0, 1, 4, 9, 40)),
    ("stride wider than the width, trigger inside",
     edit(trigger_x=7, trigger_y=5) + frame(19, 11, 24, 0, 2, 6, 15)),
    ("rebuilds and frames without one",
     frame(17, 9, 17, 3)
     + edit(accel_x=0.5, red=200, green=10, blue=60) + frame(17, 9, 17, 3)  # no rebuild
     + edit(trigger_x=4) + frame(17, 9, 17, 3)  # rebuild
     + edit(trigger_x=0) + frame(17, 9, 17, 3)  # rebuild: fresh random values
     + frame(17, 9, 18, 3)  # another stride: rebuild
     + edit(spread_speed=NAN) + frame(17, 9, 18, 1, 2)),  # NaN: a rebuild on every frame
    ("spread speed 0, negative speeds, acceleration along the rows",
     edit(spread_speed=0.0, speed_mean=1.0, speed_range=6.0, accel_x=-0.3, accel_y=0.25)
     + frame(21, 7, 21, 0, 1, 3, 8)),
    ("negative spread speed, trigger outside",
     edit(spread_speed=-2.5, trigger_x=-40, trigger_y=50) + frame(16, 10, 16, -30, -1, 0, 12)),
    ("frames without a field, then with one",
     frame(10, 4, 5, 2)  # width beyond the stride: no field
     + frame(6, 3, -6, 2)  # negative stride
     + frame(0, 5, 7, 2) + frame(7, 0, 7, 2)  # no pixels
     + frame(9, 5, 9, 2)),
    ("odd sizes", frame(1, 1, 1, 0, 1, 5) + frame(2, 3, 3, 4) + frame(33, 2, 35, 6)),
]


# The size from which the build writes its cells with streaming stores (kStreamingBuildBytes).
STREAMING_BUILD_BYTES = 32 << 20


def streaming_height(width):
    """The least height at which a field `width` cells wide is built with streaming stores."""
    return -(-STREAMING_BUILD_BYTES // (24 * width))


# Fields past that size at every width from 1 to 8, each with an odd stride, so that every other
# row starts 8 bytes off a 16-byte boundary: rows of one and two cells among them.
STREAMING_CASES = [(w, streaming_height(w), w if w % 2 else w + 1) for w in range(1, 9)]


class EngineTest(unittest.TestCase):
    """One emulated process and the native module, driven in the same order, so that their
    generators stay in step; the direction table is filled once (the slowest part here)."""

    @classmethod
    def setUpClass(cls):
        cls.emulated, cls.native = EmulatedPlugin(), NativePlugin()
        cls.salt = 0

    def run_frame(self, width, height, stride, offset):
        self.__class__.salt += 1
        n = buffer_pixels(width, height, stride)
        image, scratch = picture(n, self.salt), picture(n, 1000 + self.salt)
        got = self.emulated.process_frame(width, height, stride, offset, image, scratch)
        want = self.native.process_frame(width, height, stride, offset, image, scratch)
        where = f"{width}x{height} stride {stride}, frame offset {offset}"
        self.assertEqual(got["result"], 1, where)
        self.assertEqual((got["exchanged"], got["unchanged"]), (want["exchanged"], want["unchanged"]), where)
        self.assertTrue(got["image"] == want["image"], f"image buffer differs: {where}")
        self.assertTrue(got["scratch"] == want["scratch"], f"scratch buffer differs: {where}")

    def test_1_table_and_fixed_field_hash_to_the_golden_values(self):
        # The first build of both processes, on threads never seeded (state 1).
        golden = golden_numbers()
        for plugin in (self.emulated, self.native):
            plugin.get_filter_table()
            for name in ("trigger_x", "trigger_y", "spread_speed", "speed_mean", "speed_range"):
                plugin.set(name, golden["kGolden" + "".join(p.title() for p in name.split("_"))])
        w, h, s = golden["kGoldenWidth"], golden["kGoldenHeight"], golden["kGoldenStride"]
        self.run_frame(w, h, s, 0)
        host = self.emulated.host
        fields = [a for a, size in host.blocks.items() if size == FIELD_SPEED_TABLE_BYTES + 24 * s * h]
        self.assertEqual(len(fields), 1, "one block of the field's size")
        cells = host.read(fields[0] + FIELD_SPEED_TABLE_BYTES, 24 * s * h)
        field = b"".join(cells[24 * (y * s + x):24 * (y * s + x + 1)] for y in range(h) for x in range(w))
        self.assertEqual(hex(fnv1a(field)), hex(golden["kGoldenFieldHash"]))
        # The plug-in's DrawTables: 32768 draw fractions, then the 32768 (cos, sin) pairs.
        tables = host.symbol("__ZN12_GLOBAL__N_111draw_tablesE")
        table = host.read(tables + 8 * 32768, 16 * 32768)
        self.assertEqual(hex(fnv1a(table)), hex(golden["kDirectionTableHash"]))

    def test_2_cases_match_the_native_module_byte_for_byte(self):
        for name, steps in ENGINE_CASES:
            with self.subTest(case=name):
                for plugin in (self.emulated, self.native):
                    plugin.get_filter_table()
                for step, what, value in steps:
                    if step == "set":
                        self.emulated.set(what, value)
                        self.native.set(what, value)
                    else:
                        self.run_frame(*what, value)
        handles = self.emulated.seen_handles
        self.assertEqual(handles, [self.emulated.edit_handle] * len(handles))

    def test_3_a_write_into_read_only_data_faults(self):
        # A frame whose second buffer lies in the image's read-only data: the first write into
        # it faults, as on Windows.
        plugin = self.emulated
        host = plugin.host
        self.assertNotEqual(host.base, host.preferred_base)
        self.assertGreater(host.relocations, 0)
        rdata = next(start for name, start, length, prot in host.sections if name == ".rdata")
        n = buffer_pixels(4, 2, 4)
        info = bytearray(96)
        struct.pack_into("<IIiii", info, 4, host.alloc_host(picture(n, 7)), rdata, 4, 2, 4)
        struct.pack_into("<i", info, 28, FIRST_FRAME)
        struct.pack_into("<I", info, 60, plugin.edit_handle)
        with self.assertRaises(EmulationFailure) as caught:
            host.call(host.u32(plugin.descriptor + 0x30), (plugin.descriptor, host.alloc_host(bytes(info))))
        self.assertIn("write to protected memory", str(caught.exception))

    def test_4_negative_control_a_misaligned_aligned_sse_access_fails_the_run(self):
        # What a build that trusts the host to align its stack to 16 would do: the code that
        # realigns the stack on entry is taken out, so the aligned stack slots of the pixel
        # pass lie 4, 8 or 12 bytes off.
        import capstone
        plugin = self.emulated
        host = plugin.host
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
        patched = 0
        for name, start, length, prot in host.sections:
            if name != ".text":
                continue
            for address, size, mnemonic, operands in md.disasm_lite(host.read(start, length), start):
                if mnemonic == "and" and operands == "esp, 0xfffffff0":
                    host.write(address, b"\x90" * size, force=True)
                    patched += 1
            host.uc.ctl_remove_cache(start, start + length)  # code translated before the patch
        self.assertGreater(patched, 0)
        plugin.get_filter_table()
        plugin.set("spread_speed", 0.0)  # every pixel in flight from frame 1
        n = buffer_pixels(40, 6, 40)
        with self.assertRaises(EmulationFailure) as caught:
            for offset in (1, 2, 3):
                plugin.process_frame(40, 6, 40, offset, picture(n, 5), picture(n, 6))
        self.assertIn("not aligned to 16 bytes", str(caught.exception))


class StreamingTest(unittest.TestCase):
    """Fields past the size at which the build writes with streaming stores, the shipped
    file against the native module: a test of its own (emu_test.py ... --streaming), since
    each field takes the emulator 20 to 60 seconds. Calls are limited by time rather than by
    instructions here: counting them would slow the emulation several times over."""

    def test_every_width_from_1_to_8_with_odd_strides(self):
        emulated, native = EmulatedPlugin(), NativePlugin()
        for salt, (width, height, stride) in enumerate(STREAMING_CASES):
            with self.subTest(width=width, height=height, stride=stride):
                for plugin in (emulated, native):
                    plugin.get_filter_table()
                n = buffer_pixels(width, height, stride)
                image, scratch = picture(n, salt), picture(n, 100 + salt)
                got = emulated.process_frame(width, height, stride, 2, image, scratch, limit=0, seconds=600)
                want = native.process_frame(width, height, stride, 2, image, scratch)
                self.assertEqual((got["result"], got["exchanged"]), (1, True))
                self.assertEqual(want["exchanged"], True)
                self.assertTrue(got["scratch"] == want["scratch"], "composed frame differs from the native one")
                self.assertTrue(got["image"] == image, "the input buffer was written")


# ---- Under the floating-point states a host may leave ---------------------------------------------

INT_MIN, INT_MAX = -2**31, 2**31 - 1
DEFAULT_MXCSR = 0x1F80

# x87 control words and MXCSR values a host may leave on the thread that calls the plug-in. The
# emulator raises no SIMD exception, so unmasked ones show here only in the state kept.
HOST_STATES = [
    ("x87 0x027F (53-bit precision, the default)", 0x027F, DEFAULT_MXCSR),
    ("x87 0x007F (24-bit precision, what Direct3D 9 leaves)", 0x007F, DEFAULT_MXCSR),
    ("x87 round toward zero", 0x0E7F, DEFAULT_MXCSR),
    ("x87 round down", 0x067F, DEFAULT_MXCSR),
    ("x87 64-bit precision, exceptions unmasked", 0x0340, DEFAULT_MXCSR),
    ("SSE flush to zero and denormals are zero", 0x027F, DEFAULT_MXCSR | 0x8040),
    ("SSE round down", 0x027F, DEFAULT_MXCSR | 0x2000),
    ("SSE round up", 0x027F, DEFAULT_MXCSR | 0x4000),
    ("SSE round toward zero, sticky flags set", 0x027F, DEFAULT_MXCSR | 0x6000 | 0x3F),
    ("SSE exceptions unmasked", 0x027F, 0x0000),
    ("both: 24-bit x87 rounding down, SSE round toward zero with FTZ and DAZ", 0x047F, 0xFFC0),
]


def release_front(spread):
    """The frame offset near which the front from a trigger at a corner of the 32-bit range
    crosses a small frame at the origin: sqrt(2) × 2^31 / spread."""
    return int(math.sqrt(2.0) * 2**31 / spread)


FRONT = release_front(2.0)
# Settings a stored block can hold, and the frames that show them.
STORED_SETTINGS = [
    ("defaults", {}, [0, 1, 3, 9, 40]),
    ("NaN spread", {"spread_speed": NAN}, [0, 2, 9]),
    ("NaN speeds and accelerations",
     {"speed_mean": NAN, "speed_range": NAN, "accel_x": NAN, "accel_y": NAN}, [0, 2, 9]),
    ("infinite speeds", {"speed_mean": float("inf"), "speed_range": -float("inf")}, [1, 9]),
    ("infinite spread", {"spread_speed": -float("inf")}, [0, 5]),
    ("accelerations 1e300, speeds -1e300",
     {"accel_x": 1e300, "accel_y": 1e300, "speed_mean": -1e300, "speed_range": 0.0}, [1, 9, INT_MAX]),
    ("subnormal spread", {"spread_speed": 1e-310}, [0, 1, INT_MAX]),
    ("subnormal speeds and accelerations",
     {"speed_mean": 5e-324, "speed_range": -1e-310, "accel_x": 1e-310, "accel_y": -5e-324}, [1, 7]),
    ("triggers at INT_MIN, INT_MIN", {"trigger_x": INT_MIN, "trigger_y": INT_MIN, "spread_speed": 2.0},
     [0] + list(range(FRONT - 4, FRONT + 8, 2)) + [INT_MAX]),
    ("triggers at INT_MAX, INT_MAX", {"trigger_x": INT_MAX, "trigger_y": INT_MAX, "spread_speed": 2.0},
     list(range(FRONT - 10, FRONT + 2, 2)) + [INT_MAX]),
    ("triggers at INT_MIN, INT_MAX", {"trigger_x": INT_MIN, "trigger_y": INT_MAX, "spread_speed": 2.0},
     list(range(FRONT - 5, FRONT + 5, 2))),
]


class FloatStateTest(unittest.TestCase):
    """The shipped file under every host state above, with every stored setting: no fault, the
    native module's frames (computed in the default state) byte for byte, and the x87 control
    and status words and MXCSR as the host left them after every call."""

    def test_frames_and_state_under_every_host_state(self):
        emulated, native = EmulatedPlugin(), NativePlugin()
        uc = emulated.host.uc
        width, height, stride = 13, 7, 15
        n = buffer_pixels(width, height, stride)
        for state, control, mxcsr in HOST_STATES:
            for name, fields, offsets in STORED_SETTINGS:
                with self.subTest(state=state, settings=name):
                    for plugin in (emulated, native):
                        plugin.get_filter_table()
                        plugin.message(1127)  # both generators start from 0, whatever ran before
                        for field, value in fields.items():
                            plugin.set(field, value)
                    for salt, offset in enumerate(offsets):
                        image, scratch = picture(n, salt), picture(n, 50 + salt)
                        uc.reg_write(X.UC_X86_REG_FPCW, control)
                        uc.reg_write(X.UC_X86_REG_FPSW, 0)
                        uc.reg_write(X.UC_X86_REG_MXCSR, mxcsr)
                        got = emulated.process_frame(width, height, stride, offset, image, scratch)
                        kept = (uc.reg_read(X.UC_X86_REG_FPCW), uc.reg_read(X.UC_X86_REG_FPSW),
                                uc.reg_read(X.UC_X86_REG_MXCSR))
                        uc.reg_write(X.UC_X86_REG_FPCW, 0x027F)
                        uc.reg_write(X.UC_X86_REG_MXCSR, DEFAULT_MXCSR)
                        want = native.process_frame(width, height, stride, offset, image, scratch)
                        self.assertEqual(got["result"], 1)
                        self.assertEqual(tuple(hex(v) for v in kept), (hex(control), "0x0", hex(mxcsr)),
                                         f"x87 control and status, MXCSR after frame offset {offset}")
                        self.assertTrue(got["scratch"] == want["scratch"], f"frame offset {offset} differs")
                    for plugin in (emulated, native):
                        plugin.message(1128)


    def test_window_under_every_host_state(self):
        # The window formats and parses numbers through the runtime, which may use the x87
        # unit: its texts and the values it commits are those of the default state.
        settings = {"spread_speed": 0.125, "speed_mean": 2.675, "speed_range": 1e-310,
                    "accel_x": -0.005, "accel_y": 12345.675}
        baseline = None
        for state, control, mxcsr in [HOST_STATES[0]] + HOST_STATES:
            with self.subTest(state=state):
                plugin = EmulatedPlugin()
                uc = plugin.host.uc
                for name, value in settings.items():
                    plugin.set(name, value)
                texts = []
                for message in (1127, 1124, 1128):
                    uc.reg_write(X.UC_X86_REG_FPCW, control)
                    uc.reg_write(X.UC_X86_REG_FPSW, 0)
                    uc.reg_write(X.UC_X86_REG_MXCSR, mxcsr)
                    plugin.message(message)
                    kept = (uc.reg_read(X.UC_X86_REG_FPCW), uc.reg_read(X.UC_X86_REG_FPSW),
                            uc.reg_read(X.UC_X86_REG_MXCSR))
                    uc.reg_write(X.UC_X86_REG_FPCW, 0x027F)
                    uc.reg_write(X.UC_X86_REG_MXCSR, DEFAULT_MXCSR)
                    self.assertEqual(tuple(hex(v) for v in kept), (hex(control), "0x0", hex(mxcsr)),
                                     f"x87 control and status, MXCSR after message {message}")
                    if message == 1124:
                        texts = [c.text for c in plugin.desktop.order]
                if baseline is None:
                    baseline = texts
                self.assertEqual(texts, baseline)


# ---- Loading and unloading -----------------------------------------------------------------------

class LoadingTest(unittest.TestCase):
    def test_attach_runs_only_the_runtime_start_up(self):
        plugin = EmulatedPlugin()
        self.assertNotEqual(plugin.attach_result, 0, "the entry point accepts the attach")
        names = [name for name, _ in plugin.attach_calls]
        self.assertEqual(sorted(set(names) - ALLOWED_AT_ATTACH), [], "calls at attach beyond the allow-list")
        for name, args in plugin.attach_calls:
            if name == "kernel32.dll!GetModuleHandleA":
                self.assertEqual(plugin.host.cstring(args[0]), b"libgcc_s_dw2-1.dll")
        self.assertFalse(any(n.startswith("advapi32.dll!") for n in plugin.host.imports))
        # The stack guard: its fixed value through the attach, seeded by GetFilterTable.
        self.assertEqual(plugin.guard_after_attach, 0xBB40E64E)
        seeded = plugin.host.u32(plugin.guard)
        self.assertNotEqual(seeded, 0xBB40E64E)
        self.assertEqual(seeded & 0xFF, 0)
        plugin.get_filter_table()
        self.assertEqual(plugin.host.u32(plugin.guard), seeded, "seeded once")
        result, calls = plugin.detach()
        self.assertNotEqual(result, 0)
        self.assertEqual(sorted({name for name, _ in calls} - ALLOWED_AT_DETACH), [],
                         "calls at detach beyond the allow-list")

# ---- The window ----------------------------------------------------------------------------------

WM_COMMAND, WM_NOTIFY, WM_KEYDOWN, WM_KEYUP, WM_MOUSEWHEEL = 0x111, 0x4E, 0x100, 0x101, 0x20A
EN_KILLFOCUS, UDN_DELTAPOS = 0x200, -722


def window_calls(host, start):
    keep = ("gdi32.dll!CreateFontA", "user32.dll!CreateWindowExA", "user32.dll!SendMessageA",
            "imm32.dll!ImmAssociateContext")
    return [(name.split("!")[1], args) for name, args in host.calls[start:] if name in keep]


def expected_init_calls(plugin, fonts, windows):
    """The calls message 1127 must make, from the shared control table and texts."""
    face, group_texts, label_texts = window_texts()
    tops, fields = expected_controls()
    label_font, edit_font = fonts
    parent, instance = plugin.desktop.config_window, plugin.host.base
    calls = [("CreateFontA", (height, 0, 0, 0, 500, 0, 0, 0, 128, 0, 0, 2, 0x30, face))
             for height in (12, 14)]
    handles = iter(windows)

    def window(ex_style, cls, text, style, x, y, w, h, ident):
        calls.append(("CreateWindowExA", (ex_style, cls, text, style, x, y, w, h, parent, ident,
                                          instance, 0)))
        return next(handles)

    for top, text in zip(tops, group_texts):
        group = window(0, b"BUTTON", text, 0x50000007, 8, top, 300, 40, 0)
        calls.append(("SendMessageA", (group, 0x30, label_font, 0)))
    for f, text in zip(fields, label_texts):
        label = window(0, b"STATIC", text, 0x50000000, f["label_x"], f["label_y"], f["label_width"], 18, 0)
        calls.append(("SendMessageA", (label, 0x30, label_font, 0)))
        edit = window(0x200, b"EDIT", None, f["edit_style"], f["edit_x"], f["edit_y"],
                      f["edit_width"], 18, f["edit_id"])
        calls += [("SendMessageA", (edit, 0x30, edit_font, 0)),
                  ("SendMessageA", (edit, 0xC5, f["text_limit"], 0)),
                  ("ImmAssociateContext", (edit, 0))]
        updown = window(0, b"msctls_updown32", None, f["updown_style"], 1, 1, 8, 18, f["updown_id"])
        if f["lower"] == 0 and f["upper"] == 255:
            calls.append(("SendMessageA", (updown, 0x465, 0, 255)))
        else:
            calls.append(("SendMessageA", (updown, 0x46F, f["lower"] & 0xFFFFFFFF, f["upper"] & 0xFFFFFFFF)))
        if f["scaled"]:
            calls.append(("SendMessageA", (updown, 0x46B, 3, "ScaledStepAccel")))
    return calls


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plugin = plugin = EmulatedPlugin()
        host = plugin.host
        start = len(host.calls)
        cls.init_result = plugin.message(1127)
        cls.init_calls = window_calls(host, start)
        start = len(host.calls)
        cls.refresh_result = plugin.message(1124)
        cls.refresh_calls = host.calls[start:]
        tops, cls.fields = expected_controls()

    def field(self, k):
        f = self.fields[k]
        d = self.plugin.desktop
        return d.by_id(f["edit_id"]), d.by_id(f["updown_id"])

    def test_1_init_creates_the_fonts_and_controls_of_the_table(self):
        self.assertEqual(self.init_result, 0)
        desktop = self.plugin.desktop
        fonts = list(desktop.fonts)
        windows = [c.handle for c in desktop.order]
        want = expected_init_calls(self.plugin, fonts, windows)
        got = []
        for name, args in self.init_calls:
            if name == "CreateFontA":
                args = args[:13] + (self.plugin.host.cstring(args[13]),)
            elif name == "CreateWindowExA":
                host = self.plugin.host
                text = host.cstring(args[2]) or None  # no text: a null pointer or ""
                args = (args[0], host.cstring(args[1]), text) + args[3:]
            elif name == "SendMessageA" and args[1] == 0x46B:
                self.assertEqual(desktop.accel_tables[args[0]], [(0, 1), (1, 10), (3, 100)])
                args = args[:3] + ("ScaledStepAccel",)
            got.append((name, args))
        self.assertEqual(len(fonts), 2)
        self.assertEqual(len(windows), 35)
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertEqual(g, w, f"call {i}")
        self.assertEqual(len(got), len(want))

    def test_2_refresh_shows_the_defaults(self):
        self.assertEqual(self.refresh_result, 0)
        texts = [None] * 5 + [b"3.00", b"5.00", b"5.00", b"0.00", b"0.10"]
        positions = [0, 0, 0, 0, 0, 300, 500, 500, 0, 10]
        for k in range(10):
            edit, updown = self.field(k)
            self.assertEqual(updown.position, positions[k], f"field {k}")
            if texts[k] is not None:
                self.assertEqual(edit.text, texts[k], f"field {k}")

    def test_3_edit_commits(self):
        plugin = self.plugin
        cases = [  # field, typed text, stored value, up-down position after
            (0, b"300", ("red", 255), 255), (3, b"", ("trigger_x", 0), 0),
            (3, b"12abc", ("trigger_x", 12), 12), (3, b" 7", ("trigger_x", 7), 7),
            (4, b"99999999", ("trigger_y", 3000), 3000), (3, b"-250", ("trigger_x", -250), -250),
            (3, b"-5000", ("trigger_x", -1000), -1000), (6, b"-5", ("speed_mean", 0.0), 0),
            (8, b"abc", ("accel_x", 0.0), 0), (7, b"1.239", ("speed_range", 1.23), 123),
            (7, b"0.29", ("speed_range", 0.28), 28), (5, b"1e3", ("spread_speed", 1000.0), 100000),
            (5, b"999999999", ("spread_speed", 2000.0), 200000),
        ]
        for k, text, (name, value), position in cases:
            with self.subTest(field=k, text=text):
                edit, updown = self.field(k)
                edit.text = text
                wparam = (EN_KILLFOCUS << 16) | self.fields[k]["edit_id"]
                self.assertEqual(plugin.message(WM_COMMAND, wparam, edit.handle), 1)
                self.assertEqual(plugin.get(name), value)
                self.assertEqual(updown.position, position)
                self.assertEqual(edit.text, text, "the field keeps the text as typed")
        # Typing alone (any other notification) changes nothing and answers 0.
        self.assertEqual(plugin.message(WM_COMMAND, (0x300 << 16) | 1001, 0), 0)

    def test_4_up_down_steps(self):
        plugin = self.plugin
        host = plugin.host
        cases = [  # field, iPos, iDelta, stored value, text after (scaled fields)
            (5, 300, 1, ("spread_speed", 3.01), b"3.01"),
            (5, 199999, 5, ("spread_speed", 2000.0), b"2000.00"),
            (4, -1000, -1, ("trigger_y", -1000), None),
            (0, 254, 1, ("red", 255), None),
            (9, 10, -25, ("accel_y", -0.15), b"-0.15"),
        ]
        for k, position, delta, (name, value), text in cases:
            with self.subTest(field=k, position=position, delta=delta):
                edit, updown = self.field(k)
                record = host.alloc_host(struct.pack("<IIiii", updown.handle, self.fields[k]["updown_id"],
                                                     UDN_DELTAPOS, position, delta))
                self.assertEqual(plugin.message(WM_NOTIFY, self.fields[k]["updown_id"], record), 1)
                self.assertEqual(plugin.get(name), value)
                if text is not None:
                    self.assertEqual(edit.text, text)

    def test_5_keys_and_wheel_go_to_the_owner(self):
        plugin = self.plugin
        desktop = plugin.desktop
        for message, wparam, lparam in ((WM_KEYDOWN, 0x41, 0x001E0001), (WM_KEYUP, 0x41, 0xC01E0001),
                                        (WM_MOUSEWHEEL, 0xFF880000, 0x00640032)):
            start = len(desktop.sent)
            self.assertEqual(plugin.message(message, wparam, lparam), 0)
            self.assertEqual(desktop.sent[start:], [(desktop.owner_window, message, wparam, lparam)])

    def test_6_exit_releases_the_field_and_the_fonts(self):
        plugin = self.plugin
        host = plugin.host
        # A frame without pixels still gets a field (and leaves the direction table unfilled).
        n = buffer_pixels(0, 4, 8)
        plugin.process_frame(0, 4, 8, 1, picture(n, 3), picture(n, 4))
        field = [a for a, size in host.blocks.items() if size == FIELD_SPEED_TABLE_BYTES + 24 * 8 * 4]
        self.assertEqual(len(field), 1)
        start = len(host.calls)
        self.assertEqual(plugin.message(1128), 0)
        calls = [(name, args) for name, args in host.calls[start:]]
        self.assertIn(("msvcrt.dll!free", (field[0],)), calls)
        label_font, edit_font = list(plugin.desktop.fonts)
        self.assertEqual([a for n, a in calls if n == "gdi32.dll!DeleteObject"], [(label_font,), (edit_font,)])
        self.assertNotIn(field[0], host.blocks)
        result, calls = plugin.detach()
        self.assertNotEqual(result, 0)


# ---- Negative controls: the emulated host can fail --------------------------------------------

class NegativeControlTest(unittest.TestCase):
    def test_an_import_without_a_stub_fails_the_run_and_is_named(self):
        plugin = EmulatedPlugin(adjust_stubs=lambda stubs: stubs.pop("gdi32.dll!CreateFontA"))
        with self.assertRaises(EmulationFailure) as caught:
            plugin.message(1127)
        self.assertIn("gdi32.dll!CreateFontA", str(caught.exception))

    def test_a_stub_with_the_wrong_calling_convention_is_refused(self):
        def as_cdecl(stubs):
            stubs["user32.dll!SendMessageA"].stdcall_args = None
        with self.assertRaises(EmulationFailure) as caught:
            EmulatedPlugin(adjust_stubs=as_cdecl)
        self.assertIn("user32.dll!SendMessageA", str(caught.exception))

    # The misaligned SSE access: EngineTest.test_4, on the process whose table is filled.


def main():
    global DLL, NATIVE, SOURCE
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    DLL, NATIVE, SOURCE = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    options = sys.argv[4:]
    if "--streaming" in options:
        options.remove("--streaming")
        default = ["StreamingTest"]
    else:
        default = [name for name, value in globals().items()
                   if isinstance(value, type) and issubclass(value, unittest.TestCase) and name != "StreamingTest"]
    program = unittest.main(argv=[sys.argv[0]] + options, defaultTest=default, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

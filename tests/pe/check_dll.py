#!/usr/bin/python3
"""Reads the shipped 32-bit quorvel.auf as a PE file and checks what a host and Windows see:
machine and characteristics, the one export, the imported DLLs, the version resource and,
found in the image's data, the filter descriptor with its texts; and, in its code, that no x87
transcendental instruction is left (their results differ from processor to processor and from
the other builds), and that our own functions run no x87 arithmetic at all: its results follow
the x87 control word that the host leaves, not ours (the runtime's number formatting is
exempt). And that every entry of the host's sets the engine's floating-point state before it
calls the function that does its work and gives the host's back after it, with no
floating-point arithmetic of its own that the compiler could have moved across the switch."""
import re
import struct
import sys
from pathlib import Path

import capstone
import pefile

# Windows system DLLs that load nothing else at attach. ADVAPI32 is not among them: its crypto
# provider may load further DLLs, and nothing of ours may run it while Windows attaches us.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "gdi32.dll", "imm32.dll"}
DISPLAY_NAME = "クオルベフィルタ".encode("cp932")
INFO_TEXT = "Ver 0.1.0 by ネボリ".encode("cp932")
VERSION_STRINGS = {
    "CompanyName": "ネボリ",
    "FileDescription": "クオルベフィルタ",
    "FileVersion": "0.1.0.1",
    "OriginalFilename": "quorvel.auf",
    "ProductVersion": "0.1.0",
}

# x87 instructions whose results are approximations of the processor's own making.
X87_TRANSCENDENTALS = {"fsin", "fcos", "fsincos", "fptan", "fpatan", "f2xm1", "fyl2x", "fyl2xp1"}

# Our own functions are those of the objects compiled from these directories, found through the
# COFF symbol table: each object's symbols follow a .file record with its source's name.
SOURCE_ROOT = Path(__file__).resolve().parents[2]
OWN_SOURCE_DIRS = ("host", "effect", "ui")

# The x87 instructions our own code may hold: the 32-bit calling convention returns a double in
# st(0), and moving it to and from memory changes no bit of it; and the control of the unit
# itself. Every other x87 instruction computes or converts, with the precision and rounding of
# whatever control word the thread has.
X87_ALLOWED = {"fld", "fst", "fstp", "fxch", "ffree", "fldz", "fld1", "fnstcw", "fldcw", "fnstenv",
               "fldenv", "fnstsw", "fnclex", "fwait", "wait"}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def check_headers(pe):
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], "machine is i386")
    check(pe.OPTIONAL_HEADER.Magic == 0x10B, "PE32 optional header")
    check(pe.FILE_HEADER.Characteristics & 0x2000, "IMAGE_FILE_DLL set")
    dll = pe.OPTIONAL_HEADER.DllCharacteristics
    check(dll & 0x0040, "dynamic base")
    check(dll & 0x0100, "NX compatible")
    check(pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size > 0, "relocations present for dynamic base")


def check_exports(pe):
    exports = pe.DIRECTORY_ENTRY_EXPORT
    symbols = [(s.ordinal, s.name) for s in exports.symbols]
    check(symbols == [(1, b"GetFilterTable")], f"exactly GetFilterTable @1, got {symbols}")
    check(pe.get_string_at_rva(exports.struct.Name) == b"quorvel.auf", "export table names quorvel.auf")


def check_imports(pe):
    dlls = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    check(dlls <= SYSTEM_DLLS, f"imports only system DLLs, got {sorted(dlls)}")
    check("kernel32.dll" in dlls, "imports kernel32.dll")


def check_resources(pe):
    resources = []
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in rtype.directory.entries:
            for lang in name.directory.entries:
                resources.append((rtype.id, name.id, lang.id))
    check(resources == [(16, 1, 1033)], f"one version resource, language 1033, got {resources}")

    tables = []
    translations = []
    for info in pe.FileInfo:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                tables.append((table.LangID, {k.decode(): v.decode() for k, v in table.entries.items()}))
            for var in getattr(entry, "Var", []):
                translations.append(var.entry)
    check(tables == [(b"041104B0", VERSION_STRINGS)], f"string block 041104B0, got {tables}")
    check(translations == [{b"Translation": "0x0411 0x04b0"}], f"translation, got {translations}")

    fixed = pe.VS_FIXEDFILEINFO[0]
    check((fixed.FileVersionMS, fixed.FileVersionLS) == (0x00000001, 0x00000001), "file version 0.1.0.1")
    check((fixed.ProductVersionMS, fixed.ProductVersionLS) == (0x00000001, 0x00000000), "product version 0.1.0.0")
    check(fixed.FileType == 2, "file type DLL")
    check(fixed.FileOS == 4, "OS 32-bit Windows")


def x87_transcendentals(code, address):
    """(address, mnemonic) of every x87 transcendental in a stretch of 32-bit code."""
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    md.skipdata = True
    return [(a, m) for a, _, m, _ in md.disasm_lite(code, address) if m in X87_TRANSCENDENTALS]


def check_code(pe):
    # The scanner must see one where there is one: fsincos between two other instructions.
    sample = x87_transcendentals(b"\x66\x0f\x28\xc1\xd9\xfb\xc3", 0x1000)
    check(sample == [(0x1004, "fsincos")], f"the scan finds fsincos in a sample, got {sample}")
    base = pe.OPTIONAL_HEADER.ImageBase
    found = []
    for section in pe.sections:
        if section.Characteristics & 0x20000000:  # IMAGE_SCN_MEM_EXECUTE
            found += x87_transcendentals(section.get_data(), base + section.VirtualAddress)
    listed = ", ".join(f"{m} at 0x{a:08x}" for a, m in found[:8])
    check(not found, f"no x87 transcendental instruction in the code, found {len(found)}: {listed}")


def is_x87(mnemonic):
    return mnemonic.startswith("f") and not mnemonic.startswith(("fxsave", "fxrstor", "femms"))


def own_functions(pe):
    """(name, start, end) of every function of our own objects, image addresses, from the COFF
    symbol table: a function runs up to the next function symbol of its section."""
    table = pe.FILE_HEADER.PointerToSymbolTable
    count = pe.FILE_HEADER.NumberOfSymbols
    if not table or not count:
        return None
    data = pe.__data__
    strings = table + 18 * count
    base = pe.OPTIONAL_HEADER.ImageBase
    sources = [p.name for d in OWN_SOURCE_DIRS for p in (SOURCE_ROOT / d).rglob("*.cpp")]
    functions = []  # (address, name, own)
    own = False
    i = 0
    while i < count:
        raw = data[table + 18 * i: table + 18 * i + 18]
        if raw[:4] == b"\0\0\0\0":
            (offset,) = struct.unpack_from("<I", raw, 4)
            name = bytes(data[strings + offset:data.find(b"\0", strings + offset)]).decode(errors="replace")
        else:
            name = raw[:8].rstrip(b"\0").decode(errors="replace")
        value, section, kind, storage, aux = struct.unpack_from("<IhHBB", raw, 8)
        if storage == 103:  # .file: the source name fills the auxiliary records
            file_name = bytes(data[table + 18 * (i + 1): table + 18 * (i + 1 + aux)]).split(b"\0")[0].decode(errors="replace")
            own = bool(file_name) and any(source.startswith(file_name) for source in sources)
        elif section > 0 and (kind & 0x30) == 0x20:  # a function
            address = base + pe.sections[section - 1].VirtualAddress + value
            functions.append((address, name, own))
        i += 1 + aux
    functions.sort()
    text_end = max(base + s.VirtualAddress + s.Misc_VirtualSize for s in pe.sections
                   if s.Characteristics & 0x20000000)
    ends = [a for a, _, _ in functions[1:]] + [text_end]
    return [(name, start, end) for (start, name, mine), end in zip(functions, ends) if mine and end > start]


def x87_arithmetic(code, address):
    """(address, mnemonic) of every x87 instruction outside X87_ALLOWED in a stretch of code."""
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    md.skipdata = True
    return [(a, m) for a, _, m, _ in md.disasm_lite(code, address) if is_x87(m) and m not in X87_ALLOWED]


def check_own_code(pe):
    # The scanner must see one where there is one: fildll between two other instructions, and
    # none in moves of a double through st(0).
    sample = x87_arithmetic(b"\x66\x0f\x28\xc1\xdf\x2c\x24\xdd\x1c\x24\xc3", 0x1000)
    check(sample == [(0x1004, "fild")], f"the scan finds fild in a sample, got {sample}")
    functions = own_functions(pe)
    check(functions is not None, "the shipped file carries its symbol table")
    if not functions:
        return
    names = {name for name, _, _ in functions}
    check("_ProcessFrame" in names, "ProcessFrame found among our own functions")
    base = pe.OPTIONAL_HEADER.ImageBase
    image = pe.get_memory_mapped_image()
    found = []
    for name, start, end in functions:
        found += [(name, a, m) for a, m in x87_arithmetic(image[start - base:end - base], start)]
    listed = ", ".join(f"{m} in {name} at 0x{a:08x}" for name, a, m in found[:12])
    check(not found, f"no x87 arithmetic in our own {len(functions)} functions, found {len(found)}: {listed}")


# The entries a host calls: the export and the descriptor's two callbacks.
ENTRIES = ("_GetFilterTable", "_ProcessFrame", "_ConfigWindowProc")
# Calls an entry may make outside the engine's state: the stack guard's seeding and failure.
CALLS_OUTSIDE = ("__Z14SeedStackGuardv", "___stack_chk_fail")
SSE_ARITHMETIC = re.compile(r"^(add|sub|mul|div|sqrt|min|max|cmp|and|andn|or|xor|hadd|hsub|round)[sp][sd]$"
                            r"|^u?comis[sd]$|^cvt")


def entry_steps(code, address, names):
    """The floating-point state switches, calls and arithmetic of an entry, in order."""
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    md.skipdata = True
    steps = []
    for a, _, m, ops in md.disasm_lite(code, address):
        if m in ("fnstenv", "fldcw", "fldenv", "stmxcsr", "ldmxcsr"):
            steps.append(m)
        elif m == "call":
            target = int(ops, 16) if ops.startswith("0x") else None
            steps.append(("call", names.get(target, ops)))
        elif SSE_ARITHMETIC.match(m) or is_x87(m):
            steps.append(("arithmetic", f"{m} {ops} at 0x{a:08x}"))
    return steps


def check_entries(pe):
    functions = own_functions(pe) or []
    by_name = {name: (start, end) for name, start, end in functions}
    names = {start: name for name, start, _ in functions}
    base = pe.OPTIONAL_HEADER.ImageBase
    image = pe.get_memory_mapped_image()
    for entry in ENTRIES:
        if entry not in by_name:
            check(False, f"{entry} found among our own functions")
            continue
        start, end = by_name[entry]
        steps = entry_steps(image[start - base:end - base], start, names)
        arithmetic = [what for kind, what in (s for s in steps if isinstance(s, tuple)) if kind == "arithmetic"]
        check(not arithmetic, f"{entry} does no floating-point arithmetic of its own, found {arithmetic}")
        switches = [s for s in steps if isinstance(s, str)]
        check(switches == ["fnstenv", "fldcw", "stmxcsr", "ldmxcsr", "ldmxcsr", "fldenv"],
              f"{entry} saves and sets the x87 and SSE states once and restores them once, got {switches}")
        # Every call but the stack guard's lies between the engine's state and the host's.
        inside = False
        for step in steps:
            if step == "ldmxcsr":
                inside = not inside
            elif isinstance(step, tuple) and step[0] == "call" and step[1] not in CALLS_OUTSIDE:
                check(inside, f"{entry} calls {step[1]} in the engine's floating-point state")
        work = [s[1] for s in steps if isinstance(s, tuple) and s[0] == "call" and s[1] not in CALLS_OUTSIDE]
        check(len(work) == 1, f"{entry} calls one function for its work, got {work}")


def check_descriptor(pe):
    """The descriptor is static data: find it by its leading words and follow its addresses."""
    base = pe.OPTIONAL_HEADER.ImageBase
    image = pe.get_memory_mapped_image()
    head = struct.pack("<III", 0x00084400, 320, 276)
    at = image.find(head)
    check(at >= 0, "descriptor found in the image")
    if at < 0:
        return
    check(image.find(head, at + 1) < 0, "descriptor found once")
    words = struct.unpack_from("<32I", image, at)

    def text_at(va):
        rva = va - base
        return image[rva:image.index(b"\0", rva)]

    def section_of(va):
        section = pe.get_section_by_rva(va - base)
        return section.Name.rstrip(b"\0").decode() if section else None

    check(text_at(words[0x0C // 4]) == DISPLAY_NAME, "display name bytes")
    check(text_at(words[0x54 // 4]) == INFO_TEXT, "info text bytes")
    check(section_of(words[0x30 // 4]) == ".text", "process callback in code")
    check(section_of(words[0x40 // 4]) == ".text", "window callback in code")
    check(section_of(words[0x4C // 4]) in (".data", ".bss"), "settings block in writable data")
    check(words[0x50 // 4] == 63, "settings size 63")
    named = {0x00, 0x04, 0x08, 0x0C, 0x30, 0x40, 0x4C, 0x50, 0x54}
    for offset in range(0, 0x80, 4):
        if offset not in named:
            check(words[offset // 4] == 0, f"descriptor word 0x{offset:02X} is zero")


def main():
    pe = pefile.PE(sys.argv[1])
    for step in (check_headers, check_exports, check_imports, check_resources, check_code,
                 check_own_code, check_entries, check_descriptor):
        step(pe)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{sys.argv[1]}: {'ok' if not failures else f'{len(failures)} problems'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

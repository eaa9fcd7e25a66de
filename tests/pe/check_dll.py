#!/usr/bin/python3
"""Reads the shipped 32-bit quorvel.auf as a PE file and checks what a host and Windows see:
machine and characteristics, the one export, the imported DLLs, the version resource and,
found in the image's data, the filter descriptor with its texts; and, in its code, that no x87
transcendental instruction is left (their results differ from processor to processor and from
the other builds)."""
import struct
import sys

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
                 check_descriptor):
        step(pe)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{sys.argv[1]}: {'ok' if not failures else f'{len(failures)} problems'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

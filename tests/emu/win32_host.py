"""An emulated 32-bit Windows process for the shipped quorvel.auf (Unicorn 2 CPU emulator).

What a loader and a host do, and no more:
- the image is mapped at a base other than its preferred one, its base relocations applied,
  each section with its own protection (a write to code or to read-only data faults);
- flat 32-bit code and data segments and an FS segment on a thread block (TEB), all through a
  descriptor table; the TEB's TLS array holds the image's static TLS block;
- every import resolves to a stub of its own with the function's real calling convention: a
  stub ends in `ret` (cdecl, the caller pops) or `ret 4n` (stdcall, the callee pops n
  arguments); an import without a Python implementation resolves to a stub that fails the run
  and names it;
- every entry is called with a stack aligned to 4 bytes and never to 16, as the host calls
  it; registers the callee must keep (ebx, esi, edi, ebp) and the stack pointer are checked
  on return;
- 16-byte aligned SSE accesses (movaps, movdqa, and packed operations on memory operands),
  which the emulator itself performs at any address, are found in the code with capstone and
  checked at run time: a misaligned one fails the run, as it faults on a real processor.

A failure is raised as EmulationFailure with the reason; calls into the system are recorded in
`calls` as (dll!name, arguments).
"""
import re
import struct

import capstone
import pefile
from unicorn import (UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_MEM_INVALID, UC_MODE_32, UC_PROT_ALL,
                     UC_PROT_EXEC, UC_PROT_NONE, UC_PROT_READ, UC_PROT_WRITE, Uc, UcError)
from unicorn import x86_const as X

PAGE = 0x1000

# The address space of the emulated process.
GDT_ADDR = 0x00010000
STACK_BOTTOM = 0x00100000
STACK_SIZE = 0x00100000
IMAGE_BASE = 0x10000000  # the shipped file prefers 0x62440000
HEAP_BASE = 0x20000000
HEAP_SIZE = 0x10000000  # room for fields past the streaming threshold (32 MiB and more)
HOST_BASE = 0x30000000  # the host's records and buffers
HOST_SIZE = 0x04000000
STUB_BASE = 0x70000000  # one 16-byte stub per import, the host's services and callbacks
STUB_SIZE = 0x00010000
DATA_BASE = 0x70100000  # variables imported as data, the TLS block
DATA_SIZE = 0x00010000
TEB_ADDR = 0x7FFDE000
PEB_ADDR = 0x7FFDF000

RETURN_TRAP = STUB_BASE  # return address of every call the host makes
PROCESS_ID = 0x1A4
THREAD_ID = 0x2B8

CALLEE_SAVED = {"ebx": X.UC_X86_REG_EBX, "esi": X.UC_X86_REG_ESI, "edi": X.UC_X86_REG_EDI,
                "ebp": X.UC_X86_REG_EBP}

# Legacy-SSE instructions with a memory operand that need no 16-byte alignment: the unaligned
# moves, and those that read 64 bits or less (capstone 4 calls some of their operands xmmword).
UNALIGNED_OK = {"movups", "movupd", "movdqu", "lddqu", "maskmovdqu", "cvtdq2pd", "cvtps2pd",
                "movlpd", "movhpd", "movlps", "movhps", "movq", "movddup"}
SCALAR_SUFFIXES = ("sd", "ss")  # comisd, addsd, cvtsi2sd, ...: scalar, any alignment

# _initterm(first, last): calls every non-null function pointer in [first, last), in x86 code
# so that the constructors run in the emulator like the rest:
#   push esi; push edi; mov esi,[esp+12]; mov edi,[esp+16]
#   next: cmp esi,edi; jae done; mov eax,[esi]; test eax,eax; jz skip; call eax
#   skip: add esi,4; jmp next
#   done: pop edi; pop esi; ret
INITTERM_CODE = bytes.fromhex("5657" "8b74240c" "8b7c2410" "39fe" "730d" "8b06" "85c0" "7402"
                              "ffd0" "83c604" "ebef" "5f5e" "c3")


class EmulationFailure(Exception):
    pass


def gdt_entry(base, limit, access, flags):
    e = limit & 0xFFFF
    e |= (base & 0xFFFFFF) << 16
    e |= (access & 0xFF) << 40
    e |= ((limit >> 16) & 0xF) << 48
    e |= (flags & 0xF) << 52
    e |= ((base >> 24) & 0xFF) << 56
    return struct.pack("<Q", e)


def section_protection(characteristics):
    prot = UC_PROT_NONE
    if characteristics & 0x40000000:
        prot |= UC_PROT_READ
    if characteristics & 0x80000000:
        prot |= UC_PROT_WRITE
    if characteristics & 0x20000000:
        prot |= UC_PROT_EXEC
    return prot


def round_up(v, to=PAGE):
    return (v + to - 1) // to * to


class Stub:
    """One import: its implementation and how many argument bytes it pops (None: cdecl)."""

    def __init__(self, name, handler, stdcall_args=None, code=None):
        self.name = name
        self.handler = handler
        self.stdcall_args = stdcall_args
        self.code = code  # x86 code run after the handler, instead of a plain ret


class Win32Host:
    def __init__(self, dll_path, stubs, data_imports, misalignments=(4, 8, 12)):
        """stubs: {"dll!name": Stub}; data_imports: {"dll!name": bytes of the variable}."""
        self.pe = pefile.PE(dll_path)
        self.uc = Uc(UC_ARCH_X86, UC_MODE_32)
        self.stubs = stubs
        self.calls = []
        self.failure = None
        self.misalignments = list(misalignments)
        self.call_count = 0
        self.heap_next = HEAP_BASE + 8  # 8 bytes past 16: what a 32-bit heap guarantees, no more
        self.blocks = {}  # live heap blocks: address -> size
        self.freed = []
        self.stub_at = {}  # stub address -> (name, Stub or None)
        self.next_stub = STUB_BASE + 16
        self.data_next = DATA_BASE
        self.host_next = HOST_BASE
        self.aligned_sse = 0

        uc = self.uc
        for base, size in ((GDT_ADDR, PAGE), (STACK_BOTTOM, STACK_SIZE), (HEAP_BASE, HEAP_SIZE),
                           (HOST_BASE, HOST_SIZE), (DATA_BASE, DATA_SIZE), (TEB_ADDR, PAGE),
                           (PEB_ADDR, PAGE)):
            uc.mem_map(base, size, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_map(STUB_BASE, STUB_SIZE, UC_PROT_ALL)
        uc.mem_write(RETURN_TRAP, b"\xf4")  # hlt: never executed, emu_start stops before it

        self._load_image()
        self._setup_segments()
        self._resolve_imports(data_imports)
        self._setup_tls()
        self._watch_aligned_sse()
        self._check_calling_conventions()
        uc.mem_protect(STUB_BASE, STUB_SIZE, UC_PROT_READ | UC_PROT_EXEC)
        uc.hook_add(UC_HOOK_CODE, self._on_stub, begin=STUB_BASE + 16, end=STUB_BASE + STUB_SIZE - 1)
        uc.hook_add(UC_HOOK_MEM_INVALID, self._on_bad_access)

    # ---- Loading -------------------------------------------------------------------------

    def _load_image(self):
        pe, uc = self.pe, self.uc
        self.preferred_base = pe.OPTIONAL_HEADER.ImageBase
        if self.preferred_base == IMAGE_BASE:
            raise EmulationFailure("the image prefers the base the test means to move it from")
        self.base = IMAGE_BASE
        size = round_up(pe.OPTIONAL_HEADER.SizeOfImage)
        uc.mem_map(self.base, size, UC_PROT_READ | UC_PROT_WRITE)
        image = bytearray(size)
        headers = pe.OPTIONAL_HEADER.SizeOfHeaders
        image[:headers] = pe.__data__[:headers]
        for s in pe.sections:
            data = s.get_data()[:s.Misc_VirtualSize or None]
            image[s.VirtualAddress:s.VirtualAddress + len(data)] = data
        # Base relocations: every 32-bit absolute address moves by the difference.
        delta = (self.base - self.preferred_base) & 0xFFFFFFFF
        relocated = 0
        for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
            for entry in block.entries:
                if entry.type == 0:  # padding
                    continue
                if entry.type != 3:  # IMAGE_REL_BASED_HIGHLOW
                    raise EmulationFailure(f"relocation type {entry.type} at 0x{entry.rva:x}")
                (v,) = struct.unpack_from("<I", image, entry.rva)
                struct.pack_into("<I", image, entry.rva, (v + delta) & 0xFFFFFFFF)
                relocated += 1
        self.relocations = relocated
        uc.mem_write(self.base, bytes(image))
        # Protections: headers read-only, each section as it asks.
        uc.mem_protect(self.base, round_up(headers), UC_PROT_READ)
        self.sections = []
        for s in pe.sections:
            start = self.base + s.VirtualAddress
            length = round_up(max(s.Misc_VirtualSize, s.SizeOfRawData))
            prot = section_protection(s.Characteristics)
            uc.mem_protect(start, length, prot)
            self.sections.append((s.Name.rstrip(b"\0").decode(errors="replace"), start, length, prot))

    def _setup_segments(self):
        uc = self.uc
        flat = 0xFFFFF
        gdt = b"".join([
            b"\0" * 8,
            gdt_entry(0, flat, 0x9B, 0xC),  # 0x08: code, ring 0, 32-bit, 4 KiB granules
            gdt_entry(0, flat, 0x93, 0xC),  # 0x10: data, ring 0
            gdt_entry(TEB_ADDR, PAGE - 1, 0x93, 0x4),  # 0x18: the thread block, byte granules
        ])
        uc.mem_write(GDT_ADDR, gdt)
        uc.reg_write(X.UC_X86_REG_GDTR, (0, GDT_ADDR, len(gdt) - 1, 0))
        uc.reg_write(X.UC_X86_REG_CS, 0x08)
        for reg in (X.UC_X86_REG_SS, X.UC_X86_REG_DS, X.UC_X86_REG_ES, X.UC_X86_REG_GS):
            uc.reg_write(reg, 0x10)
        uc.reg_write(X.UC_X86_REG_FS, 0x18)
        teb = bytearray(PAGE)
        struct.pack_into("<IIIIIIII", teb, 0, 0xFFFFFFFF, STACK_BOTTOM + STACK_SIZE, STACK_BOTTOM,
                         0, 0, 0, TEB_ADDR, 0)
        struct.pack_into("<II", teb, 0x20, PROCESS_ID, THREAD_ID)
        struct.pack_into("<I", teb, 0x30, PEB_ADDR)
        uc.mem_write(TEB_ADDR, bytes(teb))
        # The state Windows gives a thread: x87 in double precision, SSE exceptions masked.
        uc.reg_write(X.UC_X86_REG_FPCW, 0x027F)
        uc.reg_write(X.UC_X86_REG_MXCSR, 0x1F80)

    def _new_stub(self, name, stub):
        address = self.next_stub
        self.next_stub += 16
        if stub is None:
            code = b"\xc3"  # never run: the hook fails first
        elif stub.code is not None:
            code = stub.code
        elif stub.stdcall_args:
            code = b"\xc2" + struct.pack("<H", 4 * stub.stdcall_args)
        else:
            code = b"\xc3"
        if len(code) > 16:
            address = (self.next_stub + 15) & ~15
            self.next_stub = address + round_up(len(code), 16)
        self.uc.mem_write(address, code)
        self.stub_at[address] = (name, stub)
        return address

    def _resolve_imports(self, data_imports):
        self.imports = []
        self.iat = {}  # import address table slot -> "dll!name"
        for entry in self.pe.DIRECTORY_ENTRY_IMPORT:
            dll = entry.dll.decode().lower()
            for imp in entry.imports:
                if imp.name is None:
                    raise EmulationFailure(f"{dll} import by ordinal {imp.ordinal}")
                name = f"{dll}!{imp.name.decode()}"
                self.imports.append(name)
                if name in data_imports:
                    address = self.alloc_data(data_imports[name])
                else:
                    address = self._new_stub(name, self.stubs.get(name))
                slot = imp.address - self.preferred_base + self.base
                self.uc.mem_write(slot, struct.pack("<I", address))
                self.iat[slot] = name

    def _setup_tls(self):
        self.tls_callbacks = []
        tls = getattr(self.pe, "DIRECTORY_ENTRY_TLS", None)
        if tls is None:
            return
        d = tls.struct
        rebase = lambda va: va - self.preferred_base + self.base if va else 0
        start, end = rebase(d.StartAddressOfRawData), rebase(d.EndAddressOfRawData)
        template = bytes(self.uc.mem_read(start, end - start)) + b"\0" * d.SizeOfZeroFill
        block = self.alloc_data(template)
        array = self.alloc_data(struct.pack("<I", block))
        self.uc.mem_write(rebase(d.AddressOfIndex), struct.pack("<I", 0))
        self.uc.mem_write(TEB_ADDR + 0x2C, struct.pack("<I", array))
        at = rebase(d.AddressOfCallBacks)
        while at:
            (cb,) = struct.unpack("<I", self.uc.mem_read(at, 4))
            if cb == 0:
                break
            self.tls_callbacks.append(cb)
            at += 4

    def _watch_aligned_sse(self):
        # A quick pass picks the instructions with an xmmword memory operand; only those are
        # decoded in detail.
        lite = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
        lite.skipdata = True
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
        md.detail = True
        self.sse_checks = {}
        self.fixed_sse = 0
        for name, start, length, prot in self.sections:
            if not prot & UC_PROT_EXEC:
                continue
            code = bytes(self.uc.mem_read(start, length))
            for address, size, mnemonic, operands in lite.disasm_lite(code, start):
                if "xmmword ptr" not in operands or "xmm" not in operands.replace("xmmword", ""):
                    continue
                if mnemonic.startswith("v") or mnemonic in UNALIGNED_OK or mnemonic.endswith(SCALAR_SUFFIXES):
                    continue  # VEX forms (any alignment), unaligned moves, scalar operations
                offset = address - start
                insn = next(md.disasm(code[offset:offset + size], address))
                for op in insn.operands:
                    if op.type != capstone.x86.X86_OP_MEM or op.size != 16:
                        continue
                    where = self._address_of(insn, op.mem)
                    if where[0] is None and where[1] is None and where[4] is None:
                        # A fixed address (relocated constants): checked once, here.
                        if where[3] % 16:
                            raise EmulationFailure(f"{mnemonic} {operands} at image offset "
                                                   f"0x{address - self.base:x}: not aligned to 16 bytes")
                        self.fixed_sse += 1
                        continue
                    self.sse_checks[address] = (mnemonic, operands, where)
        for address in self.sse_checks:
            self.uc.hook_add(UC_HOOK_CODE, self._on_aligned_sse, begin=address, end=address)

    def _check_calling_conventions(self):
        """Each stub's convention against the code's own belief: right after a call, the
        compiler re-reserves the bytes a stdcall callee popped (sub esp, n) and drops the ones
        it pushed for a cdecl callee (add esp, n)."""
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
        slot = re.compile(r"dword ptr \[(0x[0-9a-f]+)\]$")
        self.convention_evidence = {}
        for name, start, length, prot in self.sections:
            if not prot & UC_PROT_EXEC:
                continue
            listing = list(md.disasm_lite(bytes(self.uc.mem_read(start, length)), start))
            thunks = {}
            for address, size, mnemonic, operands in listing:
                m = slot.match(operands)
                if mnemonic == "jmp" and m and int(m.group(1), 16) in self.iat:
                    thunks[address] = self.iat[int(m.group(1), 16)]
            loaded = {}  # register -> import whose address it was last loaded with
            for i, (address, size, mnemonic, operands) in enumerate(listing[:-1]):
                target = None
                if mnemonic == "call":
                    m = slot.match(operands)
                    if m:
                        target = self.iat.get(int(m.group(1), 16))
                    elif operands in loaded:
                        target = loaded[operands]
                    elif operands.startswith("0x"):
                        target = thunks.get(int(operands, 16))
                reg = operands.split(",")[0]
                if mnemonic == "mov" and slot.search(operands) and int(slot.search(operands).group(1), 16) in self.iat:
                    loaded[reg] = self.iat[int(slot.search(operands).group(1), 16)]
                elif mnemonic in ("ret", "jmp") or (reg in loaded and mnemonic not in ("cmp", "test", "push", "call")):
                    loaded = {} if mnemonic in ("ret", "jmp") else {k: v for k, v in loaded.items() if k != reg}
                if target is None:
                    continue
                _, _, next_mnemonic, next_operands = listing[i + 1]
                if next_operands.startswith("esp, ") and next_mnemonic in ("sub", "add"):
                    n = int(next_operands[5:], 0)
                    pops = n if next_mnemonic == "sub" else 0
                    self.convention_evidence.setdefault(target, set()).add(pops)
        for name, pops in self.convention_evidence.items():
            stub = self.stubs.get(name)
            if stub is None:
                continue
            declared = 4 * (stub.stdcall_args or 0)
            if pops != {declared}:
                raise EmulationFailure(f"{name}: the code's calls expect the callee to pop "
                                       f"{sorted(pops)} bytes, its stub pops {declared}")

    def _address_of(self, insn, mem):
        def reg(r):
            return getattr(X, "UC_X86_REG_" + insn.reg_name(r).upper()) if r else None
        if mem.segment and insn.reg_name(mem.segment) not in ("ds", "ss", "es"):
            seg = insn.reg_name(mem.segment)
        else:
            seg = None
        return (reg(mem.base), reg(mem.index), mem.scale, mem.disp, seg)

    # ---- Run-time hooks ------------------------------------------------------------------

    def _fail(self, reason):
        if self.failure is None:
            self.failure = reason
        self.uc.emu_stop()

    def _on_aligned_sse(self, uc, address, size, user_data):
        mnemonic, operands, (base, index, scale, disp, seg) = self.sse_checks[address]
        ea = disp
        if base is not None:
            ea += uc.reg_read(base)
        if index is not None:
            ea += uc.reg_read(index) * scale
        if seg == "fs":
            ea += TEB_ADDR
        ea &= 0xFFFFFFFF
        self.aligned_sse += 1
        if ea % 16:
            self._fail(f"{mnemonic} {operands} at image offset 0x{address - self.base:x} "
                       f"accesses 0x{ea:08x}, not aligned to 16 bytes")

    def _on_stub(self, uc, address, size, user_data):
        if address not in self.stub_at:
            return  # inside a stub's own code
        name, stub = self.stub_at[address]
        esp = uc.reg_read(X.UC_X86_REG_ESP)
        if stub is None:
            self.calls.append((name, ()))
            self._fail(f"{name} was called, and the emulated host has no stub for it")
            return
        self._last_args = ()
        try:
            result = stub.handler(self, esp + 4)
        except EmulationFailure as e:
            self._fail(f"{name}: {e}")
            return
        self.calls.append((name, self._last_args))
        if result is not None:
            uc.reg_write(X.UC_X86_REG_EAX, result & 0xFFFFFFFF)

    def _on_bad_access(self, uc, access, address, size, value, user_data):
        eip = uc.reg_read(X.UC_X86_REG_EIP)
        kinds = {19: "read of unmapped", 20: "write to unmapped", 21: "fetch from unmapped",
                 22: "write to protected", 23: "read of protected", 24: "fetch from protected"}
        where = f"image offset 0x{eip - self.base:x}" if self.base <= eip < self.base + 0x10000000 else f"0x{eip:08x}"
        self.failure = self.failure or (f"{kinds.get(access, f'access {access} to')} memory at "
                                        f"0x{address:08x} ({size} bytes) from {where}")
        return False

    # ---- Memory helpers ------------------------------------------------------------------

    def read(self, address, size):
        return bytes(self.uc.mem_read(address, size))

    def write(self, address, data, force=False):
        """Writes as the process would: a stub writing into memory the process may not write
        (code, read-only data, the headers) fails the run like the instruction would."""
        if not force:
            end = address + len(data)
            for name, start, length, prot in self.sections + [("headers", self.base, PAGE, UC_PROT_READ)]:
                if not prot & UC_PROT_WRITE and address < start + length and start < end:
                    raise EmulationFailure(f"write to protected memory at 0x{address:08x} ({name})")
        self.uc.mem_write(address, bytes(data))

    def u32(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def i32(self, address):
        return struct.unpack("<i", self.read(address, 4))[0]

    def put_u32(self, address, value):
        self.write(address, struct.pack("<I", value & 0xFFFFFFFF))

    def args(self, at, count):
        """The first `count` 32-bit arguments of a stub whose first argument is at `at`."""
        values = struct.unpack(f"<{count}I", self.read(at, 4 * count))
        self._last_args = values
        return values

    def cstring(self, address, limit=4096):
        if address == 0:
            return None
        data = self.read(address, limit)
        return data[: data.index(b"\0")] if b"\0" in data else data

    def wstring(self, address, limit=4096):
        if address == 0:
            return None
        data = self.read(address, limit * 2)
        for i in range(0, len(data), 2):
            if data[i:i + 2] == b"\0\0":
                return data[:i].decode("utf-16-le")
        return data.decode("utf-16-le")

    def alloc_data(self, data, align=16):
        address = (self.data_next + align - 1) // align * align
        self.data_next = address + max(len(data), 4)
        if self.data_next > DATA_BASE + DATA_SIZE:
            raise EmulationFailure("the data area is full")
        self.write(address, data)
        return address

    def alloc_host(self, data, align=16, offset=0):
        """Host memory (records, buffers); `offset` bytes past an `align` boundary."""
        address = (self.host_next + align - 1) // align * align + offset
        self.host_next = address + max(len(data), 4)
        if self.host_next > HOST_BASE + HOST_SIZE:
            raise EmulationFailure("the host area is full")
        self.write(address, data)
        return address

    def heap_alloc(self, size):
        if size > HEAP_BASE + HEAP_SIZE - self.heap_next - 16:
            return 0
        address = self.heap_next
        self.heap_next = round_up(address + max(size, 1), 16) + 8
        self.blocks[address] = size
        return address

    def heap_free(self, address):
        if address == 0:
            return
        if address not in self.blocks:
            raise EmulationFailure(f"free of 0x{address:08x}, which is no live block")
        size = self.blocks.pop(address)
        self.freed.append((address, size))
        if round_up(address + max(size, 1), 16) + 8 == self.heap_next:
            self.heap_next = address  # the last block: its space serves the next one

    def host_function(self, name, handler):
        """An address in the stub page that runs `handler` as a cdecl function of the host."""
        return self._new_stub(name, Stub(name, handler))

    def symbol(self, name):
        """Address of a symbol of the image's COFF symbol table (locals included)."""
        pe = self.pe
        table = pe.FILE_HEADER.PointerToSymbolTable
        count = pe.FILE_HEADER.NumberOfSymbols
        if not table or not count:
            raise EmulationFailure("the shipped file carries no symbol table")
        data = pe.__data__
        strings = table + 18 * count
        i = 0
        while i < count:
            raw = data[table + 18 * i: table + 18 * i + 18]
            if raw[:4] == b"\0\0\0\0":
                (offset,) = struct.unpack_from("<I", raw, 4)
                end = data.find(b"\0", strings + offset)
                sym = bytes(data[strings + offset:end])
            else:
                sym = raw[:8].rstrip(b"\0")
            value, section, _, _, aux = struct.unpack_from("<IhHBB", raw, 8)
            if sym.decode(errors="replace") == name and section > 0:
                return self.base + pe.sections[section - 1].VirtualAddress + value
            i += 1 + aux
        raise EmulationFailure(f"no symbol {name} in the shipped file")

    # ---- Calling into the image ----------------------------------------------------------

    def call(self, address, args=(), stdcall=False, limit=400_000_000, seconds=0):
        """Calls `address` as the host does and returns eax (unsigned). A call that has not
        returned after `limit` instructions fails; with a limit of 0 (counting instructions
        slows the emulation several times over), after `seconds` of emulation."""
        uc = self.uc
        self.failure = None
        misalign = self.misalignments[self.call_count % len(self.misalignments)]
        self.call_count += 1
        top = STACK_BOTTOM + STACK_SIZE - 0x1000
        # At entry esp + 4 (the stack before the call pushed the return address) is `misalign`
        # bytes past a 16-byte boundary: aligned to 4, never to 16.
        entry_esp = ((top - 4 * len(args) - 32) & ~15) + misalign - 4
        assert (entry_esp + 4) % 16 == misalign and entry_esp % 4 == 0
        frame = struct.pack("<I", RETURN_TRAP) + b"".join(struct.pack("<I", a & 0xFFFFFFFF) for a in args)
        self.write(entry_esp, frame)
        uc.reg_write(X.UC_X86_REG_ESP, entry_esp)
        saved = {"ebx": 0xB0B0B0B0, "esi": 0x51515151, "edi": 0xD1D1D1D1, "ebp": 0xBEBEBEBE}
        for name, value in saved.items():
            uc.reg_write(CALLEE_SAVED[name], value)
        uc.reg_write(X.UC_X86_REG_EFLAGS, 0x202)  # direction flag clear
        try:
            uc.emu_start(address, RETURN_TRAP, timeout=seconds * 1_000_000, count=limit)
        except UcError as e:
            raise EmulationFailure(self.failure or f"{e} at 0x{uc.reg_read(X.UC_X86_REG_EIP):08x}") from None
        if self.failure:
            raise EmulationFailure(self.failure)
        eip = uc.reg_read(X.UC_X86_REG_EIP)
        if eip != RETURN_TRAP:
            within = f"{limit} instructions" if limit else f"{seconds} s"
            raise EmulationFailure(f"the call did not return within {within} (stopped at 0x{eip:08x})")
        expected_esp = entry_esp + 4 + (4 * len(args) if stdcall else 0)
        esp = uc.reg_read(X.UC_X86_REG_ESP)
        if esp != expected_esp:
            raise EmulationFailure(f"stack pointer 0x{esp:08x} after the return, expected "
                                   f"0x{expected_esp:08x} ({'stdcall' if stdcall else 'cdecl'})")
        for name, value in saved.items():
            if uc.reg_read(CALLEE_SAVED[name]) != value:
                raise EmulationFailure(f"{name} not preserved across the call")
        return uc.reg_read(X.UC_X86_REG_EAX)

    def attach_or_detach(self, reason):
        """TLS callbacks, then the entry point, as the loader runs them; the entry's result."""
        for cb in self.tls_callbacks:
            self.call(cb, (self.base, reason, 0), stdcall=True)
        entry = self.base + self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        return self.call(entry, (self.base, reason, 0), stdcall=True)

    def export(self, name):
        for sym in self.pe.DIRECTORY_ENTRY_EXPORT.symbols:
            if sym.name and sym.name.decode() == name:
                return self.base + sym.address
        raise EmulationFailure(f"no export {name}")

"""The system as the emulated process shows it to quorvel.auf: one stub per imported function,
with the function's calling convention (the Windows API is stdcall, msvcrt cdecl) and just the
behaviour the plug-in and its runtime rely on. Windows, controls and fonts are recorded in a
small model of the desktop (`Desktop`) that the tests read and drive.

Functions the plug-in imports but that no path of the tests should reach have no stub on
purpose: reaching one fails the run with its name."""
import struct

from win32_host import INITTERM_CODE, PROCESS_ID, TEB_ADDR, THREAD_ID, EmulationFailure, Stub

# Up-down messages whose effect the model keeps.
UDM_SETRANGE = 0x0465
UDM_SETPOS = 0x0467
UDM_SETACCEL = 0x046B
UDM_SETRANGE32 = 0x046F
UDM_GETRANGE32 = 0x0470
UDM_SETPOS32 = 0x0471
WM_SETFONT = 0x0030
EM_LIMITTEXT = 0x00C5


class Control:
    def __init__(self, handle, ex_style, class_name, text, style, x, y, width, height, parent,
                 ident, instance, param):
        self.handle = handle
        self.ex_style = ex_style
        self.class_name = class_name
        self.text = text or b""
        self.created_text = text
        self.style = style
        self.rect = (x, y, width, height)
        self.parent = parent
        self.ident = ident
        self.instance = instance
        self.param = param
        self.lower = 0
        self.upper = 100
        self.position = 0


class Desktop:
    """The host's configuration window, its owner, and what the plug-in creates in it."""

    def __init__(self):
        self.next_handle = 0x00010010
        self.config_window = self.new_handle()
        self.owner_window = self.new_handle()
        self.controls = {}  # handle -> Control
        self.order = []  # controls in creation order
        self.fonts = {}  # handle -> CreateFontA arguments
        self.deleted = []
        self.sent = []  # (window, message, wparam, lparam) of every SendMessageA
        self.accel_tables = {}  # up-down handle -> [(seconds, step), ...]

    def new_handle(self):
        self.next_handle += 4
        return self.next_handle

    def by_id(self, ident):
        return next(c for c in self.order if c.ident == ident)


def make_system(desktop):
    """Stubs by "dll!name" and the variables imported as data."""
    tls_slots = {}
    handles = iter(range(0x100, 0x10000, 4))
    state = {"tick": 0x0001E240, "counter": 0x12345678}

    def none(n):
        return lambda host, at: (host.args(at, n), 0)[1]

    # ---- kernel32 (stdcall) ----
    def get_last_error(host, at):
        return host.u32(TEB_ADDR + 0x34)

    def set_last_error(host, at):
        (value,) = host.args(at, 1)
        host.put_u32(TEB_ADDR + 0x34, value)

    def get_module_handle_a(host, at):
        (name,) = host.args(at, 1)
        return 0x00400000 if name == 0 else 0  # only the program itself is loaded

    def get_module_handle_w(host, at):
        (name,) = host.args(at, 1)
        return 0x00400000 if name == 0 else 0

    def tls_alloc(host, at):
        index = len(tls_slots)
        tls_slots[index] = 0
        return index

    def tls_get_value(host, at):
        (index,) = host.args(at, 1)
        return tls_slots.get(index, 0)

    def tls_set_value(host, at):
        index, value = host.args(at, 2)
        tls_slots[index] = value
        return 1

    def tls_free(host, at):
        (index,) = host.args(at, 1)
        tls_slots.pop(index, None)
        return 1

    def query_performance_counter(host, at):
        (out,) = host.args(at, 1)
        state["counter"] += 0x3F1
        host.write(out, struct.pack("<Q", state["counter"]))
        return 1

    def get_tick_count(host, at):
        state["tick"] += 16
        return state["tick"]

    def get_system_time_as_file_time(host, at):
        (out,) = host.args(at, 1)
        host.write(out, struct.pack("<Q", 0x01DB4F2A12345678))

    def create_semaphore_w(host, at):
        host.args(at, 4)
        return next(handles)

    def one_arg_true(host, at):
        host.args(at, 1)
        return 1

    kernel32 = {
        "InitializeCriticalSection": (none(1), 1),
        "EnterCriticalSection": (none(1), 1),
        "LeaveCriticalSection": (none(1), 1),
        "DeleteCriticalSection": (none(1), 1),
        "GetLastError": (get_last_error, 0),
        "SetLastError": (set_last_error, 1),
        "GetModuleHandleA": (get_module_handle_a, 1),
        "GetModuleHandleW": (get_module_handle_w, 1),
        "GetCurrentThreadId": (lambda host, at: THREAD_ID, 0),
        "GetCurrentProcessId": (lambda host, at: PROCESS_ID, 0),
        "QueryPerformanceCounter": (query_performance_counter, 1),
        "GetTickCount": (get_tick_count, 0),
        "GetSystemTimeAsFileTime": (get_system_time_as_file_time, 1),
        "TlsAlloc": (tls_alloc, 0),
        "TlsGetValue": (tls_get_value, 1),
        "TlsSetValue": (tls_set_value, 2),
        "TlsFree": (tls_free, 1),
        "CreateSemaphoreW": (create_semaphore_w, 4),
        "CloseHandle": (one_arg_true, 1),
    }

    # ---- msvcrt (cdecl) ----
    def malloc(host, at):
        (size,) = host.args(at, 1)
        return host.heap_alloc(size)

    def calloc(host, at):
        count, size = host.args(at, 2)
        total = count * size
        if total > 0xFFFFFFFF:
            return 0
        address = host.heap_alloc(total)
        if address:
            host.write(address, b"\0" * total)
        return address

    def realloc(host, at):
        old, size = host.args(at, 2)
        if old == 0:
            return host.heap_alloc(size)
        if old not in host.blocks:
            raise EmulationFailure(f"realloc of 0x{old:08x}, which is no live block")
        address = host.heap_alloc(size)
        if address:
            host.write(address, host.read(old, min(size, host.blocks[old])))
            host.heap_free(old)
        return address

    def free(host, at):
        (address,) = host.args(at, 1)
        host.heap_free(address)

    def memcpy(host, at):
        dst, src, n = host.args(at, 3)
        if n:
            host.write(dst, host.read(src, n))
        return dst

    def memset(host, at):
        dst, value, n = host.args(at, 3)
        if n:
            host.write(dst, bytes([value & 0xFF]) * n)
        return dst

    def memcmp(host, at):
        a, b, n = host.args(at, 3)
        x, y = host.read(a, n), host.read(b, n)
        return 0 if x == y else (-1 if x < y else 1)

    def strlen(host, at):
        (s,) = host.args(at, 1)
        return len(host.cstring(s))

    def atoi(host, at):
        (s,) = host.args(at, 1)
        text = host.cstring(s).decode("latin-1")
        i = 0
        while i < len(text) and text[i] in " \t\n\v\f\r":
            i += 1
        sign = 1
        if i < len(text) and text[i] in "+-":
            sign = -1 if text[i] == "-" else 1
            i += 1
        value = 0
        while i < len(text) and text[i].isdigit():
            value = value * 10 + int(text[i])
            i += 1
        return (sign * value) & 0xFFFFFFFF  # msvcrt wraps like this for in-range text

    def errno_location(host, at):
        return errno_address

    msvcrt = {
        "malloc": malloc,
        "calloc": calloc,
        "realloc": realloc,
        "free": free,
        "memcpy": memcpy,
        "memmove": memcpy,
        "memset": memset,
        "memcmp": memcmp,
        "strlen": strlen,
        "atoi": atoi,
        "_errno": errno_location,
        "_lock": none(1),
        "_unlock": none(1),
        "__setusermatherr": none(1),
    }

    # ---- user32, gdi32, imm32 (stdcall) ----
    def create_window_ex_a(host, at):
        (ex_style, class_name, text, style, x, y, width, height, parent, menu, instance,
         param) = host.args(at, 12)
        handle = desktop.new_handle()
        signed = lambda v: v - (1 << 32) if v & 0x80000000 else v
        control = Control(handle, ex_style, host.cstring(class_name), host.cstring(text), style,
                          signed(x), signed(y), signed(width), signed(height), parent, menu,
                          instance, param)
        desktop.controls[handle] = control
        desktop.order.append(control)
        return handle

    def send_message_a(host, at):
        window, message, wparam, lparam = host.args(at, 4)
        desktop.sent.append((window, message, wparam, lparam))
        if window == desktop.owner_window:
            return 0
        control = desktop.controls.get(window)
        if control is None:
            raise EmulationFailure(f"message 0x{message:x} to 0x{window:x}, which is no window")
        signed = lambda v: v - (1 << 32) if v & 0x80000000 else v
        signed16 = lambda v: (v & 0xFFFF) - 0x10000 if v & 0x8000 else v & 0xFFFF
        if message == UDM_SETRANGE:  # upper limit in the low word, lower in the high word
            control.upper, control.lower = signed16(lparam), signed16(lparam >> 16)
        elif message == UDM_SETRANGE32:
            control.lower, control.upper = signed(wparam), signed(lparam)
        elif message == UDM_GETRANGE32:
            if wparam:
                host.write(wparam, struct.pack("<i", control.lower))
            if lparam:
                host.write(lparam, struct.pack("<i", control.upper))
        elif message == UDM_SETPOS:
            # A 16-bit position in the low word of lParam, read as signed.
            control.position = signed16(lparam)
        elif message == UDM_SETPOS32:
            control.position = signed(lparam)
        elif message == UDM_SETACCEL:
            desktop.accel_tables[window] = [struct.unpack("<II", host.read(lparam + 8 * i, 8))
                                            for i in range(wparam)]
        return 0

    def get_window(host, at):
        window, command = host.args(at, 2)
        if window == desktop.config_window and command == 4:  # GW_OWNER
            return desktop.owner_window
        return 0

    def set_window_text_a(host, at):
        window, text = host.args(at, 2)
        desktop.controls[window].text = host.cstring(text)
        return 1

    def get_window_text_a(host, at):
        window, buffer, size = host.args(at, 3)
        control = desktop.controls.get(window)
        if control is None or size <= 0:
            return 0
        text = control.text[: size - 1]
        host.write(buffer, text + b"\0")
        return len(text)

    def create_font_a(host, at):
        args = host.args(at, 14)
        handle = desktop.new_handle()
        desktop.fonts[handle] = args[:13] + (host.cstring(args[13]),)
        return handle

    def delete_object(host, at):
        (handle,) = host.args(at, 1)
        desktop.deleted.append(handle)
        return 1

    def imm_associate_context(host, at):
        host.args(at, 2)
        return 0

    windows = {
        "user32.dll!CreateWindowExA": (create_window_ex_a, 12),
        "user32.dll!SendMessageA": (send_message_a, 4),
        "user32.dll!GetWindow": (get_window, 2),
        "user32.dll!SetWindowTextA": (set_window_text_a, 2),
        "user32.dll!GetWindowTextA": (get_window_text_a, 3),
        "gdi32.dll!CreateFontA": (create_font_a, 14),
        "gdi32.dll!DeleteObject": (delete_object, 1),
        "imm32.dll!ImmAssociateContext": (imm_associate_context, 2),
    }

    stubs = {}
    for name, (handler, count) in kernel32.items():
        stubs[f"kernel32.dll!{name}"] = Stub(name, handler, stdcall_args=count)
    for name, handler in msvcrt.items():
        stubs[f"msvcrt.dll!{name}"] = Stub(name, handler)
    def initterm(host, at):
        host.args(at, 2)  # recorded; the stub's own code makes the calls

    stubs["msvcrt.dll!_initterm"] = Stub("_initterm", initterm, code=INITTERM_CODE)
    for name, (handler, count) in windows.items():
        stubs[name] = Stub(name, handler, stdcall_args=count)

    errno_address = None
    data = {
        "msvcrt.dll!_iob": b"\0" * (3 * 32),
        "msvcrt.dll!__mb_cur_max": struct.pack("<i", 1),
    }

    def bind_errno(host):
        nonlocal errno_address
        errno_address = host.alloc_data(b"\0" * 4)

    return stubs, data, bind_errno

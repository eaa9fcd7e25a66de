// The configuration window: fonts and controls made on the host's initialisation message, the
// settings record kept in step with them, resources released on the exit message.
//
// The settings record is the only store of the values. The controls are reached through the
// handles kept at creation, never by looking an identifier up; the limits of every field are
// read back from its up-down for each clamp. What a field is (its range, whether it is a whole
// number or shown with two decimals, where it is stored) comes from the table of settings
// (effect/settings_table.h); only the controls' layout is written here.
#include "ui/config_window.h"

#include <windows.h>
#include <commctrl.h>
#include <imm.h>

#include <cstdint>

#include "effect/float_state.h"
#include "effect/settings_table.h"
#include "host/plugin.h"
#include "host/settings.h"
#include "ui/field_text.h"
#include "ui/window_texts.h"

namespace {

// The value fields are the table's rows, in its order.
static_assert(kSettingCount == kValueFieldCount);

unsigned char* LiveBlock() { return reinterpret_cast<unsigned char*>(&live_settings); }

constexpr int kFirstEditId = 1001;   // edit of field k: 1001 + 2k
constexpr int kFirstUpDownId = 1002; // up-down of field k: 1002 + 2k

// Messages the plug-in sends to its controls (the common-controls values, named here so that
// each one is visible next to the value it must have).
constexpr UINT kUdmSetRange = 0x0465;
constexpr UINT kUdmSetPos = 0x0467;
constexpr UINT kUdmSetAccel = 0x046B;
constexpr UINT kUdmSetRange32 = 0x046F;
constexpr UINT kUdmGetRange32 = 0x0470;
constexpr UINT kUdmSetPos32 = 0x0471;
static_assert(kUdmSetRange == UDM_SETRANGE && kUdmSetPos == UDM_SETPOS && kUdmSetAccel == UDM_SETACCEL &&
              kUdmSetRange32 == UDM_SETRANGE32 && kUdmGetRange32 == UDM_GETRANGE32 &&
              kUdmSetPos32 == UDM_SETPOS32);

constexpr DWORD kGroupBoxStyle = 0x50000007;  // WS_CHILD | WS_VISIBLE | BS_GROUPBOX
constexpr DWORD kLabelStyle = 0x50000000;     // WS_CHILD | WS_VISIBLE, left-aligned
constexpr DWORD kDigitEditStyle = 0x50002002; // WS_CHILD | WS_VISIBLE | ES_NUMBER | ES_RIGHT
constexpr DWORD kTextEditStyle = 0x50000002;  // WS_CHILD | WS_VISIBLE | ES_RIGHT
// WS_CHILD | WS_VISIBLE | UDS_NOTHOUSANDS | UDS_ARROWKEYS | UDS_AUTOBUDDY | UDS_ALIGNRIGHT |
// UDS_SETBUDDYINT: the control writes its own position into the edit field.
constexpr DWORD kIntegerUpDownStyle = 0x500000B6;
// WS_CHILD | WS_VISIBLE | UDS_ARROWKEYS | UDS_AUTOBUDDY | UDS_ALIGNRIGHT: the edit text is
// ours to write.
constexpr DWORD kScaledUpDownStyle = 0x50000034;
constexpr DWORD kEditExStyle = WS_EX_CLIENTEDGE;
static_assert(kEditExStyle == 0x0200);

constexpr int kGroupX = 8;
constexpr int kGroupWidth = 300;
constexpr int kGroupHeight = 40;
constexpr int kGroupY[kGroupCount] = {16, 64, 112, 160, 208};
constexpr int kControlHeight = 18;

struct FieldLayout {
    int label_x, label_y, label_width;
    int edit_x, edit_y, edit_width;
    DWORD edit_style;
    int text_limit;
    DWORD updown_style;
};

constexpr FieldLayout kFieldLayout[kValueFieldCount] = {
    {30, 35, 18, 48, 32, 60, kDigitEditStyle, 3, kIntegerUpDownStyle},
    {120, 35, 18, 138, 32, 60, kDigitEditStyle, 3, kIntegerUpDownStyle},
    {210, 35, 18, 228, 32, 60, kDigitEditStyle, 3, kIntegerUpDownStyle},
    {48, 83, 18, 66, 80, 80, kTextEditStyle, 8, kIntegerUpDownStyle},
    {190, 83, 18, 208, 80, 80, kTextEditStyle, 8, kIntegerUpDownStyle},
    {30, 131, 36, 66, 128, 80, kTextEditStyle, 9, kScaledUpDownStyle},
    {30, 179, 36, 66, 176, 80, kTextEditStyle, 9, kScaledUpDownStyle},
    {172, 179, 36, 208, 176, 80, kTextEditStyle, 9, kScaledUpDownStyle},
    {48, 227, 18, 66, 224, 80, kTextEditStyle, 9, kScaledUpDownStyle},
    {190, 227, 18, 208, 224, 80, kTextEditStyle, 9, kScaledUpDownStyle},
};

// Creation values only: UDS_AUTOBUDDY | UDS_ALIGNRIGHT move the up-down to its edit's right edge.
constexpr int kUpDownX = 1, kUpDownY = 1, kUpDownWidth = 8, kUpDownHeight = 18;

// ScaledStepAccel: held 0 s → 1 position (0.01), 1 s → 10 (0.10), 3 s → 100 (1.00).
UDACCEL ScaledStepAccel[3] = {{0, 1}, {1, 10}, {3, 100}};

struct FieldControls {
    HWND label;
    HWND edit;
    HWND updown;
};

// Written only by CreateControls.
struct ControlHandles {
    HFONT LabelFont;
    HFONT EditFont;
    HWND groups[kGroupCount];
    FieldControls fields[kValueFieldCount];
};

ControlHandles control_handles = {};

HFONT MakeFont(int height)
{
    return CreateFontA(height, 0, 0, 0, 500, FALSE, FALSE, FALSE, 128 /* SHIFTJIS_CHARSET */,
                       0 /* OUT_DEFAULT_PRECIS */, 0 /* CLIP_DEFAULT_PRECIS */, 2 /* PROOF_QUALITY */,
                       0x30 /* FF_MODERN | DEFAULT_PITCH */, kFontFaceName);
}

HWND MakeChild(DWORD ex_style, const char* class_name, const char* text, DWORD style, int x, int y, int width,
               int height, HWND parent, int id, HINSTANCE instance)
{
    return CreateWindowExA(ex_style, class_name, text, style, x, y, width, height, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

void SetFont(HWND control, HFONT font)
{
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
}

void CreateControls(HWND parent, HINSTANCE instance)
{
    control_handles.LabelFont = MakeFont(12);
    control_handles.EditFont = MakeFont(14);

    for (int g = 0; g < kGroupCount; ++g) {
        HWND group = MakeChild(0, "BUTTON", kGroupTexts[g], kGroupBoxStyle, kGroupX, kGroupY[g], kGroupWidth,
                               kGroupHeight, parent, 0, instance);
        SetFont(group, control_handles.LabelFont);
        control_handles.groups[g] = group;
    }

    for (int k = 0; k < kValueFieldCount; ++k) {
        const FieldLayout& f = kFieldLayout[k];
        FieldControls& c = control_handles.fields[k];

        c.label = MakeChild(0, "STATIC", kLabelTexts[k], kLabelStyle, f.label_x, f.label_y, f.label_width,
                            kControlHeight, parent, 0, instance);
        SetFont(c.label, control_handles.LabelFont);

        c.edit = MakeChild(kEditExStyle, "EDIT", nullptr, f.edit_style, f.edit_x, f.edit_y, f.edit_width,
                           kControlHeight, parent, kFirstEditId + 2 * k, instance);
        SetFont(c.edit, control_handles.EditFont);
        SendMessageA(c.edit, EM_LIMITTEXT, static_cast<WPARAM>(f.text_limit), 0);
        // No input method on the field: typing enters plain characters, never a composition.
        ImmAssociateContext(c.edit, nullptr);

        // Must follow its edit field at once: UDS_AUTOBUDDY takes the previous window.
        c.updown = MakeChild(0, "msctls_updown32", nullptr, f.updown_style, kUpDownX, kUpDownY, kUpDownWidth,
                             kUpDownHeight, parent, kFirstUpDownId + 2 * k, instance);
        const SettingInfo& range = kSettings[k];
        if (range.type == SettingType::Byte) {
            // Upper limit in the low word, lower limit in the high word.
            SendMessageA(c.updown, kUdmSetRange, 0, MAKELPARAM(range.upper, range.lower));
        } else {
            SendMessageA(c.updown, kUdmSetRange32, static_cast<WPARAM>(range.lower),
                         static_cast<LPARAM>(range.upper));
        }
        if (!range.is_whole()) {
            SendMessageA(c.updown, kUdmSetAccel, 3, reinterpret_cast<LPARAM>(ScaledStepAccel));
        }
    }
}

// Clamps a position to the range the up-down holds now.
int ClampToUpDown(HWND updown, int position)
{
    int lower = 0;
    int upper = 0;
    SendMessageA(updown, kUdmGetRange32, reinterpret_cast<WPARAM>(&lower), reinterpret_cast<LPARAM>(&upper));
    return ClampPosition(position, lower, upper);
}

void SetUpDownPosition32(HWND updown, int position)
{
    SendMessageA(updown, kUdmSetPos32, 0, static_cast<LPARAM>(position));
}

// Writes the "%.2f" text of a scaled value into its edit field.
void WriteScaledText(HWND edit, double value)
{
    char text[kFieldTextSize] = {};
    FormatScaledValue(value, text, sizeof text);
    SetWindowTextA(edit, text);
}

// A whole-number field keeps the position (a colour its low 8 bits); a scaled field its value.
void StoreIntegerField(int field, int value) { WriteSettingInt(LiveBlock(), kSettings[field], value); }

void StoreScaledField(int field, double value) { WriteSetting(LiveBlock(), kSettings[field], value); }

// A step of an integer field: the clamped position. The control shows the new position
// itself once it moves (UDS_SETBUDDYINT), so no text is written.
int StepIntegerField(HWND updown, int position) { return ClampToUpDown(updown, position); }

// A step of a scaled field: the value of the clamped position, also written as the field's text.
double StepScaledField(HWND updown, HWND edit, int position)
{
    const double value = ScaledPositionToValue(ClampToUpDown(updown, position));
    WriteScaledText(edit, value);
    return value;
}

// Reads the field's text into a buffer of kFieldTextSize; a read that yields nothing leaves
// the empty text.
std::string_view ReadFieldText(HWND edit, char (&text)[kFieldTextSize])
{
    text[0] = '\0';
    const int length = GetWindowTextA(edit, text, static_cast<int>(kFieldTextSize));
    if (length <= 0) {
        return {};
    }
    const std::size_t used = static_cast<std::size_t>(length) < kFieldTextSize
                                 ? static_cast<std::size_t>(length)
                                 : kFieldTextSize - 1;
    return std::string_view(text, used);
}

// The clamped position of an integer field's text; the up-down takes it (and writes it back
// into the edit field, UDS_SETBUDDYINT).
int ReadIntegerField(HWND edit, HWND updown)
{
    char text[kFieldTextSize];
    const int position = ClampToUpDown(updown, ParseIntegerText(ReadFieldText(edit, text)));
    SetUpDownPosition32(updown, position);
    return position;
}

// The value of a scaled field's text, clamped to the field's range in positions. The edit
// field keeps the text as typed.
double ReadScaledField(HWND edit, HWND updown)
{
    char text[kFieldTextSize];
    const double typed = ParseDecimalText(ReadFieldText(edit, text));
    const int position = ClampToUpDown(updown, ScaledValueToPosition(typed));
    SetUpDownPosition32(updown, position);
    return ScaledPositionToValue(position);
}

void ShowScaledField(HWND updown, HWND edit, double value)
{
    WriteScaledText(edit, value);
    SetUpDownPosition32(updown, ScaledValueToPosition(value));
}

void ApplyUpDownStep(const NMUPDOWN& step)
{
    const UINT_PTR id = step.hdr.idFrom;
    if (id < static_cast<UINT_PTR>(kFirstUpDownId) || id > kFirstUpDownId + 18u ||
        (id - kFirstUpDownId) % 2 != 0) {
        return;
    }
    const int field = static_cast<int>((id - kFirstUpDownId) / 2);
    const FieldControls& c = control_handles.fields[field];
    const int position = AddPositions(step.iPos, step.iDelta);
    if (!kSettings[field].is_whole()) {
        StoreScaledField(field, StepScaledField(c.updown, c.edit, position));
    } else {
        StoreIntegerField(field, StepIntegerField(c.updown, position));
    }
}

void CommitEditField(int id)
{
    if (id < kFirstEditId || id > kFirstEditId + 18 || (id - kFirstEditId) % 2 != 0) {
        return;
    }
    const int field = (id - kFirstEditId) / 2;
    const FieldControls& c = control_handles.fields[field];
    if (!kSettings[field].is_whole()) {
        StoreScaledField(field, ReadScaledField(c.edit, c.updown));
    } else {
        StoreIntegerField(field, ReadIntegerField(c.edit, c.updown));
    }
}

void RefreshControls()
{
    for (int k = 0; k < kValueFieldCount; ++k) {
        const SettingInfo& field = kSettings[k];
        const FieldControls& c = control_handles.fields[k];
        if (!field.is_whole()) {
            ShowScaledField(c.updown, c.edit, ReadSetting(LiveBlock(), field));
        } else {
            // A colour byte as it is; a trigger coordinate as its low 16 bits with a zero high
            // word: the control reads a signed 16-bit position, which holds the whole range
            // -1000 to 3000.
            const auto low_word = static_cast<std::uint32_t>(ReadSettingInt(LiveBlock(), field)) & 0xFFFFu;
            SendMessageA(c.updown, kUdmSetPos, 0, static_cast<LPARAM>(low_word));
        }
    }
}

// Keys and the wheel belong to the window that owns the configuration window.
void ForwardToOwner(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    HWND owner = GetWindow(window, GW_OWNER);
    if (owner != nullptr) {
        SendMessageA(owner, message, wparam, lparam);
    }
}

void ReleaseResources()
{
    OnHostWindowExit();
    // The handles are emptied so that a repeated exit message deletes nothing a second time.
    DeleteObject(control_handles.LabelFont);
    control_handles.LabelFont = nullptr;
    DeleteObject(control_handles.EditFont);
    control_handles.EditFont = nullptr;
}

QV_FLOAT_WORK int HandleMessage(void* window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam,
                                FilterDescriptor* filter)
{
    HWND hwnd = static_cast<HWND>(window);
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wparam) == EN_KILLFOCUS) {
            CommitEditField(LOWORD(wparam));
            return 1;
        }
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lparam);
        if (header != nullptr && header->code == static_cast<UINT>(UDN_DELTAPOS)) {
            ApplyUpDownStep(*reinterpret_cast<const NMUPDOWN*>(lparam));
            return 1;
        }
        return 0;
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_MOUSEWHEEL:
        ForwardToOwner(hwnd, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
        return 0;
    case kMsgHostInit:
        OnHostWindowInit();
        CreateControls(hwnd, filter != nullptr ? static_cast<HINSTANCE>(filter->module_instance) : nullptr);
        return 0;
    case kMsgHostExit: ReleaseResources(); return 0;
    case kMsgHostRefresh: RefreshControls(); return 0;
    default: return 0;
    }
}

} // namespace

extern "C" int QV_CDECL ConfigWindowProc(void* window, unsigned message, std::uintptr_t wparam,
                                         std::intptr_t lparam, void* /*edit_handle*/,
                                         FilterDescriptor* filter)
{
    const FloatState engine_state;
    return HandleMessage(window, message, wparam, lparam, filter);
}

// The configuration window driven the way a person drives it: the plug-in DLL loaded by path
// into our own Windows host, real controls, keys and clicks through SendInput, focus changes
// that make the edit controls themselves send EN_KILLFOCUS, arrow keys and clicks that make the
// up-downs themselves send UDN_DELTAPOS.
//
// A few calls the DLL makes into the system (CreateWindowExA, CreateFontA, ImmAssociateContext,
// DeleteObject) are observed by patching the DLL's import table: they leave nothing behind that
// could be read back from the controls.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effect/settings_table.h"
#include "host/boundary.h"
#include "sim/config_window_host.h"
#include "sim/frame_host.h"
#include "sim/plugin_module.h"
#include "sim/yc_colour.h"
#include "tests/reference/reference_engine.h"
#include "ui/window_texts.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Observing the DLL's calls into the system.

struct CreateWindowCall {
    DWORD ex_style;
    std::string class_name;
    bool text_null;
    std::string text;
    DWORD style;
    int x, y, width, height;
    HWND parent;
    INT_PTR id;
    HINSTANCE instance;
    void* param;
    HWND result;
};

struct CreateFontCall {
    int height, width, escapement, orientation, weight;
    DWORD italic, underline, strike_out, charset, out_precision, clip_precision, quality, pitch_and_family;
    std::string face;
    HFONT result;
};

std::vector<CreateWindowCall> created_windows;
std::vector<CreateFontCall> created_fonts;
std::vector<std::pair<HWND, HIMC>> associated_contexts;
std::vector<HGDIOBJ> deleted_objects;

decltype(&CreateWindowExA) real_create_window = nullptr;
decltype(&CreateFontA) real_create_font = nullptr;
decltype(&ImmAssociateContext) real_associate_context = nullptr;
decltype(&DeleteObject) real_delete_object = nullptr;

HWND WINAPI RecordCreateWindow(DWORD ex_style, LPCSTR class_name, LPCSTR text, DWORD style, int x, int y,
                               int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                               LPVOID param)
{
    HWND result = real_create_window(ex_style, class_name, text, style, x, y, width, height, parent, menu,
                                     instance, param);
    created_windows.push_back(CreateWindowCall{ex_style, class_name, text == nullptr, text ? text : "", style,
                                               x, y, width, height, parent, reinterpret_cast<INT_PTR>(menu),
                                               instance, param, result});
    return result;
}

HFONT WINAPI RecordCreateFont(int height, int width, int escapement, int orientation, int weight,
                              DWORD italic, DWORD underline, DWORD strike_out, DWORD charset,
                              DWORD out_precision, DWORD clip_precision, DWORD quality,
                              DWORD pitch_and_family, LPCSTR face)
{
    HFONT result =
        real_create_font(height, width, escapement, orientation, weight, italic, underline, strike_out,
                         charset, out_precision, clip_precision, quality, pitch_and_family, face);
    created_fonts.push_back(CreateFontCall{height, width, escapement, orientation, weight, italic, underline,
                                           strike_out, charset, out_precision, clip_precision, quality,
                                           pitch_and_family, face ? face : "", result});
    return result;
}

HIMC WINAPI RecordAssociateContext(HWND window, HIMC context)
{
    associated_contexts.emplace_back(window, context);
    return real_associate_context(window, context);
}

BOOL WINAPI RecordDeleteObject(HGDIOBJ object)
{
    deleted_objects.push_back(object);
    return real_delete_object(object);
}

// Replaces the import table entry of `dll`!`function` in `module`; returns the old address.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement)
{
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; import->Name != 0; ++import) {
        if (_stricmp(reinterpret_cast<const char*>(base + import->Name), dll) != 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) {
                continue;
            }
            void* old = reinterpret_cast<void*>(addresses->u1.Function);
            DWORD protection = 0;
            VirtualProtect(&addresses->u1.Function, sizeof(void*), PAGE_READWRITE, &protection);
            addresses->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&addresses->u1.Function, sizeof(void*), protection, &protection);
            return old;
        }
    }
    return nullptr;
}

template <typename Fn>
void Patch(HMODULE module, const char* dll, const char* function, Fn replacement, Fn* real)
{
    void* old = PatchImport(module, dll, function, reinterpret_cast<void*>(replacement));
    ASSERT_NE(old, nullptr) << dll << "!" << function << " is not imported by the plug-in";
    *real = reinterpret_cast<Fn>(old);
}

// ---------------------------------------------------------------------------------------------
// The fields as the window must hold them.

constexpr int kControlCount = 35;

struct ExpectedField {
    int label_x, label_y, label_width;
    int edit_id, edit_x, edit_y, edit_width;
    DWORD edit_style;
    int text_limit;
    int updown_id;
    DWORD updown_style;
    int lower, upper;
    bool scaled;
};

// The table is shared with the emulated 32-bit host as data.
const ExpectedField kFields[kValueFieldCount] = {
#define QV_GROUP(y)
#define QV_FIELD(...) {__VA_ARGS__},
#include "tests/ui/expected_controls.inc"
#undef QV_GROUP
#undef QV_FIELD
};
const int kGroupTops[kGroupCount] = {
#define QV_GROUP(y) y,
#define QV_FIELD(...)
#include "tests/ui/expected_controls.inc"
#undef QV_GROUP
#undef QV_FIELD
};

enum FieldId : int {
    kRedEdit = 1001,
    kGreenEdit = 1003,
    kBlueEdit = 1005,
    kTriggerXEdit = 1007,
    kTriggerYEdit = 1009,
    kSpreadSpeedEdit = 1011,
    kSpeedMeanEdit = 1013,
    kSpeedRangeEdit = 1015,
    kAccelXEdit = 1017,
    kAccelYEdit = 1019,
};

// ---------------------------------------------------------------------------------------------
// Settings as the host stores them.

SettingsRecord Decode(const qvsim::SettingsBlock& block)
{
    SettingsRecord record;
    std::memcpy(&record, block.data(), sizeof record);
    return record;
}

qvsim::SettingsBlock Encode(const SettingsRecord& record)
{
    qvsim::SettingsBlock block{};
    std::memcpy(block.data(), &record, sizeof record);
    return block;
}

// ---------------------------------------------------------------------------------------------

class ConfigWindowTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qvsim::RegisterCommonControls();
        // Kept loaded for the whole suite, so the patched import table stays in place while
        // each test loads and releases the module as a host does.
        keeper_ = LoadLibraryA(QV_MODULE_PATH);
        ASSERT_NE(keeper_, nullptr) << QV_MODULE_PATH;
        Patch(keeper_, "user32.dll", "CreateWindowExA", &RecordCreateWindow, &real_create_window);
        Patch(keeper_, "gdi32.dll", "CreateFontA", &RecordCreateFont, &real_create_font);
        Patch(keeper_, "imm32.dll", "ImmAssociateContext", &RecordAssociateContext, &real_associate_context);
        Patch(keeper_, "gdi32.dll", "DeleteObject", &RecordDeleteObject, &real_delete_object);
    }

    static void TearDownTestSuite()
    {
        if (keeper_ != nullptr) {
            FreeLibrary(keeper_);
        }
    }

    void SetUp() override
    {
        ASSERT_NE(real_create_window, nullptr);
        created_windows.clear();
        created_fonts.clear();
        associated_contexts.clear();
        deleted_objects.clear();
        std::string error;
        module_ = qvsim::PluginModule::Load(QV_MODULE_PATH, &error);
        ASSERT_TRUE(module_) << error;
        host_ = qvsim::ConfigWindowHost::Create(module_.get(), &error);
        ASSERT_TRUE(host_) << error;
        EXPECT_EQ(ResultsFor(kMsgHostInit), std::vector<int>{0});
        host_->Refresh();
        SetForegroundWindow(host_->config_window());
        Settle();
        host_->ClearRecords();
    }

    void TearDown() override
    {
        host_.reset();
        module_.reset();
    }

    HWND Window() const { return host_->config_window(); }
    HWND Control(int id) const { return GetDlgItem(Window(), id); }
    SettingsRecord Settings() const { return Decode(module_->ReadSettings()); }

    // Lets the input queued by SendInput arrive and be handled.
    static void Settle()
    {
        for (int i = 0; i < 4; ++i) {
            qvsim::ConfigWindowHost::PumpMessages();
            Sleep(5);
        }
        qvsim::ConfigWindowHost::PumpMessages();
    }

    static void Key(WORD vk)
    {
        INPUT input[2] = {};
        input[0].type = INPUT_KEYBOARD;
        input[0].ki.wVk = vk;
        input[1] = input[0];
        input[1].ki.dwFlags = KEYEVENTF_KEYUP;
        ASSERT_EQ(SendInput(2, input, sizeof(INPUT)), 2u);
        Settle();
    }

    // Focuses the edit field, selects its text, deletes it and types `text` key by key.
    void Type(int edit_id, const char* text)
    {
        HWND edit = Control(edit_id);
        SetFocus(edit);
        ASSERT_EQ(GetFocus(), edit);
        SendMessageA(edit, EM_SETSEL, 0, -1);
        Key(VK_BACK);
        for (const char* c = text; *c != '\0'; ++c) {
            INPUT input[2] = {};
            input[0].type = INPUT_KEYBOARD;
            input[0].ki.wScan = static_cast<WORD>(static_cast<unsigned char>(*c));
            input[0].ki.dwFlags = KEYEVENTF_UNICODE;
            input[1] = input[0];
            input[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
            ASSERT_EQ(SendInput(2, input, sizeof(INPUT)), 2u);
        }
        Settle();
    }

    // Moves the keyboard focus from the field to the configuration window itself.
    void Leave()
    {
        SetFocus(Window());
        Settle();
    }

    // Clicks the upper (up) or lower (down) arrow of an up-down.
    void ClickArrow(int updown_id, bool up)
    {
        RECT r;
        GetWindowRect(Control(updown_id), &r);
        SetCursorPos((r.left + r.right) / 2, up ? r.top + 3 : r.bottom - 4);
        INPUT input[2] = {};
        input[0].type = INPUT_MOUSE;
        input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        input[1].type = INPUT_MOUSE;
        input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
        ASSERT_EQ(SendInput(1, &input[0], sizeof(INPUT)), 1u);
        Settle();
        ASSERT_EQ(SendInput(1, &input[1], sizeof(INPUT)), 1u);
        Settle();
    }

    std::string Text(int id) const
    {
        char text[64] = {};
        GetWindowTextA(Control(id), text, sizeof text);
        return text;
    }

    int Position(int updown_id) const
    {
        return static_cast<int>(SendMessageA(Control(updown_id), UDM_GETPOS32, 0, 0));
    }

    // The results the procedure returned for one message, in order.
    std::vector<int> ResultsFor(unsigned message) const
    {
        std::vector<int> results;
        for (const qvsim::CallbackCall& call : host_->callbacks()) {
            if (call.message == message) {
                results.push_back(call.result);
            }
        }
        return results;
    }

    int CountKillFocus(int edit_id, int result) const
    {
        int count = 0;
        for (const qvsim::CallbackCall& call : host_->callbacks()) {
            if (call.message == WM_COMMAND && LOWORD(call.wparam) == edit_id &&
                HIWORD(call.wparam) == EN_KILLFOCUS && call.result == result) {
                ++count;
            }
        }
        return count;
    }

    // Every WM_COMMAND other than EN_KILLFOCUS was answered with 0.
    void ExpectOtherCommandsAnsweredZero() const
    {
        for (const qvsim::CallbackCall& call : host_->callbacks()) {
            if (call.message == WM_COMMAND && HIWORD(call.wparam) != EN_KILLFOCUS) {
                EXPECT_EQ(call.result, 0) << "notification " << HIWORD(call.wparam);
            }
        }
    }

    static HMODULE keeper_;
    std::unique_ptr<qvsim::PluginModule> module_;
    std::unique_ptr<qvsim::ConfigWindowHost> host_;
};

HMODULE ConfigWindowTest::keeper_ = nullptr;

RECT ClientRectOf(HWND control, HWND parent)
{
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::string ClassOf(HWND window)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

void ExpectClass(HWND window, const char* expected, int index)
{
    EXPECT_EQ(_stricmp(ClassOf(window).c_str(), expected), 0)
        << "control " << index << " is a " << ClassOf(window) << ", not " << expected;
}

std::vector<UDACCEL> AccelOf(HWND updown)
{
    std::vector<UDACCEL> table(16);
    const auto count = static_cast<std::size_t>(
        SendMessageA(updown, UDM_GETACCEL, table.size(), reinterpret_cast<LPARAM>(table.data())));
    table.resize(count < table.size() ? count : table.size());
    return table;
}

// ---------------------------------------------------------------------------------------------

TEST_F(ConfigWindowTest, HoldsTheThirtyFiveControlsInCreationOrder)
{
    HWND window = Window();
    std::vector<HWND> children;
    for (HWND c = GetWindow(window, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        children.push_back(c);
    }
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kControlCount));

    const auto label_font = reinterpret_cast<HFONT>(SendMessageA(children[0], WM_GETFONT, 0, 0));
    const auto edit_font = reinterpret_cast<HFONT>(SendMessageA(children[6], WM_GETFONT, 0, 0));
    ASSERT_NE(label_font, nullptr);
    ASSERT_NE(edit_font, nullptr);
    ASSERT_NE(label_font, edit_font);

    // Reads a real control's own built-in acceleration, for the fields that keep it.
    HWND reference_updown = CreateWindowExA(0, "msctls_updown32", nullptr, WS_CHILD, 0, 0, 8, 18,
                                            host_->main_window(), nullptr, nullptr, nullptr);
    const std::vector<UDACCEL> built_in_accel = AccelOf(reference_updown);
    DestroyWindow(reference_updown);

    for (int g = 0; g < kGroupCount; ++g) {
        HWND group = children[g];
        ExpectClass(group, "BUTTON", g);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(group, GWL_STYLE)), 0x50000007u) << g;
        EXPECT_EQ(GetWindowLongA(group, GWL_EXSTYLE), 0) << g;
        EXPECT_EQ(GetDlgCtrlID(group), 0) << g;
        char text[64] = {};
        GetWindowTextA(group, text, sizeof text);
        EXPECT_STREQ(text, kGroupTexts[g]) << g;
        const RECT r = ClientRectOf(group, window);
        EXPECT_EQ(r.left, 8);
        EXPECT_EQ(r.top, kGroupTops[g]);
        EXPECT_EQ(r.right - r.left, 300);
        EXPECT_EQ(r.bottom - r.top, 40);
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(group, WM_GETFONT, 0, 0)), label_font);
    }

    for (int k = 0; k < kValueFieldCount; ++k) {
        const ExpectedField& f = kFields[k];
        const int base = kGroupCount + 3 * k;
        HWND label = children[base];
        HWND edit = children[base + 1];
        HWND updown = children[base + 2];
        SCOPED_TRACE("field " + std::to_string(k));

        ExpectClass(label, "STATIC", base);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(label, GWL_STYLE)), 0x50000000u);
        EXPECT_EQ(GetWindowLongA(label, GWL_EXSTYLE), 0);
        EXPECT_EQ(GetDlgCtrlID(label), 0);
        char text[64] = {};
        GetWindowTextA(label, text, sizeof text);
        EXPECT_STREQ(text, kLabelTexts[k]);
        RECT r = ClientRectOf(label, window);
        EXPECT_EQ(r.left, f.label_x);
        EXPECT_EQ(r.top, f.label_y);
        EXPECT_EQ(r.right - r.left, f.label_width);
        EXPECT_EQ(r.bottom - r.top, 18);
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0)), label_font);

        ExpectClass(edit, "EDIT", base + 1);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(edit, GWL_STYLE)), f.edit_style);
        EXPECT_EQ(GetWindowLongA(edit, GWL_EXSTYLE), 0x0200);
        EXPECT_EQ(GetDlgCtrlID(edit), f.edit_id);
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(edit, WM_GETFONT, 0, 0)), edit_font);
        EXPECT_EQ(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0), f.text_limit);
        const RECT e = ClientRectOf(edit, window);
        EXPECT_EQ(e.left, f.edit_x);
        EXPECT_EQ(e.top, f.edit_y);
        EXPECT_EQ(e.bottom - e.top, 18);

        ExpectClass(updown, "msctls_updown32", base + 2);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(updown, GWL_STYLE)), f.updown_style);
        EXPECT_EQ(GetWindowLongA(updown, GWL_EXSTYLE), 0);
        EXPECT_EQ(GetDlgCtrlID(updown), f.updown_id);
        EXPECT_EQ(SendMessageA(updown, WM_GETFONT, 0, 0), 0);
        int lower = 1, upper = -1;
        SendMessageA(updown, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower),
                     reinterpret_cast<LPARAM>(&upper));
        EXPECT_EQ(lower, f.lower);
        EXPECT_EQ(upper, f.upper);
        const std::vector<UDACCEL> accel = AccelOf(updown);
        if (f.scaled) {
            ASSERT_EQ(accel.size(), 3u);
            const UDACCEL expected[3] = {{0, 1}, {1, 10}, {3, 100}};
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(accel[i].nSec, expected[i].nSec) << i;
                EXPECT_EQ(accel[i].nInc, expected[i].nInc) << i;
            }
        } else {
            ASSERT_EQ(accel.size(), built_in_accel.size());
            for (std::size_t i = 0; i < accel.size(); ++i) {
                EXPECT_EQ(accel[i].nSec, built_in_accel[i].nSec) << i;
                EXPECT_EQ(accel[i].nInc, built_in_accel[i].nInc) << i;
            }
        }
        // The buddy is the edit created just before, and the up-down sits at its right edge,
        // within the width the edit was created with; the edit gave up that room.
        EXPECT_EQ(reinterpret_cast<HWND>(SendMessageA(updown, UDM_GETBUDDY, 0, 0)), edit);
        const RECT u = ClientRectOf(updown, window);
        const int created_right = f.edit_x + f.edit_width;
        EXPECT_GE(u.left, f.edit_x);
        EXPECT_LE(u.right, created_right);
        // Over an edit with a client edge the up-down may cover the edge's 2 pixels.
        EXPECT_GE(u.right, created_right - 2);
        EXPECT_EQ(u.top, f.edit_y);
        EXPECT_EQ(u.bottom - u.top, 18);
        EXPECT_LE(e.right, u.left + 2);
    }

    // Both fonts, as created.
    ASSERT_EQ(created_fonts.size(), 2u);
    const int heights[2] = {12, 14};
    const HFONT fonts[2] = {label_font, edit_font};
    for (int i = 0; i < 2; ++i) {
        const CreateFontCall& font = created_fonts[i];
        EXPECT_EQ(font.height, heights[i]);
        EXPECT_EQ(font.width, 0);
        EXPECT_EQ(font.escapement, 0);
        EXPECT_EQ(font.orientation, 0);
        EXPECT_EQ(font.weight, 500);
        EXPECT_EQ(font.italic, 0u);
        EXPECT_EQ(font.underline, 0u);
        EXPECT_EQ(font.strike_out, 0u);
        EXPECT_EQ(font.charset, 128u);
        EXPECT_EQ(font.out_precision, 0u);
        EXPECT_EQ(font.clip_precision, 0u);
        EXPECT_EQ(font.quality, 2u);
        EXPECT_EQ(font.pitch_and_family, 0x30u);
        EXPECT_EQ(font.face, kFontFaceName);
        EXPECT_EQ(font.result, fonts[i]);
        LOGFONTA logical = {};
        ASSERT_EQ(GetObjectA(fonts[i], sizeof logical, &logical), static_cast<int>(sizeof logical));
        EXPECT_EQ(logical.lfHeight, heights[i]);
        EXPECT_EQ(logical.lfCharSet, 128);
    }

    // Every window as created: the configuration window its parent, the module its instance,
    // no creation data; the up-downs' own rectangle only the creation value.
    ASSERT_EQ(created_windows.size(), static_cast<std::size_t>(kControlCount));
    for (int i = 0; i < kControlCount; ++i) {
        const CreateWindowCall& call = created_windows[i];
        EXPECT_EQ(call.result, children[i]) << i;
        EXPECT_EQ(call.parent, window) << i;
        EXPECT_EQ(call.instance, static_cast<HINSTANCE>(module_->module_handle())) << i;
        EXPECT_EQ(call.param, nullptr) << i;
    }
    for (int k = 0; k < kValueFieldCount; ++k) {
        const CreateWindowCall& edit = created_windows[kGroupCount + 3 * k + 1];
        const CreateWindowCall& updown = created_windows[kGroupCount + 3 * k + 2];
        EXPECT_EQ(edit.width, kFields[k].edit_width) << k;
        EXPECT_EQ(edit.height, 18) << k;
        EXPECT_TRUE(edit.text_null || edit.text.empty()) << k;
        EXPECT_TRUE(updown.text_null || updown.text.empty()) << k;
        EXPECT_EQ(updown.x, 1) << k;
        EXPECT_EQ(updown.y, 1) << k;
        EXPECT_EQ(updown.width, 8) << k;
        EXPECT_EQ(updown.height, 18) << k;
    }

    // The input method is taken from every edit field, and only from them.
    ASSERT_EQ(associated_contexts.size(), static_cast<std::size_t>(kValueFieldCount));
    for (int k = 0; k < kValueFieldCount; ++k) {
        EXPECT_EQ(associated_contexts[k].first, children[kGroupCount + 3 * k + 1]) << k;
        EXPECT_EQ(associated_contexts[k].second, nullptr) << k;
    }
}

TEST_F(ConfigWindowTest, RefreshShowsTheSettingsWithoutStoringAnything)
{
    // The host's refresh after start-up: the defaults.
    const char* texts[kValueFieldCount] = {"0", "0", "0", "0", "0", "3.00", "5.00", "5.00", "0.00", "0.10"};
    const int positions[kValueFieldCount] = {0, 0, 0, 0, 0, 300, 500, 500, 0, 10};
    for (int k = 0; k < kValueFieldCount; ++k) {
        EXPECT_EQ(Text(kFields[k].edit_id), texts[k]) << k;
        EXPECT_EQ(Position(kFields[k].updown_id), positions[k]) << k;
    }

    // Settings the host writes back, some outside the fields' ranges: shown as they are
    // (the up-downs keep their positions within their own ranges), stored as they came.
    SettingsRecord s = Settings();
    s.background[BackgroundRedByte] = 12;
    s.background[BackgroundGreenByte] = 34;
    s.background[BackgroundBlueByte] = 56;
    s.trigger_x = -250;
    s.trigger_y = 2999;
    s.spread_speed = 2500.0;
    s.speed_mean = std::numeric_limits<double>::quiet_NaN();
    s.speed_range = 1e300;
    s.accel_x = -std::numeric_limits<double>::infinity();
    s.accel_y = -0.004;
    const qvsim::SettingsBlock written = Encode(s);
    host_->ChangeSettings(written);
    EXPECT_EQ(host_->callbacks().back().message, kMsgHostRefresh);
    EXPECT_EQ(host_->callbacks().back().result, 0);

    EXPECT_EQ(Text(kRedEdit), "12");
    EXPECT_EQ(Text(kGreenEdit), "34");
    EXPECT_EQ(Text(kBlueEdit), "56");
    EXPECT_EQ(Text(kTriggerXEdit), "-250");
    EXPECT_EQ(Position(1008), -250);
    EXPECT_EQ(Text(kTriggerYEdit), "2999");
    EXPECT_EQ(Text(kSpreadSpeedEdit), "2500.00");
    EXPECT_EQ(Text(kSpeedMeanEdit), "nan");
    EXPECT_EQ(Position(1014), 0);
    EXPECT_EQ(Text(kSpeedRangeEdit), "1.00e+300");
    EXPECT_EQ(Text(kAccelXEdit), "-inf");
    EXPECT_EQ(Text(kAccelYEdit), "-0.00");
    EXPECT_EQ(Position(1020), 0);
    for (int k = 0; k < kValueFieldCount; ++k) {
        const int position = Position(kFields[k].updown_id);
        EXPECT_GE(position, kFields[k].lower) << k;
        EXPECT_LE(position, kFields[k].upper) << k;
    }
    EXPECT_EQ(module_->ReadSettings(), written);
}

struct TypedCase {
    int edit_id;
    const char* typed;
    const char* shown_after; // the edit's text once the focus has left
    int position_after;
    double stored; // the field's value in the settings record afterwards
    // Put in as a whole (WM_SETTEXT) instead of typed: an edit field without ES_AUTOHSCROLL
    // takes no typed character beyond its visible width, and nine digits of a 14-pixel font
    // (63 pixels with the stand-in font) do not fit the 60 pixels inside the field.
    bool set_whole = false;
};

// Typed in one after the other into the same window; each leaves all other settings alone.
const TypedCase kTypedCases[] = {
    {kRedEdit, "300", "255", 255, 255},
    {kRedEdit, "-1.5", "15", 15, 15},       // ES_NUMBER: the sign and point never arrive
    {kGreenEdit, "12345", "123", 123, 123}, // three characters at most
    {kBlueEdit, "", "0", 0, 0},
    {kTriggerXEdit, "12abc", "12", 12, 12},
    {kTriggerXEdit, "", "0", 0, 0},
    {kTriggerYEdit, " 7", "7", 7, 7},
    {kTriggerYEdit, "99999999", "3000", 3000, 3000},
    {kTriggerYEdit, "123456789", "3000", 3000, 3000}, // eight characters at most
    {kTriggerXEdit, "-250", "-250", -250, -250},
    {kTriggerXEdit, "-1500", "-1000", -1000, -1000},
    {kSpeedMeanEdit, "-5", "-5", 0, 0.0},
    {kAccelXEdit, "abc", "abc", 0, 0.0},
    {kSpreadSpeedEdit, "1.239", "1.239", 123, 1.23},
    {kSpeedRangeEdit, "0.29", "0.29", 28, 0.28},
    {kSpreadSpeedEdit, "1e3", "1e3", 100000, 1000.0},
    {kSpreadSpeedEdit, "999999999", "999999999", 200000, 2000.0, true},
    {kAccelYEdit, "1,5", "1,5", 100, 1.0},
    {kAccelYEdit, "-100.5", "-100.5", -10000, -100.0},
    {kAccelXEdit, "inf", "inf", 0, 0.0},
    {kSpeedMeanEdit, "", "", 0, 0.0},
};

TEST_F(ConfigWindowTest, TypedTextCountsOnlyWhenTheFieldLosesTheFocus)
{
    // Start every field away from what the cases store, so each store shows.
    SettingsRecord start = Settings();
    start.background[BackgroundRedByte] = 1;
    start.background[BackgroundGreenByte] = 2;
    start.background[BackgroundBlueByte] = 3;
    start.trigger_x = 5;
    start.trigger_y = 6;
    start.accel_x = 1.5;
    host_->ChangeSettings(Encode(start));

    for (const TypedCase& c : kTypedCases) {
        SCOPED_TRACE(std::string("field ") + std::to_string(c.edit_id) + " typed \"" + c.typed + "\"");
        const qvsim::SettingsBlock before = module_->ReadSettings();
        host_->ClearRecords();

        if (c.set_whole) {
            SetFocus(Control(c.edit_id));
            SetWindowTextA(Control(c.edit_id), c.typed);
            Settle();
        } else {
            Type(c.edit_id, c.typed);
        }
        // Typing alone changes nothing, and every notification so far was answered with 0.
        EXPECT_EQ(module_->ReadSettings(), before);
        EXPECT_EQ(CountKillFocus(c.edit_id, 1), 0);
        ExpectOtherCommandsAnsweredZero();

        Leave();
        EXPECT_EQ(CountKillFocus(c.edit_id, 1), 1);
        ExpectOtherCommandsAnsweredZero();
        // The value lands in the bytes the table of settings gives the field (checked against
        // the record's declaration when the plug-in is built), and no other byte changes.
        qvsim::SettingsBlock expected = before;
        WriteSetting(expected.data(), kSettings[(c.edit_id - kRedEdit) / 2], c.stored);
        EXPECT_EQ(module_->ReadSettings(), expected);
        EXPECT_EQ(Text(c.edit_id), c.shown_after);
        EXPECT_EQ(Position(c.edit_id + 1), c.position_after);
    }
}

TEST_F(ConfigWindowTest, ArrowKeysAndClicksStepTheFields)
{
    // Up arrow in SpreadSpeed at 3.00: 3.01, stored and shown.
    SetFocus(Control(kSpreadSpeedEdit));
    Key(VK_UP);
    EXPECT_EQ(Settings().spread_speed, 3.01);
    EXPECT_EQ(Text(kSpreadSpeedEdit), "3.01");
    EXPECT_EQ(Position(1012), 301);
    EXPECT_EQ(ResultsFor(WM_NOTIFY), std::vector<int>{1});

    // A click on its lower arrow: back to 3.00.
    ClickArrow(1012, false);
    EXPECT_EQ(Settings().spread_speed, 3.0);
    EXPECT_EQ(Text(kSpreadSpeedEdit), "3.00");

    // Integer fields: the control shows the new position; the setting follows.
    SetFocus(Control(kRedEdit));
    Key(VK_UP);
    Key(VK_UP);
    EXPECT_EQ(Settings().background[BackgroundRedByte], 2);
    EXPECT_EQ(Text(kRedEdit), "2");
    ClickArrow(1010, true);
    EXPECT_EQ(Settings().trigger_y, 1);
    EXPECT_EQ(Text(kTriggerYEdit), "1");

    // Steps at the limits, from values the host restored beyond them.
    SettingsRecord s = Settings();
    s.spread_speed = 2500.0;
    s.trigger_y = -1500;
    s.background[BackgroundBlueByte] = 255;
    s.accel_x = -100.0;
    host_->ChangeSettings(Encode(s));
    host_->ClearRecords();

    ClickArrow(1012, true);
    EXPECT_EQ(Settings().spread_speed, 2000.0);
    EXPECT_EQ(Text(kSpreadSpeedEdit), "2000.00");

    SetFocus(Control(kTriggerYEdit));
    Key(VK_DOWN);
    EXPECT_EQ(Settings().trigger_y, -1000);

    ClickArrow(1006, true);
    EXPECT_EQ(Settings().background[BackgroundBlueByte], 255);

    SetFocus(Control(kAccelXEdit));
    Key(VK_DOWN);
    EXPECT_EQ(Settings().accel_x, -100.0);
    EXPECT_EQ(Text(kAccelXEdit), "-100.00");

    for (int result : ResultsFor(WM_NOTIFY)) {
        EXPECT_EQ(result, 1);
    }
}

// Notifications the controls would not send by themselves, through the host's window.
TEST_F(ConfigWindowTest, NotificationsOfOtherControlsChangeNothing)
{
    const qvsim::SettingsBlock before = module_->ReadSettings();
    const auto notify = [&](UINT_PTR id, int pos, int delta) {
        NMUPDOWN step = {};
        step.hdr.hwndFrom = Control(static_cast<int>(id));
        step.hdr.idFrom = id;
        step.hdr.code = static_cast<UINT>(UDN_DELTAPOS);
        step.iPos = pos;
        step.iDelta = delta;
        SendMessageA(Window(), WM_NOTIFY, id, reinterpret_cast<LPARAM>(&step));
        return host_->callbacks().back().result;
    };
    EXPECT_EQ(notify(1001, 5, 1), 1); // an edit's identifier
    EXPECT_EQ(notify(1000, 5, 1), 1);
    EXPECT_EQ(notify(1022, 5, 1), 1);
    SendMessageA(Window(), WM_COMMAND, MAKEWPARAM(1002, EN_KILLFOCUS), 0);
    EXPECT_EQ(host_->callbacks().back().result, 1);
    SendMessageA(Window(), WM_COMMAND, MAKEWPARAM(1021, EN_KILLFOCUS), 0);
    EXPECT_EQ(host_->callbacks().back().result, 1);
    SendMessageA(Window(), WM_COMMAND, MAKEWPARAM(kRedEdit, EN_CHANGE), 0);
    EXPECT_EQ(host_->callbacks().back().result, 0);
    NMHDR other = {Control(1002), 1002, static_cast<UINT>(NM_CLICK)};
    SendMessageA(Window(), WM_NOTIFY, 1002, reinterpret_cast<LPARAM>(&other));
    EXPECT_EQ(host_->callbacks().back().result, 0);
    EXPECT_EQ(module_->ReadSettings(), before);

    // A position at the end of the int range: the step saturates and is clamped, it does
    // not wrap around to the other limit.
    EXPECT_EQ(notify(1008, INT_MAX, 1), 1);
    EXPECT_EQ(Settings().trigger_x, 3000);
    EXPECT_EQ(notify(1018, INT_MIN, -1), 1);
    EXPECT_EQ(Settings().accel_x, -100.0);
    EXPECT_EQ(Text(kAccelXEdit), "-100.00");
}

TEST_F(ConfigWindowTest, KeysAndWheelGoToTheOwner)
{
    HWND window = Window();
    SetFocus(window);
    ASSERT_EQ(GetFocus(), window);
    Key('A');
    // The wheel goes to the window under the cursor: the configuration window's own
    // background, clear of every control.
    RECT r;
    GetWindowRect(window, &r);
    SetCursorPos(r.left + 312, r.bottom - 4);
    INPUT wheel = {};
    wheel.type = INPUT_MOUSE;
    wheel.mi.dwFlags = MOUSEEVENTF_WHEEL;
    wheel.mi.mouseData = static_cast<DWORD>(-WHEEL_DELTA);
    ASSERT_EQ(SendInput(1, &wheel, sizeof wheel), 1u);
    Settle();

    std::vector<qvsim::CallbackCall> seen;
    for (const qvsim::CallbackCall& call : host_->callbacks()) {
        if (call.message == WM_KEYDOWN || call.message == WM_KEYUP || call.message == WM_MOUSEWHEEL) {
            seen.push_back(call);
        }
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, static_cast<unsigned>(WM_KEYDOWN));
    EXPECT_EQ(seen[1].message, static_cast<unsigned>(WM_KEYUP));
    EXPECT_EQ(seen[2].message, static_cast<unsigned>(WM_MOUSEWHEEL));
    const std::vector<qvsim::OwnerMessage>& owner = host_->owner_messages();
    ASSERT_EQ(owner.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].result, 0) << i;
        EXPECT_EQ(owner[i].message, seen[i].message) << i;
        EXPECT_EQ(owner[i].wparam, seen[i].wparam) << i;
        EXPECT_EQ(owner[i].lparam, seen[i].lparam) << i;
    }
    EXPECT_EQ(seen[0].wparam, static_cast<std::uintptr_t>('A'));
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(seen[2].wparam), -WHEEL_DELTA);
}

// The frame used to watch the particle field: pixels move from frame 2 on.
struct WatchedFrame {
    static constexpr int kWidth = 7, kHeight = 5, kStride = 9, kFrame = 4;

    static void Fill(YcPixel* image)
    {
        for (int i = 0; i < kStride * kHeight; ++i) {
            image[i] = YcPixel{static_cast<std::int16_t>(100 + i), static_cast<std::int16_t>(i),
                               static_cast<std::int16_t>(-i)};
        }
    }

    // What the plug-in must show for this frame when it builds the field from `state`.
    static std::vector<YcPixel> Expected(const SettingsRecord& settings, std::uint32_t& state)
    {
        std::vector<YcPixel> image(kStride * kHeight);
        Fill(image.data());
        std::vector<YcPixel> scratch(kStride * kHeight, YcPixel{0, 0, 0});
        const YcPixel background =
            qvsim::RgbToYc(settings.background[BackgroundRedByte], settings.background[BackgroundGreenByte],
                           settings.background[BackgroundBlueByte]);
        reference::ProcessFrame(settings, reference::Geometry{kWidth, kHeight, kStride}, kFrame, image,
                                background, scratch, state);
        return scratch;
    }

    static void ExpectSame(const YcPixel* got, const std::vector<YcPixel>& expected)
    {
        int differing = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const YcPixel& a = got[y * kStride + x];
                const YcPixel& b = expected[y * kStride + x];
                differing += a.y != b.y || a.cb != b.cb || a.cr != b.cr;
            }
        }
        EXPECT_EQ(differing, 0);
    }
};

TEST_F(ConfigWindowTest, InitialisationSeedsAndExitReleasesFieldAndFonts)
{
    // The window was initialised on this thread: the first field comes from seed 0.
    const SettingsRecord settings = Settings();
    std::uint32_t state = 0;
    const std::vector<YcPixel> first = WatchedFrame::Expected(settings, state);
    qvsim::FrameHost frames(*module_, WatchedFrame::kWidth, WatchedFrame::kHeight, WatchedFrame::kStride);
    WatchedFrame::Fill(frames.input());
    const YcPixel* result = frames.Process(WatchedFrame::kFrame);
    ASSERT_NE(result, nullptr);
    WatchedFrame::ExpectSame(result, first);

    HWND first_group = GetWindow(Window(), GW_CHILD);
    const auto small_font = reinterpret_cast<HFONT>(SendMessageA(first_group, WM_GETFONT, 0, 0));
    const auto edit_font = reinterpret_cast<HFONT>(SendMessageA(Control(kRedEdit), WM_GETFONT, 0, 0));
    ASSERT_EQ(GetObjectType(small_font), static_cast<DWORD>(OBJ_FONT));
    ASSERT_EQ(GetObjectType(edit_font), static_cast<DWORD>(OBJ_FONT));

    deleted_objects.clear();
    host_->Close();
    EXPECT_EQ(ResultsFor(kMsgHostExit), std::vector<int>{0});
    // Both fonts deleted, the small one first, and gone.
    ASSERT_EQ(deleted_objects.size(), 2u);
    EXPECT_EQ(deleted_objects[0], small_font);
    EXPECT_EQ(deleted_objects[1], edit_font);
    EXPECT_EQ(GetObjectType(small_font), 0u);
    EXPECT_EQ(GetObjectType(edit_font), 0u);

    // The field is gone too: the same frame with the same settings builds a new one, from
    // where the generator stands after the first build.
    const std::vector<YcPixel> second = WatchedFrame::Expected(settings, state);
    WatchedFrame::Fill(frames.input());
    result = frames.Process(WatchedFrame::kFrame);
    ASSERT_NE(result, nullptr);
    WatchedFrame::ExpectSame(result, second);
}

} // namespace

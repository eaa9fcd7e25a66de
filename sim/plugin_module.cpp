/*
 * Loads a plug-in module through the platform loader and looks up GetFilterTable. The descriptor
 * is accepted only with a process callback and a settings block of exactly kSettingsBlockSize
 * bytes. The descriptor is then pointed at this object's services table and module handle, and the
 * destructor clears both before unloading. The services answer the plug-in's calls: selection
 * queries are checked against the EditSession magic, and colour conversion goes through RgbToYc.
 */
#include "sim/plugin_module.h"

#include <cstring>

#include "sim/yc_colour.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qvsim {
namespace {

constexpr std::uint32_t kEditSessionMagic = 0x51564544u; // "QVED"

using GetFilterTableFn = FilterDescriptor*(QV_CDECL*)(void);

int QV_CDECL HostQuerySelection(void* edit_handle, int* first, int* last)
{
    const auto* session = static_cast<const EditSession*>(edit_handle);
    // Only a handle whose record carries the magic is answered; null or any other handle returns 0
    // with nothing written.
    if (session == nullptr || session->magic != kEditSessionMagic) return 0;
    if (first != nullptr) *first = session->first_frame;
    if (last != nullptr) *last = session->last_frame;
    return 1;
}

int QV_CDECL HostColourToYc(YcPixel* out, const std::uint8_t* bgr, int count)
{
    if (out == nullptr || bgr == nullptr) return 0;
    // The bytes arrive blue, green, red, so they reach RgbToYc reversed; a count of zero or below
    // writes nothing and still returns 1.
    for (int i = 0; i < count; ++i, bgr += 3) out[i] = RgbToYc(bgr[2], bgr[1], bgr[0]);
    return 1;
}

#if defined(_WIN32)
void* OpenModule(const std::string& path, std::string* error)
{
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        *error = "cannot load plug-in module " + path + " (error " +
                 std::to_string(static_cast<unsigned long>(GetLastError())) + ")";
    }
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseModule(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* OpenModule(const std::string& path, std::string* error)
{
    // A bare file name would make dlopen search the library path; the host loads by path.
    const std::string by_path = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
    // later call; RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* handle = dlopen(by_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load plug-in module " + path + ": " + (reason ? reason : "unknown error");
    }
    return handle;
}

void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }

void CloseModule(void* handle) { dlclose(handle); }
#endif

} // namespace

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& path, std::string* error)
{
    std::string ignored;
    // Callers may pass null; the reason is then written to a local and dropped.
    if (error == nullptr) error = &ignored;

    std::unique_ptr<PluginModule> module(new PluginModule());
    module->handle_ = OpenModule(path, error);
    // Returning null destroys the object, and with handle_ null its destructor closes nothing.
    if (module->handle_ == nullptr) return nullptr;

    GetFilterTableFn get_filter_table = nullptr;
    void* symbol = FindSymbol(module->handle_, "GetFilterTable");
    static_assert(sizeof(symbol) == sizeof(get_filter_table));
    // Copying the bytes turns the object pointer from the loader into a function pointer, a
    // conversion standard C++ supports as a cast only conditionally; the assert checks the two
    // sizes agree.
    std::memcpy(&get_filter_table, &symbol, sizeof(symbol));
    if (get_filter_table == nullptr) {
        *error = "plug-in module " + path + " does not export GetFilterTable";
        // Destroying the object here unloads the module, and descriptor_ is still null, so the
        // plug-in's record is left untouched.
        return nullptr;
    }

    FilterDescriptor* descriptor = get_filter_table();
    if (descriptor == nullptr || descriptor->process_callback == nullptr ||
        descriptor->settings_data == nullptr ||
        descriptor->settings_size != static_cast<std::int32_t>(kSettingsBlockSize)) {
        *error = "plug-in module " + path + " returned no usable filter descriptor";
        return nullptr;
    }
    // Set only after every check passes, so the accessors below may assume a non-null descriptor.
    module->descriptor_ = descriptor;

    module->services_.query_selection = &HostQuerySelection;
    module->services_.colour_to_yc = &HostColourToYc;
    module->session_ = EditSession{kEditSessionMagic, 0, 0};
    // The plug-in now holds a pointer into this object, which is why the destructor clears it.
    descriptor->services = &module->services_;
    descriptor->module_instance = module->handle_;
    return module;
}

PluginModule::~PluginModule()
{
    if (descriptor_ != nullptr) {
        // The table dies with this object; leave no dangling pointer in the plug-in's record.
        descriptor_->services = nullptr;
        descriptor_->module_instance = nullptr;
    }
    if (handle_ != nullptr) CloseModule(handle_);
}

void PluginModule::set_selection(int first_frame, int last_frame)
{
    session_.first_frame = first_frame;
    session_.last_frame = last_frame;
}

SettingsBlock PluginModule::ReadSettings() const
{
    SettingsBlock block{};
    std::memcpy(block.data(), descriptor_->settings_data, block.size());
    return block;
}

void PluginModule::WriteSettings(const SettingsBlock& block)
{
    std::memcpy(descriptor_->settings_data, block.data(), block.size());
}

int PluginModule::Process(ProcInfo* info) { return descriptor_->process_callback(descriptor_, info); }

bool PluginModule::SendWindowMessage(unsigned message, int* result)
{
    if (descriptor_->window_callback == nullptr) return false;
    // No window is passed, and wparam and lparam are 0; the descriptor goes last.
    const int r = descriptor_->window_callback(nullptr, message, 0, 0, edit_handle(), descriptor_);
    if (result != nullptr) *result = r;
    return true;
}

} // namespace qvsim

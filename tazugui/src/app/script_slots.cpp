// The two script slots of the settings: loading a script file with its entry check, and clearing.
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/file_read.hpp"
#include "app/folders.hpp"
#include "app/utf8_text.hpp"
#include "plugins/runtime.hpp"

namespace tazu {

namespace {

// A slot's fixed texts: the name shown in statuses, the function the script must define, the call
// shown after loading, and the message when that function is missing.
struct SlotInfo {
    std::string_view name;
    const char* entry;
    std::string_view entry_text;
    std::string_view missing_message;
};

// Index 0 is the source filter and 1 the cell sampler, the same numbering load and clear use for
// their settings fields.
constexpr SlotInfo SLOTS[2] = {
    {"source filter", "main", "main()", "Source filter scripts must define main()"},
    {"cell sampler", "sample_cell", "sample_cell(cell)", "Cell sampler scripts must define sample_cell(cell)"},
};

// Any slot other than 0 maps to the cell sampler, so no index reads past the table.
const SlotInfo& slot_info(std::size_t slot) { return SLOTS[slot == 0 ? 0 : 1]; }

// Whether the slot's script takes part in the current mode.
bool slot_in_use(const ConversionSettings& s, std::size_t slot) {
    // Slot 0 takes part only in the two plugin modes; slot 1 only when character detection is
    // Scripted.
    if (slot == 0)
        return s.mode == AnsiConversionMode::PluginRender || s.mode == AnsiConversionMode::PluginCoverageRamp;
    return s.geometric_scan.char_detection_method == CharDetectionMethod::Scripted;
}

}  // namespace

void TazuApp::load_plugin_dialog(std::size_t slot) {
    const SlotInfo& info = slot_info(slot);
    std::optional<std::filesystem::path> start = last_plugin_dir;
    // Only when no plugin folder is remembered does it fall back, choosing between the plugins
    // folder and the last image folder by what ensure_directory returns.
    if (!start) {
        if (!ensure_directory(paths_.plugins()))
            start = paths_.plugins();
        else
            start = last_image_dir;
    }
    // Without a dialog port, loading does nothing and sets no status.
    if (!ports_.open_file_dialog) return;
    const std::optional<std::filesystem::path> chosen = ports_.open_file_dialog({"JavaScript Plugin", {"js"}}, start);
    if (!chosen) return;
    const std::filesystem::path& path = *chosen;

    const std::string failed = "Failed to load " + std::string(info.name) + ": ";
    FileText file = read_file_text(path, SCRIPT_FILE_LIMIT);
    if (!file.text) {
        // The reader names the file; the status names the slot instead.
        const std::string prefix = "Failed to read " + path.string() + ": ";
        std::string err = file.error;
        // A reader error "Failed to read <path>: <reason>" becomes "Failed to load <slot name>:
        // <reason>"; an error in another form is kept whole.
        if (err.starts_with(prefix)) err.erase(0, prefix.size());
        status_text = failed + err;
        return;
    }
    if (!is_valid_utf8(*file.text)) {
        status_text = failed + "stream did not contain valid UTF-8";
        return;
    }
    // Any failure above or here sets the status and returns before the settings or the remembered
    // folder change.
    if (auto err = validate_plugin_entrypoint(*file.text, info.entry, info.missing_message)) {
        status_text = failed + *err;
        return;
    }

    // The folder is remembered only once the script has passed every check.
    if (path.has_parent_path()) last_plugin_dir = path.parent_path();
    std::string name = path.stem().string();
    // An empty or non-UTF-8 stem is shown as "plugin".
    if (name.empty() || !is_valid_utf8(name)) name = "plugin";
    if (slot == 0) {
        current_settings.source_plugin_script = std::move(*file.text);
        current_settings.source_plugin_name = std::move(name);
    } else {
        current_settings.sampler_plugin_script = std::move(*file.text);
        current_settings.sampler_plugin_name = std::move(name);
    }
    status_text = "Loaded " + std::string(info.name) + ": " + path.string() + " (" + std::string(info.entry_text) + ")";
    // A render is queued only with a source image loaded and the slot's script taking part in the
    // current mode; otherwise the script is just stored.
    if (source_rgba && slot_in_use(current_settings, slot))
        queue_render_job(slot == 0 ? "Applying source filter" : "Applying cell sampler");
}

void TazuApp::clear_plugin_slot(std::size_t slot) {
    const SlotInfo& info = slot_info(slot);
    OptionalText& script = slot == 0 ? current_settings.source_plugin_script : current_settings.sampler_plugin_script;
    OptionalText& name = slot == 0 ? current_settings.source_plugin_name : current_settings.sampler_plugin_name;
    // Clearing an empty slot does nothing: no status and no render.
    if (!script) return;
    script.reset();
    name.reset();
    status_text = "Cleared " + std::string(info.name) + " script.";
    // The render sees the settings already cleared, so it runs without the script.
    if (source_rgba && slot_in_use(current_settings, slot)) queue_render_job("Clearing " + std::string(info.name));
}

}  // namespace tazu

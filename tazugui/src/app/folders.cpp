/*
 * Builds the program's folders from the running executable's folder, with the current folder and
 * then "." as fallbacks; each primary path is rebuilt from app_base_dir on every call. The legacy
 * root is worked out once from the build-time source path and kept in a function-local static.
 * primary_or_legacy_path chooses between the two kinds, and ensure_directory and error_text turn
 * filesystem errors into message text.
 */
#include "app/folders.hpp"

#include <system_error>

namespace tazu {

fs::path app_base_dir() {
    std::error_code ec;
    // On Linux this link names the running binary; if it cannot be read, or has no parent, the
    // current folder is tried instead.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) return exe.parent_path();
    fs::path cwd = fs::current_path(ec);
    if (!ec && !cwd.empty()) return cwd;
    return ".";
}

fs::path output_dir() { return app_base_dir() / "output"; }
fs::path settings_dir() { return app_base_dir() / "settings"; }
fs::path plugins_dir() { return app_base_dir() / "plugins"; }
fs::path ui_state_path() { return settings_dir() / "ui_state.json"; }
fs::path saved_effect_presets_path() { return settings_dir() / "pre_render_effects.json"; }

fs::path legacy_workspace_root_for(const fs::path& source_dir) {
    const fs::path parent = source_dir.parent_path();
    // Both checks catch a path that is too short: for "/a", the parent is "/", whose own parent is
    // "/" again, so the result is "."; for "/a/b/c" it is "/a".
    if (parent.empty() || parent == source_dir) return ".";
    const fs::path grand = parent.parent_path();
    if (grand.empty() || grand == parent) return ".";
    return grand;
}

fs::path legacy_workspace_root() {
    // This file lives in <app source folder>/src/app.
    static const fs::path root =
        legacy_workspace_root_for(fs::path(TAZU_LEGACY_SOURCE_DIR).parent_path().parent_path().parent_path());
    return root;
}

fs::path legacy_ui_state_path() { return legacy_workspace_root() / "presets" / "ui_state.json"; }
fs::path legacy_saved_effect_presets_path() { return legacy_workspace_root() / "presets" / "pre_render_effects.json"; }

fs::path primary_or_legacy_path(const fs::path& primary, const fs::path& legacy) {
    std::error_code ec;
    // An error while checking counts as the file being missing, so the primary path wins unless
    // the legacy file is positively found.
    if (!fs::exists(primary, ec) && fs::exists(legacy, ec)) return legacy;
    return primary;
}

std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::optional<std::string> ensure_directory(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // create_directories can succeed when something already sits at the path, so a file there is
    // reported as not_a_directory.
    if (!ec && !fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return "Failed to create " + path.string() + ": " + error_text(ec);
    return std::nullopt;
}

}  // namespace tazu

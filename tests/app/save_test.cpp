/*
 * Tests the program's file-replacing writer and the save menu built on it. The writer tests check
 * that a replaced file keeps its permission bits, that failures leave the old file and no
 * temporary, that a 255-byte name works, and that a write cut short by a file-size limit keeps the
 * old contents. Every export, profile, preset and UI-state writer is driven through one `Writer`
 * table, so each of these checks runs once per writer. The save-menu tests cover entry labels,
 * file names, refusal texts, the default name stem, the start-folder choice and the status text of
 * each export.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

#include "app/atomic_write.hpp"
#include "app/persist.hpp"
#include "app/save_menu.hpp"
#include "export_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::testing;
namespace fs = std::filesystem;

// Counts what sits in `dir`; the tests use it to show that no temporary file was left beside the
// target.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Saves twice to the same path, with a permission change in between, to show that replacing a file
// keeps its mode and content swap.
TEST(ReplacingWriter, ReplacesKeepsModeAndLeavesNoTemporary) {
    TempDir dir("replace");
    const fs::path target = dir / "out.bin";
    // `write_file_replacing` returns no value on success and an error text on failure, so
    // `has_value()` being false means the write succeeded.
    ASSERT_FALSE(write_file_replacing(target, std::string_view("first")).has_value());
    ::chmod(target.c_str(), 0640);
    ASSERT_FALSE(write_file_replacing(target, std::string_view("second")).has_value());
    EXPECT_EQ(read_bytes(target), bytes_of("second"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only the permission bits are compared: 0640 set after the first save must survive the
    // second.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only `out.bin` remains, so the replacement left no temporary file behind.
    EXPECT_EQ(entries_in(dir.path), 1u);
}

TEST(ReplacingWriter, FailuresLeaveTheOldFileAndNoTemporary) {
    TempDir dir("fail");
    // A regular file where a folder should be.
    write_bytes(dir / "notadir", bytes_of("keep"));
    // The parent path component is a regular file, so the write must fail before anything touches
    // `notadir`.
    auto error = write_file_replacing(dir / "notadir" / "x.ans", std::string_view("new"));
    ASSERT_TRUE(error.has_value());
    // The error texts are the system's standard messages for the failing call.
    EXPECT_EQ(*error, "Not a directory");
    EXPECT_EQ(read_bytes(dir / "notadir"), bytes_of("keep"));
    // A folder where the file should be.
    fs::create_directories(dir / "taken" / "inner");
    // The target itself is a non-empty directory, so it must be neither replaced nor removed.
    error = write_file_replacing(dir / "taken", std::string_view("new"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Is a directory");
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inner"));
    // A missing folder.
    EXPECT_EQ(write_file_replacing(dir / "missing" / "x.ans", std::string_view("new")), "No such file or directory");
    // Only `notadir` and `taken` exist; none of the three failures created a temporary file or the
    // missing folder.
    EXPECT_EQ(entries_in(dir.path), 2u);
}

// Every writer of the program, each saving a version of its content (0 or 1) to a path.
struct Writer {
    // Name shown by `SCOPED_TRACE` when a check fails for this writer.
    const char* name;
    // Extension appended to the long file name, so the total length stays at 255.
    const char* extension;
    // Returns no value on success or the writer's error text; the int picks one of two different
    // contents.
    std::function<std::optional<std::string>(const fs::path&, int)> save;
};

std::vector<Writer> all_writers() {
    // The two versions differ in every cell's character and in cell 5's last argument, so version
    // 0 and version 1 always serialise to different bytes.
    const auto grid = [](int version) {
        PreviewGrid g = uniform_grid(12, 6, cell16(version ? 'B' : 'A', 7, 1));
        g.cells[5] = cell16('x', 14, static_cast<uint8_t>(version ? 4 : 2));
        return g;
    };
    // Adapts `run_file_export` to the `Writer` signature: a saved outcome becomes no value, and
    // any other outcome returns its status text as the error.
    const auto file_export = [grid](SaveEntry entry, uint8_t depth) {
        return [grid, entry, depth](const fs::path& p, int version) -> std::optional<std::string> {
            // `depth` is the colour depth index; 2 is the one the menu labels ANSI-256.
            ExportOutcome r = run_file_export(entry, p, grid(version), depth, OutputColorSpace::Srgb);
            if (r.saved) return std::nullopt;
            return r.status;
        };
    };
    return {
        {"ANSI", ".ans", file_export(SaveEntry::Ansi, 0)},
        {"ANSI-256", ".ans", file_export(SaveEntry::Ansi, 2)},
        {"BIN", ".bin", file_export(SaveEntry::Bin, 0)},
        {"XBIN", ".xb", file_export(SaveEntry::Xbin, 0)},
        {"PNG", ".png", file_export(SaveEntry::Png, 0)},
        {"BMP raster", ".bmp", file_export(SaveEntry::Png, 0)},
        {"profile", ".json",
         [](const fs::path& p, int version) {
             AppProfile profile;
             // Only the selected profile differs between versions, which is enough to change the
             // saved JSON.
             profile.selected_profile = static_cast<uint64_t>(version);
             return save_profile_file(p, profile);
         }},
        {"effect presets", ".json",
         [](const fs::path& p, int version) {
             std::vector<SavedEffectsPreset> list(1);
             // A one-entry list whose name differs by version.
             list[0].name = version ? "second" : "first";
             return save_saved_effect_presets(list, p);
         }},
        {"UI state", ".json",
         [](const fs::path& p, int version) {
             UiState state;
             // The settings tab index differs by version, giving two different files.
             state.selected_settings_tab = static_cast<uint64_t>(version);
             return save_ui_state(state, p);
         }},
    };
}

// A file name of exactly 255 bytes, the longest the file system takes.
std::string longest_name(const std::string& extension) { return std::string(255 - extension.size(), 'n') + extension; }

// Each writer saves, then replaces, a file whose name is at the length limit.
TEST(ReplacingWriter, EveryWriterTakesTheLongestLegalFileName) {
    TempDir dir("longname");
    for (const Writer& w : all_writers()) {
        SCOPED_TRACE(w.name);
        // Each writer starts in an empty folder, so the entry count at the end concerns only its
        // own files.
        fs::remove_all(dir.path);
        fs::create_directories(dir.path);
        const fs::path target = dir / longest_name(w.extension);
        // Guards the name length itself, so a wrong extension length cannot hide a passing test.
        ASSERT_EQ(target.filename().string().size(), 255u);
        EXPECT_EQ(w.save(target, 0), std::nullopt);
        const auto first = read_bytes(target);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(w.save(target, 1), std::nullopt);  // replaces the file of the same long name
        // The replacement really took effect: version 1 bytes differ from version 0.
        EXPECT_NE(read_bytes(target), first);
        EXPECT_EQ(entries_in(dir.path), 1u);  // no temporary left behind
    }
}

// While alive, writing past `bytes` into any file fails with EFBIG instead of ending the process.
struct FileSizeLimit {
    // Limits in force before construction, restored by the destructor.
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ turns an oversize write into a failing call with EFBIG; the handler is
        // set before the limit is lowered so no signal can arrive with the default action, which
        // ends the process.
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        // Only the soft limit is lowered; the hard limit is copied unchanged, so the destructor
        // can raise it back.
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Restores the limit before the handler, the reverse of the constructor's order, so no
    // oversize write meets the default signal action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};

// For every writer, a save that cannot finish must leave the earlier file byte for byte and no
// temporary.
TEST(ReplacingWriter, AFailedSaveKeepsTheOldFile) {
    TempDir dir("keepold");
    for (const Writer& w : all_writers()) {
        SCOPED_TRACE(w.name);
        fs::remove_all(dir.path);
        fs::create_directories(dir.path);
        const fs::path target = dir / longest_name(w.extension);
        ASSERT_EQ(w.save(target, 0), std::nullopt);
        const auto old = read_bytes(target);
        // The old file must exceed the 16-byte limit, so a same-sized replacement cannot fit.
        ASSERT_GT(old.size(), 16u);
        std::optional<std::string> error;
        {
            // The block ends the limit before the checks and before the next writer's first save.
            FileSizeLimit limit(16);  // the new file cannot be written whole
            error = w.save(target, 1);
        }
        ASSERT_TRUE(error.has_value());
        // Searched rather than compared, since export writers prefix their status, such as "Failed
        // to save PNG: ".
        EXPECT_NE(error->find("File too large"), std::string::npos) << *error;
        // The old bytes survive the failed replacement.
        EXPECT_EQ(read_bytes(target), old);
        EXPECT_EQ(entries_in(dir.path), 1u);
    }
}

TEST(SaveMenu, LabelsAndFileNames) {
    // Depths 0 and 1 share the plain ANSI label; only depth 2 adds "-256", and other entries
    // ignore depth.
    EXPECT_EQ(save_entry_label(SaveEntry::Ansi, 0), "Save ANSI");
    EXPECT_EQ(save_entry_label(SaveEntry::Ansi, 1), "Save ANSI");
    EXPECT_EQ(save_entry_label(SaveEntry::Ansi, 2), "Save ANSI-256");
    EXPECT_EQ(save_entry_label(SaveEntry::Bin, 2), "Save BIN");
    EXPECT_EQ(save_entry_label(SaveEntry::Xbin, 0), "Save XBIN");
    EXPECT_EQ(save_entry_label(SaveEntry::Png, 0), "Save PNG");
    EXPECT_EQ(save_entry_label(SaveEntry::Clipboard, 0), "Copy to Clipboard");
    EXPECT_EQ(save_entry_file_name(SaveEntry::Ansi, "pic"), "pic.ans");
    EXPECT_EQ(save_entry_file_name(SaveEntry::Bin, "pic"), "pic.bin");
    EXPECT_EQ(save_entry_file_name(SaveEntry::Xbin, "pic"), "pic.xb");
    EXPECT_EQ(save_entry_file_name(SaveEntry::Png, "pic"), "pic.png");
    // Clipboard writes no file, so it has no file name.
    EXPECT_EQ(save_entry_file_name(SaveEntry::Clipboard, "pic"), std::nullopt);
}

// Each case lists the refusal text expected for all five entries, and checks that an entry is
// enabled exactly when it has no refusal.
TEST(SaveMenu, EnablingRulesAndRefusals) {
    const PreviewGrid normal = uniform_grid(2, 2, cell16('x', 7, 0));
    PreviewGrid mode4 = normal;
    mode4.uses_xbin_font = true;
    // A default-built grid stands for a source that produced no cells.
    const PreviewGrid empty;
    const std::string none = "No ANSI data to save yet.";
    const std::string m4_ansi = "Mode 4 uses a custom XBIN font. Save XBIN or PNG instead of ANSI.";
    const std::string m4_bin = "Mode 4 uses a custom XBIN font. BIN cannot store that font data.";
    const std::string bin256 = "BIN export only supports 16-color output. Use Save ANSI-256 or Save XBIN.";
    struct Case {
        const char* what;
        SaveMenuInputs in;
        // Refusal per entry: Ansi, Bin, Xbin, Png, Clipboard ("" = enabled).
        std::string expected[5];
    };
    const Case cases[] = {
        {"no source, placeholder grid", {false, &normal, 0}, {none, none, none, none, none}},
        {"source, empty grid", {true, &empty, 0}, {none, none, none, none, none}},
        {"16 colours", {true, &normal, 0}, {"", "", "", "", ""}},
        {"iCE", {true, &normal, 1}, {"", "", "", "", ""}},
        {"256 colours", {true, &normal, 2}, {"", bin256, "", "", ""}},
        {"Mode 4", {true, &mode4, 1}, {m4_ansi, m4_bin, "", "", ""}},
        {"Mode 4 and 256", {true, &mode4, 2}, {m4_ansi, m4_bin, "", "", ""}},
    };
    const SaveEntry entries[5] = {SaveEntry::Ansi, SaveEntry::Bin, SaveEntry::Xbin, SaveEntry::Png,
                                  SaveEntry::Clipboard};
    for (const Case& c : cases)
        for (int e = 0; e < 5; ++e) {
            const auto refusal = save_entry_refusal(entries[e], c.in);
            EXPECT_EQ(refusal.value_or(""), c.expected[e]) << c.what << " entry " << e;
            EXPECT_EQ(save_entry_enabled(entries[e], c.in), c.expected[e].empty()) << c.what << " entry " << e;
        }
}

TEST(SaveMenu, DefaultExportStem) {
    // Without a source path the stem is "output".
    EXPECT_EQ(default_export_stem(std::nullopt), "output");
    EXPECT_EQ(default_export_stem(fs::path("/pics/astronaut.png")), "astronaut");
    // Only the last extension is removed.
    EXPECT_EQ(default_export_stem(fs::path("/pics/photo.final.jpeg")), "photo.final");
    EXPECT_EQ(default_export_stem(fs::path("noext")), "noext");
    // A non-ASCII stem passes through unchanged, while the next one falls back to the default.
    EXPECT_EQ(default_export_stem(fs::path("/pics/\xC3\xA9t\xC3\xA9.png")), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(default_export_stem(fs::path("/pics/bad\xFF.png")), "output");
    // A root path or a ".." final component has no usable stem, so the default is used.
    EXPECT_EQ(default_export_stem(fs::path("/")), "output");
    EXPECT_EQ(default_export_stem(fs::path("/pics/..")), "output");
}

// The start folder is the first usable choice from the last save folder, the output folder
// (created on demand), the last image folder and the source's parent, else no value.
TEST(SaveMenu, StartFolderPreferenceChain) {
    TempDir dir("startdir");
    const fs::path out = dir / "base" / "output";
    const fs::path last_save = "/saves", last_image = "/images", source = "/src/pic.png";
    EXPECT_EQ(save_dialog_start_dir(last_save, out, last_image, source), last_save);
    // Choosing the last save folder did not create the output folder.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(save_dialog_start_dir(std::nullopt, out, last_image, source), out);
    // Picking the output folder creates it.
    EXPECT_TRUE(fs::is_directory(out));
    // The output folder cannot be made: a file stands in its place.
    write_bytes(dir / "blocked", bytes_of("x"));
    const fs::path blocked = dir / "blocked" / "output";
    EXPECT_EQ(save_dialog_start_dir(std::nullopt, blocked, last_image, source), last_image);
    EXPECT_EQ(save_dialog_start_dir(std::nullopt, blocked, std::nullopt, source), fs::path("/src"));
    // A bare relative file name has no parent folder, so nothing is left to offer.
    EXPECT_EQ(save_dialog_start_dir(std::nullopt, blocked, std::nullopt, fs::path("pic.png")), std::nullopt);
    EXPECT_EQ(save_dialog_start_dir(std::nullopt, blocked, std::nullopt, std::nullopt), std::nullopt);
    // `save_dir_from_path` gives the parent folder, or no value for a bare name.
    EXPECT_EQ(save_dir_from_path("/a/b/c.ans"), fs::path("/a/b"));
    EXPECT_EQ(save_dir_from_path("c.ans"), std::nullopt);
}

TEST(SaveMenu, ExportStatusTexts) {
    TempDir dir("status");
    // 81 columns is one more than ANSI's 80-column limit, but BIN, XBIN and PNG accept it.
    const PreviewGrid g = uniform_grid(81, 2, cell16('x', 7, 0));
    PreviewGrid mode4 = uniform_grid(2, 2, cell16('x', 7, 0));
    mode4.uses_xbin_font = true;
    const auto p = [&](const char* name) { return dir / name; };
    const auto s = [&](const char* name) { return p(name).string(); };
    const auto space = OutputColorSpace::Srgb;

    auto r = run_file_export(SaveEntry::Ansi, p("a.ans"), g, 0, space);
    EXPECT_FALSE(r.saved);
    // The 16-colour ANSI export refuses wide grids and writes no file.
    EXPECT_EQ(r.status, "Failed to save ANSI: ANSI save is intended for 80 columns or less");
    EXPECT_FALSE(fs::exists(p("a.ans")));
    // At depth 2 the same 81-column grid is accepted and labelled ANSI-256.
    r = run_file_export(SaveEntry::Ansi, p("a.ans"), g, 2, space);
    EXPECT_TRUE(r.saved);
    EXPECT_EQ(r.status, "Saved ANSI-256: " + s("a.ans"));
    // Export itself saves ANSI from a Mode 4 grid at depth 1; only the menu refuses it.
    r = run_file_export(SaveEntry::Ansi, p("b.ans"), mode4, 1, space);
    EXPECT_EQ(r.status, "Saved ANSI: " + s("b.ans"));
    r = run_file_export(SaveEntry::Bin, p("a.bin"), g, 1, space);
    EXPECT_EQ(r.status, "Saved BIN: " + s("a.bin"));
    // Two bytes per cell for 81 columns by 2 rows: 2 × 81 × 2 = 324.
    EXPECT_EQ(read_bytes(p("a.bin")).size(), 2u * 81 * 2);
    r = run_file_export(SaveEntry::Xbin, p("a.xb"), g, 2, space);
    // From depth 2 the XBIN status notes the reduction to a 16-colour palette.
    EXPECT_EQ(r.status, "Saved XBIN: " + s("a.xb") + " (ANSI-256 reduced to a custom 16-color palette)");
    r = run_file_export(SaveEntry::Xbin, p("m.xb"), mode4, 1, space);
    // A Mode 4 grid selects the XBIN variant that carries a custom font.
    EXPECT_EQ(r.status, "Saved XBIN with custom font: " + s("m.xb"));
    r = run_file_export(SaveEntry::Png, p("a.png"), g, 0, space);
    EXPECT_EQ(r.status, "Saved PNG: " + s("a.png"));
    // A path with no extension leaves the raster format undetermined, so nothing is saved.
    r = run_file_export(SaveEntry::Png, p("a"), g, 0, space);
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.status, "Failed to save PNG: The image format could not be determined");

    // Unwritable targets: the old file stays as it was.
    const auto before = read_bytes(p("a.bin"));
    // `a.bin` is a file, so the path through it fails and the file keeps its earlier bytes.
    r = run_file_export(SaveEntry::Bin, p("a.bin") / "x.bin", g, 1, space);
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.status, "Failed to save BIN: Not a directory");
    EXPECT_EQ(read_bytes(p("a.bin")), before);
    fs::create_directories(p("dir.xb"));
    // A directory named like the target is refused, with the XBIN prefix.
    r = run_file_export(SaveEntry::Xbin, p("dir.xb"), g, 1, space);
    EXPECT_EQ(r.status, "Failed to save XBIN: Is a directory");
    r = run_file_export(SaveEntry::Ansi, p("a.bin") / "x.ans", g, 2, space);
    EXPECT_EQ(r.status, "Failed to save ANSI-256: Not a directory");
    // The PNG export reports the same system text as the other exports.
    r = run_file_export(SaveEntry::Png, p("a.bin") / "x.png", g, 2, space);
    EXPECT_EQ(r.status, "Failed to save PNG: Not a directory");
}

}  // namespace
}  // namespace tazu

// The menu actions behind the dialogs and the clipboard: what each dialog is
// asked for, what a chosen or cancelled answer does, and what every Save entry
// writes, checked by independent readers.
#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stb/stb_image.h>

#include "app/app_state.hpp"
#include "app/export_ansi.hpp"
#include "app/font_import.hpp"
#include "app/raster.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;

// One recorded dialog request. kind is "open" or "save", and suggested stays empty for open
// dialogs.
struct DialogCall {
    std::string kind;
    FileFilter filter;
    std::optional<fs::path> start;
    std::string suggested;
};

// A TazuApp whose dialogs answer from a queue (none = cancel) and whose clipboard is a list.
struct DialogApp {
    TempDir dir;
    std::deque<std::optional<fs::path>> answers;
    std::vector<DialogCall> calls;
    std::vector<std::string> clipboard;
    std::unique_ptr<TazuApp> app;

    explicit DialogApp(RenderStages stages = default_render_stages()) {
        GuiPorts ports;
        auto answer = [this] {
            std::optional<fs::path> a;
            // The comma operator takes the front answer and then removes it. An empty queue yields
            // nullopt, which the app treats as a cancel.
            if (!answers.empty()) a = answers.front(), answers.pop_front();
            return a;
        };
        ports.open_file_dialog = [this, answer](const FileFilter& f, const std::optional<fs::path>& start) {
            calls.push_back({"open", f, start, {}});
            return answer();
        };
        ports.save_file_dialog = [this, answer](const FileFilter& f, const std::optional<fs::path>& start,
                                                const std::string& name) {
            calls.push_back({"save", f, start, name});
            return answer();
        };
        ports.set_clipboard_text = [this](const std::string& s) { clipboard.push_back(s); };
        // app is declared last, so it is destroyed before the temporary directory it works in.
        app = std::make_unique<TazuApp>(std::move(ports), temp_paths(dir), std::move(stages));
    }
    // Forwards to the app, so tests can write a->member.
    TazuApp& operator*() { return *app; }
    TazuApp* operator->() { return app.get(); }
};

// A 64 x 48 PNG with a few colour bands, written through stb's encoder.
fs::path write_test_png(const fs::path& path) {
    // Red rises with x, green with y, and blue alternates between 200 and 30 in a checkerboard.
    // The bands give the renderer varied cells.
    std::vector<uint8_t> px(64 * 48 * 4);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* p = &px[(y * 64 + x) * 4];
            p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t((x + y) % 2 ? 200 : 30), p[3] = 255;
        }
    // encode_image_for_path picks the format from the path's extension.
    const EncodedImage png = encode_image_for_path(path, RgbaImage{64, 48, px});
    EXPECT_EQ(png.error, "");
    write_file(path, std::string(png.bytes.begin(), png.bytes.end()));
    return path;
}

// Runs a program with fixed arguments (no shell); true on exit status 0.
bool run(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed fork counts as failure.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        // The child sends its stdout and stderr to /dev/null. execvp searches PATH, and 127 is the
        // exit status if exec fails.
        if (devnull >= 0) ::dup2(devnull, 1), ::dup2(devnull, 2);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Succeeds only if the child exited normally with status 0. A crash or signal counts as
    // failure.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ansilove checks below run only when this binary exists.
bool have_ansilove() { return ::access("/usr/bin/ansilove", X_OK) == 0; }

// Size of the picture ansilove draws from a file; zero when it refuses it.
std::pair<int, int> ansilove_size(const fs::path& file, std::vector<std::string> flags) {
    // The output PNG is written next to the input, with ".png" appended to the full name.
    const fs::path png = file.string() + ".png";
    flags.insert(flags.end(), {"-q", "-o", png.string(), file.string()});
    if (!run("ansilove", flags)) return {0, 0};
    int w = 0, h = 0, n = 0;
    // stbi_info reads only the header, so the size is known without decoding pixels.
    if (!stbi_info(png.c_str(), &w, &h, &n)) return {0, 0};
    return {w, h};
}

TEST(MenuActions, LoadImageDialogFilterStartFolderAndCancel) {
    DialogApp a;
    const fs::path png = write_test_png(a.dir / "pictures" / "bands.png");

    // The first dialog is cancelled. Nothing is loaded, and with no image loaded before there is
    // no start folder either.
    a.answers.push_back(std::nullopt);
    a->load_image_dialog();
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].kind, "open");
    EXPECT_EQ(a.calls[0].filter.name, "Images");
    EXPECT_EQ(a.calls[0].filter.extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "bmp", "gif", "webp"}));
    EXPECT_FALSE(a.calls[0].start);
    EXPECT_EQ(a->status_text, "Load a source image to begin.");
    EXPECT_FALSE(a->source_rgba);

    a.answers.push_back(png);
    a->load_image_dialog();
    EXPECT_TRUE(a->source_rgba);
    EXPECT_EQ(a->source_path, png);
    EXPECT_EQ(a->status_text, "Loaded " + png.string() + " (64x48): queued.");
    pump_until_idle(*a);

    // Later dialogs start where the last image came from; without that, beside the source.
    a->load_image_dialog();
    EXPECT_EQ(a.calls.back().start, png.parent_path());
    // With no remembered folder, the start falls back to the source's parent.
    a->last_image_dir.reset();
    a->load_image_dialog();
    EXPECT_EQ(a.calls.back().start, png.parent_path());
    // A relative source has no usable parent, so the dialog gets no start folder.
    a->source_path = "relative.png";
    a->load_image_dialog();
    EXPECT_FALSE(a.calls.back().start);
}

TEST(MenuActions, ProfileDialogsRoundTripAndRefuseBadFiles) {
    DialogApp a;
    a->current_settings.columns = 123;
    a->current_settings.geometric_scan.edge_outline_strength = 0.625f;
    a->current_settings.coverage_ramp.entries.resize(3);
    a->set_output_profile_internal(2);
    const ConversionSettings saved = a->current_settings;

    const fs::path file = a.dir / "profiles" / "mine.profile.json";
    fs::create_directories(file.parent_path());
    a.answers.push_back(file);
    a->save_profile_dialog();
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].kind, "save");
    EXPECT_EQ(a.calls[0].suggested, "tazukelvaron.profile.json");
    EXPECT_TRUE(a.calls[0].filter.extensions.empty());
    // The first profile save starts in the settings folder and suggests a fixed name with no
    // extension filter.
    EXPECT_EQ(a.calls[0].start, a->paths().settings());
    EXPECT_EQ(a->status_text, "Saved profile: " + file.string());

    // Settings are reset so that the load below must restore them from the file.
    a->reset_to_defaults();
    a.answers.push_back(file);
    a->load_profile_dialog();
    EXPECT_EQ(a.calls[1].filter.name, "tazuKelvaron Profile");
    EXPECT_EQ(a.calls[1].filter.extensions, (std::vector<std::string>{"json", "profile"}));
    EXPECT_EQ(a.calls[1].start, file.parent_path());  // the folder the save remembered
    EXPECT_EQ(a->status_text, "Loaded profile: " + file.string());
    EXPECT_EQ(a->current_settings, saved);
    EXPECT_EQ(a->selected_profile, 2u);

    // Bad files: the reader's text, and nothing else changes.
    a->undo_history.clear();
    a->custom_font = std::make_shared<const FontBank>();
    const struct {
        std::string name, body, error;
    } bad[] = {
        {"text.json", "not json at all", "Failed to parse "},
        {"type.json", R"({"version":1,"selected_profile":"two","settings":{}})",
         "invalid type: string \"two\", expected usize"},
        {"range.json", R"({"version":1,"selected_profile":0,"settings":{"pre_render_colors":{"posterize_levels":300}}})",
         "invalid value: integer `300`, expected u8"},
        {"version.json", R"({"version":7,"selected_profile":0,"settings":{}})", "Unsupported profile version 7 in "},
    };
    for (const auto& b : bad) {
        write_file(a.dir / b.name, b.body);
        a.answers.push_back(a.dir / b.name);
        a->load_profile_dialog();
        EXPECT_EQ(a->status_text.rfind("Failed to load profile: ", 0), 0u) << a->status_text;
        // The reader's own error text is matched anywhere in the status.
        EXPECT_NE(a->status_text.find(b.error), std::string::npos) << a->status_text;
        EXPECT_EQ(a->current_settings, saved);
        EXPECT_EQ(a->selected_profile, 2u);
        EXPECT_TRUE(a->custom_font);
        EXPECT_TRUE(a->undo_history.empty());
    }

    // Cancelled dialogs change nothing, the status included.
    a->status_text = "before";
    // The answer queue is empty here, so both dialogs are cancelled.
    a->load_profile_dialog();
    a->save_profile_dialog();
    EXPECT_EQ(a->status_text, "before");
    EXPECT_EQ(a->current_settings, saved);
}

TEST(MenuActions, ProfileWithANonUtf8NameStillOpens) {
    DialogApp a;
    // The file name holds bytes that are not valid UTF-8.
    const fs::path file = a.dir / std::string("caf\xe9-\xff.json");
    a.answers.push_back(file);
    a->save_profile_dialog();
    ASSERT_TRUE(fs::exists(file)) << a->status_text;
    a->current_settings.columns = 7;
    a.answers.push_back(file);
    a->load_profile_dialog();
    EXPECT_EQ(a->status_text, "Loaded profile: " + file.string());
    // The saved profile held the fresh app's columns value of 80, so loading replaces the 7 set
    // just before.
    EXPECT_EQ(a->current_settings.columns, 80u);
}

TEST(MenuActions, Mode4FontLoadAndRevert) {
    DialogApp a;
    // A full 4096-byte bank. short.fnt drops one byte to be refused as 4095 bytes.
    std::string bank(4096, '\0');
    for (std::size_t i = 0; i < bank.size(); ++i) bank[i] = char(i * 7);
    write_file(a.dir / "fonts" / "mine.fnt", bank);
    write_file(a.dir / "fonts" / "short.fnt", bank.substr(1));

    // Without a source: the font is taken, nothing renders.
    a.answers.push_back(a.dir / "fonts" / "mine.fnt");
    a->load_mode4_font_dialog();
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].filter.name, "Mode 4 fonts");
    EXPECT_EQ(a.calls[0].filter.extensions, (std::vector<std::string>{"fnt", "fon", "bin", "xb", "xbin", "adf"}));
    EXPECT_EQ(a.calls[0].start, a->paths().settings());
    EXPECT_EQ(a->status_text, "Loaded Mode 4 font: " + (a.dir / "fonts" / "mine.fnt").string());
    ASSERT_TRUE(a->custom_font);
    EXPECT_EQ(std::string(a->custom_font->begin(), a->custom_font->end()), bank);
    EXPECT_EQ(a->custom_font_path, a.dir / "fonts" / "mine.fnt");
    EXPECT_EQ(a->last_settings_dir, a.dir / "fonts");
    EXPECT_FALSE(a->render_busy);
    // Without a source there is no render to queue, and loading a font adds no undo entry.
    EXPECT_TRUE(a->undo_history.empty());

    // A refused file keeps the imported font.
    const SharedFontBank kept = a->custom_font;
    a.answers.push_back(a.dir / "fonts" / "short.fnt");
    a->load_mode4_font_dialog();
    EXPECT_EQ(a->status_text.rfind("Failed to load Mode 4 font: " + (a.dir / "fonts" / "short.fnt").string() +
                                       " is 4095 bytes.",
                                   0),
              0u)
        << a->status_text;
    // The earlier font object and its path are kept unchanged after the refusal.
    EXPECT_EQ(a->custom_font, kept);
    EXPECT_EQ(a->custom_font_path, a.dir / "fonts" / "mine.fnt");

    // With a source, loading and reverting each queue their own render.
    install_source(*a, 32, 32);
    a.answers.push_back(a.dir / "fonts" / "mine.fnt");
    a->load_mode4_font_dialog();
    EXPECT_EQ(a->status_text, "Applying custom Mode 4 font: queued.");
    // Loading the same file again gives a new bank object, so the pointer differs from kept.
    EXPECT_NE(a->custom_font, kept);
    pump_until_idle(*a);
    a->use_builtin_mode4_font();
    EXPECT_EQ(a->status_text, "Reverting Mode 4 font: queued.");
    EXPECT_FALSE(a->custom_font);
    EXPECT_FALSE(a->custom_font_path);
    pump_until_idle(*a);
    EXPECT_EQ(a->status_text.rfind("Reverting Mode 4 font complete: ", 0), 0u) << a->status_text;

    // Without a source, reverting happens at once with a fixed status and no render.
    a->source_rgba.reset();
    a->custom_font = kept;
    a->use_builtin_mode4_font();
    EXPECT_EQ(a->status_text, MODE4_FONT_REVERTED_STATUS);
    EXPECT_FALSE(a->custom_font);

    // A cancelled dialog changes nothing.
    a->custom_font = kept;
    a->status_text = "before";
    a->load_mode4_font_dialog();
    EXPECT_EQ(a->status_text, "before");
    EXPECT_EQ(a->custom_font, kept);
}

// Loads the test picture through the Image dialog and waits for its render.
fs::path load_bands(DialogApp& a) {
    const fs::path png = write_test_png(a.dir / "pictures" / "bands.png");
    a.answers.push_back(png);
    a->load_image_dialog();
    pump_until_idle(*a);
    EXPECT_FALSE(a->render_busy);
    return png;
}

// ASSERT_FALSE in a void helper returns only from the helper. The calling test goes on but is
// marked failed.
void render_with_profile(DialogApp& a, std::size_t profile) {
    a->set_output_profile_internal(profile);
    a->queue_render_job("Updating ANSI preview");
    pump_until_idle(*a);
    ASSERT_FALSE(a->render_busy);
}

TEST(MenuActions, EverySaveEntryWritesWhatTheReadersAccept) {
    DialogApp a;
    load_bands(a);
    const fs::path out = a.dir / "exports";
    fs::create_directories(out);
    bool first_dialog = true;
    // Profile 2 is the 256-colour target and profile 0 the 16-colour one. Only the 16-colour pass
    // saves BIN.
    for (std::size_t profile : {0u, 2u}) {
        render_with_profile(a, profile);
        const PreviewGrid grid = a->preview_grid;
        ASSERT_GT(grid.cells.size(), 0u);
        const bool deep = profile == 2;
        const std::string tag = deep ? "256" : "16";
        struct Entry {
            SaveEntry entry;
            std::string suggested, file, saved;
        };
        std::vector<Entry> entries = {
            {SaveEntry::Ansi, "bands.ans", "a" + tag + ".ans", deep ? "Saved ANSI-256: " : "Saved ANSI: "},
            {SaveEntry::Xbin, "bands.xb", "x" + tag + ".xb",
             deep ? "" : "Saved XBIN: "},
            {SaveEntry::Png, "bands.png", "p" + tag + ".png", "Saved PNG: "},
        };
        if (!deep) entries.push_back({SaveEntry::Bin, "bands.bin", "b16.bin", "Saved BIN: "});
        for (const Entry& e : entries) {
            a.answers.push_back(out / e.file);
            a->activate_save_entry(e.entry);
            EXPECT_EQ(a.calls.back().suggested, e.suggested);
            EXPECT_TRUE(a.calls.back().filter.extensions.empty());
            // The first save starts in the output folder, later ones where the last one went.
            EXPECT_EQ(a.calls.back().start, first_dialog ? a->paths().output() : out);
            first_dialog = false;
            const std::string want = e.saved.empty() ? "Saved XBIN: " + (out / e.file).string() +
                                                           " (ANSI-256 reduced to a custom 16-color palette)"
                                                     : e.saved + (out / e.file).string();
            EXPECT_EQ(a->status_text, want);
            EXPECT_EQ(a->last_save_dir, out);
        }

        // The text files hold exactly what the writers' own tests pin down.
        const std::string ans = read_file(out / ("a" + tag + ".ans"));
        if (deep) {
            EXPECT_EQ(ans, encode_ansi256(grid));
            EXPECT_NE(ans.find("\x1b[0;38;5;"), std::string::npos);
        } else {
            EXPECT_EQ(ans, encode_ansi16(grid).value_or("refused"));
            EXPECT_EQ(ans.find("38;5;"), std::string::npos);
        }
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(stbi_info((out / ("p" + tag + ".png")).c_str(), &w, &h, &n));
        // The PNG draws each cell as 8x16 pixels.
        EXPECT_EQ(std::size_t(w), grid.columns * 8);
        EXPECT_EQ(std::size_t(h), grid.rows * 16);
        // The XBIN file is a fixed overhead plus two bytes per cell.
        EXPECT_EQ(fs::file_size(out / ("x" + tag + ".xb")), 4155 + 2 * grid.cells.size());

        if (have_ansilove()) {
            EXPECT_EQ(ansilove_size(out / ("x" + tag + ".xb"), {}),
                      std::make_pair(int(grid.columns * 8), int(grid.rows * 16)));
            if (!deep) {
                EXPECT_EQ(ansilove_size(out / "b16.bin", {"-i", "-c", std::to_string(grid.columns)}),
                          std::make_pair(int(grid.columns * 8), int(grid.rows * 16)));
                // Only the width is checked for the ANSI file.
                EXPECT_EQ(ansilove_size(out / "a16.ans", {"-i"}).first, 640);
            }
        }

        // The clipboard gets the plain text and leaves the save folder alone.
        const std::size_t calls = a.calls.size();
        // last_save_dir is moved elsewhere to show the clipboard entry leaves it alone. It is then
        // restored, so the next profile's saves start in out.
        a->last_save_dir = a.dir.path;
        a->activate_save_entry(SaveEntry::Clipboard);
        EXPECT_EQ(a.calls.size(), calls);
        ASSERT_FALSE(a.clipboard.empty());
        EXPECT_EQ(a.clipboard.back(), clipboard_text_from_preview(grid));
        EXPECT_EQ(a->status_text, "Copied ANSI text to clipboard.");
        EXPECT_EQ(a->last_save_dir, a.dir.path);
        a->last_save_dir = out;
    }

    // The 256-colour target refuses BIN before any dialog.
    const std::size_t calls = a.calls.size();
    a->activate_save_entry(SaveEntry::Bin);
    EXPECT_EQ(a->status_text, "BIN export only supports 16-color output. Use Save ANSI-256 or Save XBIN.");
    EXPECT_EQ(a.calls.size(), calls);
}

TEST(MenuActions, FailedCancelledAndRefusedSaves) {
    DialogApp a;
    // With no render yet, both the file and clipboard entries refuse before opening a dialog.
    a->activate_save_entry(SaveEntry::Ansi);
    EXPECT_EQ(a->status_text, "No ANSI data to save yet.");
    a->activate_save_entry(SaveEntry::Clipboard);
    EXPECT_EQ(a->status_text, "No ANSI data to save yet.");
    EXPECT_TRUE(a.calls.empty());
    EXPECT_TRUE(a.clipboard.empty());

    load_bands(a);
    a->status_text = "before";
    // No answer is queued, so the dialog is cancelled and the status is untouched.
    a->activate_save_entry(SaveEntry::Png);  // cancelled
    EXPECT_EQ(a->status_text, "before");
    EXPECT_FALSE(a->last_save_dir);

    // The parent folder does not exist. The save fails, no save folder is remembered and the
    // folder is not created.
    a.answers.push_back(a.dir / "no_such_folder" / "x.ans");
    a->activate_save_entry(SaveEntry::Ansi);
    EXPECT_EQ(a->status_text.rfind("Failed to save ANSI: ", 0), 0u) << a->status_text;
    EXPECT_FALSE(a->last_save_dir);
    EXPECT_FALSE(fs::exists(a.dir / "no_such_folder"));
}

// A profile switch reaches the exports only with the render made for it: until
// then the grid on screen is saved as what it is.
TEST(MenuActions, ExportsUseTheProfileTheGridWasRenderedFor) {
    // Runs in both directions: 256 to 16 colours and 16 to 256.
    for (const auto& [rendered, switched] : {std::pair<std::size_t, std::size_t>{2, 0}, {0, 2}}) {
        auto gate = std::make_shared<HoldGate>();
        DialogApp a(held_stages(gate));
        load_bands(a);
        render_with_profile(a, rendered);
        const PreviewGrid before = a->preview_grid;

        // Closing the gate holds the new render in progress. drain_render_events handles pending
        // events without finishing the job.
        gate->set(true);
        a->set_output_profile_internal(switched);
        a->queue_render_job("Updating ANSI preview");
        a->drain_render_events();
        ASSERT_TRUE(a->render_busy);
        const SaveMenuInputs in = a->save_menu_inputs();
        // The entry is already named for the new profile; what it writes is not.
        EXPECT_EQ(save_entry_label(SaveEntry::Ansi, in.label_color_depth), switched == 2 ? "Save ANSI-256" : "Save ANSI");
        // Whether BIN is enabled follows the profile the grid was rendered for, not the one just
        // selected.
        EXPECT_EQ(save_entry_enabled(SaveEntry::Bin, in), rendered != 2);
        a.answers.push_back(a.dir / "held.ans");
        a->activate_save_entry(SaveEntry::Ansi);
        EXPECT_EQ(read_file(a.dir / "held.ans"),
                  rendered == 2 ? encode_ansi256(before) : encode_ansi16(before).value_or("refused"));
        a.answers.push_back(a.dir / "held.xb");
        a->activate_save_entry(SaveEntry::Xbin);
        EXPECT_EQ(a->status_text.find("reduced") != std::string::npos, rendered == 2) << a->status_text;

        // Opening the gate lets the held render finish. After that the grid, and so the exports,
        // follow the new profile.
        gate->set(false);
        pump_until_idle(*a);
        ASSERT_FALSE(a->render_busy);
        EXPECT_EQ(a->preview_grid_profile, switched);
        a.answers.push_back(a.dir / "after.ans");
        a->activate_save_entry(SaveEntry::Ansi);
        EXPECT_EQ(read_file(a.dir / "after.ans"), switched == 2 ? encode_ansi256(a->preview_grid)
                                                                : encode_ansi16(a->preview_grid).value_or("refused"));
    }
}

}  // namespace
}  // namespace tazu

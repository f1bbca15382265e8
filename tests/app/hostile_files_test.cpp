// FIFOs, devices and endless files in place of what the user picks or the program keeps: every
// reader answers at once, reads nothing past its bound, and leaves such a file alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>

#include <gmock/gmock.h>

#include "app/app_state.hpp"
#include "app/file_read.hpp"
#include "app/font_import.hpp"
#include "app/image_loading.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Kind { Fifo, DevZeroLink };
const char* kind_name(Kind k) { return k == Kind::Fifo ? "FIFO" : "link to /dev/zero"; }

void make_special(const fs::path& p, Kind k) {
    fs::create_directories(p.parent_path());
    if (k == Kind::Fifo)
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    else
        fs::create_symlink("/dev/zero", p);
}

bool still_special(const fs::path& p, Kind k) {
    std::error_code ec;
    if (k == Kind::Fifo) return fs::is_fifo(fs::symlink_status(p, ec));
    return fs::is_symlink(fs::symlink_status(p, ec)) && fs::read_symlink(p, ec) == "/dev/zero";
}

// A file of `size` bytes that takes no room on the disk.
void make_sparse(const fs::path& p, uint64_t size, const std::string& head = {}) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << p;
    ::close(fd);
}

// Runs `action` on a thread of its own. The deadline only lets a test that would hang fail
// instead: a reader stuck on one of the FIFOs is let go (a writer opens and closes it).
bool returns(const std::function<void()>& action, const std::vector<fs::path>& fifos) {
    auto done = std::async(std::launch::async, action);
    if (done.wait_for(60s) == std::future_status::ready) return true;
    for (const fs::path& p : fifos) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    done.wait();
    return false;
}

std::size_t peak_resident() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

// A TazuApp whose open-file dialog answers with one path.
struct PickApp {
    TempDir dir;
    std::optional<fs::path> answer;
    std::unique_ptr<TazuApp> app;
    PickApp() {
        GuiPorts ports;
        ports.open_file_dialog = [this](const FileFilter&, const std::optional<fs::path>&) { return answer; };
        app = std::make_unique<TazuApp>(std::move(ports), temp_paths(dir));
    }
};

enum class Reader { Image, Profile, SourceFilter, CellSampler, Font };

const char* file_name(Reader r) {
    switch (r) {
        case Reader::Image: return "picked.png";
        case Reader::Profile: return "picked.json";
        case Reader::SourceFilter: return "picked.js";
        case Reader::CellSampler: return "picked_sampler.js";
        case Reader::Font: return "picked.fnt";
    }
    return "";
}

void pick(TazuApp& app, Reader r) {
    switch (r) {
        case Reader::Image: app.load_image_dialog(); break;
        case Reader::Profile: app.load_profile_dialog(); break;
        case Reader::SourceFilter: app.load_plugin_dialog(0); break;
        case Reader::CellSampler: app.load_plugin_dialog(1); break;
        case Reader::Font: app.load_mode4_font_dialog(); break;
    }
}

// What a failed pick leaves: everything as it was but the status text.
void expect_unchanged(const TazuApp& app, const ConversionSettings& before, const std::string& what) {
    EXPECT_FALSE(app.source_rgba) << what;
    EXPECT_EQ(app.current_settings, before) << what;
    EXPECT_FALSE(app.custom_font) << what;
    EXPECT_FALSE(app.last_image_dir) << what;
    EXPECT_FALSE(app.last_plugin_dir) << what;
    EXPECT_FALSE(app.last_settings_dir) << what;
    EXPECT_TRUE(app.undo_history.empty()) << what;
    EXPECT_EQ(app.next_job_id, 0u) << what;
}

TEST(HostileFiles, PickedFifoOrDeviceIsRefusedAtOnce) {
    struct Case {
        Reader reader;
        std::string status;  // {} stands for the file's path
    };
    const Case cases[] = {
        {Reader::Image, "Failed to open image: not a regular file"},
        {Reader::Profile, "Failed to load profile: Failed to read {}: not a regular file"},
        {Reader::SourceFilter, "Failed to load source filter: not a regular file"},
        {Reader::CellSampler, "Failed to load cell sampler: not a regular file"},
        {Reader::Font, "Failed to load Mode 4 font: Failed to read {}: not a regular file"},
    };
    for (Kind kind : {Kind::Fifo, Kind::DevZeroLink})
        for (const Case& c : cases) {
            PickApp a;
            const fs::path path = a.dir / "picks" / file_name(c.reader);
            make_special(path, kind);
            a.answer = path;
            const ConversionSettings before = a.app->current_settings;
            const std::string what = std::string(kind_name(kind)) + " " + path.filename().string();
            ASSERT_TRUE(returns([&] { pick(*a.app, c.reader); }, {path})) << what << " blocked";
            std::string want = c.status;
            if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
            EXPECT_EQ(a.app->status_text, want) << what;
            expect_unchanged(*a.app, before, what);
            EXPECT_TRUE(still_special(path, kind)) << what;
        }
}

// Sparse files over each bound: refused from their size, before a byte is read or allocated.
// The Mode 4 font reader reads only the head that its formats use, whatever the size.
TEST(HostileFiles, FilesOverTheBoundAreRefusedUnread) {
    struct Case {
        Reader reader;
        uint64_t size;
        std::string status;
    };
    std::string xbin_head = std::string("XBIN\x1a\x50\x00\x19\x00\x10\x02", 11) + std::string(4096, '\x5a');
    const std::string raw_sizes =
        " bytes. Mode 4 accepts raw 8x16 / 4096-byte font banks, XBIN files with embedded 8x16 fonts, and ArtWorx "
        "ADF files.";
    const Case cases[] = {
        {Reader::Image, IMAGE_FILE_LIMIT + 1, "Failed to open image: the file is larger than 1 GiB"},
        {Reader::Profile, SETTINGS_FILE_LIMIT + 1,
         "Failed to load profile: Failed to read {}: the file is larger than 16 MiB"},
        {Reader::SourceFilter, SCRIPT_FILE_LIMIT + 1, "Failed to load source filter: the file is larger than 4 MiB"},
        {Reader::CellSampler, uint64_t{8} << 30, "Failed to load cell sampler: the file is larger than 4 MiB"},
        {Reader::Font, uint64_t{3} << 30, "Failed to load Mode 4 font: {} is 3221225472" + raw_sizes},
    };
    const std::size_t peak_before = peak_resident();
    for (const Case& c : cases) {
        PickApp a;
        const fs::path path = a.dir / "picks" / file_name(c.reader);
        make_sparse(path, c.size);
        a.answer = path;
        const ConversionSettings before = a.app->current_settings;
        pick(*a.app, c.reader);
        std::string want = c.status;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
        EXPECT_EQ(a.app->status_text, want) << path;
        expect_unchanged(*a.app, before, path.string());
    }
    // A large XBIN file whose header embeds a font gives that font: only its head was read.
    PickApp a;
    const fs::path xbin = a.dir / "picks" / "large.xb";
    make_sparse(xbin, uint64_t{3} << 30, xbin_head);
    a.answer = xbin;
    a.app->load_mode4_font_dialog();
    EXPECT_EQ(a.app->status_text, "Loaded Mode 4 font: " + xbin.string());
    ASSERT_TRUE(a.app->custom_font);
    EXPECT_EQ((*a.app->custom_font)[0], 0x5a);
    EXPECT_LT(peak_resident(), peak_before + (std::size_t{64} << 20));
}

// The bound itself is allowed: a script of exactly the script bound loads.
TEST(HostileFiles, AScriptOfExactlyTheBoundLoads) {
    PickApp a;
    const fs::path path = a.dir / "picks" / "long.js";
    std::string text = "function main() {}\n";
    text.resize(SCRIPT_FILE_LIMIT, ' ');
    write_file(path, text);
    a.answer = path;
    a.app->load_plugin_dialog(0);
    EXPECT_EQ(a.app->status_text, "Loaded source filter: " + path.string() + " (main())");
    EXPECT_EQ(a.app->current_settings.source_plugin_script->size(), SCRIPT_FILE_LIMIT);
}

// The program's own settings files: a FIFO, a device or an endless file in their place gives
// the defaults at start-up, silently, and the writers leave a FIFO or device where it is.
TEST(HostileFiles, StartUpUsesDefaultsInPlaceOfSpecialSettingsFiles) {
    enum class File { UiState, Presets };
    enum class Put { Fifo, DevZeroLink, Oversized };
    for (File file : {File::UiState, File::Presets})
        for (Put put : {Put::Fifo, Put::DevZeroLink, Put::Oversized}) {
            TempDir dir;
            const AppPaths paths = temp_paths(dir);
            const fs::path path = file == File::UiState ? paths.ui_state() : paths.presets();
            const char* put_names[] = {"FIFO", "link to /dev/zero", "oversized file"};
            const std::string what = path.filename().string() + " as " + put_names[static_cast<int>(put)];
            if (put == Put::Oversized)
                make_sparse(path, SETTINGS_FILE_LIMIT + 1, "[");
            else
                make_special(path, put == Put::Fifo ? Kind::Fifo : Kind::DevZeroLink);

            std::unique_ptr<TazuApp> made;
            ASSERT_TRUE(returns([&] { made = std::make_unique<TazuApp>(GuiPorts{}, paths); }, {path}))
                << what << " blocked the start-up";
            TazuApp& app = *made;
            EXPECT_EQ(app.status_text, "Load a source image to begin.") << what;
            EXPECT_EQ(app.selected_settings_tab, 0u) << what;
            EXPECT_EQ(app.interface_zoom_factor, 1.0f) << what;
            EXPECT_EQ(app.floating_panel_font_size, 14.0f) << what;
            EXPECT_TRUE(app.settings_window_open) << what;
            EXPECT_FALSE(app.help_window_open) << what;
            EXPECT_TRUE(app.saved_effect_presets.empty()) << what;
            // Only a regular file can hold presets worth keeping before a save replaces it.
            EXPECT_EQ(app.unreadable_presets_file.has_value(), file == File::Presets && put == Put::Oversized)
                << what;

            app.save_window_state();
            app.saved_effect_presets.push_back(SavedEffectsPreset{"mine", {}});
            const std::optional<std::string> saved = app.save_effect_presets();
            if (put == Put::Oversized) {
                EXPECT_FALSE(saved) << what << ": " << *saved;
                EXPECT_LT(fs::file_size(path), std::size_t{1} << 20) << what;  // replaced by the save
                if (file == File::Presets) {
                    EXPECT_EQ(fs::file_size(path.string() + ".bak"), SETTINGS_FILE_LIMIT + 1);
                }
                continue;
            }
            const Kind kind = put == Put::Fifo ? Kind::Fifo : Kind::DevZeroLink;
            EXPECT_TRUE(still_special(path, kind)) << what;
            EXPECT_FALSE(fs::exists(path.string() + ".bak")) << what;
            const std::optional<std::string> refusal =
                file == File::Presets ? std::optional<std::string>("Failed to write " + path.string() + ": not a regular file")
                                      : std::nullopt;
            EXPECT_EQ(saved, refusal) << what;
        }
}

// A profile saved onto a FIFO or device: refused, and the file stays what it was.
TEST(HostileFiles, ProfileSaveLeavesAFifoOrDeviceAlone) {
    for (Kind kind : {Kind::Fifo, Kind::DevZeroLink}) {
        TempDir dir;
        TazuApp app({}, temp_paths(dir));
        const fs::path path = dir / "profiles" / "mine.json";
        make_special(path, kind);
        ASSERT_TRUE(returns([&] { app.save_profile_to_path(path); }, {path})) << kind_name(kind);
        EXPECT_EQ(app.status_text, "Failed to save profile: Failed to write " + path.string() + ": not a regular file");
        EXPECT_TRUE(still_special(path, kind)) << kind_name(kind);
        EXPECT_FALSE(app.last_settings_dir);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
uint32_t crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// The chunks before the pixel data of an 8-bit RGBA PNG: enough for the decoder to size its
// buffer.
std::string png_header(uint32_t w, uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) +
           png_chunk("IDAT", std::string("\x78\x9c", 2)) + png_chunk("IEND", "");
}

// A GIF screen of w x h holding a 1 x 1 frame, cut after the frame's code size.
std::string gif_header(uint16_t w, uint16_t h) {
    std::string s = "GIF89a";
    s += {char(w), char(w >> 8), char(h), char(h >> 8), char(0x80), 0, 0};
    s += std::string(6, '\0');  // two black colours
    s += {',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 0, ';'};
    return s;
}

// Leaves the process `room` bytes of address space beyond what it has mapped.
void limit_address_space(std::size_t room) {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t vm = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGE_SIZE));
    const rlimit limit{vm + room, vm + room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
}

#endif

// A load that cannot get its memory is a failed load with a status text: no exception leaves
// the reader or a decoder (on the interface thread it would end the program).
TEST(HostileFilesDeathTest, OutOfMemoryIsAFailedLoad) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#else
    TempDir dir;
    make_sparse(dir / "sparse.png", 512 * MIB);  // within the file bound
    write_file(dir / "wide.png", png_header(16384, 8192));  // 512 MiB of pixels: within the image limit
    write_file(dir / "wide.gif", gif_header(16384, 8192));
    // A small baseline JPEG whose frame header claims the same size.
    std::string jpeg = read_file(fs::path(TAZU_SOURCE_DIR) / "tests/app/data/small_420.jpg");
    const std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, std::string("\x20\x00\x40\x00", 4));  // height 8192, width 16384
    write_file(dir / "wide.jpg", jpeg);
    const std::pair<const char*, const char*> cases[] = {
        {"sparse.png", "Cannot allocate memory (os error 12)"},
        {"wide.png", "Format error decoding Png: out of memory"},
        {"wide.gif", "Format error decoding Gif: out of memory"},
        {"wide.jpg", "Format error decoding Jpeg: out of memory"},
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const auto& [name, message] : cases) {
        const fs::path path = dir / name;
        EXPECT_EXIT(
            {
                limit_address_space(256 * MIB);
                const DecodeResult r = decode_image_file(path);
                std::fprintf(stderr, "%s\n", r.error.c_str());
                std::fflush(stderr);
                ::_exit(r.image ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), ::testing::Eq(std::string(message) + "\n"))
            << name;
    }
#endif
}

}  // namespace
}  // namespace tazu

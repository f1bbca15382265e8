// Reading the files the user picks and the files the program keeps, without ever blocking on a
// FIFO or a device and without reading more than a bound chosen for each kind of file. The size
// is checked before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tazu {

inline constexpr std::size_t MIB = std::size_t{1} << 20;
// Any picture that decodes within the 512 MiB image limit fits, with room for formats that
// compress badly.
inline constexpr std::size_t IMAGE_FILE_LIMIT = std::size_t{1} << 30;
// A script file for either slot.
inline constexpr std::size_t SCRIPT_FILE_LIMIT = 4 * MIB;
// The UI state, the saved presets and profiles, read and written: a profile may carry both
// scripts, escaped; one that would encode to more is refused when it is saved.
inline constexpr std::size_t SETTINGS_FILE_LIMIT = 16 * MIB;

struct FileRead {
    std::optional<std::string> bytes;  // none on failure
    uint64_t file_size = 0;            // the size the file had when it was opened
    int error = 0;                     // errno of the call that failed
    bool not_regular = false;          // a FIFO, device or socket, or a link to one
    bool too_large = false;            // more bytes than the limit
};

// The whole of a regular file of at most `limit` bytes. Anything else is refused without being
// opened for reading; a file that grows past the limit while it is read is refused too.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The first `head` bytes of a regular file of any size (all of it when it is shorter), with its
// size. A file that ends early gives the size it had.
FileRead read_regular_file_head(const std::filesystem::path& path, std::size_t head);

// A size as a bound is named: "16 MiB", "1 GiB", else in bytes.
std::string byte_size_text(std::size_t n);

// Why the read failed: the system's error text (followed by " (os error N)" when
// `os_error_number`), "not a regular file", or "the file is larger than {limit}".
std::string file_read_error(const FileRead& r, std::size_t limit, bool os_error_number = true);

}  // namespace tazu

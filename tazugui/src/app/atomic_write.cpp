#include "app/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tazu {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A short name of its own, so that a target name up to the file system's limit
// still leaves room for it; random, so that concurrent writers do not meet.
std::filesystem::path random_temp_path(const std::filesystem::path& folder) {
    static constexpr char digits[] = "0123456789abcdef";
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<uint64_t> counter{0};
        bits = static_cast<uint64_t>(::getpid()) << 32 | counter.fetch_add(1, std::memory_order_relaxed);
    }
    std::string name = ".tazu-";
    for (int i = 0; i < 16; ++i, bits >>= 4) name += digits[bits & 15];
    name += ".tmp";
    return folder / name;
}

}  // namespace

std::optional<std::string> write_file_replacing(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                const BeforeReplace& before_replace) {
    if (path.empty() || !path.has_filename()) return std::string(std::strerror(EISDIR));

    // Keep the permissions of a file we replace; new files get the usual 0666 & ~umask.
    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat old_stat {};
    if (::stat(path.c_str(), &old_stat) == 0) {
        // A folder in the way fails the rename below, unless `before_replace` moves it aside.
        if (S_ISDIR(old_stat.st_mode) && !before_replace) return errno_text(EISDIR);
        if (S_ISREG(old_stat.st_mode)) {
            mode = old_stat.st_mode & 07777;
            keep_mode = true;
        }
    }

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = random_temp_path(path.parent_path());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return errno_text(errno);
    }
    if (fd < 0) return errno_text(EEXIST);

    auto fail = [&](int err) -> std::optional<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return errno_text(err);
    };

    if (keep_mode && ::fchmod(fd, mode) != 0) return fail(errno);
    const uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Without this a crash right after the rename could leave an empty file in place of the old one.
    if (::fsync(fd) != 0) return fail(errno);
    int close_result = ::close(fd);
    fd = -1;
    if (close_result != 0) return fail(errno);
    if (before_replace)
        if (std::optional<std::string> e = before_replace()) {
            ::unlink(temp.c_str());
            return e;
        }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return std::nullopt;
}

std::optional<std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                                const BeforeReplace& before_replace) {
    return write_file_replacing(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), before_replace);
}

}  // namespace tazu

#include "app/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tazu {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Unique within the process and, through the pid, across processes.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return target.parent_path() / name;
}

}  // namespace

std::optional<std::string> write_file_replacing(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    if (path.empty() || !path.has_filename()) return std::string(std::strerror(EISDIR));

    // Keep the permissions of a file we replace; new files get the usual 0666 & ~umask.
    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat old_stat {};
    if (::stat(path.c_str(), &old_stat) == 0) {
        if (S_ISDIR(old_stat.st_mode)) return errno_text(EISDIR);
        if (S_ISREG(old_stat.st_mode)) {
            mode = old_stat.st_mode & 07777;
            keep_mode = true;
        }
    }

    const std::filesystem::path temp = temp_path_for(path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno_text(errno);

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
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return std::nullopt;
}

std::optional<std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text) {
    return write_file_replacing(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tazu

#include "app/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace tazu {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// False, with the reason in `r`, unless `st` describes a regular file.
bool regular(const struct stat& st, FileRead& r) {
    if (S_ISREG(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode))
        r.error = EISDIR;  // the text a read of a folder gives
    else
        r.not_regular = true;
    return false;
}

bool resize(std::string& bytes, std::size_t n, FileRead& r) {
    try {
        bytes.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        r.error = ENOMEM;
        return false;
    }
}

// Reads into `bytes` from `got` until the end of the file or the end of the buffer. False on a
// read error.
bool read_into(int fd, std::string& bytes, std::size_t& got, FileRead& r) {
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

FileRead read_file(const std::filesystem::path& path, std::size_t limit, bool head_only) {
    FileRead r;
    // Opening a FIFO waits for a writer, and opening a device may do something of its own: look
    // first, and open only a regular file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        r.error = errno;
        return r;
    }
    if (!regular(st, r)) return r;
    // Non-blocking all the same, in case a FIFO took the file's place since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    const FdCloser closer{fd};
    if (::fstat(fd, &st) != 0) {
        r.error = errno;
        return r;
    }
    if (!regular(st, r)) return r;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        r.error = errno;
        return r;
    }
    r.file_size = static_cast<uint64_t>(st.st_size);
    if (!head_only && r.file_size > limit) {
        r.too_large = true;
        return r;
    }

    std::string bytes;
    std::size_t got = 0;
    if (!resize(bytes, static_cast<std::size_t>(std::min<uint64_t>(r.file_size, limit)), r)) return r;
    if (!read_into(fd, bytes, got, r)) return r;
    if (head_only) {
        if (got < bytes.size()) r.file_size = got;  // it ended early
    } else {
        // The size is only what the file system said: a file may grow while it is read, and some
        // report no size at all. Go on to the limit and one byte past it.
        while (got == bytes.size()) {
            if (got >= limit) {
                char extra = 0;
                ssize_t n = 0;
                do n = ::read(fd, &extra, 1);
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    r.error = errno;
                    return r;
                }
                if (n > 0) {
                    r.too_large = true;
                    return r;
                }
                break;
            }
            const std::size_t more = std::min(limit, std::max(got * 2, got + 65536));
            if (!resize(bytes, more, r)) return r;
            const std::size_t before = got;
            if (!read_into(fd, bytes, got, r)) return r;
            if (got == before || got < bytes.size()) break;
        }
        r.file_size = std::max<uint64_t>(r.file_size, got);
    }
    bytes.resize(got);
    r.bytes = std::move(bytes);
    return r;
}

}  // namespace

std::string byte_size_text(std::size_t n) {
    constexpr std::size_t gib = std::size_t{1} << 30;
    if (n >= gib && n % gib == 0) return std::to_string(n / gib) + " GiB";
    if (n >= MIB && n % MIB == 0) return std::to_string(n / MIB) + " MiB";
    return std::to_string(n) + " bytes";
}

FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    return read_file(path, limit, false);
}

FileRead read_regular_file_head(const std::filesystem::path& path, std::size_t head) {
    return read_file(path, head, true);
}

std::string file_read_error(const FileRead& r, std::size_t limit, bool os_error_number) {
    if (r.not_regular) return "not a regular file";
    if (r.too_large) return "the file is larger than " + byte_size_text(limit);
    const int err = r.error != 0 ? r.error : EIO;
    std::string text = std::strerror(err);
    if (os_error_number) text += " (os error " + std::to_string(err) + ")";
    return text;
}

}  // namespace tazu

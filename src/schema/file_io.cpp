#include "schema/file_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr std::size_t kLargestManifest = 0xffff'ffffu - 1;

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::optional<std::string> read_all(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    // A manifest is indexed with 32-bit offsets; reading one byte more than
    // the largest tells a larger file (or one that never ends) apart.
    constexpr std::size_t kReadLimit = kLargestManifest + 1;
    // The size is a hint only: the file may be a pipe or change under us.
    std::size_t capacity =
        std::min(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{4096}, kReadLimit);
    std::string text;
    std::size_t used = 0;
    bool failed = false;
    bool at_end = false;
    while (true) {
        // Grows without zero-filling what read() is about to overwrite.
        text.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
            while (used < size) {
                const ssize_t n = ::read(fd, data + used, size - used);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failed = true;
                    break;
                }
                if (n == 0) {
                    at_end = true;
                    break;
                }
                used += static_cast<std::size_t>(n);
            }
            return used;
        });
        if (failed) return std::nullopt;
        if (at_end) break;
        if (capacity == kReadLimit) return std::nullopt;
        capacity = std::min(capacity * 2, kReadLimit);
    }
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = ::strerror_r(error, buffer, sizeof buffer);
    std::string text = message;
    text += " (os error ";
    text += std::to_string(error);
    text += ')';
    return text;
}

// Writes all of `text`; retries interrupted writes.
Result<void> write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ConfigError::write_file(os_error_text(errno)));
        }
        if (n == 0) return std::unexpected(ConfigError::write_file("failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Directories and some special files cannot be synced; nothing is lost then.
        if (errno == EINVAL || errno == EROFS) return {};
        return std::unexpected(ConfigError::write_file(os_error_text(errno)));
    }
    return {};
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a new file beside `path` under an unpredictable name. It is created
// exclusively, so nothing planted at that name (a file or a link) is followed.
int create_beside(const std::string& path, std::string& temp_path) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string prefix = directory_of(path) + "/." + base_of(path) + ".";
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[12];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            // Without the random source, fall back on the clock and the process id.
            std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed)) ^
                                 static_cast<std::uint64_t>(attempt);
            for (auto& byte : random) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                byte = static_cast<unsigned char>(seed >> 56);
            }
        }
        temp_path = prefix;
        for (unsigned char byte : random) temp_path += kAlphabet[byte % (sizeof kAlphabet - 1)];
        temp_path += ".tmp";
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Rewrites the file itself, for a directory where no new file may be created.
// Should the write fail, the old text is put back as far as possible.
Result<void> rewrite_in_place(const std::string& path, std::string_view text) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ConfigError::file_not_found(path));
    auto old_text = read_all(fd.get());
    auto restore = [&] {
        if (old_text && ::lseek(fd.get(), 0, SEEK_SET) == 0 && write_all(fd.get(), *old_text)) {
            (void)::ftruncate(fd.get(), static_cast<off_t>(old_text->size()));
        }
    };
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(ConfigError::write_file(os_error_text(errno)));
    if (auto written = write_all(fd.get(), text); !written) {
        restore();
        return written;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
        const int error = errno;
        restore();
        return std::unexpected(ConfigError::write_file(os_error_text(error)));
    }
    return sync(fd.get());
}

}  // namespace

bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        if (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        std::uint32_t code;
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (length == 4 && (code < 0x10000 || code > 0x10ffff))) {
            return false;
        }
        p += length;
    }
    return true;
}

std::optional<std::string> read_text_file(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return read_all(fd.get());
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    int fd;
    // Opening a FIFO waits for a writer, and a signal may cut that wait short.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    return ReadOnlyFile(fd);
}

std::optional<std::string> ReadOnlyFile::read_text() const { return read_all(fd_); }

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::optional<LockedFile> LockedFile::open(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    while (true) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::nullopt;
        struct stat held;
        if (::fstat(fd.get(), &held) != 0 || S_ISDIR(held.st_mode)) return std::nullopt;
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::nullopt;
        }
        // Another writer may have renamed a new file over the path while we
        // waited; then the lock we hold guards a file nobody reads any more.
        struct stat current;
        if (::stat(path.c_str(), &current) != 0) return std::nullopt;
        if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) return LockedFile(fd.release());
    }
}

std::optional<std::string> LockedFile::read_text() const { return read_all(fd_); }

Result<void> replace_file(const std::string& path, std::string_view text) {
    if (has_nul(path)) return std::unexpected(ConfigError::file_not_found(path));
    std::string temp_path;
    Fd fd(create_beside(path, temp_path));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS) return rewrite_in_place(path, text);
        return std::unexpected(ConfigError::file_not_found(path));
    }
    auto remove_temp = [&] { ::unlink(temp_path.c_str()); };
    if (auto written = write_all(fd.get(), text); !written) {
        remove_temp();
        return written;
    }
    if (auto synced = sync(fd.get()); !synced) {
        remove_temp();
        return synced;
    }
    if (::close(fd.release()) != 0 && errno != EINTR) {
        const int error = errno;
        remove_temp();
        return std::unexpected(ConfigError::write_file(os_error_text(error)));
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        remove_temp();
        return std::unexpected(ConfigError::write_file(os_error_text(error)));
    }
    // Make the rename itself durable.
    Fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)sync(dir.get());
    return {};
}

}  // namespace corvane

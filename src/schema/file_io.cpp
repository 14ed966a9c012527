#include "schema/file_io.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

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
// A write that accepts no bytes: no errno describes it.
constexpr int kShortWrite = -1;

// Writes the whole text, retrying interrupted writes: 0, or the errno of the
// failure (kShortWrite when a write accepts no bytes).
int write_all(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kShortWrite;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// 0, or the errno of the failure.
int sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Directories and some special files cannot be synced; nothing is lost then.
        if (errno == EINVAL || errno == EROFS) return 0;
        return errno;
    }
    return 0;
}

ConfigError write_failure(int error) {
    return ConfigError::write_file(error == kShortWrite ? "failed to write whole buffer" : os_error_text(error));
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

// A new file beside the manifest is named "." + stem + "." + 12 random
// letters or digits + ".tmp". The stem is the manifest's name, or for a name
// too long to carry 18 more bytes, its start and a hash of the whole name, so
// that each manifest has its own pattern and no name passes NAME_MAX.
constexpr std::size_t kRandomLength = 12;
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_prefix(const std::string& path) {
    const std::string base = base_of(path);
    std::string prefix = ".";
    constexpr std::size_t kExtra = 2 + kRandomLength + kTempSuffix.size();
    if (base.size() + kExtra <= NAME_MAX) {
        prefix += base;
    } else {
        std::uint32_t hash = 2166136261u;  // FNV-1a
        for (unsigned char c : base) hash = (hash ^ c) * 16777619u;
        char hex[10];
        std::snprintf(hex, sizeof hex, "~%08x", hash);
        prefix.append(base, 0, NAME_MAX - kExtra - 9);
        prefix += hex;
    }
    prefix += '.';
    return prefix;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kRandomLength + kTempSuffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(kTempSuffix.size()), is_alnum);
}

// Removes the new files that updates of `path` created and never renamed,
// because they were killed. Only for a caller that holds the lock: no live
// update of this manifest is writing one then.
void remove_litter(const std::string& path) {
    Fd dir_fd(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return;
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) return;
    dir_fd.release();  // closedir closes it
    const std::string prefix = temp_prefix(path);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_name(entry->d_name, prefix)) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

// Creates a new file beside `path` under an unpredictable name. It is created
// exclusively, so nothing planted at that name (a file or a link) is followed.
int create_beside(const std::string& path, std::string& temp_path) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string prefix = directory_of(path) + "/" + temp_prefix(path);
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[kRandomLength];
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
        temp_path += kTempSuffix;
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Rewrites the file itself, where no new file can be put in its place.
// Should the write fail, the old text is put back as far as possible.
Result<void> rewrite_in_place(const std::string& path, std::string_view text) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ConfigError::file_not_found(path));
    auto old_text = read_all(fd.get());
    auto restore = [&] {
        if (old_text && ::lseek(fd.get(), 0, SEEK_SET) == 0 && write_all(fd.get(), *old_text) == 0) {
            (void)::ftruncate(fd.get(), static_cast<off_t>(old_text->size()));
        }
    };
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(write_failure(errno));
    if (const int error = write_all(fd.get(), text)) {
        restore();
        return std::unexpected(write_failure(error));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
        const int error = errno;
        restore();
        return std::unexpected(write_failure(error));
    }
    if (const int error = sync(fd.get())) return std::unexpected(write_failure(error));
    return {};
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

bool sleep_step(std::chrono::milliseconds step) {
    std::this_thread::sleep_for(step);
    return true;
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<LockedFile> LockedFile::open(const std::string& path, const WaitStep& wait) {
    using std::chrono::milliseconds;
    if (has_nul(path)) return std::unexpected(ConfigError::file_not_found(path));
    // Short steps first, so that a lock held for an instant costs an instant.
    constexpr milliseconds kFirstStep{1};
    constexpr milliseconds kLongestStep{16};
    const auto deadline = std::chrono::steady_clock::now() + kLockWaitBound;
    milliseconds step = kFirstStep;
    while (true) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(ConfigError::file_not_found(path));
        struct stat held;
        if (::fstat(fd.get(), &held) != 0 || S_ISDIR(held.st_mode)) {
            return std::unexpected(ConfigError::file_not_found(path));
        }
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            // A file system without locks: go on as if no lock were needed.
            if (errno != EWOULDBLOCK) return LockedFile(fd.release(), path, false);
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::unexpected(ConfigError::write_file(os_error_text(EAGAIN)));
            const auto left = std::chrono::ceil<milliseconds>(deadline - now);
            if (!wait(std::min(step, left))) return std::unexpected(ConfigError::write_file(os_error_text(EINTR)));
            step = std::min(step * 2, kLongestStep);
        }
        // Another writer may have renamed a new file over the path while we
        // waited; then the lock we hold guards a file nobody reads any more.
        struct stat current;
        if (::stat(path.c_str(), &current) != 0) return std::unexpected(ConfigError::file_not_found(path));
        if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
            return LockedFile(fd.release(), path, true);
        }
    }
}

std::optional<std::string> LockedFile::read_text() const { return read_all(fd_); }

Result<void> LockedFile::replace(std::string_view text) const {
    if (locked_) remove_litter(path_);
    std::string temp_path;
    Fd fd(create_beside(path_, temp_path));
    if (fd.get() < 0) return rewrite_in_place(path_, text);
    int error = write_all(fd.get(), text);
    if (error == 0) error = sync(fd.get());
    if (error == 0 && ::close(fd.release()) != 0 && errno != EINTR) error = errno;
    if (error != 0) {
        ::unlink(temp_path.c_str());
        // A full disk has no room for a second copy, but the manifest's own
        // blocks may still take the new text.
        if (error == ENOSPC || error == EDQUOT) return rewrite_in_place(path_, text);
        return std::unexpected(write_failure(error));
    }
    if (::rename(temp_path.c_str(), path_.c_str()) != 0) {
        // A mount point (EBUSY), another user's file in a sticky directory
        // (EPERM), an immutable file: the file itself may still be writable.
        ::unlink(temp_path.c_str());
        return rewrite_in_place(path_, text);
    }
    // Make the rename itself durable.
    Fd dir(::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)sync(dir.get());
    return {};
}

}  // namespace corvane

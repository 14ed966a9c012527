#include "schema/file_io.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "schema/events.hpp"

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


bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Whether to try a system call again that a signal cut short.
bool go_on_after_signal(const WaitStep& wait) { return wait(std::chrono::milliseconds{0}); }

// `known_size` is the size of a file that is no directory, from an fstat of
// `fd` the caller has just made; without it, read_all makes its own.
std::optional<std::string> read_all(int fd, const WaitStep& wait, std::optional<std::int64_t> known_size) {
    std::int64_t size = 0;
    if (known_size) {
        size = *known_size;
    } else {
        struct stat st;
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
        size = st.st_size;
    }
    // Reading one byte more than the largest manifest tells a larger file
    // (or one that never ends) apart.
    constexpr std::size_t kReadLimit = kLargestManifestText + 1;
    // The size is a hint only: the file may be a pipe or change under us.
    std::size_t capacity =
        std::min(size > 0 ? static_cast<std::size_t>(size) + 1 : std::size_t{4096}, kReadLimit);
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
                    if (errno == EINTR && go_on_after_signal(wait)) continue;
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

// The descriptors that hold or wait for a manifest lock (the file's, and the
// directory's, which carries the turn below). A flock belongs to the open
// file description, which a forked child shares: a child that kept one would
// hold the lock after the parent let go. They are opened and closed under
// this mutex, which a fork waits for, and the child closes its copies at once.
class LockDescriptors {
public:
    static LockDescriptors& instance() {
        // Never destroyed: a thread may still be in an update while the process exits.
        static LockDescriptors* const made = [] {
            static LockDescriptors* const descriptors = new LockDescriptors;
            ::pthread_atfork([] { descriptors->mutex_.lock(); }, [] { descriptors->mutex_.unlock(); },
                             [] { descriptors->close_all_in_child(); });
            return descriptors;
        }();
        return *made;
    }

    // openat(), recorded; -1 with errno on failure.
    int open_at(int dir, const char* name, int flags) {
        std::lock_guard lock(mutex_);
        const int fd = ::openat(dir, name, flags | O_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    void close(int fd) {
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        std::erase(fds_, fd);
        ::close(fd);
    }

private:
    void close_all_in_child() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
        mutex_.unlock();
    }

    std::mutex mutex_;
    std::vector<int> fds_;
};

// A lock descriptor closed when it goes out of scope.
class LockFd {
public:
    explicit LockFd(int fd = -1) : fd_(fd) {}
    LockFd(const LockFd&) = delete;
    LockFd& operator=(const LockFd&) = delete;
    ~LockFd() { LockDescriptors::instance().close(fd_); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Calls `open` again while a signal cuts it short (opening a FIFO waits for a
// writer) and `wait` lets the call go on; the descriptor, or -1 with errno.
template <class Open>
int open_retrying(const WaitStep& wait, Open&& open) {
    while (true) {
        const int fd = open();
        if (fd >= 0 || errno != EINTR || !go_on_after_signal(wait)) return fd;
    }
}

// The turn. An update that finds the manifest locked takes the directory's
// lock exclusively while it waits, and every update first waits, at most
// kTurnWaitBound, while that lock is held. So a waiting update gets the
// manifest before another process that updates in a loop can lock it again:
// without that, the waiter keeps polling the file it opened while the loop
// renames new files over the path and locks each within microseconds. The
// bound keeps a waiter that waits long (for a lock held elsewhere, or for
// another manifest in the same directory) from holding up others for more
// than a moment.
constexpr std::chrono::milliseconds kTurnWaitBound{250};

void await_turn(int dir, const WaitStep& wait, pid_t owner, bool& interrupted) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + kTurnWaitBound;
    milliseconds step{1};
    while (::flock(dir, LOCK_SH | LOCK_NB) != 0) {
        // EINTR aside, any other error means a directory without locks: no turns.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return;
        // A handler run by `wait` may fork: the child's descriptors are closed.
        if (!wait(step) || ::getpid() != owner) {
            interrupted = true;
            return;
        }
        step = std::min(step * 2, milliseconds{8});
    }
    (void)::flock(dir, LOCK_UN);
}

// A new file beside the manifest is named "." + stem + "." + 12 random
// letters or digits + ".tmp". The stem is the manifest's name, or for a name
// too long to carry 18 more bytes, its start and a hash of the whole name, so
// that each manifest has its own pattern and no name passes NAME_MAX.
constexpr std::size_t kRandomLength = 12;
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_prefix(const std::string& name) {
    std::string prefix = ".";
    constexpr std::size_t kExtra = 2 + kRandomLength + kTempSuffix.size();
    if (name.size() + kExtra <= NAME_MAX) {
        prefix += name;
    } else {
        std::uint32_t hash = 2166136261u;  // FNV-1a
        for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
        char hex[10];
        std::snprintf(hex, sizeof hex, "~%08x", hash);
        prefix.append(name, 0, NAME_MAX - kExtra - 9);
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

// Removes the new files of the random pattern that updates of `name` in
// `dir` created and never renamed, because they were killed. Only for a
// caller that holds the lock: no live update of this manifest is writing one
// then.
void remove_litter(int dir, const std::string& name) {
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) return;
    DIR* entries = ::fdopendir(listing.get());
    if (entries == nullptr) return;
    listing.release();  // closedir closes it
    const std::string prefix = temp_prefix(name);
    while (const dirent* entry = ::readdir(entries)) {
        if (!is_temp_name(entry->d_name, prefix)) continue;
        struct stat st;
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            (void)::unlinkat(dir, entry->d_name, 0);
        }
    }
    ::closedir(entries);
}

// Creates a new file beside `name` in `dir` under an unpredictable name. It
// is created exclusively, so nothing planted at that name (a file or a link)
// is followed.
int create_beside_randomly(int dir, const std::string& name, std::string& temp_name) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string prefix = temp_prefix(name);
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
        temp_name = prefix;
        for (unsigned char byte : random) temp_name += kAlphabet[byte % (sizeof kAlphabet - 1)];
        temp_name += kTempSuffix;
        const int fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The name of the new file of an update that holds the lock.
constexpr std::string_view kLockedSuffix = "corvane.tmp";
static_assert(kLockedSuffix.size() <= kRandomLength + kTempSuffix.size());

// Creates the file that is to replace `name` in `dir`, exclusively (nothing
// planted at its name is followed). An update that holds the lock gives it
// one fixed name, ".NAME.corvane.tmp": an update killed before its rename
// leaves that one file, which the next finds in its way and removes, with
// the leftovers of the random pattern below, so leftovers cannot pile up and
// cost nothing while there are none. Without the lock (a file system without
// locks), or where that name holds what may not be removed (a link, a
// directory, another user's file in a sticky directory), the name is random.
int create_beside(int dir, const std::string& name, bool locked, std::string& temp_name) {
    if (locked) {
        temp_name = temp_prefix(name);
        temp_name += kLockedSuffix;
        const auto create = [&] {
            return ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        };
        const int fd = create();
        if (fd >= 0 || errno != EEXIST) return fd;
        // An update died here: whatever else it may have left goes too.
        remove_litter(dir, name);
        struct stat st;
        if (::fstatat(dir, temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dir, temp_name.c_str(), 0) == 0) {
            const int again = create();
            if (again >= 0 || errno != EEXIST) return again;
        }
    }
    return create_beside_randomly(dir, name, temp_name);
}

// Rewrites the file itself, where no new file can be put in its place.
// Should the write fail, the old text is put back as far as possible.
Result<void> rewrite_in_place(int dir, const std::string& name, const std::string& path, std::string_view text) {
    Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ConfigError::file_not_found(path));
    auto old_text = read_all(fd.get(), sleep_step, std::nullopt);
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

std::optional<FileStamp> stamp_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto ns = [](const struct timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileStamp{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_size), ns(st.st_mtim),
        ns(st.st_ctim), static_cast<std::uint64_t>(st.st_nlink),
    };
}

bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // ASCII thirty-two bytes at a time, then eight.
        while (end - p >= 32) {
            std::uint64_t chunk[4];
            std::memcpy(chunk, p, sizeof chunk);
            if (((chunk[0] | chunk[1] | chunk[2] | chunk[3]) & 0x8080808080808080ull) != 0) break;
            p += 32;
        }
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


ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, const WaitStep& wait) {
    if (has_nul(path)) return std::nullopt;
    const int fd = open_retrying(wait, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return std::nullopt;
    return ReadOnlyFile(fd);
}

std::optional<std::string> ReadOnlyFile::read_text(const WaitStep& wait, std::optional<std::int64_t> known_size) const {
    return read_all(fd_, wait, known_size);
}

bool sleep_step(std::chrono::milliseconds step) {
    if (step.count() > 0) std::this_thread::sleep_for(step);
    return true;
}

LockedFile::~LockedFile() {
    // Closing releases the lock.
    LockDescriptors::instance().close(fd_);
    LockDescriptors::instance().close(dir_);
}

Result<LockedFile> LockedFile::open(const std::string& path, const WaitStep& given_wait) {
    // Whether a wait ran, whose handler may have forked: the file then tells
    // a child by the process id (see forked_since).
    bool waited = false;
    const WaitStep wait = [&](std::chrono::milliseconds step) {
        waited = true;
        return given_wait(step);
    };
    using std::chrono::milliseconds;
    if (has_nul(path)) return std::unexpected(ConfigError::file_not_found(path));
    const auto interrupted = [] { return std::unexpected(ConfigError::write_file(os_error_text(EINTR))); };
    // The directory, opened once. Reading it is only needed for the turn;
    // without that right it is opened as a place to name files from.
    const std::string dir_path = directory_of(path);
    LockFd dir([&] {
        auto& descriptors = LockDescriptors::instance();
        const int fd = descriptors.open_at(AT_FDCWD, dir_path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0 || errno != EACCES) return fd;
        return descriptors.open_at(AT_FDCWD, dir_path.c_str(), O_PATH | O_DIRECTORY);
    }());
    if (dir.get() < 0) return std::unexpected(ConfigError::file_not_found(path));
    const std::string name = base_of(path);
    const pid_t owner = ::getpid();

    bool stopped = false;
    await_turn(dir.get(), wait, owner, stopped);
    if (stopped) return interrupted();
    // Short steps first, so that a lock held for an instant costs an instant.
    constexpr milliseconds kFirstStep{1};
    constexpr milliseconds kLongestStep{16};
    const auto deadline = std::chrono::steady_clock::now() + kLockWaitBound;
    milliseconds step = kFirstStep;
    bool my_turn = false;
    while (true) {
        LockFd fd(open_retrying(
            wait, [&] { return LockDescriptors::instance().open_at(dir.get(), name.c_str(), O_RDONLY); }));
        if (fd.get() < 0) {
            if (errno == EINTR) return interrupted();
            return std::unexpected(ConfigError::file_not_found(path));
        }
        struct stat held;
        if (::fstat(fd.get(), &held) != 0 || S_ISDIR(held.st_mode)) {
            return std::unexpected(ConfigError::file_not_found(path));
        }
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            // A file system without locks: go on as if no lock were needed.
            if (errno != EWOULDBLOCK) {
                return LockedFile(dir.release(), fd.release(), path, name, false, owner, held, waited);
            }
            if (!my_turn) my_turn = ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::unexpected(ConfigError::write_file(os_error_text(EAGAIN)));
            const auto left = std::chrono::ceil<milliseconds>(deadline - now);
            // A child forked by a handler that `wait` ran has lost these
            // descriptors (see LockDescriptors): its copy of the call ends.
            if (!wait(std::min(step, left)) || ::getpid() != owner) return interrupted();
            step = std::min(step * 2, kLongestStep);
        }
        // Another writer may have renamed a new file over the path while we
        // waited; then the lock we hold guards a file nobody reads any more.
        struct stat current;
        if (::fstatat(dir.get(), name.c_str(), &current, 0) != 0) {
            return std::unexpected(ConfigError::file_not_found(path));
        }
        if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
            if (my_turn) (void)::flock(dir.get(), LOCK_UN);
            return LockedFile(dir.release(), fd.release(), path, name, true, owner, held, waited);
        }
    }
}

// Only a handler that `wait` runs can fork within an update: the other
// threads of a process go on in no child. So once `wait` has run since open
// took the process id, the process may be a child, which the id tells.
bool LockedFile::forked_since() const { return waited_ && ::getpid() != owner_; }

std::optional<std::string> LockedFile::read_text(const WaitStep& wait) const {
    const WaitStep noted = [&](std::chrono::milliseconds step) {
        waited_ = true;
        return wait(step);
    };
    // The lock step's fstat showed no directory; its size is the size hint.
    auto text = read_all(fd_, noted, held_.size);
    // A handler run by `wait` may have forked: the child's descriptor is closed.
    if (forked_since()) return std::nullopt;
    return text;
}

Result<void> LockedFile::replace(std::string_view text) const {
    if (forked_since()) return std::unexpected(ConfigError::write_file(os_error_text(EINTR)));
    std::string temp_name;
    Fd fd(create_beside(dir_, name_, locked_, temp_name));
    if (fd.get() < 0) return rewrite_in_place(dir_, name_, path_, text);
    int error = write_all(fd.get(), text);
    if (error == 0) error = sync(fd.get());
    if (error == 0 && ::close(fd.release()) != 0 && errno != EINTR) error = errno;
    if (error != 0) {
        ::unlinkat(dir_, temp_name.c_str(), 0);
        // A full disk has no room for a second copy, but the manifest's own
        // blocks may still take the new text.
        if (error == ENOSPC || error == EDQUOT) return rewrite_in_place(dir_, name_, path_, text);
        return std::unexpected(write_failure(error));
    }
    if (::renameat(dir_, temp_name.c_str(), dir_, name_.c_str()) != 0) {
        // A mount point (EBUSY), another user's file in a sticky directory
        // (EPERM), an immutable file: the file itself may still be writable.
        ::unlinkat(dir_, temp_name.c_str(), 0);
        return rewrite_in_place(dir_, name_, path_, text);
    }
    // Make the rename itself durable (a directory opened without the right
    // to read it cannot be flushed; nothing more can be done then).
    (void)sync(dir_);
    return {};
}

}  // namespace corvane

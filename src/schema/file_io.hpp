// Reading a manifest whole and replacing it without ever leaving it half written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "errors/config_error.hpp"

namespace corvane {

// What identifies a version of a file without reading it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t links = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file open at `fd`; empty for anything else.
std::optional<FileStamp> stamp_of(int fd);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// One step of a wait: pauses for about `step` (not at all for a zero step)
// and tells whether to go on. The Python layer pauses with the interpreter
// lock released and runs the signal handlers after; a handler that raises
// ends the wait. A zero step is also taken after a system call that waits
// (opening a FIFO, reading a pipe) was cut short by a signal, before it is
// tried again.
using WaitStep = std::function<bool(std::chrono::milliseconds step)>;

// Sleeps for `step` and always goes on waiting.
bool sleep_step(std::chrono::milliseconds step);

// A manifest opened for reading. Whatever later happens at the path, the
// descriptor keeps the file that was there when it was opened.
class ReadOnlyFile {
public:
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ~ReadOnlyFile();

    // Opens `path`; empty when it cannot be opened, or when `wait` ends a
    // wait for a FIFO's writer that a signal cut short.
    static std::optional<ReadOnlyFile> open(const std::string& path, const WaitStep& wait = sleep_step);

    int fd() const { return fd_; }

    // The file's whole content as UTF-8; empty when it cannot be read or is
    // not UTF-8. A caller
    // that has just taken the stamp of fd() passes the size it saw, which
    // spares a second fstat.
    std::optional<std::string> read_text(const WaitStep& wait = sleep_step,
                                         std::optional<std::int64_t> known_size = std::nullopt) const;

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_;
};

// How long an update waits for another to let go of the manifest.
inline constexpr std::chrono::seconds kLockWaitBound{10};

// An open manifest held under an exclusive advisory lock until destroyed.
// The lock is taken on the file that is at the path once the lock is held,
// so writers that replace the file one after another see each other's work.
//
// The path is resolved once, when the file is opened: the directory is held
// open and every later step names the file relative to it, so a change of
// working directory or a renamed directory meanwhile changes nothing. The
// descriptors holding or waiting for the lock are closed in a process forked
// meanwhile, so that a child never keeps the lock; a child that goes on in
// the update (forked by a signal handler during a wait) is stopped at its next
// step, since its descriptor numbers may name other files by then.
class LockedFile {
public:
    LockedFile(LockedFile&& other) noexcept
        : dir_(std::exchange(other.dir_, -1)),
          fd_(std::exchange(other.fd_, -1)),
          path_(std::move(other.path_)),
          name_(std::move(other.name_)),
          locked_(other.locked_),
          owner_(other.owner_),
          held_(other.held_),
          waited_(other.waited_) {}
    LockedFile& operator=(LockedFile&&) = delete;
    ~LockedFile();

    // Opens and locks `path`, calling `wait` between attempts while another
    // holds the lock. Failures: FileNotFound (it cannot be opened), WriteFile
    // "Resource temporarily unavailable (os error 11)" when the lock is still
    // held after kLockWaitBound (also when the caller holds it through a
    // descriptor of its own), WriteFile "Interrupted system call (os error 4)"
    // when `wait` ends the wait. Where the file system has no locks, the file
    // is used unlocked.
    static Result<LockedFile> open(const std::string& path, const WaitStep& wait);

    int fd() const { return fd_; }

    // The device and inode of the file locked.
    FileStamp identity() const { return {.device = held_.device, .inode = held_.inode}; }

    // The file's whole content as UTF-8; empty when it cannot be read or is
    // not UTF-8, or in a process forked since the file was opened.
    std::optional<std::string> read_text(const WaitStep& wait = sleep_step) const;

    // Replaces the file with `text`: the text goes to a new file in the same
    // directory, which is flushed and renamed over the path, so a reader sees
    // the old content or the new, never a mix. Where no new file can be made
    // beside it or renamed over it (a read-only or sticky directory, a file
    // that is a mount point, no free inode), the file is rewritten in place,
    // and the old text is written back should that fail. A new file left by
    // an update that died is removed when it is found in the way. Failures: FileNotFound (the file
    // can be neither replaced nor opened for writing), WriteFile (with the
    // system's text); the old content stays as it was. In a process forked
    // since the file was opened: WriteFile "Interrupted system call (os error
    // 4)", and nothing is written.
    Result<void> replace(std::string_view text) const;

private:
    LockedFile(int dir, int fd, std::string path, std::string name, bool locked, pid_t owner, const struct stat& held,
               bool waited)
        : dir_(dir),
          fd_(fd),
          path_(std::move(path)),
          name_(std::move(name)),
          locked_(locked),
          owner_(owner),
          held_{static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino),
                static_cast<std::int64_t>(held.st_size)},
          waited_(waited) {}
    bool forked_since() const;
    int dir_;  // the directory the path named at the start
    int fd_;
    std::string path_;  // as given, for messages
    std::string name_;  // the file's name in dir_
    bool locked_;
    pid_t owner_;  // the process that opened it
    // The file the lock step saw: its size is a hint for reading.
    struct Held {
        std::uint64_t device;
        std::uint64_t inode;
        std::int64_t size;
    } held_;
    mutable bool waited_ = false;  // a `wait` has run since the process id was taken
};

}  // namespace corvane

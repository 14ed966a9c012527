// Reading a manifest whole and replacing it without ever leaving it half written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/config_error.hpp"

namespace corvane {

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// The whole file as UTF-8 text; empty when it cannot be opened or read (a
// missing file, a directory, no permission, a path holding NUL) or is not UTF-8.
std::optional<std::string> read_text_file(const std::string& path);

// A manifest opened for reading. Whatever later happens at the path, the
// descriptor keeps the file that was there when it was opened.
class ReadOnlyFile {
public:
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ~ReadOnlyFile();

    // Opens `path`; empty when it cannot be opened.
    static std::optional<ReadOnlyFile> open(const std::string& path);

    int fd() const { return fd_; }
    // The file's whole content as UTF-8; empty when it cannot be read or is not UTF-8.
    std::optional<std::string> read_text() const;

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_;
};

// An open manifest held under an exclusive advisory lock until destroyed.
// The lock is taken on the file that is at the path once the lock is held,
// so writers that replace the file one after another see each other's work.
class LockedFile {
public:
    LockedFile(LockedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LockedFile& operator=(LockedFile&&) = delete;
    ~LockedFile();

    // Opens and locks `path`; empty when it cannot be opened.
    static std::optional<LockedFile> open(const std::string& path);

    int fd() const { return fd_; }

    // The file's whole content as UTF-8; empty when it cannot be read or is not UTF-8.
    std::optional<std::string> read_text() const;

private:
    explicit LockedFile(int fd) : fd_(fd) {}
    int fd_;
};

// Replaces the file at `path` with `text`: the text goes to a new file in the
// same directory, which is flushed and renamed over the path, so a reader sees
// the old content or the new, never a mix. Where the directory allows no new
// file but the file itself is writable, the file is rewritten in place.
// Failures: FileNotFound (nothing could be created), WriteFile (with the
// system's text); the old content stays as it was.
Result<void> replace_file(const std::string& path, std::string_view text);

}  // namespace corvane

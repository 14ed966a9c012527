// Reading a manifest for a lookup, and adding a reader to one.
#pragma once

#include <string>
#include <string_view>

#include "errors/config_error.hpp"
#include "schema/file_io.hpp"
#include "schema/records.hpp"

namespace corvane {

inline constexpr std::string_view kManifestKey = "corvane";

// The `corvane` section of the manifest at `path`, in lookup form: every
// reader, read and kept as the lookups of read_reader_from_manifest_yaml are.
Result<OptionManifestConfig> read_from_manifest_yaml(const std::string& path, const WaitStep& wait = sleep_step);

// The reader `reader_id` of the manifest at `path`, read as
// read_from_manifest_yaml does; an absent id is an InvalidValue error.
// A signal that cuts short a wait for a FIFO's writer or a pipe's bytes takes
// a zero `wait` step, which may end the lookup (FileNotFound).
Result<ReaderConfig> read_reader_from_manifest_yaml(const std::string& path, std::string_view reader_id,
                                                   const WaitStep& wait = sleep_step);

// A manifest read for an update in update form, held under its file lock
// from the read until the object is dropped, so that no concurrent update
// falls between reading and replacing it.
class ManifestUpdate {
public:
    // Waits for the file lock at most kLockWaitBound, calling `wait` meanwhile.
    static Result<ManifestUpdate> open(const std::string& path, const WaitStep& wait = sleep_step);

    // The file's text as it was read.
    const std::string& text() const { return text_; }
    // The `corvane` section, to be changed before render().
    ManifestConfig& section() { return section_; }
    // The new text of the manifest: the document {corvane: section()}.
    Result<std::string> render() const;
    // Replaces the file with `text`.
    Result<void> replace(std::string_view text) const;

private:
    ManifestUpdate(LockedFile file, std::string text, ManifestConfig section)
        : file_(std::move(file)), text_(std::move(text)), section_(std::move(section)) {}

    LockedFile file_;
    std::string text_;
    ManifestConfig section_;
};

// Reads the manifest at `path` in update form, puts a copy of `reader` under
// `reader_id` (adding it or replacing the reader with that id) and rewrites
// the file. Concurrent updates of one file are serialised by a file lock, for
// which the update waits at most kLockWaitBound, calling `wait` meanwhile.
Result<void> add_to_manifest_yaml(const ReaderConfig& reader, const std::string& path, std::string_view reader_id,
                                  const WaitStep& wait = sleep_step);

}  // namespace corvane

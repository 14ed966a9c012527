// Reading a manifest for a lookup, and adding a reader to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/config_error.hpp"
#include "schema/events.hpp"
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

// What ManifestUpdate::open makes of the file's text.
enum class UpdateRead : std::uint8_t {
    Records,           // the `corvane` section, decoded in update form
    RecordsAndEvents,  // that, and the events it was decoded from, kept
    Text,              // nothing: the caller decodes the text itself
};

// A manifest read for an update in update form, held under its file lock
// from the read until the object is dropped, so that no concurrent update
// falls between reading and replacing it.
class ManifestUpdate {
public:
    // Waits for the file lock at most kLockWaitBound, calling `wait` meanwhile.
    static Result<ManifestUpdate> open(const std::string& path, const WaitStep& wait = sleep_step,
                                       UpdateRead read = UpdateRead::Records);

    // The file's text as it was read.
    const std::string& text() const { return text_; }
    // The events of the text, when opened with UpdateRead::RecordsAndEvents.
    const EventList* events() const { return events_ ? &*events_ : nullptr; }
    // The `corvane` section, to be changed before render() (empty when
    // opened with UpdateRead::Text).
    ManifestConfig& section() { return section_; }
    // The new text of the manifest: the document {corvane: section()}.
    Result<std::string> render() const;
    // Replaces the file with `text`.
    Result<void> replace(std::string_view text) const;

private:
    ManifestUpdate(LockedFile file, std::string text, ManifestConfig section, std::optional<EventList> events)
        : file_(std::move(file)), text_(std::move(text)), section_(std::move(section)), events_(std::move(events)) {}

    LockedFile file_;
    std::string text_;
    ManifestConfig section_;  // empty for UpdateRead::Text
    std::optional<EventList> events_;
};

// Reads the manifest at `path` in update form, puts a copy of `reader` under
// `reader_id` (adding it or replacing the reader with that id) and rewrites
// the file. Concurrent updates of one file are serialised by a file lock, for
// which the update waits at most kLockWaitBound, calling `wait` meanwhile.
Result<void> add_to_manifest_yaml(const ReaderConfig& reader, const std::string& path, std::string_view reader_id,
                                  const WaitStep& wait = sleep_step);

}  // namespace corvane

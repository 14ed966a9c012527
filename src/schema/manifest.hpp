// Reading a manifest for a lookup, and adding a reader to one.
#pragma once

#include <string>
#include <string_view>

#include "errors/config_error.hpp"
#include "schema/file_io.hpp"
#include "schema/records.hpp"

namespace corvane {

inline constexpr std::string_view kManifestKey = "corvane";

// The `corvane` section of the manifest at `path`, in lookup form.
Result<OptionManifestConfig> read_from_manifest_yaml(const std::string& path);

// The `corvane` section of the manifest at `path`, in update form: what
// add_to_manifest_yaml would decode, with the same errors, but nothing is written.
Result<ManifestConfig> read_update_section(const std::string& path);

// The reader `reader_id` of the manifest at `path`, read as
// read_from_manifest_yaml does; an absent id is an InvalidValue error.
Result<ReaderConfig> read_reader_from_manifest_yaml(const std::string& path, std::string_view reader_id);

// Reads the manifest at `path` in update form, puts a copy of `reader` under
// `reader_id` (adding it or replacing the reader with that id) and rewrites
// the file. Concurrent updates of one file are serialised by a file lock, for
// which the update waits at most kLockWaitBound, calling `wait` meanwhile.
Result<void> add_to_manifest_yaml(const ReaderConfig& reader, const std::string& path, std::string_view reader_id,
                                  const WaitStep& wait = sleep_step);

}  // namespace corvane

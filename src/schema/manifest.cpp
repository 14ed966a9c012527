#include "schema/manifest.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "schema/decoder.hpp"
#include "schema/file_io.hpp"
#include "schema/manifest_cache.hpp"
#include "schema/writer.hpp"

namespace corvane {

namespace {

template <class Section>
Result<Section> take_section(YamlResult<ManifestMap<Section>>&& sections) {
    if (!sections) return std::unexpected(from_yaml_error(std::move(sections.error())));
    Section* section = sections->find(kManifestKey);
    if (section == nullptr) return std::unexpected(ConfigError::serialization(std::string(kNoManifestSection)));
    return std::move(*section);
}

// Up to this size, a second lookup of the same content decodes every reader
// (the records of a manifest take about 2.4 times its size), and the cache
// keeps them, alone where they are over its budget (see
// ManifestCache::kLargeEntryFactor); above it, every lookup decodes only the
// reader asked for.
constexpr std::size_t kLargestKeptLookup = ManifestCache::kLargestEntryBytes / ManifestCache::kLargeEntryFactor;

// The content of an open manifest, and the cache's entry for exactly that
// content if it has one.
struct Content {
    ManifestCache::Moment read_began;
    // The file's stamps before and after the read; none for a file that is
    // not a regular file, which is never cached.
    std::optional<FileStamp> before;
    std::optional<FileStamp> after;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const CachedManifest> entry;
    // The stamp proved the content; the file was not read.
    bool unread = false;
};

// Empty when the file cannot be read as UTF-8 text.
std::optional<Content> current_content(const ReadOnlyFile& file, const WaitStep& wait) {
    auto& cache = ManifestCache::instance();
    Content content;
    content.read_began = ManifestCache::now();
    content.before = stamp_of(file.fd());
    if (content.before) {
        content.entry = cache.find_unchanged(*content.before, content.read_began);
        if (content.entry) {
            content.after = content.before;
            content.text = content.entry->text;
            content.unread = true;
            return content;
        }
    }
    auto text = file.read_text(wait, content.before ? std::optional(content.before->size) : std::nullopt);
    if (!text) return std::nullopt;
    if (content.before) {
        content.after = stamp_of(file.fd());
        auto entry = cache.find_any(*content.before);
        if (entry && *entry->text == *text) {
            content.entry = std::move(entry);
            content.text = content.entry->text;
            return content;
        }
    }
    content.text = std::make_shared<const std::string>(std::move(*text));
    return content;
}

// The lookup form's outcome for the file: for the reader `reader_id`, or with
// no id for every reader. From the cache when it holds the file's content
// decoded for that. Empty when the file cannot be read as UTF-8 text.
std::shared_ptr<const LookupOutcome> lookup_outcome(const ReadOnlyFile& file,
                                                    std::optional<std::string_view> reader_id,
                                                    const WaitStep& wait) {
    auto content = current_content(file, wait);
    if (!content) return nullptr;
    auto& cache = ManifestCache::instance();
    auto remember = [&](std::shared_ptr<const LookupOutcome> outcome) {
        if (!content->before || !content->after) return;
        cache.publish(file.fd(), content->read_began, *content->before, *content->after, content->text,
                      content->entry, std::move(outcome));
    };
    const auto answers = [&](const LookupOutcome& outcome) {
        return reader_id ? outcome.answers(*reader_id) : !outcome.section || !outcome.only_reader;
    };
    if (content->entry && content->entry->lookup && answers(*content->entry->lookup)) {
        // Read and found equal: the stamp may prove the content for a while.
        if (!content->unread) remember(nullptr);
        return content->entry->lookup;
    }
    auto outcome = std::make_shared<LookupOutcome>();
    const std::size_t size = content->text->size();
    // The first lookup of a file decodes only the reader asked for, as fast
    // as a lookup can be. Once the same content is asked for again, every
    // reader is kept: a caller that asks twice is likely to ask for others.
    if (!reader_id || (content->entry && size <= kLargestKeptLookup)) {
        outcome->section = take_section(parse_manifest_yaml<OptionManifestConfig>(*content->text));
    } else {
        outcome->section = take_section(parse_manifest_yaml(*content->text, ReaderFilter{kManifestKey, *reader_id}));
        outcome->only_reader = std::string(*reader_id);
    }
    // Every reader of a manifest that the cache could not keep is not offered
    // to it (the cache decides by what the records take).
    if (reader_id || size <= kLargestKeptLookup) remember(outcome);
    return outcome;
}

}  // namespace

Result<OptionManifestConfig> read_from_manifest_yaml(const std::string& path, const WaitStep& wait) {
    auto file = ReadOnlyFile::open(path, wait);
    if (!file) return std::unexpected(ConfigError::file_not_found(path));
    const auto outcome = lookup_outcome(*file, std::nullopt, wait);
    if (!outcome) return std::unexpected(ConfigError::file_not_found(path));
    return outcome->section;
}

Result<ReaderConfig> read_reader_from_manifest_yaml(const std::string& path, std::string_view reader_id,
                                                   const WaitStep& wait) {
    auto file = ReadOnlyFile::open(path, wait);
    if (!file) return std::unexpected(ConfigError::file_not_found(path));
    const auto outcome = lookup_outcome(*file, reader_id, wait);
    if (!outcome) return std::unexpected(ConfigError::file_not_found(path));
    const auto& section = outcome->section;
    if (!section) return std::unexpected(section.error());
    const ReaderConfig* reader = section->readers_config.find(reader_id);
    if (reader == nullptr) {
        return std::unexpected(
            ConfigError::invalid_value("No reader with id " + std::string(reader_id) + " found in manifest.yaml"));
    }
    return *reader;
}

Result<ManifestUpdate> ManifestUpdate::open(const std::string& path, const WaitStep& wait, UpdateRead read) {
    CORVANE_TRY_ASSIGN(file, LockedFile::open(path, wait));
    // The bytes in the file now, under the lock: never a kept copy, which may
    // be older than a change its stamp does not show, and never records
    // decoded in lookup form, which the update form may reject.
    auto text = file.read_text(wait);
    if (!text) return std::unexpected(ConfigError::file_not_found(path));
    if (read == UpdateRead::Text) return ManifestUpdate(std::move(file), std::move(*text), {}, std::nullopt);
    auto events = collect_events(*text);
    if (!events) return std::unexpected(from_yaml_error(std::move(events.error())));
    CORVANE_TRY_ASSIGN(section, take_section(decode_manifest<ManifestConfig>(*events)));
    std::optional<EventList> kept;
    if (read == UpdateRead::RecordsAndEvents) kept = std::move(*events);
    return ManifestUpdate(std::move(file), std::move(*text), std::move(section), std::move(kept));
}

Result<std::string> ManifestUpdate::render() const {
    auto yaml = write_manifest_yaml(kManifestKey, section_);
    if (!yaml) return std::unexpected(from_yaml_error(std::move(yaml.error())));
    return std::move(*yaml);
}

Result<void> ManifestUpdate::replace(std::string_view text) const {
    auto replaced = file_.replace(text);
    // The entry of the file just read holds its old content: a new file has
    // taken its path, or it was written over. Where another link still reaches
    // it, the next lookup there reads it again.
    if (replaced) ManifestCache::instance().forget(file_.identity());
    return replaced;
}

Result<void> add_to_manifest_yaml(const ReaderConfig& reader, const std::string& path, std::string_view reader_id,
                                  const WaitStep& wait) {
    CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait));
    update.section().readers_config.insert_or_assign(std::string(reader_id), reader);
    CORVANE_TRY_ASSIGN(text, update.render());
    return update.replace(text);
}

}  // namespace corvane

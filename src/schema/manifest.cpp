#include "schema/manifest.hpp"

#include "schema/decoder.hpp"
#include "schema/writer.hpp"

namespace corvane {

namespace {

template <class Section>
Result<Section> take_section(YamlResult<ManifestMap<Section>>&& sections) {
    if (!sections) return std::unexpected(from_yaml_error(std::move(sections.error())));
    Section* section = sections->find(kManifestKey);
    if (section == nullptr) return std::unexpected(ConfigError::serialization("No corvane key found in manifest"));
    return std::move(*section);
}

}  // namespace

Result<OptionManifestConfig> read_from_manifest_yaml(const std::string& path) {
    const auto text = read_text_file(path);
    if (!text) return std::unexpected(ConfigError::file_not_found(path));
    return take_section(parse_manifest_yaml<OptionManifestConfig>(*text));
}

Result<ReaderConfig> read_reader_from_manifest_yaml(const std::string& path, std::string_view reader_id) {
    const auto text = read_text_file(path);
    if (!text) return std::unexpected(ConfigError::file_not_found(path));
    CORVANE_TRY_ASSIGN(section, take_section(parse_manifest_yaml(*text, ReaderFilter{kManifestKey, reader_id})));
    ReaderConfig* reader = section.readers_config.find(reader_id);
    if (reader == nullptr) {
        return std::unexpected(
            ConfigError::invalid_value("No reader with id " + std::string(reader_id) + " found in manifest.yaml"));
    }
    return std::move(*reader);
}

Result<ManifestUpdate> ManifestUpdate::open(const std::string& path, const WaitStep& wait) {
    CORVANE_TRY_ASSIGN(file, LockedFile::open(path, wait));
    auto text = file.read_text();
    if (!text) return std::unexpected(ConfigError::file_not_found(path));
    CORVANE_TRY_ASSIGN(section, take_section(parse_manifest_yaml<ManifestConfig>(*text)));
    return ManifestUpdate(std::move(file), std::move(*text), std::move(section));
}

Result<std::string> ManifestUpdate::render() const {
    auto yaml = write_manifest_yaml(kManifestKey, section_);
    if (!yaml) return std::unexpected(from_yaml_error(std::move(yaml.error())));
    return std::move(*yaml);
}

Result<void> add_to_manifest_yaml(const ReaderConfig& reader, const std::string& path, std::string_view reader_id,
                                  const WaitStep& wait) {
    CORVANE_TRY_ASSIGN(update, ManifestUpdate::open(path, wait));
    update.section().readers_config.insert_or_assign(std::string(reader_id), reader);
    CORVANE_TRY_ASSIGN(text, update.render());
    return update.replace(text);
}

}  // namespace corvane

// The decoded manifests of recent calls, so that a file that has not changed
// since it was last read needs no parse.
//
// An entry belongs to a file, not to a path: it is found by the device and
// inode of the file the caller has open, so a path that now names another
// file (a rename over it, a new symlink target, another working directory)
// finds that file's entry or none.
//
// An entry answers only for the bytes it was decoded from. Whether the file
// still holds them is decided in one of two ways:
// - by content: the file is read again and compared with the cached bytes;
// - by its stamp (size, modification and change times, inode), when the file
//   was already "old" when those bytes were read: its change time lay more
//   than a safety margin before the moment the read began. Any later change
//   of the file then gets a change time after that moment (the kernel takes
//   file times from the clock, and nothing can set the change time), so a
//   stamp that is still the same proves that the bytes are. A file changed
//   too shortly before it was read (several writes can share one clock tick)
//   is compared by content until it is old enough. The shortcut is used only
//   on local file systems whose times come from this machine's clock.
//
// Decoded outcomes, errors included, are kept beside the bytes. Entries and
// outcomes are immutable once published and shared, so a caller keeps using
// what it found while other threads replace or evict the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/config_error.hpp"
#include "schema/records.hpp"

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

// The lookup form's outcome for the `corvane` section: the section (all of
// its readers, or only `only_reader` when the decoding kept just that one) or
// the error. Only the error of a missing reader depends on the caller's id.
struct LookupOutcome {
    Result<OptionManifestConfig> section;
    std::optional<std::string> only_reader;
    // Every reader was kept, and every top-level section of the manifest sets
    // all of its server settings. The update form then decodes the same text
    // to the same records (it differs from the lookup form only in requiring
    // those settings), so an update can take them instead of parsing.
    bool serves_update = false;

    // Whether this outcome answers a lookup of `reader_id`.
    bool answers(std::string_view reader_id) const {
        return !section || !only_reader || *only_reader == reader_id;
    }
};

// One cached version of one file.
struct CachedManifest {
    FileStamp stamp;
    // The stamp alone proves that the file still holds `text`.
    bool stamp_proves_content = false;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const LookupOutcome> lookup;
    // Bytes held by the text and the outcomes, as the budget counts them.
    std::size_t footprint = 0;
};

// The bytes the decoded records hold: their own size and what their texts
// and maps allocate.
std::size_t footprint_of(const LookupOutcome& outcome);

class ManifestCache {
public:
    // At most this many files, and this many bytes of texts and decoded
    // records together; least recently used out first. A file whose entry
    // alone is over the budget is not kept.
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;

    // The one cache of the process.
    static ManifestCache& instance();

    // A moment taken before a file's stamp and content are read, on the
    // clock that file times come from.
    static std::int64_t now_ns();

    // The entry of the file with `stamp`, when the stamp alone shows that the
    // file is unchanged since the entry's bytes were read.
    std::shared_ptr<const CachedManifest> find_unchanged(const FileStamp& stamp);

    // The entry of the file with `stamp`'s device and inode, whatever its
    // stamp; the caller compares the content.
    std::shared_ptr<const CachedManifest> find_any(const FileStamp& stamp);

    // Publishes the entry of a file read whole: `text` was read from the file
    // open at `fd` after `read_began_ns`, with `before` its stamp taken after
    // that moment and before the read, and `after` its stamp once read.
    // `base`, when given, is the entry whose bytes `text` was found equal to;
    // its outcome is kept unless `lookup` replaces it. A file without links
    // (removed, or replaced by a rename) is dropped instead: no path reaches it.
    void publish(int fd, std::int64_t read_began_ns, const FileStamp& before, const FileStamp& after,
                 std::shared_ptr<const std::string> text, std::shared_ptr<const CachedManifest> base,
                 std::shared_ptr<const LookupOutcome> lookup);

    // Drops the entry of the file with `stamp`'s device and inode.
    void forget(const FileStamp& stamp);

    // Drops every entry.
    void clear();

    struct Counts {
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };
    Counts counts();

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    struct Slot {
        Key key;
        std::shared_ptr<const CachedManifest> entry;
    };

    std::shared_ptr<const CachedManifest> find_locked(const Key& key);
    void erase_locked(const Key& key, std::vector<std::shared_ptr<const CachedManifest>>& dropped);

    std::mutex mutex_;
    std::list<Slot> order_;  // most recently used first
    std::map<Key, std::list<Slot>::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace corvane

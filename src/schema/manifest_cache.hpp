// The decoded manifests of recent lookups, so that a file that has not
// changed since it was last read needs no parse. Updates never use it: they
// decide from the bytes they read under their lock.
//
// An entry belongs to a file, not to a path: it is found by the device and
// inode of the file the caller has open, so a path that now names another
// file (a rename over it, a new symlink target, another working directory)
// finds that file's entry or none.
//
// An entry answers only for the bytes it was decoded from. Whether the file
// still holds them is decided in one of two ways:
// - by content: the file is read again and compared with the cached bytes;
// - by its stamp (size, modification and change times, inode), when two
//   reads under that stamp found the same bytes, the file was already "old"
//   when the later one began (its change time lay more than a safety margin
//   before that moment), and that read is less than kRecheckInterval ago. Most changes of a file move its
//   change time past that moment, so a stamp that is still the same shows
//   that the bytes are, and the shortcut is used only on local file systems
//   whose times come from this machine's clock. Some changes move no time at
//   all (writes through a shared memory mapping) or move it before the bytes
//   (a write that stalls midway), so the stamp is trusted only for a while:
//   at least once a kRecheckInterval the file is read and compared again, and
//   any change is seen then.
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
#include "schema/file_io.hpp"
#include "schema/records.hpp"

namespace corvane {

// The lookup form's outcome for the `corvane` section: the section (all of
// its readers, or only `only_reader` when the decoding kept just that one) or
// the error. Only the error of a missing reader depends on the caller's id.
struct LookupOutcome {
    Result<OptionManifestConfig> section;
    std::optional<std::string> only_reader;

    // Whether this outcome answers a lookup of `reader_id`.
    bool answers(std::string_view reader_id) const {
        return !section || !only_reader || *only_reader == reader_id;
    }
};

// One cached version of one file.
struct CachedManifest {
    FileStamp stamp;
    // The stamp alone shows that the file still holds `text`, until
    // kRecheckInterval after `read_at`.
    bool stamp_proves_content = false;
    std::int64_t read_at = 0;  // steady_ns() when the read of `text` began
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
    // records together; least recently used out first.
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;
    // A file whose entry alone is over the budget is kept alone, in place of
    // every other, where the entry holds at most kLargeEntryFactor times the
    // file's bytes and at most kLargestEntryBytes (a large manifest's text and
    // records take about 3.4 times its size): a caller that asks such a
    // manifest for every reader, one call each, then has it decoded once.
    // Any other is not kept.
    static constexpr std::size_t kLargeEntryFactor = 4;
    static constexpr std::size_t kLargestEntryBytes = std::size_t{1} << 30;

    // How long a stamp may vouch for bytes read once.
    static constexpr std::int64_t kRecheckInterval = 1'000'000'000;  // ns

    // The cache of the process.
    static ManifestCache& instance();

    // The moment a file's stamp and content begin to be read: on the clock
    // that file times come from, and on the steady clock.
    struct Moment {
        std::int64_t wall_ns = 0;
        std::int64_t steady_ns = 0;
    };
    static Moment now();

    // The entry of the file with `stamp`, when the stamp alone shows that the
    // file is unchanged since the entry's bytes were read, at `moment`.
    std::shared_ptr<const CachedManifest> find_unchanged(const FileStamp& stamp, const Moment& moment);

    // The entry of the file with `stamp`'s device and inode, whatever its
    // stamp; the caller compares the content.
    std::shared_ptr<const CachedManifest> find_any(const FileStamp& stamp);

    // Publishes the entry of a file read whole: `text` was read from the file
    // open at `fd` after `read_began`, with `before` its stamp taken after
    // that moment and before the read, and `after` its stamp once read.
    // `base`, when given, is the entry whose bytes `text` was found equal to;
    // its outcome is kept unless `lookup` replaces it. A file without links
    // (removed, or replaced by a rename) is dropped instead: no path reaches it.
    void publish(int fd, const Moment& read_began, const FileStamp& before, const FileStamp& after,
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

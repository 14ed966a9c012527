#include "schema/manifest_cache.hpp"

#include <pthread.h>
#include <sys/vfs.h>
#include <time.h>

#include <variant>
#include <vector>

namespace corvane {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// File systems whose times come from this machine's clock, at nanosecond or
// whole-second granularity. Network and user-space file systems (NFS, SMB,
// FUSE, 9p) take times from another clock or none, FAT keeps two-second
// modification times: their files are always compared by content.
bool times_from_local_clock(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x794C7630:  // overlayfs: the times of the file system beneath
            return true;
        default:
            return false;
    }
}

// How long before the start of a read the file's last change must lie for its
// stamp to prove the content afterwards. A change is stamped with the kernel's
// coarse clock, which lags the clock read here by at most one tick (10 ms at
// the slowest tick rate), truncated to the file system's granularity. A change
// time with a fraction of a second shows nanosecond granularity; a whole
// second may come from a file system that keeps only seconds.
std::int64_t change_margin_ns(const FileStamp& stamp) {
    return stamp.changed_ns % kNsPerSecond != 0 ? kNsPerSecond / 10 : 2 * kNsPerSecond;
}

std::int64_t to_ns(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

std::size_t heap_bytes(const std::string& text) {
    // Short texts live inside the string object itself.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::size_t heap_bytes(const std::optional<std::string>& text) { return text ? heap_bytes(*text) : 0; }

std::size_t readers_footprint(const ReaderMap& readers) {
    // Per entry: the record and its id in the entry list, and the index's
    // node with its own copy of the id.
    constexpr std::size_t kIndexNode = sizeof(void*) * 2 + sizeof(std::string) + sizeof(std::size_t);
    std::size_t bytes = 0;
    for (const auto& [id, reader] : readers) {
        bytes += sizeof(ReaderMap::Entry) + kIndexNode + 2 * heap_bytes(id);
        for (const auto& field : kReaderFields) {
            std::visit(
                [&](auto member) {
                    using T = std::remove_cvref_t<decltype(reader.*member)>;
                    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
                        bytes += heap_bytes(reader.*member);
                    }
                },
                field.member);
        }
    }
    return bytes;
}

std::size_t section_footprint(const Result<OptionManifestConfig>& section) {
    if (!section) return sizeof(ConfigError) + section.error().text().size();
    return sizeof(OptionManifestConfig) + heap_bytes(section->server_config.repository_path) +
           readers_footprint(section->readers_config);
}

}  // namespace

std::size_t footprint_of(const LookupOutcome& outcome) {
    return sizeof(LookupOutcome) + section_footprint(outcome.section) +
           (outcome.only_reader ? heap_bytes(*outcome.only_reader) : 0);
}

ManifestCache& ManifestCache::instance() {
    // Never destroyed: a thread may still be in a call while the process exits.
    static ManifestCache* cache = [] {
        static ManifestCache* const made = new ManifestCache;
        // A child forked while another thread holds the lock would wait for
        // it forever: the fork waits for the lock, and both sides let go.
        ::pthread_atfork([] { made->mutex_.lock(); }, [] { made->mutex_.unlock(); }, [] { made->mutex_.unlock(); });
        return made;
    }();
    return *cache;
}

ManifestCache::Moment ManifestCache::now() {
    struct timespec wall;
    struct timespec steady;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &steady);
    return {to_ns(wall), to_ns(steady)};
}

std::shared_ptr<const CachedManifest> ManifestCache::find_unchanged(const FileStamp& stamp, const Moment& moment) {
    std::lock_guard lock(mutex_);
    auto entry = find_locked({stamp.device, stamp.inode});
    if (entry && entry->stamp_proves_content && entry->stamp == stamp &&
        moment.steady_ns - entry->read_at < kRecheckInterval) {
        return entry;
    }
    return nullptr;
}

std::shared_ptr<const CachedManifest> ManifestCache::find_any(const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    return find_locked({stamp.device, stamp.inode});
}

void ManifestCache::publish(int fd, const Moment& read_began, const FileStamp& before, const FileStamp& after,
                            std::shared_ptr<const std::string> text, std::shared_ptr<const CachedManifest> base,
                            std::shared_ptr<const LookupOutcome> lookup) {
    if (after.links == 0) {
        forget(after);
        return;
    }
    auto entry = std::make_shared<CachedManifest>();
    entry->stamp = after;
    // A stamp that moved during the read, or a change too close to its start,
    // proves nothing: the next call compares the content again. Nor do bytes
    // read only once: a read during a write that stalled midway gets half of
    // each text under the final stamp, and a second read finds them changed.
    entry->stamp_proves_content = base && base->stamp == after && before == after &&
                                  after.changed_ns + change_margin_ns(after) < read_began.wall_ns &&
                                  times_from_local_clock(fd);
    entry->read_at = read_began.steady_ns;
    entry->lookup = lookup ? std::move(lookup) : (base ? base->lookup : nullptr);
    entry->text = std::move(text);
    entry->footprint =
        sizeof(CachedManifest) + entry->text->capacity() + (entry->lookup ? footprint_of(*entry->lookup) : 0);

    const Key key{after.device, after.inode};
    // Entries that go are destroyed after the lock is released: freeing a
    // large manifest's records takes a while.
    std::vector<std::shared_ptr<const CachedManifest>> dropped;
    std::lock_guard lock(mutex_);
    erase_locked(key, dropped);
    if (entry->footprint > kBudgetBytes) {
        if (entry->footprint > kLargeEntryFactor * entry->text->size() || entry->footprint > kLargestEntryBytes) {
            dropped.push_back(std::move(entry));
            return;
        }
        // Kept alone.
        while (!order_.empty()) erase_locked(order_.back().key, dropped);
    }
    while (!order_.empty() && (order_.size() >= kMaxEntries || bytes_ + entry->footprint > kBudgetBytes)) {
        erase_locked(order_.back().key, dropped);
    }
    bytes_ += entry->footprint;
    order_.push_front(Slot{key, std::move(entry)});
    index_.emplace(key, order_.begin());
}

void ManifestCache::forget(const FileStamp& stamp) {
    std::vector<std::shared_ptr<const CachedManifest>> dropped;
    std::lock_guard lock(mutex_);
    erase_locked({stamp.device, stamp.inode}, dropped);
}

void ManifestCache::clear() {
    std::list<Slot> dropped;
    std::lock_guard lock(mutex_);
    index_.clear();
    dropped.swap(order_);
    bytes_ = 0;
}

ManifestCache::Counts ManifestCache::counts() {
    std::lock_guard lock(mutex_);
    return {order_.size(), bytes_};
}

std::shared_ptr<const CachedManifest> ManifestCache::find_locked(const Key& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->entry;
}

void ManifestCache::erase_locked(const Key& key, std::vector<std::shared_ptr<const CachedManifest>>& dropped) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    bytes_ -= it->second->entry->footprint;
    dropped.push_back(std::move(it->second->entry));
    order_.erase(it->second);
    index_.erase(it);
}

}  // namespace corvane

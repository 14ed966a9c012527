#include "schema/key_scan.hpp"

namespace corvane {

std::vector<UnknownKey> find_unknown_keys(const EventList& events) {
    KeyScan scan(events);
    scan.run();
    return std::move(scan).every_unknown_key();
}

}  // namespace corvane

#include "schema/records.hpp"

namespace corvane {

Value to_value_tree(const ReaderConfig& reader) {
    Value::Map map;
    map.reserve(kReaderFieldCount);
    for (const auto& field : kReaderFields) {
        Value value;
        std::visit(Overloaded{
                       [&](std::string ReaderConfig::*m) { value.data = reader.*m; },
                       [&](std::optional<std::string> ReaderConfig::*m) {
                           if (reader.*m) value.data = *(reader.*m);
                       },
                       [&](auto m) {
                           if (reader.*m) value.data = static_cast<std::uint64_t>(*(reader.*m));
                       },
                   },
                   field.member);
        map.emplace_back(std::string(field.name), std::move(value));
    }
    return Value{std::move(map)};
}

}  // namespace corvane

// Builds arbitrary records from the fuzzer's bytes, writes them as a manifest
// and reads it back: every text the writer emits must read back as the same
// text, so the records read back must equal the records written, in the
// update form and in the lookup form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "fuzz/records_input.hpp"
#include "schema/records.hpp"
#include "schema/validate.hpp"

using namespace corvane;
using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string key = in.ConsumeBool() ? std::string("corvane") : text(in);
    ManifestConfig section;
    section.server_config = server(in);
    const std::size_t readers = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t i = 0; i < readers; ++i) {
        std::string id = text(in);
        ReaderConfig r = reader(in);
        // The record's own checks must never fail in any other way than with findings.
        if (auto valid = validate(r); !valid) fuzz::check_error_text(valid.error());
        section.readers_config.insert_or_assign(std::move(id), std::move(r));
    }
    fuzz::check_round_trip(key, section);
    return 0;
}

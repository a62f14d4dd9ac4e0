// Caller JSON: parse, canonical rewrite. Whatever parses is free of NUL bytes
// and no longer parses once a NUL follows it; its canonical text parses again
// to exactly itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json_canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto parsed = kel::parse_json(text, &error);
    if (!parsed) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(!kel::parse_json(std::string(text) + '\0' + "{}").has_value());
    const std::string once = kel::canonical(*parsed);
    const auto reparsed = kel::parse_json(once);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(kel::canonical(*reparsed) == once);
    return 0;
}

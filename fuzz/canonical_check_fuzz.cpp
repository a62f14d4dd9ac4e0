// The canonical-form check against the rewrite it stands in for: a text the
// check accepts parses and rewrites to exactly itself, and the rewrite of
// every text that parses is accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canonical_check.hpp"
#include "fuzz_check.hpp"
#include "json_canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool accepted = kel::is_canonical_json(text);
    const auto parsed = kel::parse_json(text);
    if (accepted) {
        FUZZ_CHECK(parsed.has_value());
        FUZZ_CHECK(kel::canonical(*parsed) == text);
    }
    if (parsed) {
        const std::string rewritten = kel::canonical(*parsed);
        FUZZ_CHECK(kel::is_canonical_json(rewritten));
        FUZZ_CHECK(accepted == (rewritten == text));
    }
    return 0;
}

// The canonical-form check and the direct rewrite against the parser and
// writer they stand in for: a text the check accepts parses and rewrites to
// exactly itself, the rewrite of every text that parses is accepted, and the
// direct rewrite, when it takes a text, writes what the parser and writer do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/canonical_check.hpp"
#include "json/canonical_rewrite.hpp"
#include "json/json_canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool accepted = kel::is_canonical_json(text);
    const auto parsed = kel::parse_json(text);
    std::string direct = "kept";
    const bool taken = kel::append_canonical_direct(direct, text);
    if (!parsed) {
        FUZZ_CHECK(!accepted && !taken && direct == "kept");
        return 0;
    }
    const std::string rewritten = kel::canonical(*parsed);
    FUZZ_CHECK(kel::is_canonical_json(rewritten));
    FUZZ_CHECK(accepted == (rewritten == text));
    FUZZ_CHECK(taken ? direct == "kept" + rewritten : direct == "kept");
    return 0;
}

// Machine-readable queries: a refusal always names a position; an accepted
// query holds no NUL byte, is refused once a NUL follows it, and reads back
// the same when written out again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "json/json_text.hpp"
#include "json/query_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = kel::parse_machine_query(text);
    if (const auto* fault = std::get_if<std::string>(&result)) {
        FUZZ_CHECK(fault->find(" line ") != std::string::npos);
        return 0;
    }
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(std::holds_alternative<std::string>(kel::parse_machine_query(std::string(text) + '\0')));
    const auto& query = std::get<kel::MachineQuery>(result);
    std::string rewritten = "{\"action\":";
    kel::append_json_string(rewritten, query.action);
    rewritten += ",\"payload\":" + kel::canonical(query.payload) + "}";
    const auto again = kel::parse_machine_query(rewritten);
    const auto* same = std::get_if<kel::MachineQuery>(&again);
    FUZZ_CHECK(same != nullptr);
    FUZZ_CHECK(same->action == query.action);
    FUZZ_CHECK(kel::canonical(same->payload) == kel::canonical(query.payload));
    return 0;
}

// An empty ICU common-data package, linked in place of the 30 MB data
// archive. The tokenizer needs only lower-case mapping and character
// properties, whose tables are compiled into the ICU common library itself;
// nothing it calls opens a data item. A call that did need one would find
// nothing here and end with an ICU error status, which the tokenizer reports
// as an internal fault rather than guessing.
#include <cstdint>

#include <unicode/udata.h>
#include <unicode/utypes.h>

namespace {

// The layout of a common-data package: header size and magic bytes, the
// data info, then a table of contents with no entries.
struct EmptyCommonData {
    uint16_t header_size;
    uint8_t magic1, magic2;
    UDataInfo info;
    char padding[8];
    uint32_t count, reserved;
    int32_t no_entries[4];
};

}  // namespace

extern "C" U_EXPORT const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x43, 0x6d, 0x6e, 0x44},  // "CmnD": a table-of-contents package
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {0, 0, 0, 0, 0, 0, 0, 0},
    0,
    0,
    {0, 0, 0, 0},
};

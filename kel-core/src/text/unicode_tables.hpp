// The tokenizer's Unicode data, generated from the Unicode Character
// Database by scripts/gen_unicode_tables.py into unicode_tables.cpp. One
// record per code point, found through two small tables: the record of code
// point c is kRecords[kBlocks[kBlockOf[c / 128] * 128 + c % 128]].
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::unicode {

enum CharFlag : uint8_t {
    kLowerKeptInToken = 1,   // the lower-cased character is Alphabetic, Nd, Nl or No
    kLowerWhiteSpace = 2,    // the lower-cased character is White_Space
    kCased = 4,
    kCaseIgnorable = 8,
    kSpecialLower = 16,      // a full mapping (kFullLowerMappings) or the final-sigma rule
};

struct CharRecord {
    int32_t lower_delta;  // simple lower-case mapping: c + lower_delta
    uint8_t flags;
};

// A lower-case mapping to several characters, each lower-case already.
struct FullLowerMapping {
    char32_t cp;
    uint8_t length;
    char32_t mapped[3];
};

extern const char kVersion[];
extern const CharRecord kRecords[];
extern const uint8_t kBlocks[];
extern const uint16_t kBlockOf[];
extern const FullLowerMapping kFullLowerMappings[];
extern const size_t kFullLowerMappingCount;

constexpr char32_t kCodePointLimit = 0x110000;

// The record of a code point below kCodePointLimit.
inline const CharRecord& record_of(char32_t cp) { return kRecords[kBlocks[kBlockOf[cp >> 7] * 128u + (cp & 127u)]]; }

}  // namespace kel::unicode

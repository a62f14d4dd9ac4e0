#!/usr/bin/env python3
"""Writes kel-core/src/text/unicode_tables.cpp, the tokenizer's Unicode
data, from the files of the Unicode Character Database (Debian's
unicode-data package puts them in /usr/share/unicode).

For every code point the tables give its simple lower-case mapping (as a
difference) and what the tokenizer needs to know: whether the lower-cased
character is White_Space or kept in a token (Alphabetic or a numeric
category Nd, Nl, No), whether the character is Cased or Case_Ignorable (the
final-sigma context), and whether its lower-case mapping is special: a full
mapping of several characters, or the final-sigma rule. Only mappings that
hold in every language are taken.

    python3 scripts/gen_unicode_tables.py [--ucd DIR]          # rewrite the file
    python3 scripts/gen_unicode_tables.py [--ucd DIR] --check  # exit 1 if it differs
"""
import argparse
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = REPO / "kel-core" / "src" / "text" / "unicode_tables.cpp"
LIMIT = 0x110000
BLOCK = 128  # code points per second-stage block

KEEP_IN_TOKEN = 1
WHITE_SPACE = 2
CASED = 4
CASE_IGNORABLE = 8
SPECIAL_LOWER = 16


def ranges(path, wanted):
    """Code points of each property in `wanted`, from a file of
    `first..last ; Property` lines."""
    found = {name: set() for name in wanted}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cps, prop = (field.strip() for field in line.split(";")[:2])
        if prop not in found:
            continue
        first, _, last = cps.partition("..")
        found[prop].update(range(int(first, 16), int(last or first, 16) + 1))
    return found


def unicode_data(path):
    """General category and simple lower-case mapping of every code point
    (ranges given by their First and Last lines included)."""
    category = ["Cn"] * LIMIT
    lower = list(range(LIMIT))
    range_start = None
    for line in path.read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        cp = int(fields[0], 16)
        if fields[1].endswith(", First>"):
            range_start = cp
            continue
        first = range_start if fields[1].endswith(", Last>") else cp
        range_start = None
        for c in range(first, cp + 1):
            category[c] = fields[2]
            if fields[13]:
                lower[c] = int(fields[13], 16)
    return category, lower


def special_lower(path):
    """Lower-case mappings of SpecialCasing.txt: unconditional full mappings,
    and the code points whose mapping depends on the final-sigma context."""
    full, final_sigma = {}, set()
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(";")]
        cp = int(fields[0], 16)
        mapped = [int(x, 16) for x in fields[1].split()]
        conditions = fields[4].split() if len(fields) > 4 and fields[4] else []
        if not conditions:
            full[cp] = mapped
        elif conditions == ["Final_Sigma"]:
            final_sigma.add(cp)
        # Conditions naming a language apply to that language only.
    return full, final_sigma


def build(ucd):
    category, lower = unicode_data(ucd / "UnicodeData.txt")
    core = ranges(ucd / "DerivedCoreProperties.txt", ["Alphabetic", "Cased", "Case_Ignorable"])
    white_space = ranges(ucd / "PropList.txt", ["White_Space"])["White_Space"]
    full, final_sigma = special_lower(ucd / "SpecialCasing.txt")
    version = re.search(r"DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt",
                        (ucd / "DerivedCoreProperties.txt").read_text(encoding="utf-8")).group(1)

    def kept(c):
        return c in core["Alphabetic"] or category[c] in ("Nd", "Nl", "No")

    def lowered_class(c):
        return (KEEP_IN_TOKEN if kept(c) else 0) | (WHITE_SPACE if c in white_space else 0)

    # Full mappings of one character are the simple mapping already.
    full = {cp: mapped for cp, mapped in full.items() if mapped != [lower[cp]]}
    # The tokenizer writes the characters of a special mapping as they are,
    # classed as themselves: they must be lower-case already.
    for cp in list(full) + [lower[c] for c in final_sigma]:
        for m in full.get(cp, [cp]):
            assert lower[m] == m, f"U+{cp:04X} maps to U+{m:04X}, which is not lower-case"
    assert final_sigma == {0x03A3}, "the tokenizer knows the final-sigma rule of U+03A3 only"

    records, record_index = [], {}
    stage2 = []
    for cp in range(LIMIT):
        flags = lowered_class(lower[cp])
        flags |= CASED if cp in core["Cased"] else 0
        flags |= CASE_IGNORABLE if cp in core["Case_Ignorable"] else 0
        flags |= SPECIAL_LOWER if cp in full or cp in final_sigma else 0
        record = (lower[cp] - cp, flags)
        if record not in record_index:
            record_index[record] = len(records)
            records.append(record)
        stage2.append(record_index[record])
    assert len(records) <= 256

    blocks, block_index, stage1 = [], {}, []
    for start in range(0, LIMIT, BLOCK):
        block = tuple(stage2[start:start + BLOCK])
        if block not in block_index:
            block_index[block] = len(blocks)
            blocks.append(block)
        stage1.append(block_index[block])
    assert len(blocks) * BLOCK <= 0x10000

    return version, records, stage1, blocks, full


def rows(values, per_line, width=None):
    text = [str(v) if width is None else f"{v:#0{width}x}" for v in values]
    return "\n".join("    " + ", ".join(text[i:i + per_line]) + "," for i in range(0, len(text), per_line))


def render(version, records, stage1, blocks, full):
    special = "\n".join(
        f"    {{0x{cp:04X}, {len(m)}, {{{', '.join(f'0x{c:04X}' for c in m)}}}}},"
        for cp, m in sorted(full.items()))
    max_full = max(len(m) for m in full.values())
    return f"""\
// Generated by scripts/gen_unicode_tables.py from the Unicode Character
// Database {version}; do not edit. A core test regenerates it and fails when
// it differs.
#include "text/unicode_tables.hpp"

namespace kel::unicode {{

const char kVersion[] = "{version}";

const CharRecord kRecords[{len(records)}] = {{
{rows([f"{{{d}, {f}}}" for d, f in records], 6)}
}};

// {len(blocks)} blocks of {BLOCK} code points, each entry an index into kRecords.
const uint8_t kBlocks[{BLOCK * len(blocks)}] = {{
{rows([v for block in blocks for v in block], 16)}
}};

// Block number of each run of {BLOCK} code points.
const uint16_t kBlockOf[{len(stage1)}] = {{
{rows(stage1, 16)}
}};

const FullLowerMapping kFullLowerMappings[{len(full)}] = {{
{special}
}};
const size_t kFullLowerMappingCount = {len(full)};
static_assert(sizeof(kFullLowerMappings[0].mapped) / sizeof(char32_t) >= {max_full});

}}  // namespace kel::unicode
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ucd", type=pathlib.Path, default=pathlib.Path("/usr/share/unicode"))
    parser.add_argument("--check", action="store_true", help="compare with the committed file instead of writing it")
    args = parser.parse_args()
    text = render(*build(args.ucd))
    if args.check:
        if OUTPUT.read_text(encoding="utf-8") != text:
            print(f"{OUTPUT} differs from the tables generated from {args.ucd}", file=sys.stderr)
            return 1
        print(f"{OUTPUT} matches {args.ucd}")
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())

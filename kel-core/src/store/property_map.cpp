/*
 * Stores a node's causal property map as one packed block of varints and reads it in place. Length
 * helpers measure each part, so `pack` and `from_writes` allocate exactly once and write in place
 * with matching writers. Readers such as `value`, `members`, `all` and `find_entry` walk the block
 * with the get and skip helpers, skipping whole entries by their body-length prefix. A write
 * unpacks to `MapState`, applies the protocol there and packs again. The text views that readers
 * return point into the block, so they last only until the next write or assignment replaces it.
 */
#include "store/property_map.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "store/varint.hpp"

namespace kel {
namespace {

// Packed form of an empty map: no dots, no entries, no deferred removals.
constexpr uint8_t kEmptyMap[3] = {0, 0, 0};

// A varint length followed by the bytes: "abc" takes 1 + 3 = 4 bytes.
size_t text_length(std::string_view s) { return varint::length(s.size()) + s.size(); }

// A dot count, then an actor and a counter per dot: one dot with actor 1 and counter 5 takes 3
// bytes.
size_t clock_length(const VClock& c) {
    size_t n = varint::length(c.dots.size());
    for (const Dot& d : c.dots) n += varint::length(d.actor) + varint::length(d.counter);
    return n;
}

// A removal count, then per removal its clock, an item count and each item as a text.
size_t deferred_length(const std::vector<Deferred>& ds) {
    size_t n = varint::length(ds.size());
    for (const Deferred& d : ds) {
        n += clock_length(d.clock) + varint::length(d.items.size());
        for (const std::string& s : d.items) n += text_length(s);
    }
    return n;
}

// Only the body: the symbol and body-length varints in front of it are counted by the caller. The
// sum must follow the same field order that `pack` writes.
size_t entry_body_length(const Entry& e) {
    size_t n = clock_length(e.clock) + clock_length(e.val.clock) + varint::length(e.val.members.size());
    for (const Member& m : e.val.members) n += text_length(m.text) + clock_length(m.clock);
    return n + deferred_length(e.val.deferred);
}

// The writers below fill space measured by the lengths above and return the end.
uint8_t* write_text(uint8_t* p, std::string_view s) {
    // The caller has measured room with `text_length`; nothing is checked here.
    p = varint::write(p, s.size());
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

uint8_t* write_clock(uint8_t* p, const VClock& c) {
    p = varint::write(p, c.dots.size());
    for (const Dot& d : c.dots) {
        p = varint::write(p, d.actor);
        p = varint::write(p, d.counter);
    }
    return p;
}

uint8_t* write_deferred(uint8_t* p, const std::vector<Deferred>& ds) {
    p = varint::write(p, ds.size());
    for (const Deferred& d : ds) {
        p = write_clock(p, d.clock);
        p = varint::write(p, d.items.size());
        for (const std::string& s : d.items) p = write_text(p, s);
    }
    return p;
}

// Returns a view into the block, not a copy, and moves `p` past the text.
std::string_view get_text(const uint8_t*& p) {
    const uint64_t n = varint::get(p);
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
}

// Reserves from the stored count, so a dot count that is too large would reserve before any dot is
// read.
VClock get_clock(const uint8_t*& p) {
    VClock c;
    const uint64_t n = varint::get(p);
    c.dots.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t actor = varint::get(p);
        const uint64_t counter = varint::get(p);
        c.dots.push_back({actor, counter});
    }
    return c;
}

// The fast path applies only when the count byte is 1 and the two bytes after it are both one-byte
// varints. For example, 01 01 05 is skipped as three bytes. Any other clock is walked as a count
// followed by two varints per dot.
inline void skip_clock(const uint8_t*& p) {
    // Nearly every clock is one dot of one-byte numbers (a record's writer
    // is actor 1): three bytes. A count of one is followed by two varints,
    // so the two bytes after it are there to look at.
    if (p[0] == 1 && (p[1] | p[2]) < 0x80) {
        p += 3;
        return;
    }
    const uint64_t n = varint::get(p);
    for (uint64_t i = 0; i < 2 * n; ++i) varint::get(p);
}

void skip_deferred(const uint8_t*& p) {
    const uint64_t n = varint::get(p);
    for (uint64_t i = 0; i < n; ++i) {
        skip_clock(p);
        const uint64_t items = varint::get(p);
        for (uint64_t j = 0; j < items; ++j) get_text(p);
    }
}

// The newness of a member's clock: the largest counter over its dots, ignoring actors, and 0 for a
// clock with no dots.
uint64_t clock_max(const uint8_t*& p) {
    uint64_t m = 0;
    const uint64_t n = varint::get(p);
    for (uint64_t i = 0; i < n; ++i) {
        varint::get(p);
        m = std::max(m, varint::get(p));
    }
    return m;
}

// Unlike the readers, this copies each item into an owned string.
std::vector<Deferred> get_deferred(const uint8_t*& p) {
    std::vector<Deferred> ds(varint::get(p));
    for (Deferred& d : ds) {
        d.clock = get_clock(p);
        d.items.resize(varint::get(p));
        for (std::string& s : d.items) s = std::string(get_text(p));
    }
    return ds;
}

// Members of an entry body positioned after the two clocks, in yield order.
std::vector<std::string_view> members_in_yield_order(const uint8_t* p) {
    // Reads each member's text and the largest counter in its clock.
    const uint64_t n = varint::get(p);
    std::vector<std::pair<std::string_view, uint64_t>> ms;
    ms.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::string_view text = get_text(p);
        ms.push_back({text, clock_max(p)});
    }
    // Newest first by largest counter. Because the sort is stable, members with equal counters
    // keep their stored, first-added order. Example: a(3), b(5), c(3) gives b, a, c.
    std::stable_sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string_view> out;
    out.reserve(n);
    for (const auto& m : ms) out.push_back(m.first);
    return out;
}

}  // namespace

// Copies exactly the walked length. An empty source leaves `data_` null.
PropertyMap::PropertyMap(const PropertyMap& other) {
    if (other.data_) {
        const size_t size = other.packed_size();
        data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
        std::memcpy(data_.get(), other.data_.get(), size);
    }
}

// Walks the map clock, skips each entry by its body-length prefix without parsing the body, then
// walks the map's removals. The bytes consumed are the size.
size_t PropertyMap::packed_size() const {
    if (!data_) return 0;
    const uint8_t* p = data_.get();
    skip_clock(p);
    const uint64_t n = varint::get(p);
    for (uint64_t i = 0; i < n; ++i) {
        varint::get(p);  // name
        // The varint read here is the body length; adding it skips the whole body.
        p += varint::get(p);
    }
    skip_deferred(p);
    return static_cast<size_t>(p - data_.get());
}

// Builds the output from `begin()`, so an empty map writes its three zero bytes. Only each symbol
// varint changes. The clock, entry count, body-length prefixes, bodies and removals are copied
// byte for byte.
void PropertyMap::append_portable(std::string& out) const {
    const uint8_t* p = begin();
    auto copy = [&](const uint8_t* from, const uint8_t* to) {
        out.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
    };
    const uint8_t* start = p;
    skip_clock(p);
    const uint64_t n = varint::get(p);
    copy(start, p);
    // Ten bytes hold the longest varint of a 64-bit value.
    uint8_t length[10];
    for (uint64_t i = 0; i < n; ++i) {
        const std::string_view name = symbol_text(static_cast<Symbol>(varint::get(p)));
        const uint8_t* body_start = p;
        const uint64_t body = varint::get(p);
        // Replaces the symbol with the name's length and bytes.
        copy(length, varint::write(length, name.size()));
        out.append(name);
        copy(body_start, p + body);
        p += body;
    }
    start = p;
    skip_deferred(p);
    copy(start, p);
}

// Builds the copy first and then move-assigns it. If the copy throws, `*this` is unchanged.
PropertyMap& PropertyMap::operator=(const PropertyMap& other) {
    if (this != &other) *this = PropertyMap(other);
    return *this;
}

// Points to the static empty form when `data_` is null, so walkers need no null check.
const uint8_t* PropertyMap::begin() const { return data_ ? data_.get() : kEmptyMap; }

PropertyMap PropertyMap::pack(const MapState& state) {
    PropertyMap out;
    // An empty state stays null rather than being allocated, so it has the same single
    // representation that `from_packed` gives.
    if (state.clock.dots.empty() && state.entries.empty() && state.deferred.empty()) return out;
    // Exact size first, then one allocation written in place: a load packs
    // every node of a snapshot, so no intermediate buffer is grown byte by byte.
    // Symbol and body length per entry; records have a handful of entries.
    std::pair<Symbol, size_t> inline_names[16];
    std::vector<std::pair<Symbol, size_t>> more_names;
    std::pair<Symbol, size_t>* names = inline_names;
    // Up to 16 entries use the stack array; more use the vector.
    if (state.entries.size() > std::size(inline_names)) {
        more_names.resize(state.entries.size());
        names = more_names.data();
    }
    size_t total = clock_length(state.clock) + varint::length(state.entries.size()) + deferred_length(state.deferred);
    for (size_t i = 0; i < state.entries.size(); ++i) {
        const size_t body = entry_body_length(state.entries[i].second);
        // The symbol is interned here because its varint width enters `total`.
        names[i] = {intern(state.entries[i].first), body};
        total += varint::length(names[i].first) + varint::length(body) + body;
    }
    // Checked before allocating, so an oversized map allocates nothing.
    if (total > UINT32_MAX) throw std::length_error("property map too large");
    out.data_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    // The writes below must produce exactly `total` bytes, in the order the length helpers counted
    // them.
    uint8_t* p = write_clock(out.data_.get(), state.clock);
    p = varint::write(p, state.entries.size());
    for (size_t i = 0; i < state.entries.size(); ++i) {
        const Entry& entry = state.entries[i].second;
        p = varint::write(p, names[i].first);
        p = varint::write(p, names[i].second);
        p = write_clock(p, entry.clock);
        p = write_clock(p, entry.val.clock);
        p = varint::write(p, entry.val.members.size());
        for (const Member& m : entry.val.members) {
            p = write_text(p, m.text);
            p = write_clock(p, m.clock);
        }
        p = write_deferred(p, entry.val.deferred);
    }
    write_deferred(p, state.deferred);
    return out;
}

PropertyMap PropertyMap::from_writes(uint64_t actor,
                                     std::initializer_list<std::pair<std::string_view, std::string_view>> properties) {
    struct Write {
        std::string_view name;
        std::string_view value;
        uint64_t counter;
    };
    Write writes[16];
    const size_t n = properties.size();
    // More than 16 writes take the general path, since the fixed arrays hold only 16.
    bool general = n > 16;
    if (!general) {
        uint64_t counter = 0;
        for (const auto& [name, value] : properties) {
            // The counter is set to the input position plus 1 before sorting, so a later write
            // keeps the higher counter.
            writes[counter] = {name, value, counter + 1};
            ++counter;
        }
        std::sort(writes, writes + n, [](const Write& a, const Write& b) { return a.name < b.name; });
        // After sorting, a repeated name can only appear as two adjacent equal names.
        for (size_t i = 1; i < n; ++i) general |= writes[i].name == writes[i - 1].name;
    }
    if (general) {  // repeated names: let the protocol merge them
        MapState state;
        for (const auto& [name, value] : properties) state.write(actor, name, value);
        return pack(state);
    }
    // Zero writes give the null empty map; an empty list never sets `general`.
    if (n == 0) return PropertyMap();
    // Exact size first, then one allocation written in place.
    const size_t actor_len = varint::length(actor);
    // One dot-count byte (always 1), the actor varint and the counter varint.
    auto dot_len = [&](uint64_t counter) { return 1 + actor_len + varint::length(counter); };
    Symbol syms[16];
    size_t body_len[16];
    // The map clock is one dot carrying `n`, the last counter. Then come the entry-count varint
    // and the map's zero removal byte.
    size_t total = dot_len(n) + varint::length(n) + 1;
    for (size_t i = 0; i < n; ++i) {
        syms[i] = intern(writes[i].name);
        // Three one-dot clocks and two single bytes: the member count and the zero removal count.
        // Example: actor 1, counter 1 and value "x" give 3·3 + 2 + 1 + 1 = 13 bytes.
        body_len[i] = 3 * dot_len(writes[i].counter) + 2 + varint::length(writes[i].value.size()) + writes[i].value.size();
        total += varint::length(syms[i]) + varint::length(body_len[i]) + body_len[i];
    }
    if (total > UINT32_MAX) throw std::length_error("property map too large");
    PropertyMap out;
    out.data_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    uint8_t* p = out.data_.get();
    // Writes a one-dot clock for `actor` at `counter`.
    auto put_dot = [&](uint64_t counter) {
        *p++ = 1;
        p = varint::write(p, actor);
        p = varint::write(p, counter);
    };
    put_dot(n);
    p = varint::write(p, n);
    for (size_t i = 0; i < n; ++i) {
        p = varint::write(p, syms[i]);
        p = varint::write(p, body_len[i]);
        put_dot(writes[i].counter);  // entry clock
        put_dot(writes[i].counter);  // set clock
        *p++ = 1;                    // one member
        p = varint::write(p, writes[i].value.size());
        std::memcpy(p, writes[i].value.data(), writes[i].value.size());
        p += writes[i].value.size();
        put_dot(writes[i].counter);  // member clock
        *p++ = 0;                    // no deferred removals
    }
    *p++ = 0;  // no deferred removals in the map
    return out;
}

// Does no validation: the caller's decoder has checked the bytes. The three zero bytes of the
// empty map become null, keeping one empty representation.
PropertyMap PropertyMap::from_packed(const uint8_t* bytes, size_t size) {
    PropertyMap out;
    if (size == sizeof(kEmptyMap) && std::memcmp(bytes, kEmptyMap, size) == 0) return out;
    out.data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    std::memcpy(out.data_.get(), bytes, size);
    return out;
}

// Copies every text into owned strings and turns symbols back into names, so the result does not
// depend on the block.
MapState PropertyMap::unpack() const {
    MapState state;
    const uint8_t* p = begin();
    state.clock = get_clock(p);
    const uint64_t n = varint::get(p);
    state.entries.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const auto name = static_cast<Symbol>(varint::get(p));
        // The body length is read and not used, because every field of the body is parsed.
        varint::get(p);  // body length
        Entry entry;
        entry.clock = get_clock(p);
        entry.val.clock = get_clock(p);
        entry.val.members.resize(varint::get(p));
        for (Member& m : entry.val.members) {
            m.text = std::string(get_text(p));
            m.clock = get_clock(p);
        }
        entry.val.deferred = get_deferred(p);
        state.entries.emplace_back(std::string(symbol_text(name)), std::move(entry));
    }
    state.deferred = get_deferred(p);
    return state;
}

// A linear scan over the entries comparing symbols; bodies that do not match are skipped by their
// length.
const uint8_t* PropertyMap::find_entry(Symbol name) const {
    if (!data_) return nullptr;
    const uint8_t* p = data_.get();
    skip_clock(p);
    const uint64_t n = varint::get(p);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t sym = varint::get(p);
        const uint64_t len = varint::get(p);
        if (sym == name) return p;
        p += len;
    }
    return nullptr;
}

// Takes the member with the largest clock counter. On a tie the earlier one wins, which matches
// the first of `members`.
std::optional<std::string_view> PropertyMap::value(Symbol name) const {
    const uint8_t* p = find_entry(name);
    if (!p) return std::nullopt;
    skip_clock(p);
    skip_clock(p);
    const uint64_t n = varint::get(p);
    if (n == 0) return std::nullopt;
    std::string_view best = get_text(p);
    // With a single member, its clock is never read.
    if (n == 1) return best;
    uint64_t best_counter = clock_max(p);
    for (uint64_t i = 1; i < n; ++i) {
        std::string_view text = get_text(p);
        const uint64_t c = clock_max(p);
        if (c > best_counter) {
            best = text;
            best_counter = c;
        }
    }
    return best;
}

std::optional<std::vector<std::string_view>> PropertyMap::members(Symbol name) const {
    const uint8_t* p = find_entry(name);
    if (!p) return std::nullopt;
    skip_clock(p);
    skip_clock(p);
    return members_in_yield_order(p);
}

// Advancing `p` by `len` from the body start does not depend on how far the member walk read.
std::vector<std::pair<Symbol, std::vector<std::string_view>>> PropertyMap::all() const {
    std::vector<std::pair<Symbol, std::vector<std::string_view>>> out;
    if (!data_) return out;
    const uint8_t* p = data_.get();
    skip_clock(p);
    const uint64_t n = varint::get(p);
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const auto sym = static_cast<Symbol>(varint::get(p));
        const uint64_t len = varint::get(p);
        const uint8_t* body = p;
        skip_clock(body);
        skip_clock(body);
        out.emplace_back(sym, members_in_yield_order(body));
        p += len;
    }
    return out;
}

// Costs a full unpack and repack. Replacing the block frees the old one, so views returned earlier
// by the readers must not be used after this call.
void PropertyMap::write(uint64_t actor, std::string_view name, std::string_view value) {
    MapState state = unpack();
    state.write(actor, name, value);
    *this = pack(state);
}

}  // namespace kel

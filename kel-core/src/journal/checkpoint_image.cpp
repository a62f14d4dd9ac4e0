#include "journal/checkpoint_image.hpp"

#include <stdexcept>
#include <type_traits>

#include "journal/checksummed_output.hpp"
#include "journal/crc32c.hpp"
#include "store/little_endian.hpp"

namespace kel {
namespace {

constexpr std::string_view kMagic = "KELCKPT1";
constexpr size_t kCrcBytes = 4;

template <int N>
void put(OutputBuffer& out, uint64_t v) {
    char b[N];
    store_little_endian<N>(b, v);
    out.append(b, N);
}
void put_text(OutputBuffer& out, std::string_view s) {
    put<8>(out, s.size());
    out.append(s);
}

class ImageReader {
public:
    explicit ImageReader(std::string_view bytes) : rest_(bytes) {}
    template <int N>
    uint64_t get() {
        need(N);
        const uint64_t v = load_little_endian<N>(rest_.data());
        rest_.remove_prefix(N);
        return v;
    }
    std::string_view text() {
        const uint64_t n = get<8>();
        need(n);
        std::string_view s = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return s;
    }
    // A count of items of at least `min_bytes` each.
    uint64_t count(uint64_t min_bytes) {
        const uint64_t n = get<8>();
        if (n > rest_.size() / min_bytes) throw std::runtime_error("a count beyond the end of the image");
        return n;
    }
    bool done() const { return rest_.empty(); }

private:
    void need(uint64_t n) {
        if (n > rest_.size()) throw std::runtime_error("an image that ends early");
    }
    std::string_view rest_;
};

void read_header(ImageReader& r, CheckpointHeader& h) {
    const uint64_t version = r.get<4>();
    if (version != kCheckpointFormatVersion)
        throw std::runtime_error("checkpoint format version " + std::to_string(version) + ", this module reads " +
                                 std::to_string(kCheckpointFormatVersion));
    h.generation = r.get<8>();
    h.salt = r.get<8>();
    h.last_lsn = r.get<8>();
    const uint64_t has_base = r.get<1>();
    const uint64_t size = r.get<8>();
    if (has_base > 1) throw std::runtime_error("a base snapshot flag that is neither 0 nor 1");
    const auto crc = static_cast<uint32_t>(r.get<4>());
    if (has_base) h.base = CheckpointBase{size, crc};
}

// The image without magic and checksum, once both are checked.
std::optional<std::string> body_of(std::string_view image, std::string_view& body) {
    if (image.size() < kMagic.size() + kCrcBytes || image.substr(0, kMagic.size()) != kMagic)
        return "not a checkpoint image";
    const std::string_view covered = image.substr(0, image.size() - kCrcBytes);
    const uint32_t stored = static_cast<uint32_t>(static_cast<uint8_t>(image[covered.size()])) |
             static_cast<uint32_t>(static_cast<uint8_t>(image[covered.size() + 1])) << 8 |
             static_cast<uint32_t>(static_cast<uint8_t>(image[covered.size() + 2])) << 16 |
             static_cast<uint32_t>(static_cast<uint8_t>(image[covered.size() + 3])) << 24;
    if (crc32c(covered) != stored) return "a checkpoint image that fails its checksum";
    body = covered.substr(kMagic.size());
    return std::nullopt;
}

// Hands `read` a reader of a checked body past its header (into `header`);
// returns why the body does not read.
template <class Read>
std::optional<std::string> read_body(std::string_view body, CheckpointHeader& header, Read&& read) {
    try {
        ImageReader r(body);
        read_header(r, header);
        return read(r);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

void write_checkpoint_image(const CheckpointHeader& h, const GraphArena& arena, const BM25Index& index,
                            OutputBuffer& target) {
    ChecksummedOutput out(target);
    out.append(kMagic);
    put<4>(out, kCheckpointFormatVersion);
    put<8>(out, h.generation);
    put<8>(out, h.salt);
    put<8>(out, h.last_lsn);
    put<1>(out, h.base ? 1 : 0);
    put<8>(out, h.base ? h.base->size : 0);
    put<4>(out, h.base ? h.base->crc : 0);
    const std::vector<uint32_t> free = arena.nodes.free_order();
    put<8>(out, free.size());
    for (uint32_t i : free) put<4>(out, i);
    uint64_t documents = 0;
    index.for_each_document([&](const auto&, const auto&) { ++documents; });
    put<8>(out, documents);
    index.for_each_document([&](const auto& id, const std::vector<std::pair<std::string_view, uint32_t>>& terms) {
        if constexpr (std::is_same_v<std::decay_t<decltype(id)>, NodeKey>) {
            put<1>(out, 0);
            put<4>(out, id.idx);
            put<4>(out, id.version);
        } else {
            put<1>(out, 1);
            put_text(out, id);
        }
        put<8>(out, terms.size());
        for (const auto& [term, count] : terms) {
            put_text(out, term);
            put<4>(out, count);
        }
    });
    out.flush();
    put<4>(target, out.crc());
    target.flush();
}

std::optional<std::string> read_checkpoint_header(std::string_view image, CheckpointHeader& header,
                                                  CheckpointBody* body) {
    std::string_view checked;
    if (auto err = body_of(image, checked)) return err;
    if (auto err = read_body(checked, header, [](ImageReader&) -> std::optional<std::string> { return std::nullopt; }))
        return err;
    if (body) body->bytes = checked;
    return std::nullopt;
}

std::optional<std::string> read_checkpoint_free_order(CheckpointBody body, GraphArena& arena) {
    CheckpointHeader header;
    return read_body(body.bytes, header, [&](ImageReader& r) -> std::optional<std::string> {
        std::vector<uint32_t> free(r.count(4));
        for (uint32_t& i : free) i = static_cast<uint32_t>(r.get<4>());
        if (!arena.nodes.restore_free_order(free)) return "a free slot order that does not fit the snapshot";
        return std::nullopt;
    });
}

std::optional<std::string> read_checkpoint_documents(CheckpointBody body, BM25Index& index) {
    CheckpointHeader header;
    return read_body(body.bytes, header, [&](ImageReader& r) -> std::optional<std::string> {
        const uint64_t free = r.count(4);
        for (uint64_t i = 0; i < free; ++i) r.get<4>();
        const uint64_t documents = r.count(1 + 8 + 8);
        std::vector<std::pair<std::string_view, uint32_t>> terms;
        for (uint64_t d = 0; d < documents; ++d) {
            const uint64_t kind = r.get<1>();
            NodeKey key;
            std::string_view id;
            if (kind == 0) {
                key.idx = static_cast<uint32_t>(r.get<4>());
                key.version = static_cast<uint32_t>(r.get<4>());
            } else if (kind == 1) {
                id = r.text();
            } else {
                return "a document id of unknown kind " + std::to_string(kind);
            }
            terms.resize(r.count(8 + 1 + 4));
            for (auto& [term, count] : terms) {
                term = r.text();
                count = static_cast<uint32_t>(r.get<4>());
                if (term.empty() || count == 0) return "a document term that is empty or never occurs";
            }
            if (kind == 0) {
                index.add_counted_document(key, terms);
            } else {
                index.add_counted_document(id, terms);
            }
        }
        if (!r.done()) return "bytes after the last document";
        return std::nullopt;
    });
}

std::optional<std::string> read_checkpoint_image(std::string_view image, GraphArena& arena, BM25Index& index) {
    CheckpointHeader header;
    CheckpointBody body;
    if (auto err = read_checkpoint_header(image, header, &body)) return err;
    if (auto err = read_checkpoint_free_order(body, arena)) return err;
    return read_checkpoint_documents(body, index);
}

}  // namespace kel

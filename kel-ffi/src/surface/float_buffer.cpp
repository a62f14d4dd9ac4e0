#include "surface/float_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "vector/cpu_features.hpp"

namespace kel {
namespace {

// A buffer view, released however the scope is left.
class HeldBuffer {
public:
    // False, with no error pending, when `o` refuses this request.
    bool acquire(PyObject* o, int flags) {
        if (PyObject_GetBuffer(o, &view_, flags) < 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The slot functions the interpreter installs in a class whose __getitem__
// or __buffer__ is written in Python, read once from a throwaway class. The
// interpreter lock may be let go while the class is made, so two threads can
// both read them: they find the same values.
struct PythonWrittenSlots {
    std::atomic<bool> known{false};
    std::atomic<void*> item{nullptr};
    std::atomic<void*> buffer{nullptr};  // null where __buffer__ is not a slot
};

const PythonWrittenSlots* python_written_slots() {
    static PythonWrittenSlots slots;
    if (slots.known.load(std::memory_order_acquire)) return &slots;
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* len = builtins ? PyObject_GetAttrString(builtins, "len") : nullptr;
    PyObject* members = len ? Py_BuildValue("{s:O,s:O}", "__getitem__", len, "__buffer__", len) : nullptr;
    PyObject* probe = members ? PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                                     "ItemProbe", members)
                              : nullptr;
    if (probe) {
        auto* type = reinterpret_cast<PyTypeObject*>(probe);
        slots.item.store(PyType_GetSlot(type, Py_sq_item), std::memory_order_relaxed);
        slots.buffer.store(PyType_GetSlot(type, Py_bf_getbuffer), std::memory_order_relaxed);
        slots.known.store(true, std::memory_order_release);
    }
    Py_XDECREF(probe);
    Py_XDECREF(members);
    Py_XDECREF(len);
    Py_XDECREF(builtins);
    PyErr_Clear();
    return probe ? &slots : nullptr;
}

// True when `type` gives out its items and its buffer with code compiled into
// an extension: then the items are the buffer's values. A class with its own
// __getitem__ or __buffer__ in Python (a masked array, say) may give other
// items, and keeps the item-by-item path.
bool items_from_compiled_code(PyTypeObject* type) {
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) return true;  // no Python class is static
    const PythonWrittenSlots* written = python_written_slots();
    if (!written) return false;
    return PyType_GetSlot(type, Py_sq_item) != written->item.load(std::memory_order_relaxed) &&
           PyType_GetSlot(type, Py_bf_getbuffer) != written->buffer.load(std::memory_order_relaxed);
}

enum class FloatItems { Other, Float32, Float64 };

// The item type of a struct-module format naming one native float32 or
// float64: "f", "@f", "=f", and "<f" or ">f"/"!f" where that is the
// machine's own byte order.
FloatItems float_items(const char* format) {
    if (!format) return FloatItems::Other;  // no format means unsigned bytes
    constexpr bool little = std::endian::native == std::endian::little;
    const char order = *format;
    if (order == '@' || order == '=' || order == (little ? '<' : '>') || (!little && order == '!')) ++format;
    if (format[0] == '\0' || format[1] != '\0') return FloatItems::Other;
    if (format[0] == 'f') return FloatItems::Float32;
    if (format[0] == 'd') return FloatItems::Float64;
    return FloatItems::Other;
}

// Float32 items as the item-by-item path gives them back, widened to Python
// floats and narrowed again: every value the same, a signalling NaN made
// quiet (its payload kept). Every query vector passes through here, so the
// machines that have them get a copy built for wider vector registers.
[[gnu::always_inline]] inline void quiet_signalling_nans_in(float* values, size_t count) {
    constexpr uint32_t kMagnitude = 0x7FFFFFFFu, kInfinity = 0x7F800000u, kQuiet = 0x00400000u;
    const auto quiet = [&](size_t i) {
        uint32_t bits;
        std::memcpy(&bits, values + i, 4);
        bits |= (bits & kMagnitude) > kInfinity ? kQuiet : 0u;
        std::memcpy(values + i, &bits, 4);
    };
    // Blocks of a fixed length, which the compiler turns into vector code.
    constexpr size_t kBlock = 16;
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock)
        for (size_t k = 0; k < kBlock; ++k) quiet(i + k);
    for (; i < count; ++i) quiet(i);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void quiet_signalling_nans_avx2(float* values, size_t count) {
    quiet_signalling_nans_in(values, count);
}
#endif

void quiet_signalling_nans(float* values, size_t count) {
#if defined(__x86_64__)
    if (cpu_has_avx2()) return quiet_signalling_nans_avx2(values, count);
#endif
    quiet_signalling_nans_in(values, count);
}

// Copies float32 values from memory that need not be aligned; when it is,
// without filling `out` with zeros first.
void copy_floats(const void* from, size_t count, std::vector<float>& out) {
    if (reinterpret_cast<uintptr_t>(from) % alignof(float) == 0) {
        const auto* floats = static_cast<const float*>(from);
        out.assign(floats, floats + count);
    } else {
        out.resize(count);
        if (count > 0) std::memcpy(out.data(), from, 4 * count);
    }
}

// Float64 items narrowed as the item-by-item path narrows each Python float.
void narrow(const unsigned char* bytes, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        double d;
        std::memcpy(&d, bytes + 8 * i, 8);  // a view need not be aligned
        out[i] = static_cast<float>(d);
    }
}

}  // namespace

bool read_float_buffer(PyObject* o, Py_ssize_t n, Py_ssize_t limit, std::vector<float>& out) {
    if (!PyObject_CheckBuffer(o) || !items_from_compiled_code(Py_TYPE(o))) return false;
    HeldBuffer held;
    if (!held.acquire(o, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& v = held.view();
    const FloatItems items = float_items(v.format);
    const Py_ssize_t width = items == FloatItems::Float32 ? 4 : 8;
    if (items == FloatItems::Other || v.ndim != 1 || v.shape[0] != n || v.itemsize != width || v.suboffsets ||
        (n > 1 && v.strides && v.strides[0] != width))
        return false;
    const size_t count = static_cast<size_t>(std::min(n, limit));
    if (items == FloatItems::Float64) {
        out.resize(count);
        narrow(static_cast<const unsigned char*>(v.buf), out.data(), count);
    } else {
        copy_floats(v.buf, count, out);
        quiet_signalling_nans(out.data(), count);
    }
    return true;
}

}  // namespace kel

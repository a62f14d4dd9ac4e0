// Entering and leaving the module: binding positional and keyword arguments
// to the names of a signature text, converting each by its C++ parameter
// type, running the operation and turning its outcome into a Python object or
// exception. No C++ exception crosses into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "outcome.hpp"

namespace kel {

struct Param {
    std::string name;
    PyObject* default_value = nullptr;  // owned; null for a required parameter
};

struct Signature {
    std::string name;
    std::vector<Param> params;
};

// Reads "name(a, b=None, limit=5)". Defaults are Python literals: None or an
// integer.
Signature parse_signature(std::string_view text);

// Fills `bound` (one borrowed object per parameter) or raises TypeError in the
// interpreter's usual wording and returns false.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound);

// The class derived directly from BaseException for internal faults.
PyObject* panic_exception();
void raise_error(const Error& error);
void raise_panic(const char* message);

// Raises TypeError "argument '<name>': <message>".
void raise_argument_error(const char* name, const std::string& message);
// Prefixes the pending exception with the argument text when it is a
// TypeError; other classes are left unchanged.
void prefix_pending_type_error(const char* name);

template <class T>
struct Convert;

template <>
struct Convert<std::string_view> {
    static bool from(PyObject* o, std::string_view& out, const char* name);
};
template <>
struct Convert<std::optional<std::string_view>> {
    static bool from(PyObject* o, std::optional<std::string_view>& out, const char* name);
};
template <>
struct Convert<std::vector<float>> {
    static bool from(PyObject* o, std::vector<float>& out, const char* name);
};
template <>
struct Convert<std::optional<std::vector<float>>> {
    static bool from(PyObject* o, std::optional<std::vector<float>>& out, const char* name);
};
template <>
struct Convert<double> {
    static bool from(PyObject* o, double& out, const char* name);
};
template <>
struct Convert<uint64_t> {
    static bool from(PyObject* o, uint64_t& out, const char* name);
};
template <>
struct Convert<uint8_t> {
    static bool from(PyObject* o, uint8_t& out, const char* name);
};
template <>
struct Convert<int64_t> {
    static bool from(PyObject* o, int64_t& out, const char* name);
};

PyObject* to_python(const std::string& s);
inline PyObject* to_python(bool b) { return PyBool_FromLong(b); }

// Runs an operation, converting its outcome; internal faults become
// PanicException.
template <class F>
PyObject* run_operation(F&& f) {
    try {
        auto outcome = f();
        if (!outcome.ok()) {
            raise_error(outcome.error());
            return nullptr;
        }
        return to_python(outcome.value());
    } catch (const std::bad_alloc&) {
        raise_panic("memory allocation failed");
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("internal fault");
    }
    return nullptr;
}

template <auto Fn>
struct Entry;

template <class R, class... A, R (*Fn)(A...)>
struct Entry<Fn> {
    static constexpr size_t arity = sizeof...(A);

    static Signature& signature() {
        static Signature sig;
        return sig;
    }

    static PyObject* noargs(PyObject*, PyObject*) { return run_operation([] { return Fn(); }); }

    static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PyObject* bound[arity > 0 ? arity : 1];
        if (!bind_arguments(signature(), args, nargs, kwnames, bound)) return nullptr;
        return invoke(bound, std::index_sequence_for<A...>{});
    }

private:
    template <size_t... I>
    static PyObject* invoke(PyObject** bound, std::index_sequence<I...>) {
        std::tuple<std::decay_t<A>...> values;
        const Signature& sig = signature();
        const bool ok = (Convert<std::decay_t<A>>::from(bound[I], std::get<I>(values), sig.params[I].name.c_str()) &&
                         ...);
        if (!ok) return nullptr;
        return run_operation([&] { return Fn(std::get<I>(values)...); });
    }
};

// One row of the function table.
struct FunctionRow {
    const char* signature;
    const char* doc_sentence;
    PyCFunction entry;
    int flags;
    Signature* parsed;  // filled at registration; null for no-argument functions
};

template <auto Fn>
FunctionRow row(const char* signature, const char* doc_sentence = "") {
    using E = Entry<Fn>;
    if constexpr (E::arity == 0) {
        return {signature, doc_sentence, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::noargs)),
                METH_NOARGS, nullptr};
    } else {
        return {signature, doc_sentence, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
                METH_FASTCALL | METH_KEYWORDS, &E::signature()};
    }
}

}  // namespace kel

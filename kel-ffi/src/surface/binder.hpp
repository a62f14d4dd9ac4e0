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
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_text.hpp"
#include "store/guarded.hpp"
#include "surface/commit_wait.hpp"
#include "surface/interpreter_lock.hpp"
#include "surface/operations.hpp"
#include "surface/outcome.hpp"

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
// kel_journal.JournalError, derived from OSError.
PyObject* journal_error_class();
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
struct Convert<QueryVector> {
    static bool from(PyObject* o, QueryVector& out, const char* name);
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

// What an internal fault says: a fixed text, or the exception's own. A
// refused write is no fault: it is the journal's error.
struct Fault {
    const char* fixed = nullptr;
    std::string text;
    bool refused = false;
    const char* message() const { return fixed ? fixed : text.c_str(); }
};

// Runs f, catching every C++ exception: true when it returned, else false
// with the fault in `fault`. No Python call may happen inside f when it runs
// without the interpreter lock.
template <class F>
bool catch_faults(F&& f, Fault& fault) noexcept {
    try {
        f();
        return true;
    } catch (const std::bad_alloc&) {
        fault.fixed = "memory allocation failed";
    } catch (const WriteRefused& e) {
        try {
            fault.text = e.what();
            fault.refused = true;
        } catch (...) {
            fault.fixed = "memory allocation failed";
        }
    } catch (const std::exception& e) {
        try {
            fault.text = e.what();
        } catch (...) {
            fault.fixed = "memory allocation failed";
        }
    } catch (...) {
        fault.fixed = "internal fault";
    }
    return false;
}

// Runs an operation, converting its outcome; internal faults become
// PanicException. `Release`: the operation runs without the interpreter lock.
template <bool Release, class F>
PyObject* run_operation(F&& f) {
    std::optional<decltype(f())> outcome;
    Fault fault;
    bool ran;
    if constexpr (Release) {
        Py_BEGIN_ALLOW_THREADS;
        ran = catch_faults([&] { outcome.emplace(f()); }, fault);
        Py_END_ALLOW_THREADS;
    } else {
        InterpreterLockHeld held;
        ran = catch_faults([&] { outcome.emplace(f()); }, fault);
    }
    if (!ran) {
        if (fault.refused) {
            raise_error(Error{ErrorKind::Journal, std::move(fault.text)});
        } else {
            raise_panic(fault.message());
        }
        return nullptr;
    }
    // With durable mode on, the call returns once its changes are as durable
    // as the journal promises; the wait lets the interpreter lock go.
    if (const CommitWait* commit = commit_wait.load(std::memory_order_acquire); commit && commit->pending()) {
        std::optional<std::string> failure;
        Py_BEGIN_ALLOW_THREADS;
        failure = commit->wait();
        Py_END_ALLOW_THREADS;
        if (failure) {
            raise_error(Error{ErrorKind::Journal, std::move(*failure)});
            return nullptr;
        }
    }
    if (!outcome->ok()) {
        raise_error(outcome->error());
        return nullptr;
    }
    PyObject* result = to_python(outcome->value());
    if constexpr (std::is_same_v<std::decay_t<decltype(outcome->value())>, std::string>)
        recycle_json_text(std::move(outcome->value()));
    return result;
}

template <auto Fn>
struct OperationEntry;

template <class R, class... A, R (*Fn)(A...)>
struct OperationEntry<Fn> {
    static constexpr size_t arity = sizeof...(A);

    static Signature& signature() {
        static Signature sig;
        return sig;
    }

    static constexpr bool releases = kReleasesInterpreterLock<Fn>;

    static PyObject* noargs(PyObject*, PyObject*) { return run_operation<releases>([] { return Fn(); }); }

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
        bool converted = false;
        Fault fault;
        // Conversion allocates too: its faults end like the operation's.
        if (!catch_faults(
                [&] {
                    converted = (Convert<std::decay_t<A>>::from(bound[I], std::get<I>(values),
                                                                sig.params[I].name.c_str()) &&
                                 ...);
                },
                fault)) {
            PyErr_Clear();
            raise_panic(fault.message());
            return nullptr;
        }
        if (!converted) return nullptr;
        return run_operation<releases>([&] { return Fn(std::get<I>(values)...); });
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

// The method definitions of a module's function table, each with its doc
// text ("<signature>\n--\n\n<sentence>", from which the interpreter derives
// __text_signature__), built once; they live as long as the process.
PyMethodDef* method_defs_of(const std::vector<FunctionRow>& rows);

template <auto Fn>
FunctionRow row(const char* signature, const char* doc_sentence = "") {
    using E = OperationEntry<Fn>;
    if constexpr (E::arity == 0) {
        return {signature, doc_sentence, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::noargs)),
                METH_NOARGS, nullptr};
    } else {
        return {signature, doc_sentence, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
                METH_FASTCALL | METH_KEYWORDS, &E::signature()};
    }
}

}  // namespace kel

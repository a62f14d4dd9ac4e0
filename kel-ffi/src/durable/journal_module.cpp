// The kel_journal module: durable mode for the engine of kel_graph. It is
// built into the same shared object as kel_graph (PyInit_kel_journal beside
// PyInit_kel_graph) and loaded from that file by the kel_journal package, so
// that both work on the one arena, text index and set of locks.
#include <string>
#include <vector>

#include "durable/durable_journal.hpp"
#include "surface/binder.hpp"

namespace kel {

Json journal_open(Text sync) {
    const auto mode = sync_mode_from_name(sync);
    if (!mode) return value_error("sync must be \"always\", \"batch\" or \"off\"");
    return DurableJournal::instance().open(*mode);
}

Json journal_close() { return DurableJournal::instance().close(); }

Json journal_status() { return DurableJournal::instance().status(); }

// Opening recovers and closing flushes: both may wait for the disk.
template <>
inline constexpr bool kReleasesInterpreterLock<journal_open> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<journal_close> = true;

namespace {

const std::vector<FunctionRow>& journal_table() {
    static const std::vector<FunctionRow> rows = {
        row<journal_open>("open(sync=\"always\")",
                          "Open durable mode on the snapshot files' folder (the current directory), recovering what "
                          "it holds, or, after a close in this process with nothing changed since, starting a new "
                          "checkpoint from memory; returns a JSON report."),
        row<journal_close>("close()", "Flush the journal and leave durable mode; returns a JSON message. A failure "
                                      "that a call already raised is not raised again."),
        row<journal_status>("status()", "Describe the open journal as JSON: path, sync mode, records and bytes "
                                        "since the last checkpoint, last flush."),
    };
    return rows;
}

PyMethodDef* journal_method_defs() {
    static PyMethodDef* defs = method_defs_of(journal_table());
    return defs;
}

int exec_journal_module(PyObject* module) {
    install_lock_wait_hooks();
    if (PyModule_AddFunctions(module, journal_method_defs()) != 0) return -1;
    PyObject* error = journal_error_class();
    if (!error) return -1;
    Py_INCREF(error);
    if (PyModule_AddObject(module, "JournalError", error) != 0) {
        Py_DECREF(error);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot journal_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_journal_module)},
    {0, nullptr},
};

PyModuleDef journal_module_def = {
    PyModuleDef_HEAD_INIT,
    "kel_journal",
    "Durable mode for kel_graph: a journal of every change, checkpoints and recovery.",
    0,
    nullptr,
    journal_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kel_journal() {
    return PyModuleDef_Init(&kel::journal_module_def);
}

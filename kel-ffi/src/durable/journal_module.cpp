// The kel_journal module: durable mode for the engine of kel_graph. It is
// built into the same shared object as kel_graph (PyInit_kel_journal beside
// PyInit_kel_graph) and loaded from that file by the kel_journal package, so
// that both work on the one arena, text index and set of locks.
#include <string>
#include <vector>

#include "durable/durable_journal.hpp"
#include "durable/folder_backup.hpp"
#include "durable/folder_check.hpp"
#include "durable/folder_export.hpp"
#include "durable/folder_summary.hpp"
#include "surface/binder.hpp"

namespace kel {

Json journal_open(Text sync) {
    const auto mode = sync_mode_from_name(sync);
    if (!mode) return value_error("sync must be \"always\", \"batch\" or \"off\"");
    return DurableJournal::instance().open(*mode);
}

Json journal_close() { return DurableJournal::instance().close(); }

Json journal_status() { return DurableJournal::instance().status(); }

// Folders read from outside, without their lock (folder_reader.hpp).
Json check_folder(Text folder) { return check_memory_folder(std::string(folder)); }
Json summarize_folder(Text folder) { return summarize_memory_folder(std::string(folder)); }
Json export_folder(Text folder, int64_t fd, uint8_t embeddings) {
    if (fd < 0 || fd > INT32_MAX) return value_error("fd must be an open file descriptor");
    return export_memory_folder(std::string(folder), static_cast<int>(fd), embeddings != 0);
}
Json backup_folder(Text folder, Text dest) { return backup_memory_folder(std::string(folder), std::string(dest)); }

// Opening recovers and closing flushes: both may wait for the disk.
template <>
inline constexpr bool kReleasesInterpreterLock<journal_open> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<journal_close> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<check_folder> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<summarize_folder> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<export_folder> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<backup_folder> = true;

namespace {

const std::vector<FunctionRow>& journal_table() {
    static const std::vector<FunctionRow> rows = {
        row<journal_open>("open(sync=\"always\")",
                          "Open durable mode on the snapshot files' folder (the current directory), recovering what "
                          "it holds; returns a JSON report."),
        row<journal_close>("close()", "Flush the journal and leave durable mode; returns a JSON message."),
        row<journal_status>("status()", "Describe the open journal as JSON: path, sync mode, records and bytes "
                                        "since the last checkpoint, last flush."),
        row<check_folder>("check_folder(folder)",
                          "Check a memory folder's checkpoint, snapshots and journal records without its lock or "
                          "changing a byte; returns a JSON report of faults."),
        row<summarize_folder>("summarize_folder(folder)",
                              "Count a memory folder's nodes by type and its journal since the checkpoint, read "
                              "without its lock; returns JSON."),
        row<export_folder>("export_folder(folder, fd, embeddings=0)",
                           "Write every node of a memory folder as one JSON line to the file descriptor fd, read "
                           "without its lock; returns a JSON report."),
        row<backup_folder>("backup_folder(folder, dest)",
                           "Copy a memory folder consistently to the new folder dest, while a host may hold it; "
                           "returns a JSON report."),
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

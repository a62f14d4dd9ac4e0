// When an operation gives the interpreter lock away. Operations that can take
// long (scans whose cost grows with the arena, snapshot files, vector scans)
// run with it released from start to end; every other operation keeps it,
// since releasing costs more than such a call, but hands it away whenever it
// has to wait for the arena or index lock. So no thread ever waits for an
// engine lock while holding the interpreter lock, and the host keeps running.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "surface/operations.hpp"

namespace kel {

template <auto Fn>
inline constexpr bool kReleasesInterpreterLock = false;

template <>
inline constexpr bool kReleasesInterpreterLock<snapshot_arena> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<load_arena> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<hybrid_search> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<semantic_subgraph_traversal> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<calculate_persona_similarity> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<fetch_nodes_by_type> = true;
template <>
inline constexpr bool kReleasesInterpreterLock<fetch_all_knowledge_items> = true;

// Sets the engine's lock-wait hooks; called once when the module executes.
void install_lock_wait_hooks();

// Marks the running operation of this thread as holding the interpreter lock,
// so that a lock wait inside it hands the interpreter lock away.
class InterpreterLockHeld {
public:
    InterpreterLockHeld();
    ~InterpreterLockHeld();
    InterpreterLockHeld(const InterpreterLockHeld&) = delete;
    InterpreterLockHeld& operator=(const InterpreterLockHeld&) = delete;
};

}  // namespace kel

// Embeddings handed over as arrays: their floats read straight from the
// exporter's memory instead of one Python object at a time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace kel {

// Reads the first min(n, limit) items of `o` when it exports them as a
// one-dimensional, contiguous buffer of native float32 or float64 of the
// length `n` the sequence reports: the same floats the item-by-item
// conversion gives, without a call per item. False, with nothing read and no
// error pending, for any other object. The buffer is held only while read.
bool read_float_buffer(PyObject* o, Py_ssize_t n, Py_ssize_t limit, std::vector<float>& out);

}  // namespace kel

// The coroutine object, for the function type that makes coroutines and the
// exec step: creation, origin tracking, and the attributes both types share.
#pragma once

#include "body.hpp"

#include <cstddef>

namespace gg {

// A new coroutine of `f`, its bound parameters `first`, `second` and `third`
// borrowed (NULL past its own); NULL, the call's traceback entry added, on failure.
PyObject* new_coroutine(Function* f, PyObject* first, PyObject* second, PyObject* third = nullptr);

// Lets coroutines record where they were made (cr_origin), as native ones do.
bool prepare_origin_tracking();

// __name__ and __qualname__ of both types: a str field, which the getset
// entry's closure locates.
struct TextField {
    size_t offset;
    const char* name;
};

inline void* closure_of(const TextField& field)
{
    return const_cast<TextField*>(&field);
}

PyObject* get_text(PyObject* self, void* closure);
int set_text(PyObject* self, PyObject* value, void* closure);

// A getter that gives None.
PyObject* get_none(PyObject*, void*);

}  // namespace gg

// Owned references, and the truth test every path uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace gg {

// An owned (strong) reference. Borrowed references are plain PyObject*, so a
// signature shows at a glance which side owns what.
class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept
    {
        Ref old(std::move(*this));
        p_ = other.release();
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (possibly NULL, when the call that made it failed).
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept
    {
        Py_XINCREF(o);
        return Ref(o);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// The truth value, with the three singletons, exact str and objects whose
// type has neither __bool__ nor __len__ decided without a call.
inline int truth(PyObject* o)
{
    if (o == Py_True) {
        return 1;
    }
    if (o == Py_False || o == Py_None) {
        return 0;
    }
    if (PyUnicode_CheckExact(o)) {
        return PyUnicode_GET_LENGTH(o) != 0;
    }
    // PyObject_IsTrue asks these three slots in turn, and with none of them
    // the object is true.
    const PyTypeObject* type = Py_TYPE(o);
    if ((type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) &&
        (type->tp_as_mapping == nullptr || type->tp_as_mapping->mp_length == nullptr) &&
        (type->tp_as_sequence == nullptr || type->tp_as_sequence->sq_length == nullptr)) {
        return 1;
    }
    return PyObject_IsTrue(o);
}

}  // namespace gg

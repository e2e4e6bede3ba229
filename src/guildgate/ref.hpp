// Owned references, the truth test every path uses, and the argument array
// of a vectorcall this code fills.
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

// The argument array of a vectorcall made here: room for `n` arguments after
// one free entry in front (the one PY_VECTORCALL_ARGUMENTS_OFFSET lets the
// callee use), on the C stack for up to eight of them, else in a buffer that
// goes with the object. Empty, with MemoryError set, when there was no
// buffer to be had.
class ArgStack {
public:
    explicit ArgStack(Py_ssize_t n)
        : data_(n <= kOnStack ? small_ : PyMem_New(PyObject*, static_cast<size_t>(n) + 1))
    {
        if (data_ == nullptr) {
            PyErr_NoMemory();
        }
    }
    ~ArgStack()
    {
        if (data_ != small_) {
            PyMem_Free(data_);
        }
    }
    ArgStack(const ArgStack&) = delete;
    ArgStack& operator=(const ArgStack&) = delete;

    // The free entry; the arguments start at data() + 1.
    PyObject** data() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    static constexpr Py_ssize_t kOnStack = 8;
    PyObject* small_[kOnStack + 1];
    PyObject** data_;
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
    // PyObject_IsTrue asks these three of the type in turn, and with none of them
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

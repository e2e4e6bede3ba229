// Attribute reads and method calls on other objects, with the answers of
// their lookups kept per type and version tag (the attributes an object keeps
// in place read by the interpreter's own layout); isinstance answers.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace gg {

// What the attribute lookup adds to an AttributeError raised inside it: the
// name and the object, unless the error has them already.
void note_attribute_error(PyObject* obj, PyObject* name);

// o.name for a name known to be an exact str (one of the module's
// constants): the type's own tp_getattro, called as PyObject_GetAttr calls
// it, and an AttributeError given the name and the object as
// PyObject_GetAttr gives them.
inline Ref getattr_str(PyObject* o, PyObject* name)
{
    const getattrofunc get = Py_TYPE(o)->tp_getattro;
    if (get == nullptr) {
        return Ref::steal(PyObject_GetAttr(o, name));
    }
    PyObject* value = get(o, name);
    if (value == nullptr) {
        note_attribute_error(o, name);
    }
    return Ref::steal(value);
}

// o.name; a name that is no exact str goes the way PyObject_GetAttr takes it.
inline Ref getattr(PyObject* o, PyObject* name)
{
    if (!PyUnicode_CheckExact(name)) {
        return Ref::steal(PyObject_GetAttr(o, name));
    }
    return getattr_str(o, name);
}

// The interpreter's layout of the attributes an object keeps in place (its
// type has Py_TPFLAGS_INLINE_VALUES): right after the object's basic size, a
// header of one byte each (capacity, size, embedded, valid), then one value
// per entry of the type's shared keys (ht_cached_keys), in their order; the
// object's dict, once made, is a pointer in front of the object. The offsets
// are checked against the interpreter's own headers where attributes.cpp
// includes them, and the answers that read them are kept only where they
// agree, where the interpreter is the release (to its patch level) whose
// headers they were checked against, and where a probe at module exec found
// them to read what the interpreter reads.
namespace in_place {
inline constexpr Py_ssize_t kCapacity = 0;
inline constexpr Py_ssize_t kValid = 3;
inline constexpr Py_ssize_t kValues = sizeof(PyObject*);
inline constexpr Py_ssize_t kDict = -3 * static_cast<Py_ssize_t>(sizeof(PyObject*));
inline constexpr Py_ssize_t kKeysUsed = 3 * static_cast<Py_ssize_t>(sizeof(Py_ssize_t));

inline const char* values_of(PyObject* obj)
{
    return reinterpret_cast<const char*>(obj) + Py_TYPE(obj)->tp_basicsize;
}

// The value at `index` of obj's in-place values while they are the object's
// attributes (valid); NULL when they are not, or when it has none there.
inline PyObject* value_at(PyObject* obj, Py_ssize_t index)
{
    const char* values = values_of(obj);
    if (values[kValid] == 0 || static_cast<unsigned char>(values[kCapacity]) <= index) {
        return nullptr;
    }
    return reinterpret_cast<PyObject* const*>(values + kValues)[index];
}

// Whether obj's in-place values are its attributes, and no dict but the
// one over them stands for it.
inline bool values_hold(PyObject* obj)
{
    const char* values = values_of(obj);
    if (values[kValid] == 0) {
        return false;
    }
    PyObject* dict = *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(obj) + kDict);
    return dict == nullptr ||
           static_cast<const void*>(reinterpret_cast<PyDictObject*>(dict)->ma_values) == values;
}

// The number of entries of shared keys, which only ever grows.
inline Py_ssize_t keys_used(const void* keys)
{
    return *reinterpret_cast<const Py_ssize_t*>(static_cast<const char*>(keys) + kKeysUsed);
}

// The shared keys of a heap type (read through an address: at a place that
// calls methods of static types too, the compiler sees only a PyTypeObject).
inline const void* shared_keys_of(PyTypeObject* type)
{
    return *reinterpret_cast<const void* const*>(reinterpret_cast<uintptr_t>(type) +
                                                 offsetof(PyHeapTypeObject, ht_cached_keys));
}

// Whether the shared keys of `type` are no longer `keys` with `used` entries
// (an answer kept when they were may have a name among them now).
inline bool keys_moved_on(PyTypeObject* type, const void* keys, Py_ssize_t used)
{
    return shared_keys_of(type) != keys || keys_used(keys) != used;
}
}  // namespace in_place

// Where an attribute lives for objects of one type, while that type's version
// tag stands (attributes.cpp says why each kind reads as it does).
struct AttrAnswer {
    enum class Kind : uint8_t { General, Member, OwnType, Property, InPlace, ClassValue };
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::General;
    Py_ssize_t offset = 0;           // of the member; the index among the in-place values
    PyObject* property = nullptr;    // the property, or the class value: borrowed from the class's dict
    const void* keys = nullptr;      // a class value's: the type's shared keys, and
    Py_ssize_t keys_used = 0;        // their entries, none of them the name
};

inline bool holds_for(const AttrAnswer& answer, PyTypeObject* type)
{
    return answer.type == type && answer.version == type->tp_version_tag;
}

// The answers of one place that reads an attribute: the last two types it saw
// (members and users, DMs and text channels).
struct AttrAnswers {
    AttrAnswer entries[2];
};

// The read when no answer holds for the object's type: looks the attribute
// up, and keeps where it lives in `answers`.
Ref read_attr_and_keep(PyObject* obj, PyObject* name, AttrAnswers& answers);

// obj.name where the class's entry for it is the plain property `property`.
Ref read_property(PyObject* obj, PyObject* name, PyObject* property);

// obj.name
inline Ref read_attr(PyObject* obj, PyObject* name, AttrAnswers& answers)
{
    PyTypeObject* type = Py_TYPE(obj);
    for (const AttrAnswer& where : answers.entries) {
        if (!holds_for(where, type)) {
            continue;
        }
        switch (where.kind) {
        case AttrAnswer::Kind::Member: {
            PyObject* value =
                *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + where.offset);
            // An empty member raises AttributeError, which the general path words.
            return value != nullptr ? Ref::borrow(value) : getattr(obj, name);
        }
        case AttrAnswer::Kind::OwnType:
            return Ref::borrow(reinterpret_cast<PyObject*>(type));
        case AttrAnswer::Kind::Property:
            return read_property(obj, name, where.property);
        case AttrAnswer::Kind::ClassValue:
            if (in_place::keys_moved_on(type, where.keys, where.keys_used)) {
                break;  // the name may be in the shared keys now: looked up again
            }
            // The class's value, unless the object's own dict has one.
            return in_place::values_hold(obj) ? Ref::borrow(where.property) : getattr(obj, name);
        case AttrAnswer::Kind::InPlace: {
            PyObject* value = in_place::value_at(obj, where.offset);
            // No value there (deleted, never set, or the values moved to a
            // dict): the general path finds it, or the class's, or words the error.
            return value != nullptr ? Ref::borrow(value) : getattr(obj, name);
        }
        case AttrAnswer::Kind::General:
            return getattr(obj, name);
        }
    }
    return read_attr_and_keep(obj, name, answers);
}

// obj.name as PyObject_GetOptionalAttr gives it: 1 with *result a new
// reference, 0 with *result NULL and no error when the read raised
// AttributeError, -1 with an error set.
inline int read_optional_attr(PyObject* obj, PyObject* name, AttrAnswers& answers,
                              PyObject** result)
{
    *result = read_attr(obj, name, answers).release();
    if (*result != nullptr) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// The method of a type, as its class's entry for `name` (borrowed from the
// class's dict while the version tag stands); NULL: the general path. For a
// type whose objects keep their attributes in place, `keys` is its shared
// keys and `keys_used` their number of entries when the answer was kept, none
// of them `name`: the answer holds for an object while those keys have no
// entry more and its in-place values are its attributes.
struct MethodAnswer {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* name = nullptr;
    PyObject* function = nullptr;
    const void* keys = nullptr;
    Py_ssize_t keys_used = 0;
};

inline constexpr size_t kKeptMethods = 64;
extern MethodAnswer method_answers[kKeptMethods];

// callable(*args), where `callable` may be borrowed from a class's dict that
// the call drops it from (a method that deletes itself from its class). A
// Python function is entered through its own vectorcall entry, as the
// interpreter's calls enter it, and its frame holds it before any of its code
// runs; what PyObject_Vectorcall adds on top is a check of results that only
// a misbehaving C callable gets wrong. Any other callable is held across the
// call, as the interpreter holds what it calls: it may use itself after the
// code it ran (a cached method keeps the result).
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, size_t nargsf)
{
    if (PyFunction_Check(callable)) {
        return PyVectorcall_Function(callable)(callable, args, nargsf, nullptr);
    }
    Ref held = Ref::borrow(callable);
    return PyObject_Vectorcall(callable, args, nargsf, nullptr);
}

// The call when `answer` holds nothing for the object's type and `name`:
// looks the method up, calls it, and keeps where it lives in `answer`.
Ref call_method_and_keep(PyObject* name, PyObject* const* args, size_t nargs, MethodAnswer& answer);

// args[0].name(*args[1:]) by the answer kept in `where` (the place that
// calls keeps one of its own, or the process-wide array one per type and name).
inline Ref call_method_by(MethodAnswer& where, PyObject* name, PyObject* const* args, size_t nargs)
{
    PyTypeObject* type = Py_TYPE(args[0]);
    if (where.type != type || where.name != name || where.version != type->tp_version_tag ||
        (where.keys != nullptr && in_place::keys_moved_on(type, where.keys, where.keys_used))) {
        return call_method_and_keep(name, args, nargs, where);
    }
    if (where.function != nullptr && (where.keys == nullptr || in_place::values_hold(args[0]))) {
        return Ref::steal(call_vector(where.function, args, nargs));
    }
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// args[0].name(*args[1:])
inline Ref call_method_vector(PyObject* name, PyObject* const* args, size_t nargs)
{
    uint64_t h = (reinterpret_cast<uintptr_t>(Py_TYPE(args[0])) >> 4) + reinterpret_cast<uintptr_t>(name);
    return call_method_by(method_answers[(h * 0x9E3779B97F4A7C15ULL) >> 58], name, args, nargs);
}

// self.name(), self.name(arg), by the answer the calling place keeps.
inline Ref call_method_by(MethodAnswer& where, PyObject* self, PyObject* name)
{
    PyObject* args[] = {self};
    return call_method_by(where, name, args, 1);
}

inline Ref call_method_by(MethodAnswer& where, PyObject* self, PyObject* name, PyObject* arg)
{
    PyObject* args[] = {self, arg};
    return call_method_by(where, name, args, 2);
}

inline Ref call_method(PyObject* self, PyObject* name)
{
    PyObject* args[] = {self};
    return call_method_vector(name, args, 1);
}

inline Ref call_method(PyObject* self, PyObject* name, PyObject* arg)
{
    PyObject* args[] = {self, arg};
    return call_method_vector(name, args, 2);
}

// Probes the in-place answers on objects of two small classes, through every
// change that must send a read or a call back to the general path; where one
// gives other than the general path gives (or the probe cannot be made),
// they are kept no more in this process. At module exec, before any read.
void probe_in_place_answers();

// isinstance(inst, cls), as PyObject_IsInstance answers it; -1 on failure.
int is_instance(PyObject* inst, PyObject* cls);

// The value under `name` in `obj`'s own attribute dict, without an attribute
// read (no descriptor, no __getattr__ runs). A new reference; empty with no
// error set when the dict has none, or when `obj` has no dict; empty with an
// error set on failure. Looking makes the dict of an object that keeps its
// attributes in place, which slows every later read of them.
Ref own_attribute(PyObject* obj, PyObject* name);

// A table `obj` keeps as its own attribute `name` (an adapter's), as
// own_attribute finds it: a new reference to the dict; when there is none,
// a new empty dict set as obj.name with `make`, else empty with no error
// set; empty with an error set on failure, a TypeError when the value is no
// dict.
Ref own_table(PyObject* obj, PyObject* name, bool make);

}  // namespace gg

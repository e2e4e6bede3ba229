// Attribute reads and method calls on other objects, with the answers of
// their lookups kept per type and version tag; isinstance answers.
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

// Where an attribute lives for objects of one type, while that type's version
// tag stands (attributes.cpp says why each kind reads as it does).
struct AttrAnswer {
    enum class Kind : uint8_t { General, Member, OwnType, Property };
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Kind kind = Kind::General;
    Py_ssize_t offset = 0;           // of the member
    PyObject* property = nullptr;    // borrowed from the class's dict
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
        case AttrAnswer::Kind::General:
            return getattr(obj, name);
        }
    }
    return read_attr_and_keep(obj, name, answers);
}

// The method of a type with no instance dict, as its class's entry for `name`
// (borrowed from the class's dict while the version tag stands); NULL: the
// general path.
struct MethodAnswer {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* name = nullptr;
    PyObject* function = nullptr;
};

inline constexpr size_t kKeptMethods = 64;
extern MethodAnswer method_answers[kKeptMethods];

// callable(*args). A Python function is entered through its own vectorcall
// entry, as the interpreter's calls enter it; what PyObject_Vectorcall adds
// on top is a check of results that only a misbehaving C callable gets wrong.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, size_t nargsf)
{
    if (PyFunction_Check(callable)) {
        return PyVectorcall_Function(callable)(callable, args, nargsf, nullptr);
    }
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
    if (where.type != type || where.name != name || where.version != type->tp_version_tag) {
        return call_method_and_keep(name, args, nargs, where);
    }
    if (where.function != nullptr) {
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

// isinstance(inst, cls), as PyObject_IsInstance answers it; -1 on failure.
int is_instance(PyObject* inst, PyObject* cls);

// The value under `name` in `obj`'s own attribute dict, without an attribute
// read (no descriptor, no __getattr__ runs). A new reference; empty with no
// error set when the dict has none, or when `obj` has no dict; empty with an
// error set on failure. Looking makes the dict of an object that keeps its
// attributes in place, which slows every later read of them.
Ref own_attribute(PyObject* obj, PyObject* name);

}  // namespace gg

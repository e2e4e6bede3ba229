// Attribute reads and method calls by the kept answer of where they live; isinstance answers.
//
// discord.py keeps the state of messages, users, members, channels and guilds
// in __slots__. PyObject_GetAttr looks such an attribute up along the type's
// MRO on every read; the place that reads keeps, per type, the answer of
// where the attribute lives, as the interpreter's own specialised loads do:
//   - Member: a __slots__ member at a fixed offset of the object;
//   - OwnType: `__class__` as object defines it, which is the type itself;
//   - Property: a plain `property` (discord.py's Client.user,
//     Member.display_name), which decides over the instance dict, so the read
//     is its getter called with the object, as the interpreter's own property
//     loads do. The property is borrowed from the class's dict, which holds it
//     while the tag stands; its getter is read from it at every use
//     (property.__init__ can change it);
//   - InPlace: an attribute the object keeps in place
//     (Py_TPFLAGS_INLINE_VALUES), as the interpreter's own
//     LOAD_ATTR_INSTANCE_VALUE reads it: the type's lookup is the generic
//     one, no class along its MRO defines the name, or defines it as
//     something the instance's own value decides over (no data descriptor,
//     and of a type that cannot become one: immutable), and the name is
//     entry i of the type's shared keys. Shared keys only grow, so entry i
//     stays that name for the type's life. The read takes value i of the
//     object's in-place values while they are valid; anything else (no value
//     there, values moved out to a dict of their own by `obj.__dict__ = ...`,
//     a key the shared keys cannot take, a `__class__` assignment) takes the
//     general path. A class attribute assigned, `__getattr__` added or a base
//     changed renews the version tag;
//   - ClassValue: for such an object, a class's value that is no descriptor
//     at all (of an immutable type: GuildGate's platform_name), under a
//     name that is no entry of the shared keys, as the interpreter's
//     LOAD_ATTR_NONDESCRIPTOR_WITH_VALUES reads it: the value, borrowed from
//     the class's dict, while the object's in-place values are its
//     attributes (so it has none of that name) and the shared keys have no
//     entry more; once they have, the answer is looked up again;
//   - General: anything else (methods, values of objects that keep no
//     shared keys), which takes PyObject_GetAttr.
// An answer is keyed on the type and its version tag, which the interpreter
// renews whenever the type or one of its bases is changed, so an answer never
// outlives what it describes; and every read still fetches the current value.
//
// The public way to an object's dict makes one, after which the
// interpreter's own specialised loads of that object take slower paths for
// the rest of its life: the in-place values are read where they are, through
// the interpreter's own layout (CPython's internal headers, included only
// here, check it at build time; a probe at module exec checks the reads).
//
// Method calls. For an object that has no instance dict (discord.py's
// channels and users keep their state in __slots__), nothing can shadow what
// its class defines, so when the class's entry is a method (a function, or
// another method descriptor), `o.name(args)` is that entry called with `o`
// first, as the interpreter's own method loads do. A process-wide array keeps
// that entry per type and name, keyed on the version tag; it is borrowed from
// the class's dict, which holds it as long as the tag stands. For an object
// that keeps its attributes in place, the same holds while nothing of its own
// can shadow the entry, as the interpreter's LOAD_ATTR_METHOD_WITH_VALUES
// guards it: its in-place values are valid (its attributes are there, or in
// a dict over them) and the type's shared keys, which held no entry `name`
// when the answer was kept, have no entry more since. Everything else takes
// PyObject_VectorcallMethod.

#include "attributes.hpp"

#include "constants.hpp"

#include <cstddef>
#include <utility>

// The interpreter's own layout of in-place values, dicts and shared keys:
// its internal headers, in this one source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define Py_BUILD_CORE 1
#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"
#undef Py_BUILD_CORE
#pragma GCC diagnostic pop

namespace gg {

namespace {

// The entry of the first class along the MRO that defines `name`, which
// decides, as a new reference; empty when no class defines it. False when a
// class dict cannot be read.
bool find_in_mro(PyTypeObject* type, PyObject* name, Ref& found)
{
    // Held: a lookup can run Python code (the __eq__ of a key whose hash
    // meets the name's), which may give the type new bases and so a new MRO,
    // freeing the one being walked.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        PyObject* entry = nullptr;
        if (!dict || PyDict_GetItemRef(dict.get(), name, &entry) < 0) {
            PyErr_Clear();
            return false;
        }
        if (entry != nullptr) {
            found = Ref::steal(entry);
            return true;
        }
    }
    return true;
}

// A member descriptor describes the layout of the type that made it; one
// copied onto an unrelated class is not a member of this object.
bool is_object_member(PyTypeObject* type, PyObject* descr, Py_ssize_t& offset)
{
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type) || !PyType_IsSubtype(type, PyDescr_TYPE(descr))) {
        return false;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & Py_AUDIT_READ) || member->offset <= 0) {
        return false;
    }
    offset = member->offset;
    return true;
}

// object's own __class__ descriptor, whose value is the object's type.
bool is_object_class_descriptor(PyObject* descr)
{
    static PyObject* object_class;  // borrowed: object's dict lives as long as the process
    if (object_class == nullptr) {
        Ref dict = Ref::steal(PyType_GetDict(&PyBaseObject_Type));
        object_class = dict ? PyDict_GetItemWithError(dict.get(), K.__class__) : nullptr;
        if (object_class == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return descr == object_class;
}

// Where a property keeps its getter: the offset of property's own `fget`
// member, found once; 0 when it is not a plain object member.
Py_ssize_t property_getter_offset()
{
    static Py_ssize_t offset = -1;
    if (offset < 0) {
        offset = 0;
        Ref descr;
        if (find_in_mro(&PyProperty_Type, K.fget, descr) && descr &&
            Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
            const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member;
            // T_OBJECT of structmember.h (an object, NULL read as None), or
            // Py_T_OBJECT_EX.
            constexpr int kLegacyObjectMember = 6;
            if ((member->type == kLegacyObjectMember || member->type == Py_T_OBJECT_EX) &&
                member->offset > 0) {
                offset = member->offset;
            }
        }
    }
    return offset;
}

// Whether the layout attributes.hpp reads is the interpreter's.
#ifdef Py_GIL_DISABLED
constexpr bool kLayoutAgrees = false;
#else
constexpr bool kLayoutAgrees =
    offsetof(PyDictValues, capacity) == in_place::kCapacity &&
    offsetof(PyDictValues, valid) == in_place::kValid &&
    offsetof(PyDictValues, values) == in_place::kValues && MANAGED_DICT_OFFSET == in_place::kDict &&
    offsetof(PyDictKeysObject, dk_nentries) == in_place::kKeysUsed;
#endif

// Set by the probe at module exec.
bool in_place_on = false;

// The shared keys of a type whose objects keep their attributes in place,
// where the generic lookup reads them; NULL for any other type.
PyDictKeysObject* shared_keys(PyTypeObject* type)
{
    if (!kLayoutAgrees || !in_place_on || type->tp_getattro != PyObject_GenericGetAttr ||
        !PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) ||
        !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return nullptr;
    }
    PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    return keys != nullptr && keys->dk_kind == DICT_KEYS_SPLIT ? keys : nullptr;
}

// The entry of `name` among shared keys, or -1. Compared by value: a key
// equal to the name is the name wherever the instance's dict looks it up
// (shared keys hold exact str only, whose comparison runs no Python code).
Py_ssize_t index_in(PyDictKeysObject* keys, PyObject* name)
{
    const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key == name ||
            (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0)) {
            return i;
        }
    }
    return -1;
}

// Whether an object's own value decides over the class's entry `descr`
// (none, or no data descriptor) for as long as the class's version tag
// stands: the entry's type must be one that cannot gain a __set__ or
// __delete__.
bool instance_decides_over(PyObject* descr)
{
    if (descr == nullptr) {
        return true;
    }
    PyTypeObject* type = Py_TYPE(descr);
    return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) && type->tp_descr_set == nullptr;
}

// Where `name` lives for objects of `type`; an answer that never holds
// when the type cannot be keyed.
AttrAnswer look_up_attr(PyTypeObject* type, PyObject* name)
{
    AttrAnswer where;
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        return where;
    }
    where.type = type;
    where.version = type->tp_version_tag;
    Ref descr;
    // Only the generic lookup is sure to go by the class's entry.
    if (type->tp_getattro != PyObject_GenericGetAttr || !find_in_mro(type, name, descr)) {
        return where;
    }
    if (PyDictKeysObject* keys = shared_keys(type);
        keys != nullptr && PyUnicode_CheckExact(name) && instance_decides_over(descr.get())) {
        const Py_ssize_t index = index_in(keys, name);
        if (index >= 0) {
            where.kind = AttrAnswer::Kind::InPlace;
            where.offset = index;
            return where;
        }
        if (descr && Py_TYPE(descr.get())->tp_descr_get == nullptr) {
            where.kind = AttrAnswer::Kind::ClassValue;
            where.property = descr.get();  // the class's dict holds it while the tag stands
            where.keys = keys;
            where.keys_used = keys->dk_nentries;
            return where;
        }
    }
    if (!descr) {
        return where;
    }
    if (is_object_member(type, descr.get(), where.offset)) {
        where.kind = AttrAnswer::Kind::Member;
    }
    else if (Py_IS_TYPE(descr.get(), &PyProperty_Type) && property_getter_offset() > 0) {
        where.kind = AttrAnswer::Kind::Property;
        where.property = descr.get();  // the class's dict holds it while the tag stands
    }
    else if (name == K.__class__ && is_object_class_descriptor(descr.get())) {
        where.kind = AttrAnswer::Kind::OwnType;
    }
    return where;
}

void keep_attr_answer(AttrAnswers& answers, AttrAnswer where)
{
    answers.entries[1] = answers.entries[0];
    answers.entries[0] = where;
}

// Whether objects of the type can have an instance dict.
bool has_instance_dict(PyTypeObject* type)
{
    return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
}

// Where the instances of the types is_instance meets take __class__ from.
AttrAnswers class_reads;

// is_instance's last answers for an instance's type and a plain class. The
// answer stands while neither type changes: a type's MRO, and where its
// instances take __class__ from, change only with its version tag, and a
// class made anew at a freed one's address has a tag of its own.
struct InstanceAnswer {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyTypeObject* cls = nullptr;
    unsigned int cls_version = 0;
    int answer = 0;
};

InstanceAnswer instance_answers[2];

void keep_instance_answer(PyTypeObject* type, PyTypeObject* cls, int answer)
{
    if (!PyUnstable_Type_AssignVersionTag(type) || !PyUnstable_Type_AssignVersionTag(cls)) {
        return;
    }
    instance_answers[1] = instance_answers[0];
    instance_answers[0] = {type, type->tp_version_tag, cls, cls->tp_version_tag, answer};
}

}  // namespace

// For a class whose metaclass is exactly type (so no __instancecheck__), the
// interpreter tests the instance's type, and when that fails, the class that
// `inst.__class__` names. Where the instance's type takes __class__ from
// object, that is the type again, and the first test is the whole answer.
int is_instance(PyObject* inst, PyObject* cls)
{
    if (!PyType_CheckExact(cls)) {
        return PyObject_IsInstance(inst, cls);
    }
    PyTypeObject* type = Py_TYPE(inst);
    auto* cls_type = reinterpret_cast<PyTypeObject*>(cls);
    for (const InstanceAnswer& answer : instance_answers) {
        if (answer.type == type && answer.version == type->tp_version_tag && answer.cls == cls_type &&
            answer.cls_version == cls_type->tp_version_tag) {
            return answer.answer;
        }
    }
    if (PyType_IsSubtype(type, cls_type)) {
        keep_instance_answer(type, cls_type, 1);
        return 1;
    }
    const AttrAnswer* where = nullptr;
    for (const AttrAnswer& entry : class_reads.entries) {
        if (holds_for(entry, type)) {
            where = &entry;
            break;
        }
    }
    if (where == nullptr) {
        keep_attr_answer(class_reads, look_up_attr(type, K.__class__));
        where = &class_reads.entries[0];
    }
    if (holds_for(*where, type) && where->kind == AttrAnswer::Kind::OwnType) {
        keep_instance_answer(type, cls_type, 0);
        return 0;
    }
    return PyObject_IsInstance(inst, cls);
}

MethodAnswer method_answers[kKeptMethods];

namespace {

// The class's entry for `name` when `o.name(args)` is that entry called with
// `o` first, as a new reference; empty for the general path. The answer
// goes into `where` last, and only when the type did not change during the
// lookup: the lookup can run Python code, which may change the type or make
// calls of its own through the same kept answer. The entry returned is owned
// because such a change can free the class that held it.
Ref look_up_method(PyTypeObject* type, PyObject* name, MethodAnswer& where)
{
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        where = MethodAnswer{};
        return {};
    }
    const unsigned int version = type->tp_version_tag;
    Ref entry;
    Ref function;
    PyDictKeysObject* keys = nullptr;
    Py_ssize_t keys_used = 0;
    if (type->tp_getattro == PyObject_GenericGetAttr && find_in_mro(type, name, entry) && entry &&
        PyType_HasFeature(Py_TYPE(entry.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        if (!has_instance_dict(type)) {
            function = std::move(entry);
        }
        else if ((keys = shared_keys(type)) != nullptr && PyUnicode_CheckExact(name) &&
                 index_in(keys, name) < 0) {
            keys_used = keys->dk_nentries;
            function = std::move(entry);
        }
        else {
            keys = nullptr;
        }
    }
    if (type->tp_version_tag == version) {
        // The class's dict holds the function as long as the tag stands.
        where = {type, version, name, function.get(), keys, keys_used};
    }
    else {
        where = MethodAnswer{};
    }
    return function;
}

}  // namespace

Ref call_method_and_keep(PyObject* name, PyObject* const* args, size_t nargs, MethodAnswer& where)
{
    PyTypeObject* type = Py_TYPE(args[0]);
    Ref function = look_up_method(type, name, where);
    if (function && (!has_instance_dict(type) || in_place::values_hold(args[0]))) {
        return Ref::steal(call_vector(function.get(), args, nargs));
    }
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void note_attribute_error(PyObject* obj, PyObject* name)
{
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
        const auto* error = reinterpret_cast<PyAttributeErrorObject*>(exc);
        if (error->name == nullptr && error->obj == nullptr &&
            (PyObject_SetAttr(exc, K.name, name) < 0 || PyObject_SetAttr(exc, K.obj, obj) < 0)) {
            Py_DECREF(exc);
            return;
        }
    }
    PyErr_SetRaisedException(exc);
}

Ref read_property(PyObject* obj, PyObject* name, PyObject* property)
{
    PyObject* fget = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(property) +
                                                   property_getter_offset());
    if (fget == nullptr || fget == Py_None) {
        return getattr(obj, name);  // no getter: the general path words the error
    }
    // The getter may re-initialise the property, dropping the class's
    // reference to itself.
    Ref getter = Ref::borrow(fget);
    PyObject* args[] = {nullptr, obj};
    Ref value = Ref::steal(call_vector(getter.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (!value) {
        note_attribute_error(obj, name);
    }
    return value;
}

Ref read_attr_and_keep(PyObject* obj, PyObject* name, AttrAnswers& answers)
{
    Ref value = getattr(obj, name);
    if (value) {
        keep_attr_answer(answers, look_up_attr(Py_TYPE(obj), name));
    }
    return value;
}

namespace {

// The changes the probe makes, in order, to its object `o` (of class Probe,
// whose `m` is object's __sizeof__, a method descriptor, and `c` a list) or
// to the class; every read of `a` and `c` and call of `m` after each must be
// the interpreter's.
enum class Change : uint8_t {
    SetA,              // o.a = [] (a new object each time)
    DeleteA,           // del o.a
    SetAInDict,        // o.__dict__["a"] = [] (the dict made over the values)
    SetB,              // o.b = []: a key more
    ClassA,            // Probe.a = []
    DeleteClassA,      // del Probe.a
    ReplaceDict,       // o.__dict__ = {"a": [], "m": int}
    KeyNoStr,          // o.__dict__[1] = []: the dict can no longer share the keys
    ShadowM,           // o.m = int
    ShadowMInDict,     // o.__dict__["m"] = int
    DeleteM,           // del o.m
    Fresh,             // o = Probe(); o.a = []
    ToOther,           // o.__class__ = Other
    ClassM,            // Probe.m = int
    ClassAProperty,    // Probe.a = property(type)
    ClassC,            // Probe.c = [] (the class's value, no key of the object's)
    ShadowC,           // o.c = []
    ShadowCInDict,     // o.__dict__["c"] = []
};

constexpr Change kProbeChanges[] = {
    Change::SetA,        Change::SetA,         Change::DeleteA,       Change::SetA,
    Change::SetAInDict,  Change::SetB,         Change::ClassA,        Change::DeleteA,
    Change::SetA,        Change::DeleteClassA, Change::ClassC,        Change::ReplaceDict,
    Change::Fresh,       Change::KeyNoStr,     Change::SetA,          Change::ShadowMInDict,
    Change::ShadowCInDict, Change::Fresh,      Change::ToOther,       Change::SetA,
    Change::Fresh,       Change::ShadowM,      Change::DeleteM,       Change::ShadowC,
    Change::ClassM,      Change::ClassAProperty,
};

struct ProbeObjects {
    Ref probe, other, a, b, c, m, dict_name, class_name;
};

// A class of the probe: `m` is object's __sizeof__, `c` a list.
Ref make_probe_class(const char* name, const ProbeObjects& p)
{
    Ref object_dict = Ref::steal(PyType_GetDict(&PyBaseObject_Type));
    PyObject* size_of = object_dict ? PyDict_GetItemString(object_dict.get(), "__sizeof__") : nullptr;
    Ref ns = size_of != nullptr ? Ref::steal(PyDict_New()) : Ref();
    Ref value = ns ? Ref::steal(PyList_New(0)) : Ref();
    if (!value || PyDict_SetItem(ns.get(), p.m.get(), size_of) < 0 ||
        PyDict_SetItem(ns.get(), p.c.get(), value.get()) < 0) {
        return {};
    }
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                            name, ns.get()));
}

bool set_in_dict(PyObject* o, PyObject* name, PyObject* value)
{
    Ref dict = Ref::steal(PyObject_GenericGetDict(o, nullptr));
    return dict && PyDict_SetItem(dict.get(), name, value) == 0;
}

bool apply(Change change, Ref& o, const ProbeObjects& p)
{
    PyObject* const int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref value = Ref::steal(PyList_New(0));
    if (!value) {
        return false;
    }
    switch (change) {
    case Change::SetA:
        return PyObject_SetAttr(o.get(), p.a.get(), value.get()) == 0;
    case Change::DeleteA:
        return PyObject_DelAttr(o.get(), p.a.get()) == 0;
    case Change::SetAInDict:
        return set_in_dict(o.get(), p.a.get(), value.get());
    case Change::SetB:
        return PyObject_SetAttr(o.get(), p.b.get(), value.get()) == 0;
    case Change::ClassA:
        return PyObject_SetAttr(p.probe.get(), p.a.get(), value.get()) == 0;
    case Change::DeleteClassA:
        return PyObject_DelAttr(p.probe.get(), p.a.get()) == 0;
    case Change::ReplaceDict: {
        Ref dict = Ref::steal(PyDict_New());
        return dict && PyDict_SetItem(dict.get(), p.a.get(), value.get()) == 0 &&
               PyDict_SetItem(dict.get(), p.c.get(), value.get()) == 0 &&
               PyDict_SetItem(dict.get(), p.m.get(), int_type) == 0 &&
               PyObject_SetAttr(o.get(), p.dict_name.get(), dict.get()) == 0;
    }
    case Change::KeyNoStr: {
        Ref key = Ref::steal(PyLong_FromLong(1));
        return key && set_in_dict(o.get(), key.get(), value.get());
    }
    case Change::ShadowM:
        return PyObject_SetAttr(o.get(), p.m.get(), int_type) == 0;
    case Change::ShadowMInDict:
        return set_in_dict(o.get(), p.m.get(), int_type);
    case Change::DeleteM:
        return PyObject_DelAttr(o.get(), p.m.get()) == 0;
    case Change::Fresh:
        o = Ref::steal(PyObject_CallNoArgs(p.probe.get()));
        return o && PyObject_SetAttr(o.get(), p.a.get(), value.get()) == 0;
    case Change::ToOther:
        return PyObject_SetAttr(o.get(), p.class_name.get(), p.other.get()) == 0;
    case Change::ClassM:
        return PyObject_SetAttr(p.probe.get(), p.m.get(), int_type) == 0;
    case Change::ClassAProperty: {
        PyObject* getter = reinterpret_cast<PyObject*>(&PyType_Type);
        Ref property = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter));
        return property && PyObject_SetAttr(p.probe.get(), p.a.get(), property.get()) == 0;
    }
    case Change::ClassC:
        return PyObject_SetAttr(p.probe.get(), p.c.get(), value.get()) == 0;
    case Change::ShadowC:
        return PyObject_SetAttr(o.get(), p.c.get(), value.get()) == 0;
    case Change::ShadowCInDict:
        return set_in_dict(o.get(), p.c.get(), value.get());
    }
    return false;
}

// Whether a result is a value or an AttributeError (which it takes); any
// other error is left set.
bool read_or_attribute_error(const Ref& result)
{
    if (result) {
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// Whether two results are the same: one object (a read) or equal values (a
// call), or both an AttributeError.
bool same_result(const Ref& kept, const Ref& general, bool by_identity)
{
    if (!kept || !general) {
        return !kept && !general;
    }
    return by_identity ? kept.get() == general.get()
                       : PyObject_RichCompareBool(kept.get(), general.get(), Py_EQ) > 0;
}

// The probe's answers: of the reads of `a` and `c`, and the calls of `m`.
struct ProbeAnswers {
    AttrAnswers a, c;
    MethodAnswer m;
};

// o.name by its kept answers gives what the general path gives.
bool read_agrees(PyObject* o, PyObject* name, AttrAnswers& answers)
{
    Ref kept = read_attr(o, name, answers);
    if (!read_or_attribute_error(kept)) {
        return false;
    }
    Ref general = Ref::steal(PyObject_GetAttr(o, name));
    return read_or_attribute_error(general) && same_result(kept, general, true);
}

// The reads and calls of `o` by kept answers (twice: the first may keep
// one) give what the general path gives.
bool probe_agrees(PyObject* o, const ProbeObjects& p, ProbeAnswers& answers)
{
    for (int round = 0; round < 2; ++round) {
        if (!read_agrees(o, p.a.get(), answers.a) || !read_agrees(o, p.c.get(), answers.c)) {
            return false;
        }
        Ref kept = call_method_by(answers.m, o, p.m.get());
        if (!read_or_attribute_error(kept)) {
            return false;
        }
        Ref general = Ref::steal(PyObject_CallMethodNoArgs(o, p.m.get()));
        if (!read_or_attribute_error(general) || !same_result(kept, general, false)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void probe_in_place_answers()
{
    // The layout was checked against the headers of the release the module
    // was built with; another release (up to its patch level) may lay the
    // values out otherwise, and a probe reading them by this layout could
    // read something that is no object, so it is not made there.
    in_place_on = kLayoutAgrees && (Py_Version >> 8) == (PY_VERSION_HEX >> 8);
    if (!in_place_on) {
        return;
    }
    ProbeObjects p;
    p.a = Ref::steal(PyUnicode_InternFromString("a"));
    p.b = Ref::steal(PyUnicode_InternFromString("b"));
    p.c = Ref::steal(PyUnicode_InternFromString("c"));
    p.m = Ref::steal(PyUnicode_InternFromString("m"));
    p.dict_name = Ref::steal(PyUnicode_InternFromString("__dict__"));
    p.class_name = Ref::steal(PyUnicode_InternFromString("__class__"));
    if (p.a && p.b && p.c && p.m && p.dict_name && p.class_name) {
        p.probe = make_probe_class("Probe", p);
        p.other = p.probe ? make_probe_class("Other", p) : Ref();
    }
    Ref o = p.other ? Ref::steal(PyObject_CallNoArgs(p.probe.get())) : Ref();
    ProbeAnswers answers;
    bool agrees = o && probe_agrees(o.get(), p, answers);
    bool kept_in_place = false;
    bool kept_class_value = answers.c.entries[0].kind == AttrAnswer::Kind::ClassValue;
    bool kept_method = false;
    for (const Change change : kProbeChanges) {
        agrees = agrees && apply(change, o, p) && probe_agrees(o.get(), p, answers);
        if (!agrees) {
            break;
        }
        kept_in_place = kept_in_place || answers.a.entries[0].kind == AttrAnswer::Kind::InPlace;
        kept_class_value =
            kept_class_value || answers.c.entries[0].kind == AttrAnswer::Kind::ClassValue;
        kept_method = kept_method || (answers.m.keys != nullptr && answers.m.function != nullptr);
    }
    // A failure to make the probe's objects, a probe that kept no answer of
    // either kind, or one that read or called otherwise than the
    // interpreter, leaves the general path to every read and call.
    PyErr_Clear();
    in_place_on = agrees && kept_in_place && kept_class_value && kept_method;
}

Ref own_attribute(PyObject* obj, PyObject* name)
{
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) {
        // An object without a dict (a handler's `self` can be rebound to
        // anything) has no attribute of its own there.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        }
        return {};
    }
    PyObject* value = nullptr;
    PyDict_GetItemRef(dict.get(), name, &value);
    return Ref::steal(value);
}

Ref own_table(PyObject* obj, PyObject* name, bool make)
{
    Ref table = own_attribute(obj, name);
    if (!table && PyErr_Occurred()) {
        return {};
    }
    if (table && !PyDict_Check(table.get())) {
        PyErr_Format(PyExc_TypeError, "%U must be a dict", name);
        return {};
    }
    if (!table && make) {
        table = Ref::steal(PyDict_New());
        if (!table || PyObject_SetAttr(obj, name, table.get()) < 0) {
            return {};
        }
    }
    return table;
}

}  // namespace gg

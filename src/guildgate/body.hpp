// What a coroutine body needs: the function and coroutine objects' layout,
// `self`, awaiting (await_on, in awaiting.cpp), its traceback entry and
// `except Exception as e:` (Caught).
#pragma once

#include "code.hpp"
#include "descriptions.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace gg {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* annotations;  // dict, or NULL until first asked for
    // The spec's annotation is still to be made into `annotations`: true from
    // creation until __annotations__ is first read or set.
    bool annotations_pending;
    PyObject* globals;      // the module namespace
    PyObject* closure;      // cell holding the enclosing start's `self`, or NULL
    PyObject* class_cell;   // cell holding GuildGate (the constructor), or NULL
};

struct Coroutine {
    PyObject_VAR_HEAD
    Function* func;
    PyObject* name;
    PyObject* qualname;
    PyObject* origin;       // cr_origin, or NULL when origins are not tracked
    PyObject* awaiting;     // the iterator the body is suspended on
    Py_ssize_t position;    // the body's loop position, where it has a loop
    // The weak references, in the object itself: a managed list would take a
    // two-word pre-header, and this one can be tested for being empty.
    PyObject* weakrefs;
    // Small numbers, packed into one word: one coroutine is held per message
    // whose handler is still running.
    int16_t state;          // kNotStarted, kFinished, or a body's resume point
    int16_t line;           // line of the statement the body is at
    bool running;
    bool finalized;         // tp_finalize has run (the collector's mark, too)
    PyObject* slots[1];     // the body's locals (nslots of them)
};

inline constexpr int kNotStarted = 0;
inline constexpr int kFinished = -1;

inline Coroutine* as_coroutine(PyObject* o)
{
    return reinterpret_cast<Coroutine*>(o);
}

// Drops what the body holds: the awaited iterator and the slots.
inline void release_locals(Coroutine* co)
{
    Py_CLEAR(co->awaiting);
    PyObject** const end = co->slots + Py_SIZE(co);
    // Unrolled: most of the slots are empty by the time a body finishes, and
    // the test of each is then most of the work.
#pragma GCC unroll 4
    for (PyObject** slot = co->slots; slot != end; ++slot) {
        Py_CLEAR(*slot);
    }
}

// Gets the iterator that `await awaitable` would drive and keeps it in the
// coroutine; the body then returns Outcome::Await and is resumed at `resume_at`.
// False with an exception set when the object cannot be awaited.
bool await_on(Coroutine* co, Ref awaitable, int resume_at);

// `self` as a start call and its handlers read it at each use: the current
// content of the cell they share (anyone can rebind it through a handler's
// __closure__), as a new reference, or NULL with NameError once it is empty.
[[gnu::cold]] inline PyObject* unbound_self_error()
{
    PyErr_Format(PyExc_NameError,
                 "cannot access free variable '%s' where it is not associated with a value in "
                 "enclosing scope",
                 "self");
    return nullptr;
}

inline Ref cell_self(PyObject* cell)
{
    PyObject* self = cell != nullptr ? PyCell_GET(cell) : nullptr;
    return self != nullptr ? Ref::borrow(self) : Ref::steal(unbound_self_error());
}

// The enclosing start call's `self`, for a nested handler's coroutine.
inline Ref captured_self(Coroutine* co)
{
    return cell_self(co->func->closure);
}

// Adds the traceback entry of the line the body is at. A body that handles an
// exception calls it, so that the handled exception carries the same
// traceback as a propagated one would.
inline void note_traceback(Coroutine* co)
{
    add_traceback(co->func->spec->body_site, co->line, co->func->globals);
}

// `except Exception as e:` in a body. When the exception being raised is an
// Exception, it gets the body's traceback entry (the line the body is at;
// none when `co` is NULL, for code that runs outside a body), is taken out
// of the raised state, and is the exception being handled (sys.exception(),
// and the context of anything raised meanwhile) for as long as this lives.
// Anything else stays raised, and this holds nothing.
class Caught {
public:
    explicit Caught(Coroutine* co)
    {
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            if (co != nullptr) {
                note_traceback(co);
            }
            e_ = Ref::steal(PyErr_GetRaisedException());
            handling_.emplace(e_.get());
        }
    }
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;

    explicit operator bool() const { return static_cast<bool>(e_); }
    PyObject* get() const { return e_.get(); }

private:
    Ref e_;
    std::optional<HandledException> handling_;  // left before e_ is dropped
};

}  // namespace gg

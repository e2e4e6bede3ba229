// Files that go out with a reply: reading a response's files into entries,
// making a message's discord.File objects from them, the reply.md of a long
// reply and Discord's refusal of an upload.

#include "files_out.hpp"

#include "adapter_state.hpp"
#include "attributes.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "log_lines.hpp"
#include "settings.hpp"

namespace gg {

FilesDeclared files_declared;
AttrAnswers response_files;

namespace {

// The names only this concern uses, interned on first use and kept for the
// process, as the constants are.
struct FileNames {
    PyObject* File;
    PyObject* HTTPException;
    PyObject* status;
    PyObject* strerror;
    PyObject* dataclass_fields;  // "__dataclass_fields__"
    PyObject* word_file;         // long_replies' word "file", as the setting keeps it
    PyObject* reply_md;          // "reply.md"
    PyObject* cannot_read;       // the log line's prefix
    PyObject* not_a_file;
    PyObject* not_a_list;
    PyObject* refused;
    bool ready;
};

FileNames N;

bool make_names()
{
    if (N.ready) {
        return true;
    }
    auto intern = [](PyObject*& field, const char* text) {
        return field != nullptr || (field = PyUnicode_InternFromString(text)) != nullptr;
    };
    N.ready = intern(N.File, "File") && intern(N.HTTPException, "HTTPException") &&
              intern(N.status, "status") && intern(N.strerror, "strerror") &&
              intern(N.dataclass_fields, "__dataclass_fields__") && intern(N.word_file, "file") &&
              intern(N.reply_md, "reply.md") &&
              intern(N.cannot_read, "Cannot read a file to send, it is left out: ") &&
              intern(N.not_a_file, "A file to send is neither a path nor a (name, bytes) "
                                   "pair, it is left out: ") &&
              intern(N.not_a_list, "A response's files are no list of paths and (name, "
                                   "bytes) pairs, none is sent: ") &&
              intern(N.refused, "Discord refused the reply as a file, it goes out in "
                                "pieces: ");
    return N.ready;
}

// 1 when `type` declares `files`, 0 when not, -1 on failure, the answer
// kept in files_declared (read_files asks only where the kept one does not
// hold). No Python code runs: the lookups read the classes' dicts only.
int type_declares_files(PyTypeObject* type)
{
    if (!make_names()) {
        return -1;
    }
    Ref found = Ref::steal(_PyType_LookupRef(type, K.files));
    int has = found ? 1 : 0;
    if (has == 0) {
        Ref fields = Ref::steal(_PyType_LookupRef(type, N.dataclass_fields));
        has = fields && PyDict_Check(fields.get()) ? PyDict_Contains(fields.get(), K.files) : 0;
    }
    if (has < 0) {
        return -1;
    }
    if (PyUnstable_Type_AssignVersionTag(type)) {
        files_declared = {type, type->tp_version_tag, has != 0};
    }
    return has;
}

// The last component of a path: the name a file goes by. A path that ends
// in slashes (a directory's, which no file is read from) goes by its last
// component and one slash, so that its line names something a reader can
// find; a path of slashes alone by "/".
Ref base_name(PyObject* path)
{
    Py_ssize_t end = PyUnicode_GET_LENGTH(path);
    while (end > 0 && PyUnicode_READ_CHAR(path, end - 1) == '/') {
        --end;
    }
    const bool trailing = end < PyUnicode_GET_LENGTH(path);
    const Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, end, -1);
    if (slash == -2) {
        return {};
    }
    return Ref::steal(PyUnicode_Substring(path, slash + 1, trailing ? end + 1 : end));
}

// The line of something that is not what a response's files take: `prefix`
// and the name of its type (never its value, which may quote a path).
bool log_type_of(PyObject* self, PyObject* prefix, PyObject* obj)
{
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    return name && log_for(self, K.error, prefix, name.get());
}

// The entry of one item: (name, path) or (name, bytes); None, logged, for an
// item that is neither; NULL on failure.
Ref entry_of(PyObject* self, PyObject* item)
{
    if (PyTuple_Check(item)) {
        if (PyTuple_GET_SIZE(item) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) &&
            (PyBytes_Check(PyTuple_GET_ITEM(item, 1)) ||
             PyByteArray_Check(PyTuple_GET_ITEM(item, 1)))) {
            Ref data = Ref::steal(PyBytes_FromObject(PyTuple_GET_ITEM(item, 1)));
            return data ? Ref::steal(PyTuple_Pack(2, PyTuple_GET_ITEM(item, 0), data.get())) : Ref();
        }
    }
    else {
        // A str, bytes or os.PathLike: os.fspath(item); what it refuses is
        // no path.
        Ref raw = Ref::steal(PyOS_FSPath(item));
        Ref path = raw && PyBytes_Check(raw.get()) ? Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                                         PyBytes_AS_STRING(raw.get()),
                                                         PyBytes_GET_SIZE(raw.get())))
                                                   : std::move(raw);
        if (path) {
            Ref name = base_name(path.get());
            return name ? Ref::steal(PyTuple_Pack(2, name.get(), path.get())) : Ref();
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return {};
        }
        PyErr_Clear();
    }
    if (!log_type_of(self, N.not_a_file, item)) {
        return {};
    }
    return Ref::borrow(Py_None);
}

}  // namespace

int read_declared_files(PyObject* self, PyObject* response, Ref& entries)
{
    const int declared = type_declares_files(Py_TYPE(response));
    if (declared <= 0) {
        return declared;
    }
    PyObject* value;
    const int has = read_optional_attr(response, K.files, response_files, &value);
    if (has <= 0) {
        return has;
    }
    return files_read(self, value, entries);
}

int files_read(PyObject* self, PyObject* value, Ref& entries)
{
    if (value == nullptr) {
        // A declared attribute that is not there (a slot never set, a
        // property that raised AttributeError): no files.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    Ref files = Ref::steal(value);
    if (files.get() == Py_None || (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 0)) {
        return 0;
    }
    if (!make_names()) {
        return -1;
    }
    if (!PyList_Check(value) && !PyTuple_Check(value)) {
        if (!log_type_of(self, N.not_a_list, value)) {
            return -1;
        }
        entries = Ref::steal(PyList_New(1));
        if (!entries) {
            return -1;
        }
        PyList_SET_ITEM(entries.get(), 0, Py_NewRef(Py_None));
        return 1;
    }
    // A copy: the items are looked at while Python code (a path's __fspath__,
    // the log line) may change the host's list.
    Ref items = Ref::steal(PySequence_Tuple(value));
    if (!items) {
        return -1;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n == 0) {
        return 0;
    }
    entries = Ref::steal(PyList_New(n));
    if (!entries) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = entry_of(self, PyTuple_GET_ITEM(items.get(), i)).release();
        if (entry == nullptr) {
            entries = Ref();
            return -1;
        }
        PyList_SET_ITEM(entries.get(), i, entry);
    }
    return 1;
}

int reply_goes_as_file(PyObject* self, Py_ssize_t length)
{
    if (!long_replies_in_use) {
        return 0;
    }
    if (!make_names()) {
        return -1;
    }
    Ref mode = adapter_setting(self, setting("long_replies"));
    if (mode.get() != N.word_file) {
        return setting_failed(mode) ? -1 : 0;
    }
    Ref over = adapter_setting(self, setting("file_over"));
    if (!over) {
        return setting_failed(over) ? -1 : length > 4000;
    }
    const Py_ssize_t limit = PyLong_AsSsize_t(over.get());
    if (limit == -1 && PyErr_Occurred()) {
        // Above any length a str can have.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return length > limit;
}

Ref with_reply_file(PyObject* text, PyObject* files)
{
    if (!make_names()) {
        return {};
    }
    Ref data = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    Ref entry = Ref::steal(data ? PyTuple_Pack(2, N.reply_md, data.get()) : nullptr);
    const Py_ssize_t n = files != nullptr ? PyList_GET_SIZE(files) : 0;
    Ref entries = Ref::steal(entry ? PyList_New(n + 1) : nullptr);
    if (!entries) {
        return {};
    }
    PyList_SET_ITEM(entries.get(), 0, entry.release());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(entries.get(), i + 1, Py_NewRef(PyList_GET_ITEM(files, i)));
    }
    return entries;
}

Ref without_reply_file(PyObject* files)
{
    const Py_ssize_t n = PyList_GET_SIZE(files);
    return n > 1 ? Ref::steal(PyList_GetSlice(files, 1, n)) : Ref();
}

Ref files_batch(PyObject* entries, Py_ssize_t start)
{
    const Py_ssize_t n = PyList_GET_SIZE(entries);
    const Py_ssize_t stop = n - start > kFilesPerMessage ? start + kFilesPerMessage : n;
    return Ref::steal(PyList_GetSlice(entries, start, stop));
}

Ref open_files(PyObject* self, PyObject* globals, PyObject* batch)
{
    if (!make_names()) {
        return {};
    }
    Ref discord = load_global(globals, K.discord);
    Ref file_type = discord ? read_module_attr(discord.get(), N.File) : Ref();
    Ref bytes_io = Ref::steal(file_type ? PyImport_ImportModuleAttrString("io", "BytesIO") : nullptr);
    Ref files = Ref::steal(bytes_io ? PyList_New(0) : nullptr);
    if (!files) {
        return {};
    }
    // A failure after some files were opened closes them (discord.py's File
    // keeps its file open until its close()), the failure kept raised.
    auto failed = [&files]() {
        PyObject* opened = files.release();
        close_opened(opened);
        return Ref();
    };
    // By index, and each entry held while it is used: the log line below
    // runs Python code, which may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(batch, i));
        if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2) {
            continue;
        }
        PyObject* name = PyTuple_GET_ITEM(entry.get(), 0);
        PyObject* source = PyTuple_GET_ITEM(entry.get(), 1);
        Ref fp = PyBytes_Check(source) ? Ref::steal(PyObject_CallOneArg(bytes_io.get(), source))
                                       : Ref::borrow(source);
        PyObject* args[] = {fp.get(), name};
        Ref file = Ref::steal(fp ? PyObject_Vectorcall(file_type.get(), args, 2, nullptr) : nullptr);
        if (file) {
            if (PyList_Append(files.get(), file.get()) < 0) {
                return failed();
            }
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return failed();
        }
        // The name only, and why when the system said: an OSError's text
        // quotes the whole path.
        Ref error = Ref::steal(PyErr_GetRaisedException());
        PyObject* why = nullptr;
        if (PyObject_GetOptionalAttr(error.get(), N.strerror, &why) < 0) {
            return failed();
        }
        Ref reason = Ref::steal(why);
        Ref line = reason && PyUnicode_Check(reason.get())
                       ? Ref::steal(PyUnicode_FromFormat("%U (%U)", name, reason.get()))
                       : Ref::borrow(name);
        if (!line || !log_for(self, K.error, N.cannot_read, line.get())) {
            return failed();
        }
        if (i < PyList_GET_SIZE(batch) && PyList_GET_ITEM(batch, i) == entry.get() &&
            PyList_SetItem(batch, i, Py_NewRef(Py_None)) < 0) {
            return failed();
        }
    }
    return files;
}

int open_files_only(PyObject* self, PyObject* globals, PyObject* batch, bool reopened,
                    Ref& opened)
{
    opened = open_files(self, globals, batch);
    if (!opened) {
        return -1;
    }
    const Py_ssize_t n = PyList_GET_SIZE(opened.get());
    if (reopened || n == 0) {
        // discord.py's File keeps its file open until its close().
        PyObject* files = opened.release();
        if (!close_opened(files)) {
            return -1;
        }
    }
    return n > 0 ? 1 : 0;
}

bool close_opened(PyObject*& opened)
{
    if (opened == nullptr) {
        return true;
    }
    Ref files = Ref::steal(opened);
    opened = nullptr;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    // Every file is closed, whichever close() raised: the first failure is
    // the one raised.
    Ref failure;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
        Ref file = Ref::borrow(PyList_GET_ITEM(files.get(), i));
        if (!call_method(file.get(), K.close)) {
            Ref error = Ref::steal(PyErr_GetRaisedException());
            if (!failure) {
                failure = std::move(error);
            }
        }
    }
    if (failure) {
        PyErr_SetRaisedException(failure.release());
    }
    return clean_up_ended(std::move(raised), !PyErr_Occurred());
}

void note_left_out(PyObject* entries, Py_ssize_t start, PyObject* batch)
{
    const Py_ssize_t n = PyList_GET_SIZE(batch);
    for (Py_ssize_t i = 0; i < n && start + i < PyList_GET_SIZE(entries); ++i) {
        if (PyList_GET_ITEM(batch, i) == Py_None) {
            PyObject* old = PyList_GET_ITEM(entries, start + i);
            PyList_SET_ITEM(entries, start + i, Py_NewRef(Py_None));
            Py_DECREF(old);
        }
    }
}

bool any_left_out(PyObject* entries)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
        if (PyList_GET_ITEM(entries, i) == Py_None) {
            return true;
        }
    }
    return false;
}

PyObject* files_answer(PyObject* self, PyObject* entries)
{
    if (any_left_out(entries)) {
        count(self, kSendFailures);
        return Py_False;
    }
    return Py_True;
}

int upload_refused(PyObject* globals, PyObject* exc)
{
    if (!make_names()) {
        return -1;
    }
    Ref discord = load_global(globals, K.discord);
    Ref http_error = discord ? read_module_attr(discord.get(), N.HTTPException) : Ref();
    const int matches = http_error ? PyObject_IsInstance(exc, http_error.get()) : -1;
    if (matches <= 0) {
        return matches;
    }
    for (PyObject* attribute : {N.status, K.code}) {
        PyObject* value;
        const int has = PyObject_GetOptionalAttr(exc, attribute, &value);
        if (has < 0) {
            return -1;
        }
        Ref held = Ref::steal(value);
        if (has == 0 || !PyLong_CheckExact(value)) {
            continue;
        }
        const long number = PyLong_AsLong(value);
        if (number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (attribute == N.status ? number == 403 || number == 413 : number == 40005) {
            return 1;
        }
    }
    return 0;
}

bool log_file_refused(PyObject* self, PyObject* exc, PyObject* holder)
{
    return make_names() && log_for_hiding(self, K.error, N.refused, exc, holder);
}

}  // namespace gg

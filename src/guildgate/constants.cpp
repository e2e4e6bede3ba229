// The interned names and the texts of the module: the table and its creation.

#include "constants.hpp"

namespace gg {

// Fills one process-wide table of Python strings, tuples and ints that the module's code reads
// directly as K.name. The table has static storage, so before the first run each pointer is null
// and ready is false, and a null field is what marks an entry still to be made. Strings come
// first, expanded from the header's lists, then the tuples packed from them; ready turns true only
// after the last entry exists.
Constants K;

bool create_constants()
{
    if (K.ready) {
        return true;
    }
// The # operator turns the field's own name into the string, so K.shard_id holds "shard_id". The
// new reference is stored in the field and kept there; a null result leaves the function with the
// Python exception still set.
#define GG_MAKE_IDENTIFIER(name)                                                                   \
    if (K.name == nullptr && (K.name = PyUnicode_InternFromString(#name)) == nullptr) {            \
        return false;                                                                              \
    }
// Takes the spelling separately, since a field cannot be called throw or default, and ready is
// already the table's flag: K.throw_ holds "throw".
#define GG_MAKE_KEYWORD(name, text)                                                                \
    if (K.name == nullptr && (K.name = PyUnicode_InternFromString(text)) == nullptr) {             \
        return false;                                                                              \
    }
#define GG_MAKE_TEXT(name, text)                                                                   \
    if (K.name == nullptr && (K.name = PyUnicode_FromString(text)) == nullptr) {                   \
        return false;                                                                              \
    }
    // A list added to the struct must be expanded here too, ahead of the tuples: PyTuple_Pack
    // takes a reference to each item and cannot take a null one.
    GG_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_SETTING_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_INBOUND_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_AUDIENCE_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_DELIVERY_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_STARTUP_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_SLASH_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_STREAM_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_MENU_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_STATUS_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_CONVERSATION_IDENTIFIERS(GG_MAKE_IDENTIFIER)
    GG_KEYWORD_IDENTIFIERS(GG_MAKE_KEYWORD)
    GG_TEXTS(GG_MAKE_TEXT)
#undef GG_MAKE_IDENTIFIER
#undef GG_MAKE_KEYWORD
#undef GG_MAKE_TEXT
    auto make = [](PyObject*& field, PyObject* value) {
        // The argument is built before this test runs, so on a repeated attempt a filled field
        // keeps its object and the new one is released.
        if (field == nullptr) {
            field = value;
        }
        else {
            Py_XDECREF(value);
        }
        return field != nullptr;
    };
    // The && chain stops at the first entry that stays null, leaving ready false and later fields
    // untouched. Each count given to PyTuple_Pack must equal the number of items after it, as the
    // variadic call cannot check that.
    K.ready = make(K.empty_tuple, PyTuple_New(0)) && make(K.zero, PyLong_FromLong(0)) &&
              make(K.from_typing, PyTuple_Pack(2, K.Optional, K.List)) &&
              make(K.from_parley_base, PyTuple_Pack(3, K.BaseParley, K.ChatMessage, K.ChatResponse)) &&
              make(K.kw_client, PyTuple_Pack(2, K.intents, K.allowed_mentions)) &&
              make(K.kw_mentions, PyTuple_Pack(4, K.everyone, K.users, K.roles, K.replied_user)) &&
              make(K.kw_activity, PyTuple_Pack(1, K.activity)) &&
              make(K.kw_reference, PyTuple_Pack(1, K.reference)) &&
              make(K.kw_message_reference,
                   PyTuple_Pack(3, K.message_id, K.channel_id, K.fail_if_not_exists)) &&
              make(K.kw_content, PyTuple_Pack(1, K.content)) &&
              make(K.kw_wait, PyTuple_Pack(1, K.wait)) &&
              make(K.kw_defer_private, PyTuple_Pack(2, K.thinking, K.ephemeral)) &&
              make(K.kw_wait_private, PyTuple_Pack(2, K.wait, K.ephemeral)) &&
              make(K.kw_type_name, PyTuple_Pack(2, K.type, K.name)) &&
              make(K.kw_chat_message, PyTuple_Pack(8, K.platform, K.chat_id, K.user_id, K.username,
                                                   K.text, K.is_group, K.reply_to, K.raw_data)) &&
              make(K.kw_create_thread, PyTuple_Pack(2, K.name, K.auto_archive_duration)) &&
              make(K.kw_eager_start, PyTuple_Pack(1, K.eager_start)) &&
              make(K.kw_files, PyTuple_Pack(1, K.files)) &&
              make(K.kw_files_reference, PyTuple_Pack(2, K.files, K.reference)) &&
              make(K.kw_files_ephemeral, PyTuple_Pack(2, K.files, K.ephemeral)) &&
              make(K.archive_minutes, PyLong_FromLong(1440));
    return K.ready;
}

}  // namespace gg

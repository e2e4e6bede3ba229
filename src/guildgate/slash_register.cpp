// Registering the slash command: once the bot is ready, the commands already
// registered (globally, or in each configured guild) are read, and the
// adapter's own command is written only where it is missing or differs.
//
// It never overwrites the application's whole command list (that would
// delete commands other tools registered), and a restart, or another shard
// process, that finds the command as it should be makes no write. discord.py's
// public API has no call that creates one command without replacing the list
// (CommandTree.sync is a bulk overwrite); its HTTP client's single-command
// upsert (POST .../commands, which creates the command or replaces the one of
// that name) is the one use of its internals here, kept in this file.
// A refusal (a missing applications.commands scope, a rate limit) is logged
// as an error; the bot keeps running on messages.

#include "slash_register.hpp"

#include "attributes.hpp"
#include "body.hpp"
#include "constants.hpp"
#include "function.hpp"
#include "lines.hpp"
#include "log_lines.hpp"
#include "settings.hpp"

namespace gg {

namespace {

constexpr long kChatInput = 1;   // application command type CHAT_INPUT
constexpr long kStringOption = 3;  // option type STRING
// Installation types: GUILD_INSTALL 0, USER_INSTALL 1; interaction contexts:
// GUILD 0, BOT_DM 1, PRIVATE_CHANNEL 2 (a DM or group DM without the bot).
constexpr long kGuildInstall = 0, kUserInstall = 1;
constexpr long kGuildContext = 0, kBotDmContext = 1, kPrivateChannelContext = 2;

enum RegisterSlot : int {
    kName,      // the command's name
    kDescription,  // and description; its payload is made afresh for each use,
                   // since discord.py's HTTP client is handed one
    kGuilds,    // a tuple of guild ids, or (None,): the global commands
    kApp,       // the application id
    kHttp,      // the client's HTTP client
    kInstalls,  // with slash_installs "user" or "both": that word (the payload's
                // integration_types and contexts); NULL otherwise
    kRegisterSlots
};
enum RegisterPoint : int { kAwaitList = 1, kAwaitUpsert = 2 };

// self.name(*args)
template <typename... Args>
Ref call_with(PyObject* self, PyObject* name, Args... args)
{
    PyObject* stack[] = {self, args...};
    return call_method_vector(name, stack, sizeof...(Args) + 1);
}

// " globally" or " in guild <id>", for the lines about `guild` (None for
// the global commands).
Ref guild_words(PyObject* guild)
{
    return Ref::steal(guild == Py_None ? PyUnicode_FromString(" globally")
                                       : PyUnicode_FromFormat(" in guild %S", guild));
}

// The guild the commands are read and written for now (None: the global ones).
PyObject* current_guild(Coroutine* co)
{
    return PyTuple_GET_ITEM(co->slots[kGuilds], co->position);
}

// {"name": ..., "type": 1, "description": ..., "options": [{"type": 3,
//  "name": "text", "description": ..., "required": True}]}, and with
// `installs` ("user" or "both", else NULL) the install contexts, both sent
// explicitly: the user install (and the guild install too for "both"), and
// use in guilds, in DMs with the bot and in other DMs and group DMs.
Ref command_payload(PyObject* name, PyObject* description, PyObject* installs)
{
    Ref option = Ref::steal(Py_BuildValue("{s:l,s:s,s:s,s:O}", "type", kStringOption, "name", "text",
                                          "description", "What to say to the bot", "required",
                                          Py_True));
    Ref payload = Ref::steal(option ? Py_BuildValue("{s:O,s:l,s:O,s:[O]}", "name", name, "type",
                                                    kChatInput, "description", description,
                                                    "options", option.get())
                                    : nullptr);
    if (!payload || installs == nullptr) {
        return payload;
    }
    const bool both = PyUnicode_CompareWithASCIIString(installs, "both") == 0;
    Ref types = Ref::steal(both ? Py_BuildValue("[l,l]", kGuildInstall, kUserInstall)
                                : Py_BuildValue("[l]", kUserInstall));
    Ref contexts = Ref::steal(
        Py_BuildValue("[l,l,l]", kGuildContext, kBotDmContext, kPrivateChannelContext));
    if (!types || !contexts ||
        PyDict_SetItemString(payload.get(), "integration_types", types.get()) < 0 ||
        PyDict_SetItemString(payload.get(), "contexts", contexts.get()) < 0) {
        return {};
    }
    return payload;
}

// Whether item[key] holds the same values as `want` (a list of ints), in
// any order, as discord.py reads them (a set of flags); a missing or
// malformed field differs. -1 on failure.
int same_values(PyObject* item, const char* key, PyObject* want)
{
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(item, key, &found) < 0) {
        return -1;
    }
    Ref value = Ref::steal(found);
    if (!value || !PyList_Check(value.get())) {
        return 0;
    }
    Ref have = Ref::steal(PyFrozenSet_New(value.get()));
    if (!have) {
        // An unhashable entry is no int Discord sends.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    Ref wanted = Ref::steal(PyFrozenSet_New(want));
    return wanted ? PyObject_RichCompareBool(have.get(), wanted.get(), Py_EQ) : -1;
}

// item[key] == want, a missing key counting as `absent`; -1 on failure.
int field_is(PyObject* item, const char* key, PyObject* want, PyObject* absent)
{
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(item, key, &found) < 0) {
        return -1;
    }
    Ref value = found ? Ref::steal(found) : Ref::borrow(absent);
    return PyObject_RichCompareBool(value.get(), want, Py_EQ);
}

// Whether the registered command `item` (a dict from Discord) is `want`:
// the same type, description and one option of the same type, name,
// description and requiredness. Fields Discord adds (ids, versions,
// permissions) are not compared.
int same_command(PyObject* item, PyObject* want)
{
    Ref one = Ref::steal(PyLong_FromLong(kChatInput));
    // `want` is this call's own payload, which no other code sees.
    PyObject* want_option = PyList_GET_ITEM(PyDict_GetItemString(want, "options"), 0);
    int same = one ? field_is(item, "type", one.get(), one.get()) : -1;
    if (same > 0) {
        same = field_is(item, "description", PyDict_GetItemString(want, "description"), Py_None);
    }
    if (same <= 0) {
        return same;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(item, "options", &found) < 0) {
        return -1;
    }
    Ref options = Ref::steal(found);
    if (!options || !PyList_Check(options.get()) || PyList_GET_SIZE(options.get()) != 1 ||
        !PyDict_Check(PyList_GET_ITEM(options.get(), 0))) {
        return 0;
    }
    Ref option_ref = Ref::borrow(PyList_GET_ITEM(options.get(), 0));
    PyObject* option = option_ref.get();
    for (const char* key : {"type", "name", "description", "required"}) {
        same = field_is(option, key, PyDict_GetItemString(want_option, key), Py_False);
        if (same <= 0) {
            return same;
        }
    }
    // The install contexts, where the payload has them.
    for (const char* key : {"integration_types", "contexts"}) {
        PyObject* wanted = PyDict_GetItemString(want, key);
        if (wanted != nullptr && (same = same_values(item, key, wanted)) <= 0) {
            return same;
        }
    }
    return 1;
}

// The registered chat-input command named like ours in `listed`, or empty;
// -1 on failure. A user or message command may share the name (a missing
// type is Discord's default, chat input).
int find_ours(PyObject* listed, PyObject* name, Ref& ours)
{
    if (!PyList_Check(listed)) {
        return 0;
    }
    Ref chat_input = Ref::steal(PyLong_FromLong(kChatInput));
    if (!chat_input) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(listed, i));
        if (!PyDict_Check(item.get())) {
            continue;
        }
        int named = field_is(item.get(), "name", name, Py_None);
        if (named > 0) {
            named = field_is(item.get(), "type", chat_input.get(), chat_input.get());
        }
        if (named != 0) {
            if (named > 0) {
                ours = std::move(item);
            }
            return named;
        }
    }
    return 0;
}

Outcome next_guild(Coroutine* co, PyObject** result);
Outcome guild_done(Coroutine* co, PyObject* how, PyObject** result);

// The error line of a refusal, in `except Exception as e:` (a failure of
// the line itself is raised with the refusal as its context). 1 when it is
// written, 0 when the exception is no Exception (it stays raised), -1 when
// the line failed.
int log_refusal(Coroutine* co)
{
    Caught e(co);
    if (!e) {
        return 0;
    }
    Ref self = captured_self(co);
    Ref logger = self ? getattr(self.get(), K.logger) : Ref();
    Ref words = logger ? guild_words(current_guild(co)) : Ref();
    Ref prefix = Ref::steal(words ? PyUnicode_FromFormat(
                                        "Slash command /%U could not be registered%U (the bot "
                                        "keeps answering messages; check that it was invited with "
                                        "the applications.commands scope): ",
                                        co->slots[kName], words.get())
                                  : nullptr);
    return prefix && log_to(logger.get(), self.get(), K.error, prefix.get(), e.get()) ? 1 : -1;
}

// An await for this guild raised: an Exception is logged, and the next
// guild is tried; anything else goes on.
Outcome guild_failed(Coroutine* co, PyObject** result)
{
    if (log_refusal(co) <= 0) {
        return Outcome::Error;
    }
    ++co->position;
    return next_guild(co, result);
}

Outcome next_guild(Coroutine* co, PyObject** result)
{
    co->line = SlashRegisterLine::kList;
    if (co->position >= PyTuple_GET_SIZE(co->slots[kGuilds])) {
        return return_value(Py_None, result);
    }
    PyObject* guild = current_guild(co);
    Ref listing = guild == Py_None
                      ? call_with(co->slots[kHttp], K.get_global_commands, co->slots[kApp])
                      : call_with(co->slots[kHttp], K.get_guild_commands, co->slots[kApp], guild);
    if (!listing || !await_on(co, std::move(listing), kAwaitList)) {
        return guild_failed(co, result);
    }
    return Outcome::Await;
}

// The guild's commands are read: write ours only when missing or different.
Outcome listed(Coroutine* co, PyObject* commands, PyObject** result)
{
    co->line = SlashRegisterLine::kCompare;
    Ref want = command_payload(co->slots[kName], co->slots[kDescription], co->slots[kInstalls]);
    if (!want) {
        return guild_failed(co, result);
    }
    Ref held = Ref::borrow(commands);
    Ref ours;
    const int found = find_ours(held.get(), co->slots[kName], ours);
    const int same = found > 0 ? same_command(ours.get(), want.get()) : found;
    if (same < 0) {
        return guild_failed(co, result);
    }
    if (same > 0) {
        return guild_done(co, K.slash_unchanged, result);
    }
    co->line = SlashRegisterLine::kUpsert;
    PyObject* guild = current_guild(co);
    Ref write = guild == Py_None
                    ? call_with(co->slots[kHttp], K.upsert_global_command, co->slots[kApp], want.get())
                    : call_with(co->slots[kHttp], K.upsert_guild_command, co->slots[kApp], guild,
                                  want.get());
    if (!write || !await_on(co, std::move(write), kAwaitUpsert)) {
        return guild_failed(co, result);
    }
    return Outcome::Await;
}

// One line for the guild: `how` is "registered" (written now) or "already
// registered" (found as it should be, nothing written); then the next guild.
Outcome guild_done(Coroutine* co, PyObject* how, PyObject** result)
{
    co->line = SlashRegisterLine::kLogDone;
    Ref self = captured_self(co);
    Ref words = self ? guild_words(current_guild(co)) : Ref();
    Ref line = Ref::steal(words ? PyUnicode_FromFormat(
                                      "Slash command /%U %U%U",
                                      co->slots[kName], how,
                                      words.get())
                                : nullptr);
    if (!log_text(self.get(), K.info, line.get())) {
        return Outcome::Error;
    }
    ++co->position;
    return next_guild(co, result);
}

Outcome begin(Coroutine* co, PyObject** result)
{
    co->line = SlashRegisterLine::kSettings;
    Ref self = captured_self(co);
    if (!self) {
        return Outcome::Error;
    }
    Ref name_ref = adapter_setting(self.get(), setting("slash_command"));
    if (!name_ref) {
        return setting_failed(name_ref) ? Outcome::Error : return_value(Py_None, result);
    }
    // The host may have changed the setting since; the lines quote it as a str.
    if (!PyUnicode_Check(name_ref.get())) {
        PyErr_SetString(PyExc_TypeError, "_slash_command must be a str");
        return Outcome::Error;
    }
    Ref description_ref = adapter_setting(self.get(), setting("slash_description"));
    if (setting_failed(description_ref)) {
        return Outcome::Error;
    }
    Ref guilds_ref = adapter_setting(self.get(), setting("slash_guild_ids"));
    if (setting_failed(guilds_ref)) {
        return Outcome::Error;
    }
    Ref installs = adapter_setting(self.get(), setting("slash_installs"));
    if (setting_failed(installs)) {
        return Outcome::Error;
    }
    if (installs && !PyUnicode_Check(installs.get())) {
        PyErr_SetString(PyExc_TypeError, "_slash_installs must be a str");
        return Outcome::Error;
    }
    if (installs && PyUnicode_CompareWithASCIIString(installs.get(), "guild") != 0) {
        co->slots[kInstalls] = installs.release();
    }
    Ref fallback = Ref::steal(description_ref ? nullptr : PyUnicode_FromString("Ask the bot"));
    co->slots[kName] = name_ref.release();
    co->slots[kDescription] = description_ref ? description_ref.release() : fallback.release();
    co->slots[kGuilds] = guilds_ref ? PySequence_Tuple(guilds_ref.get()) : PyTuple_Pack(1, Py_None);
    if (co->slots[kDescription] == nullptr || co->slots[kGuilds] == nullptr) {
        return Outcome::Error;
    }
    co->line = SlashRegisterLine::kClient;
    Ref client = getattr(self.get(), K._client);
    co->slots[kApp] = client ? getattr(client.get(), K.application_id).release() : nullptr;
    co->slots[kHttp] = co->slots[kApp] ? getattr(client.get(), K.http).release() : nullptr;
    if (co->slots[kHttp] == nullptr) {
        return Outcome::Error;
    }
    co->position = 0;
    return next_guild(co, result);
}

Outcome register_body(Coroutine* co, PyObject* sent, PyObject** result)
{
    switch (co->state) {
    case kNotStarted:
        return begin(co, result);
    case kAwaitList:
        return sent != nullptr ? listed(co, sent, result) : guild_failed(co, result);
    default:  // kAwaitUpsert
        return sent != nullptr ? guild_done(co, K.slash_registered, result) : guild_failed(co, result);
    }
}

}  // namespace

bool slash_registration(PyObject* self_cell, PyObject* globals, Ref& coro)
{
    Ref self = cell_self(self_cell);
    if (!self) {
        return false;
    }
    Ref name = adapter_setting(self.get(), setting("slash_command"));
    if (!name) {
        return !setting_failed(name);
    }
    Ref function = new_function(slash_register_spec, globals, nullptr, self_cell, nullptr);
    coro = Ref::steal(function ? PyObject_CallNoArgs(function.get()) : nullptr);
    return static_cast<bool>(coro);
}

const FunctionSpec slash_register_spec = {
    .id = FunctionId::SlashRegister,
    .c_name = "register_slash_command",
    .name = &Constants::register_slash_command,
    .qualname = &Constants::qual_register_slash_command,
    .body_site = Site::SlashRegister,
    .call_site = Site::SlashRegisterCall,
    .first_line = SlashRegisterLine::kDef,
    .nested = true,
    .nslots = kRegisterSlots,
    .body = register_body,
};

}  // namespace gg

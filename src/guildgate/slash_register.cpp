// Registering the slash command and the message command: once the bot is
// ready, the commands already registered (globally, or in each configured
// guild) are read, and each of the adapter's own commands is written only
// where it is missing or differs.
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
constexpr long kMessage = 3;     // application command type MESSAGE (a context menu's)
constexpr long kStringOption = 3;  // option type STRING
constexpr long kBooleanOption = 5;  // option type BOOLEAN
// Installation types: GUILD_INSTALL 0, USER_INSTALL 1; interaction contexts:
// GUILD 0, BOT_DM 1, PRIVATE_CHANNEL 2 (a DM or group DM without the bot).
constexpr long kGuildInstall = 0, kUserInstall = 1;
constexpr long kGuildContext = 0, kBotDmContext = 1, kPrivateChannelContext = 2;

enum RegisterSlot : int {
    kName,      // the slash command's name, or NULL without one
    kDescription,  // and description; its payload is made afresh for each use,
                   // since discord.py's HTTP client is handed one
    kGuilds,    // a tuple of guild ids, or (None,): the global commands
    kApp,       // the application id
    kHttp,      // the client's HTTP client
    kPrivate,   // Py_True with slash_private: the command takes the option `private`
    kMenu,      // the message command's name (context_menu), or NULL without one
    kListed,    // the commands registered where they are compared now
    kInstalls,  // with slash_installs "user" or "both": that word (the payload's
                // integration_types and contexts); NULL otherwise
    kRegisterSlots
};
enum RegisterPoint : int { kAwaitList = 1, kAwaitUpsert = 2 };

// The commands are compared per guild in this order: the slash command,
// then the message command. The body's position counts (guild, command)
// steps: position / kCommands is the guild, position % kCommands the command.
enum Command : int { kSlash, kMenuCommand, kCommands };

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
    return PyTuple_GET_ITEM(co->slots[kGuilds], co->position / kCommands);
}

Command current_command(Coroutine* co)
{
    return static_cast<Command>(co->position % kCommands);
}

// The name of `command`, or NULL where it is not set.
PyObject* name_of(Coroutine* co, Command command)
{
    return co->slots[command == kSlash ? kName : kMenu];
}

// What the lines call `command`: "Slash command /ask", "Message command
// "Ask about this"".
Ref subject(Coroutine* co, Command command)
{
    return Ref::steal(command == kSlash
                          ? PyUnicode_FromFormat("Slash command /%U", co->slots[kName])
                          : PyUnicode_FromFormat("Message command \"%U\"", co->slots[kMenu]));
}

// {"name": ..., "type": 1, "description": ..., "options": [{"type": 3,
//  "name": "text", "description": ..., "required": True}]}, and with
// `with_private` a second option {"type": 5, "name": "private",
// "description": ..., "required": False}.
Ref command_payload(PyObject* name, PyObject* description, bool with_private)
{
    Ref option = Ref::steal(Py_BuildValue("{s:l,s:s,s:s,s:O}", "type", kStringOption, "name", "text",
                                          "description", "What to say to the bot", "required",
                                          Py_True));
    Ref options = Ref::steal(option ? PyList_New(0) : nullptr);
    if (!options || PyList_Append(options.get(), option.get()) < 0) {
        return {};
    }
    if (with_private) {
        Ref flag = Ref::steal(Py_BuildValue("{s:l,s:s,s:s,s:O}", "type", kBooleanOption, "name",
                                            "private", "description", "Only you see the answer",
                                            "required", Py_False));
        if (!flag || PyList_Append(options.get(), flag.get()) < 0) {
            return {};
        }
    }
    return Ref::steal(Py_BuildValue("{s:O,s:l,s:O,s:O}", "name", name, "type", kChatInput,
                                    "description", description, "options", options.get()));
}

// {"name": ..., "type": 3}: a message command has no description or options.
Ref menu_payload(PyObject* name)
{
    return Ref::steal(Py_BuildValue("{s:O,s:l}", "name", name, "type", kMessage));
}

// `payload` with, for `installs` ("user" or "both", else NULL), the install
// contexts, both sent explicitly: the user install (and the guild install
// too for "both"), and use in guilds, in DMs with the bot and in other DMs
// and group DMs.
Ref with_installs(Ref payload, PyObject* installs)
{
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

// Whether the registered command `item` has the install contexts of `want`,
// where `want` has them; -1 on failure.
int same_installs(PyObject* item, PyObject* want)
{
    for (const char* key : {"integration_types", "contexts"}) {
        PyObject* wanted = PyDict_GetItemString(want, key);
        const int same = wanted != nullptr ? same_values(item, key, wanted) : 1;
        if (same <= 0) {
            return same;
        }
    }
    return 1;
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
// the same type, description and options, each of the same type, name,
// description and requiredness, in the same order. Fields Discord adds
// (ids, versions, permissions) are not compared.
int same_command(PyObject* item, PyObject* want)
{
    Ref one = Ref::steal(PyLong_FromLong(kChatInput));
    // `want` is this call's own payload, which no other code sees.
    PyObject* want_options = PyDict_GetItemString(want, "options");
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
    const Py_ssize_t count = PyList_GET_SIZE(want_options);
    if (!options || !PyList_Check(options.get()) || PyList_GET_SIZE(options.get()) != count) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Each comparison runs Python code, which may change the list.
        if (i >= PyList_GET_SIZE(options.get()) || !PyDict_Check(PyList_GET_ITEM(options.get(), i))) {
            return 0;
        }
        Ref option_ref = Ref::borrow(PyList_GET_ITEM(options.get(), i));
        PyObject* want_option = PyList_GET_ITEM(want_options, i);
        for (const char* key : {"type", "name", "description", "required"}) {
            same = field_is(option_ref.get(), key, PyDict_GetItemString(want_option, key), Py_False);
            if (same <= 0) {
                return same;
            }
        }
    }
    return same_installs(item, want);
}

// The registered command of type `kind` named like ours in `listed`, or
// empty; -1 on failure. A command of another type may share the name (a
// missing type is Discord's default, chat input).
int find_ours(PyObject* listed, PyObject* name, long kind, Ref& ours)
{
    if (!PyList_Check(listed)) {
        return 0;
    }
    Ref chat_input = Ref::steal(PyLong_FromLong(kChatInput));
    Ref want_kind = Ref::steal(chat_input ? PyLong_FromLong(kind) : nullptr);
    if (!want_kind) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(listed, i));
        if (!PyDict_Check(item.get())) {
            continue;
        }
        int named = field_is(item.get(), "name", name, Py_None);
        if (named > 0) {
            named = field_is(item.get(), "type", want_kind.get(), chat_input.get());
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
Outcome compare_step(Coroutine* co, PyObject** result);
Outcome guild_done(Coroutine* co, PyObject* how, PyObject** result);

// The error line of a refusal for `command`, in `except Exception as e:`
// (`e` the exception being handled).
bool log_refusal_of(Coroutine* co, Command command, PyObject* e)
{
    Ref self = captured_self(co);
    Ref logger = self ? getattr(self.get(), K.logger) : Ref();
    Ref words = logger ? guild_words(current_guild(co)) : Ref();
    Ref what = words ? subject(co, command) : Ref();
    Ref prefix = Ref::steal(what ? PyUnicode_FromFormat(
                                       "%U could not be registered%U (the bot keeps answering "
                                       "messages; check that it was invited with the "
                                       "applications.commands scope): ",
                                       what.get(), words.get())
                                 : nullptr);
    return prefix && log_to(logger.get(), self.get(), K.error, prefix.get(), e);
}

// The error lines of a refusal (a failure of a line itself is raised with
// the refusal as its context): one for the command compared now or, when
// the guild's commands could not be read (`whole_guild`), one for each
// command set. 1 when they are written, 0 when the exception is no
// Exception (it stays raised), -1 when a line failed.
int log_refusal(Coroutine* co, bool whole_guild)
{
    Caught e(co);
    if (!e) {
        return 0;
    }
    const int first = whole_guild ? 0 : current_command(co);
    const int end = whole_guild ? kCommands : first + 1;
    for (int command = first; command < end; ++command) {
        const Command which = static_cast<Command>(command);
        if (name_of(co, which) != nullptr && !log_refusal_of(co, which, e.get())) {
            return -1;
        }
    }
    return 1;
}

// The next step: the next command of this guild, or the next guild.
Outcome advance(Coroutine* co, PyObject** result)
{
    ++co->position;
    return current_command(co) == kSlash ? next_guild(co, result) : compare_step(co, result);
}

// An await for this guild raised: an Exception is logged, and the next
// command, or the next guild when its commands could not be read, is
// tried; anything else goes on.
Outcome guild_failed(Coroutine* co, PyObject** result, bool whole_guild)
{
    if (log_refusal(co, whole_guild) <= 0) {
        return Outcome::Error;
    }
    if (whole_guild) {
        co->position += kCommands - 1;
    }
    return advance(co, result);
}

Outcome next_guild(Coroutine* co, PyObject** result)
{
    co->line = SlashRegisterLine::kList;
    if (co->position / kCommands >= PyTuple_GET_SIZE(co->slots[kGuilds])) {
        return return_value(Py_None, result);
    }
    PyObject* guild = current_guild(co);
    Ref listing = guild == Py_None
                      ? call_with(co->slots[kHttp], K.get_global_commands, co->slots[kApp])
                      : call_with(co->slots[kHttp], K.get_guild_commands, co->slots[kApp], guild);
    if (!listing || !await_on(co, std::move(listing), kAwaitList)) {
        return guild_failed(co, result, true);
    }
    return Outcome::Await;
}

// The guild's commands are read: each of ours is compared with them.
Outcome listed(Coroutine* co, PyObject* commands, PyObject** result)
{
    Py_XSETREF(co->slots[kListed], Py_NewRef(commands));
    return compare_step(co, result);
}

// The command of this step, when set, is written only when missing or
// different.
Outcome compare_step(Coroutine* co, PyObject** result)
{
    const Command command = current_command(co);
    PyObject* name = name_of(co, command);
    if (name == nullptr) {
        return advance(co, result);
    }
    co->line = SlashRegisterLine::kCompare;
    Ref want = with_installs(
        command == kSlash
            ? command_payload(name, co->slots[kDescription], co->slots[kPrivate] != nullptr)
            : menu_payload(name),
        co->slots[kInstalls]);
    if (!want) {
        return guild_failed(co, result, false);
    }
    Ref held = Ref::borrow(co->slots[kListed]);
    Ref ours;
    const int found = find_ours(held.get(), name, command == kSlash ? kChatInput : kMessage, ours);
    // A message command is its name and type, both matched by the search,
    // and its install contexts.
    const int same = found <= 0          ? found
                     : command == kSlash ? same_command(ours.get(), want.get())
                                         : same_installs(ours.get(), want.get());
    if (same < 0) {
        return guild_failed(co, result, false);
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
        return guild_failed(co, result, false);
    }
    return Outcome::Await;
}

// One line for the command in this guild: `how` is "registered" (written
// now) or "already registered" (found as it should be, nothing written);
// then the next step.
Outcome guild_done(Coroutine* co, PyObject* how, PyObject** result)
{
    co->line = SlashRegisterLine::kLogDone;
    Ref self = captured_self(co);
    Ref words = self ? guild_words(current_guild(co)) : Ref();
    Ref what = words ? subject(co, current_command(co)) : Ref();
    Ref line = Ref::steal(what ? PyUnicode_FromFormat("%U %U%U", what.get(), how, words.get())
                               : nullptr);
    if (!log_text(self.get(), K.info, line.get())) {
        return Outcome::Error;
    }
    return advance(co, result);
}

// A str setting as the lines and the payload use it: a str (the host may
// have changed the attribute since), or NULL where it is not given. False
// on failure.
bool str_setting(PyObject* self, Setting s, const char* attribute, Ref& name)
{
    name = adapter_setting(self, s);
    if (!name) {
        return !setting_failed(name);
    }
    if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "%s must be a str", attribute);
        return false;
    }
    return true;
}

Outcome begin(Coroutine* co, PyObject** result)
{
    co->line = SlashRegisterLine::kSettings;
    Ref self = captured_self(co);
    if (!self) {
        return Outcome::Error;
    }
    Ref name_ref, menu_ref;
    if (!str_setting(self.get(), setting("slash_command"), "_slash_command", name_ref) ||
        !str_setting(self.get(), setting("context_menu"), "_context_menu", menu_ref)) {
        return Outcome::Error;
    }
    if (!name_ref && !menu_ref) {
        return return_value(Py_None, result);
    }
    Ref description_ref = adapter_setting(self.get(), setting("slash_description"));
    if (setting_failed(description_ref)) {
        return Outcome::Error;
    }
    Ref guilds_ref = adapter_setting(self.get(), setting("slash_guild_ids"));
    if (setting_failed(guilds_ref)) {
        return Outcome::Error;
    }
    if (slash_private_in_use) {
        Ref with_private = adapter_setting(self.get(), setting("slash_private"));
        if (setting_failed(with_private)) {
            return Outcome::Error;
        }
        co->slots[kPrivate] = with_private.get() == Py_True ? Py_NewRef(Py_True) : nullptr;
    }
    Ref fallback = Ref::steal(description_ref || !name_ref ? nullptr
                                                           : PyUnicode_FromString("Ask the bot"));
    if (!description_ref && name_ref && !fallback) {
        return Outcome::Error;
    }
    Ref installs;
    if (!str_setting(self.get(), setting("slash_installs"), "_slash_installs", installs)) {
        return Outcome::Error;
    }
    if (installs && PyUnicode_CompareWithASCIIString(installs.get(), "guild") != 0) {
        co->slots[kInstalls] = installs.release();
    }
    co->slots[kName] = name_ref.release();
    co->slots[kMenu] = menu_ref.release();
    co->slots[kDescription] = description_ref ? description_ref.release() : fallback.release();
    co->slots[kGuilds] = guilds_ref ? PySequence_Tuple(guilds_ref.get()) : PyTuple_Pack(1, Py_None);
    if (co->slots[kGuilds] == nullptr) {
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
        return sent != nullptr ? listed(co, sent, result) : guild_failed(co, result, true);
    default:  // kAwaitUpsert
        return sent != nullptr ? guild_done(co, K.slash_registered, result)
                               : guild_failed(co, result, false);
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
    if (!name && !setting_failed(name)) {
        name = adapter_setting(self.get(), setting("context_menu"));
    }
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

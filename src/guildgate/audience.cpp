// Who the bot answers, and where and for whom it listens.
//
// A mention through @everyone or @here is no question for the bot: discord.py's
// mentioned_in() is true whenever message.mention_everyone is, so a guild
// message it finds mentioning the bot is tested once more, and only then:
// mention_everyone is read only for a message mentioned_in() already took,
// and message.mentions only when mention_everyone is set.
//
// The rest is opt-in. on_message and on_interaction call in here only once an
// adapter in the process was given one of its settings, and each setting is
// looked up afresh on the adapter for every message, as the inbound extras'
// are. An id list is kept as a frozenset: each check is one set look-up.

#include "audience.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "inbound_extras.hpp"
#include "lines.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace gg {

namespace {

struct AudienceReads {
    AttrAnswers mention_everyone, mentions;
} reads;


// The adapter's setting `s`: 1 with `value`, 0 when it was not given, -1.
int kept_as(PyObject* self, Setting s, Ref& value)
{
    value = adapter_setting(self, s);
    return value ? 1 : setting_failed(value) ? -1 : 0;
}

// 1 when the setting `s` was given and is true, 0 when not, -1 on failure.
int flag_on(PyObject* self, Setting s)
{
    Ref value;
    const int present = kept_as(self, s, value);
    return present <= 0 ? present : truth(value.get());
}

// 1 when some item of `items` has `id` equal to `id`, 0 when none, -1.
int any_with_id(PyObject* items, PyObject* id)
{
    Ref iterator = Ref::steal(PyObject_GetIter(items));
    if (!iterator) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref item_id = getattr(item.get(), K.id);
        const int same = item_id ? PyObject_RichCompareBool(item_id.get(), id, Py_EQ) : -1;
        if (same != 0) {
            return same;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// 1 when `channel` is one of `ids`, or is a thread whose parent is; 0, -1.
// A thread's parent is its parent_id; a text channel's parent in Discord's
// payload is its category, which discord.py keeps elsewhere and is never
// read here.
int channel_in(PyObject* ids, PyObject* channel, PyObject* globals)
{
    if (channel == Py_None) {
        return 0;
    }
    Ref id = getattr(channel, K.id);
    const int in = id ? PySequence_Contains(ids, id.get()) : -1;
    if (in != 0) {
        return in;
    }
    Ref discord = load_global(globals, K.discord);
    Ref thread = discord ? read_module_attr(discord.get(), K.Thread) : Ref();
    const int is_thread = thread ? is_instance(channel, thread.get()) : -1;
    if (is_thread <= 0) {
        return is_thread;
    }
    Ref parent = getattr(channel, K.parent_id);
    return parent ? PySequence_Contains(ids, parent.get()) : -1;
}

// The id of the bot's managed role in the message's guild (guild.self_role,
// the role whose tags name the bot): 1 with `id`, 0 in a DM or a guild
// without one, -1 on failure.
int bots_role_id(PyObject* message, Ref& id)
{
    Ref guild = getattr(message, K.guild);
    if (!guild) {
        return -1;
    }
    if (guild.get() == Py_None) {
        return 0;
    }
    Ref role = getattr(guild.get(), K.self_role);
    if (!role) {
        return -1;
    }
    if (role.get() == Py_None) {
        return 0;
    }
    id = getattr(role.get(), K.id);
    return id ? 1 : -1;
}

// What the rules read of a message or an invocation, each read when a rule
// first needs it.
struct Heard {
    PyObject* source;
    Ref (*guild_id)(PyObject* source);
    Ref (*channel)(PyObject* source);
    Ref (*author)(PyObject* source);
};

// 1 when the author is a listed user or, in a guild, a member holding a
// listed role (either list may be empty); 0, -1.
int author_admitted(PyObject* users, PyObject* roles, PyObject* author, bool is_dm)
{
    if (users != nullptr) {
        Ref id = getattr(author, K.id);
        const int listed = id ? PySequence_Contains(users, id.get()) : -1;
        if (listed != 0) {
            return listed;
        }
    }
    if (roles == nullptr || is_dm) {
        return 0;
    }
    // A webhook's author, or a user no longer in the guild, holds no roles.
    PyObject* found = nullptr;
    const int has_roles = PyObject_GetOptionalAttr(author, K.roles, &found);
    Ref held = Ref::steal(found);
    if (has_roles <= 0) {
        return has_roles;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(held.get()));
    if (!iterator) {
        return -1;
    }
    while (Ref role = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref id = getattr(role.get(), K.id);
        const int listed = id ? PySequence_Contains(roles, id.get()) : -1;
        if (listed != 0) {
            return listed;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Every rule given, in turn; the first that refuses decides.
int admits(PyObject* self, PyObject* globals, bool is_dm, const Heard& heard)
{
    Ref rule;
    int present = kept_as(self, setting("direct_messages"), rule);
    if (present < 0) {
        return -1;
    }
    if (present > 0) {
        const int refused = PyObject_RichCompareBool(rule.get(), is_dm ? K.deny : K.only, Py_EQ);
        if (refused != 0) {
            return refused < 0 ? -1 : 0;
        }
    }
    if (!is_dm) {
        Ref guilds;
        present = kept_as(self, setting("allowed_guild_ids"), guilds);
        if (present != 0) {
            Ref id = present > 0 ? heard.guild_id(heard.source) : Ref();
            const int in = id ? PySequence_Contains(guilds.get(), id.get()) : -1;
            if (in <= 0) {
                return in;
            }
        }
        Ref channels;
        present = kept_as(self, setting("allowed_channel_ids"), channels);
        if (present != 0) {
            Ref channel = present > 0 ? heard.channel(heard.source) : Ref();
            const int in = channel ? channel_in(channels.get(), channel.get(), globals) : -1;
            if (in <= 0) {
                return in;
            }
        }
    }
    Ref users, roles;
    const int users_given = kept_as(self, setting("allowed_user_ids"), users);
    const int roles_given = users_given < 0 ? -1 : kept_as(self, setting("allowed_role_ids"), roles);
    if (roles_given < 0) {
        return -1;
    }
    if (!users_given && !roles_given) {
        return 1;
    }
    Ref author = heard.author(heard.source);
    return author ? author_admitted(users.get(), roles.get(), author.get(), is_dm) : -1;
}

// A message outside a DM without a guild (a group DM's) matches no guild id.
Ref message_guild_id(PyObject* message)
{
    Ref guild = getattr(message, K.guild);
    if (guild && guild.get() == Py_None) {
        return guild;
    }
    return guild ? getattr(guild.get(), K.id) : Ref();
}

Ref message_channel(PyObject* message)
{
    return getattr(message, K.channel);
}

Ref message_author(PyObject* message)
{
    return getattr(message, K.author);
}

Ref invocation_guild_id(PyObject* interaction)
{
    return getattr(interaction, K.guild_id);
}

Ref invocation_channel(PyObject* interaction)
{
    return getattr(interaction, K.channel);
}

Ref invocation_author(PyObject* interaction)
{
    return getattr(interaction, K.user);
}

// 1 when the message mentions the bot's managed role, 0, -1.
int mentions_bots_role(PyObject* message)
{
    Ref role_id;
    const int has_role = bots_role_id(message, role_id);
    if (has_role <= 0) {
        return has_role;
    }
    Ref mentioned = getattr(message, K.role_mentions);
    return mentioned ? any_with_id(mentioned.get(), role_id.get()) : -1;
}

// 1 when the message replies to one of the bot's own messages, as discord.py
// resolved the reference (never a request), 0, -1.
int replies_to_bot(PyObject* message, PyObject* bot_user)
{
    Ref target;
    const int resolved = resolved_reply(message, target);
    if (resolved <= 0) {
        return resolved;
    }
    // A deleted message's stand-in (discord.DeletedReferencedMessage) has no author.
    PyObject* found = nullptr;
    const int has_author = PyObject_GetOptionalAttr(target.get(), K.author, &found);
    Ref author = Ref::steal(found);
    if (has_author <= 0) {
        return has_author;
    }
    return PyObject_RichCompareBool(author.get(), bot_user, Py_EQ);
}

}  // namespace

int mention_is_the_bots(Coroutine* co, PyObject* message, PyObject* bot_user)
{
    co->line = OnMessageLine::kEveryoneAlone;
    if (everyone_addresses_in_use) [[unlikely]] {
        Ref self = captured_self(co);
        const int old_rule = self ? flag_on(self.get(), setting("everyone_addresses")) : -1;
        if (old_rule != 0) {
            return old_rule;
        }
    }
    Ref everyone = read_attr(message, K.mention_everyone, reads.mention_everyone);
    const int to_everyone = everyone ? truth(everyone.get()) : -1;
    if (to_everyone <= 0) {
        return to_everyone < 0 ? -1 : 1;
    }
    Ref mentions = read_attr(message, K.mentions, reads.mentions);
    Ref bot_id = mentions ? getattr(bot_user, K.id) : Ref();
    return bot_id ? any_with_id(mentions.get(), bot_id.get()) : -1;
}

int addressed_otherwise(Coroutine* co, PyObject* message)
{
    Ref self = captured_self(co);
    if (!self) {
        return -1;
    }
    co->line = OnMessageLine::kRoleMention;
    int on = flag_on(self.get(), setting("role_mention_addresses"));
    int addressed = on > 0 ? mentions_bots_role(message) : on;
    if (addressed != 0) {
        return addressed;
    }
    co->line = OnMessageLine::kReplyAddresses;
    on = flag_on(self.get(), setting("reply_addresses"));
    if (on > 0) {
        Ref client = getattr(self.get(), K._client);
        Ref bot_user = client ? getattr(client.get(), K.user) : Ref();
        on = bot_user ? replies_to_bot(message, bot_user.get()) : -1;
    }
    addressed = on;
    if (addressed != 0) {
        return addressed;
    }
    co->line = OnMessageLine::kFreeResponse;
    Ref channels;
    const int present = kept_as(self.get(), setting("free_response_channel_ids"), channels);
    if (present <= 0) {
        return present;
    }
    Ref channel = getattr(message, K.channel);
    return channel ? channel_in(channels.get(), channel.get(), co->func->globals) : -1;
}

Ref without_role_mention(Coroutine* co, PyObject* message, PyObject* text)
{
    co->line = OnMessageLine::kRemoveRoleMention;
    return without_bots_role_mention(co, message, text);
}

Ref without_bots_role_mention(Coroutine* co, PyObject* message, PyObject* text)
{
    Ref self = captured_self(co);
    const int on = self ? flag_on(self.get(), setting("role_mention_addresses")) : -1;
    if (on <= 0) {
        return on == 0 ? Ref::borrow(text) : Ref();
    }
    Ref role_id;
    const int has_role = bots_role_id(message, role_id);
    if (has_role <= 0) {
        return has_role == 0 ? Ref::borrow(text) : Ref();
    }
    return remove_mention_and_strip(text, "<@&", role_id.get());
}

int message_admitted(Coroutine* co, PyObject* message, bool is_dm)
{
    co->line = OnMessageLine::kAdmitted;
    Ref self = captured_self(co);
    const Heard heard = {message, message_guild_id, message_channel, message_author};
    return self ? admits(self.get(), co->func->globals, is_dm, heard) : -1;
}

int invocation_admitted(Coroutine* co, PyObject* self, PyObject* interaction)
{
    co->line = OnInteractionLine::kAdmitted;
    Ref guild = getattr(interaction, K.guild_id);
    if (!guild) {
        return -1;
    }
    const Heard heard = {interaction, invocation_guild_id, invocation_channel, invocation_author};
    return admits(self, co->func->globals, guild.get() == Py_None, heard);
}

}  // namespace gg

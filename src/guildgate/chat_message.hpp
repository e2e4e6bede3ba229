// The ChatMessage the host's handler gets, for a message (on_message) and for
// a slash invocation (on_interaction): ChatMessage(platform=..., chat_id=...,
// user_id=..., username=..., text=..., is_group=..., reply_to=...,
// raw_data=...), the keywords in this order, as one vectorcall with the
// prebuilt names tuple. Each caller reads the values in its own order (each
// read is a statement of its own); this is the call they make with them.
#pragma once

#include "constants.hpp"
#include "ref.hpp"

namespace gg {

// The place of each keyword's value in the array a caller fills (a plain
// array: the compiler keeps it as lean as a hand-written call); place 0
// stays empty, room for PY_VECTORCALL_ARGUMENTS_OFFSET.
namespace chat_message_arg {
enum : int {
    kPlatform = 1, kChatId, kUserId, kUsername, kText, kIsGroup, kReplyTo, kRawData, kCount
};
}  // namespace chat_message_arg

// type(**values), `type` being the host's ChatMessage.
inline Ref make_chat_message(PyObject* type, const Ref (&values)[chat_message_arg::kCount])
{
    PyObject* stack[chat_message_arg::kCount];
    for (int i = 0; i < chat_message_arg::kCount; ++i) {
        stack[i] = values[i].get();
    }
    return Ref::steal(PyObject_Vectorcall(type, stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          K.kw_chat_message));
}

}  // namespace gg

// The line numbers of the module's traceback entries, one table per
// function.
//
// A traceback entry names file "parley/guildgate", a function (its Site) and
// a line. The lines number the statements of the module as its Python
// rendering would lay them out: each function's first line (its `def`) is
// its code identity's co_firstlineno, and a coroutine body sets `co->line`
// to the statement it is running, so that a failure, cr_frame and a handled
// exception's traceback name it. Tests pin these numbers: an existing one
// never changes. Numbers only need to differ within one function (start's
// 101 and on_message's 101 are different entries).
//
// Each table lists its function's statements in the order of their
// numbers, each beside what the statement does; a new statement takes a
// number that its function's table does not list yet (after the last one is
// simplest), and the compiler refuses a number that a table lists twice.

#pragma once

#include <cstdint>

namespace gg {

// The entry of a table: X(name, number) /* the statement */.
#define GG_LINE_ENUMERATOR(name, number) name = number,
#define GG_LINE_CASE(name, number) case name:

// struct Table { enum : int16_t { kName = number, ... }; }. The switch in
// `listed` makes a number listed twice a compile error (a duplicate case
// value).
#define GG_LINE_TABLE(Table, LINES)                                            \
    struct Table {                                                             \
        enum : int16_t { LINES(GG_LINE_ENUMERATOR) };                          \
        static constexpr bool listed(int line)                                 \
        {                                                                      \
            switch (line) {                                                    \
                LINES(GG_LINE_CASE)                                            \
                return true;                                                   \
            default:                                                           \
                return false;                                                  \
            }                                                                  \
        }                                                                      \
    }

// The module body, run when the module is executed; the class statement's
// methods report their own `def` lines.
#define GG_MODULE_BODY_LINES(X)                                                \
    X(kSetup, 1)                  /* the module's own setup, __test__ = {} */  \
    X(kImportAsyncio, 9)          /* import asyncio */                         \
    X(kImportTyping, 10)          /* from typing import Optional, List */      \
    X(kImportBase, 12)            /* from parley.base import ... */            \
    X(kImportDiscord, 15)         /* try: import discord */                    \
    X(kHasDiscordTrue, 16)        /* HAS_DISCORD = True */                     \
    X(kHasDiscordFalse, 18)       /* except ImportError: HAS_DISCORD = False */\
    X(kClass, 21)                 /* class GuildGate(BaseParley): */           \
    X(kPlatformName, 29)          /* platform_name = "discord" */
GG_LINE_TABLE(ModuleBodyLine, GG_MODULE_BODY_LINES);

// GuildGate.__init__(self, **kwargs); argument binding and the settings'
// checks report its `def` line.
#define GG_INIT_LINES(X)                                                       \
    X(kDef, 31)                   /* def __init__(self, **kwargs): */          \
    X(kSuperInit, 32)             /* super().__init__(**kwargs) */             \
    X(kClient, 33)                /* self._client = None (and the settings) */ \
    X(kIntents, 34)               /* self._intents = discord.Intents.default() */ \
    X(kMessageContent, 35)        /* self._intents.message_content = ... */    \
    X(kMembers, 36)               /* self._intents.members = ... */
GG_LINE_TABLE(InitLine, GG_INIT_LINES);

// start's on_ready handler.
#define GG_ON_READY_LINES(X)                                                   \
    X(kDef, 50)                   /* async def on_ready(): */                  \
    X(kLogLoggedIn, 52)           /* logger.info("... logged in: " + user) */  \
    X(kChangePresence, 53)        /* await self._client.change_presence(...) */\
    X(kActivity, 54)              /*   activity=discord.Activity(...) */       \
    X(kActivityType, 55)          /*   type=discord.ActivityType.<name> */
GG_LINE_TABLE(OnReadyLine, GG_ON_READY_LINES);

// start's on_message handler, with the lines of the inbound extras
// (inbound_extras.cpp), of the typing indicator (typing_indicator.cpp), of
// the audience rules (audience.cpp) and of threads (threads.cpp).
#define GG_ON_MESSAGE_LINES(X)                                                 \
    X(kDef, 60)                   /* async def on_message(message): */         \
    X(kOwnMessage, 63)            /* if message.author == ...user: return */   \
    X(kIsDm, 67)                  /* is_dm = isinstance(channel, DMChannel) */ \
    X(kIsMentioned, 68)           /* is_mentioned = user.mentioned_in(...) */  \
    X(kHasPrefix, 69)             /* has_prefix = content.startswith(...) */   \
    X(kIfAddressed, 71)           /* if not (is_dm or ...): return */          \
    X(kText, 75)                  /* text = message.content */                 \
    X(kRemoveMention, 76)         /* text = text.replace("<@id>", "")... */    \
    X(kRemoveNickMention, 77)     /* text = text.replace("<@!id>", "")... */   \
    X(kIfPrefixed, 78)            /* if text.startswith(prefix): */            \
    X(kRemovePrefix, 79)          /*   text = text[len(prefix):].strip() */    \
    X(kIfText, 81)                /* if not text: return */                    \
    X(kChatMessage, 84)           /* chat_message = ChatMessage( */            \
    X(kPlatform, 85)              /*   platform=self.platform_name */          \
    X(kChatId, 86)                /*   chat_id=str(message.channel.id) */      \
    X(kUserId, 87)                /*   user_id=str(message.author.id) */       \
    X(kUsername, 88)              /*   username=...display_name */             \
    X(kIsGroup, 90)               /*   is_group=not is_dm */                   \
    X(kReplyTo, 91)               /*   reply_to=... */                         \
    X(kRawData, 93)               /*   raw_data={"guild_id": ... */            \
    X(kRawChannelId, 94)          /*     "channel_id": ...} */                 \
    X(kHandleMessage, 97)         /* await self._handle_message(chat_message) */ \
    X(kBotAuthor, 100)            /* ignore_bots: the author is a bot */       \
    X(kWebhook, 101)              /* ignore_bots: a webhook's message */       \
    X(kKeepForAttachments, 102)   /* attachments: no text, but attachments */  \
    X(kRawMessageId, 103)         /* reply_references: raw "message_id" */     \
    X(kRawAttachments, 104)       /* attachments: raw "attachments" */         \
    X(kTypingStart, 105)          /* typing: channel.typing() entered */       \
    X(kTypingStop, 106)           /* typing: the context left */               \
    X(kEveryoneAlone, 107)        /* @everyone or @here alone is no mention of the bot */ \
    X(kAdmitted, 108)             /* the allow-lists and direct_messages */    \
    X(kRoleMention, 109)          /* role_mention_addresses */                 \
    X(kReplyAddresses, 110)       /* reply_addresses */                        \
    X(kFreeResponse, 111)         /* free_response_channel_ids */              \
    X(kRemoveRoleMention, 112)    /* the role's mention removed from the text */ \
    X(kInBotsThread, 113)         /* threads: in a thread the bot opened */    \
    X(kOpenThread, 114)           /* threads: await message.create_thread() */ \
    X(kThreadRefused, 115)        /* threads: a refusal, logged per channel */ \
    X(kRawParentId, 116)          /* threads: raw "channel_id", "parent_id" */ \
    X(kRawReplyContext, 117)      /* reply_context: raw "reply_to_..." */
GG_LINE_TABLE(OnMessageLine, GG_ON_MESSAGE_LINES);

// GuildGate.start(self).
#define GG_START_LINES(X)                                                      \
    X(kDef, 38)                   /* async def start(self): */                 \
    X(kIfDiscord, 40)             /* if not HAS_DISCORD: */                    \
    X(kLogNoDiscord, 41)          /*   self.logger.error("Please install ...") */ \
    X(kIfToken, 44)               /* if not self.token: */                     \
    X(kLogNoToken, 45)            /*   self.logger.error("... not yet configured") */ \
    X(kIfEarlierClient, 46)       /* if self._client and not ...is_closed(): */\
    X(kCloseEarlierClient, 47)    /*   await self._client.close() */           \
    X(kCreateClient, 48)          /* self._client = discord.Client(...) */     \
    X(kDefOnReady, OnReadyLine::kDef)     /* @self._client.event on_ready */   \
    X(kDefOnMessage, OnMessageLine::kDef) /* @self._client.event on_message */ \
    X(kMarkRunning, 99)           /* self._running = True */                   \
    X(kClientStart, 101)          /* try: await self._client.start(self.token) */ \
    X(kExcept, 102)               /* except Exception as e: */                 \
    X(kLogStartFailed, 103)       /*   self.logger.error("... start failed: " + e) */ \
    X(kMarkStopped, 104)          /*   self._running = False */                \
    X(kCloseOwnClient, 105)       /* await client.close(): failed or cancelled */
GG_LINE_TABLE(StartLine, GG_START_LINES);

// GuildGate.stop(self).
#define GG_STOP_LINES(X)                                                       \
    X(kDef, 106)                  /* async def stop(self): */                  \
    X(kMarkStopped, 108)          /* self._running = False */                  \
    X(kIfClient, 109)             /* if self._client: */                       \
    X(kClose, 110)                /*   await self._client.close() */           \
    X(kLogStopped, 111)           /* self.logger.info("Discord Bot stopped") */
GG_LINE_TABLE(StopLine, GG_STOP_LINES);

// GuildGate.send_message(self, response).
#define GG_SEND_MESSAGE_LINES(X)                                               \
    X(kDef, 113)                  /* async def send_message(self, response): */\
    X(kIfReady, 115)              /* if not self._client or not ...is_ready() or not chat_id: */ \
    X(kSlashReplyTarget, 116)     /* a pending slash invocation it completes */\
    X(kGetChannel, 119)           /* channel = self._client.get_channel(id) */ \
    X(kIfChannel, 120)            /* if not channel: */                        \
    X(kGetUser, 121)              /*   channel = self._client.get_user(id) */  \
    X(kIfUser, 123)               /*   if not channel: */                      \
    X(kLogNotFound, 124)          /*     self.logger.error("Cannot find ...") */ \
    X(kPartialMessageable, 125)   /*     ...get_partial_messageable(id) */     \
    X(kTakeTurn, 126)             /* the target's turn, waited for */          \
    X(kText, 128)                 /* text = response.text */                   \
    X(kIfLong, 129)               /* if len(text) > 2000: */                   \
    X(kChunks, 131)               /*   chunks = [text[i:i + 2000] ...] */      \
    X(kForChunk, 132)             /*   for chunk in chunks: */                 \
    X(kSendChunk, 134)            /*     await channel.send(chunk) */          \
    X(kIfNotFound, 136)           /* except NotFound with Discord's code */    \
    X(kFetchUser, 137)            /*   await self._client.fetch_user(id) */    \
    X(kSendWhole, 139)            /* await channel.send(text) */               \
    X(kLogSendFailed, 145)        /* except Exception as e: logger.error(...) */ \
    X(kSplitLines, 147)           /* split="lines": the line-aware pieces */   \
    X(kReplyTo, 148)              /* reply_references: response.reply_to */    \
    X(kLogBadReplyTo, 149)        /*   one that is no message id, logged */    \
    X(kMessageReference, 150)     /*   discord.MessageReference(...) */        \
    X(kEndTyping, 151)            /* the first piece ends the chat's typing */ \
    X(kFiles, 152)                /* files = response.files, where its type has them */ \
    X(kReplyAsFile, 153)          /* long_replies="file": one piece, reply.md */ \
    X(kOpenFiles, 154)            /*   discord.File(...) for the message's files */ \
    X(kLogFileRefused, 155)       /* the upload refused: logged, then the pieces */ \
    X(kSendFiles, 156)            /* await channel.send(files=...): the rest */
GG_LINE_TABLE(SendMessageLine, GG_SEND_MESSAGE_LINES);

// start's register_slash_command, run by on_ready with slash_command set.
#define GG_SLASH_REGISTER_LINES(X)                                             \
    X(kDef, 120)                  /* async def register_slash_command(): */    \
    X(kSettings, 121)             /* the command's name, description, guilds */\
    X(kClient, 122)               /* application_id and http of the client */  \
    X(kList, 123)                 /* for each guild: the commands registered */\
    X(kCompare, 124)              /*   ours, as it should be? */               \
    X(kUpsert, 125)               /*   else written */                         \
    X(kLogDone, 126)              /*   self.logger.info("Slash command ...") */
GG_LINE_TABLE(SlashRegisterLine, GG_SLASH_REGISTER_LINES);

// start's on_interaction handler, with slash_command set.
#define GG_ON_INTERACTION_LINES(X)                                             \
    X(kDef, 140)                  /* async def on_interaction(interaction): */ \
    X(kIfOurs, 141)               /* if it invokes our command: */             \
    X(kOptionText, 142)           /* text = the option "text", stripped */     \
    X(kRefuseEmpty, 143)          /* if not text: an ephemeral answer */       \
    X(kDefer, 144)                /* await response.defer(thinking=True) */    \
    X(kChatMessage, 145)          /* chat_message = ChatMessage(...) */        \
    X(kPending, 146)              /* kept pending for the reply */             \
    X(kHandleMessage, 147)        /* await self._handle_message(chat_message) */ \
    X(kAdmitted, 148)             /* the allow-lists and direct_messages (audience.cpp) */ \
    X(kOptionPrivate, 149)        /* slash_private: the option "private" */    \
    X(kIfMenu, 190)               /* elif it invokes our message command: */   \
    X(kTargetText, 191)           /*   text = the target's content, cleaned */ \
    X(kRefuseEmptyTarget, 192)    /*   if not text: an ephemeral answer */
GG_LINE_TABLE(OnInteractionLine, GG_ON_INTERACTION_LINES);

// send_message's reply target for a pending slash invocation: send(content).
#define GG_SLASH_PIECE_LINES(X)                                                \
    X(kDef, 150)                  /* async def send(content): */               \
    X(kEditOriginal, 151)         /* the first piece: edit_original_response */\
    X(kFollowup, 152)             /* later pieces: followup.send */            \
    X(kToChannel, 153)            /* the invocation unknown: channel.send */    \
    X(kOpenDm, 154)               /* a private reply's DM: client.create_dm(user) */ \
    X(kOpenFiles, 155)            /* discord.File(...) for the piece's files */
GG_LINE_TABLE(SlashPieceLine, GG_SLASH_PIECE_LINES);

// GuildGate.stream_message(self, response, chunks).
#define GG_STREAM_MESSAGE_LINES(X)                                             \
    X(kDef, 160)                  /* async def stream_message(self, response, chunks): */ \
    X(kIfReady, 161)              /* as send_message: started, ready, a chat named */ \
    X(kSlashReplyTarget, 162)     /* a pending slash invocation it completes */\
    X(kGetChannel, 163)           /* channel = self._client.get_channel(id) */ \
    X(kGetUser, 164)              /*   or self._client.get_user(id) */         \
    X(kPartialMessageable, 165)   /*   or ...get_partial_messageable(id) */    \
    X(kTakeTurn, 166)             /* the target's turn, held throughout */     \
    X(kText, 167)                 /* text = response.text, and the settings */ \
    X(kReplyTo, 168)              /* reply_references: response.reply_to */    \
    X(kLogBadReplyTo, 169)        /*   one that is no message id, logged */    \
    X(kMessageReference, 170)     /*   discord.MessageReference(...) */        \
    X(kChunks, 171)               /* the chunks start arriving (the reader) */ \
    X(kStep, 172)                 /* each step: write, wait or end */          \
    X(kPost, 173)                 /*   a message posted */                     \
    X(kEdit, 174)                 /*   a message edited */                     \
    X(kSleep, 175)                /*   the wait until the next write is due */ \
    X(kWake, 176)                 /*   the wait for more chunks */             \
    X(kReplaced, 177)             /* a message gone (NotFound) is posted anew */ \
    X(kLogStreamFailed, 178)      /* except Exception as e: logger.error(...) */ \
    X(kEndTyping, 179)            /* the first message ends the chat's typing */ \
    X(kFetchUser, 180)            /* an id no cache knows: fetch_user(id) */   \
    X(kLogNotFound, 181)          /*   neither channel nor user, logged */     \
    X(kFiles, 182)                /* files = response.files; after the text, sent */
GG_LINE_TABLE(StreamMessageLine, GG_STREAM_MESSAGE_LINES);

// stream_message's reader of the chunks: read(), run as a task of its own.
#define GG_STREAM_READ_LINES(X)                                                \
    X(kDef, 185)                  /* async def read(): */                      \
    X(kRead, 186)                 /* async for chunk in chunks: */             \
    X(kChunk, 187)                /*   the chunk into the shared list */
GG_LINE_TABLE(StreamReadLine, GG_STREAM_READ_LINES);

// GuildGate.status(self): a plain method.
#define GG_STATUS_LINES(X)                                                     \
    X(kDef, 190)                  /* def status(self): */                      \
    X(kReady, 191)                /* "ready": the client's is_ready() */       \
    X(kLatency, 192)              /* "latency": its latency, or each shard's */\
    X(kGuilds, 193)               /* "guilds": len(its guilds) */              \
    X(kCounters, 194)             /* the counters since construction */
GG_LINE_TABLE(StatusLine, GG_STATUS_LINES);

// GuildGate.wait_until_ready(self).
#define GG_WAIT_UNTIL_READY_LINES(X)                                           \
    X(kDef, 196)                  /* async def wait_until_ready(self): */      \
    X(kIfReady, 197)              /* if the bot is online: return */           \
    X(kIfStarted, 198)            /* if no start() runs: */                    \
    X(kYield, 199)                /*   await asyncio.sleep(0), once */         \
    X(kRaise, 200)                /*   raise RuntimeError(...) */              \
    X(kWait, 201)                 /* await the bot's ready, or start's end */
GG_LINE_TABLE(WaitUntilReadyLine, GG_WAIT_UNTIL_READY_LINES);

}  // namespace gg

"""The offline demos as a newcomer sees them: stdout and stderr in one pipe,
the transcript and the log lines in the order they happened, no warning that
is not about the bot, and Ctrl-C stopping the bot through stop()."""

import ast
import functools
import signal
import subprocess
import sys

import pytest

import hostenv


def demo_env():
    env = hostenv.clean_env()
    env.pop("DISCORD_TOKEN", None)  # offline
    return env


def start_demo(script):
    return subprocess.Popen([sys.executable, "-P", str(hostenv.ROOT / "demo" / script)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=demo_env())


@functools.cache
def run_demo(script):
    """The demo's exit status and its output, stdout and stderr in one pipe."""
    demo = start_demo(script)
    output, _ = demo.communicate(timeout=120)
    return demo.returncode, output


def index_of(lines, text):
    found = [i for i, line in enumerate(lines) if text in line]
    assert len(found) == 1, (text, lines)
    return found[0]


@pytest.mark.parametrize("script, in_order", [
    ("echo_bot.py", [
        "Discord stand-in listening on 127.0.0.1:",
        " INFO    parley.demo: Discord Bot logged in: parley-bot",
        "bot online as parley-bot; presence: listening to 'crewMind'",
        "host answers '!ping' as a reply: bot replied 'echo: ping' quoting it",
        "alice in #general  runs  /ask text:'what is a guild?'",
        "                   →     deferred (\"parley-bot is thinking…\"), host got "
        "'what is a guild?' (group chat, chat 1000000000000000200)",
        "                   ←     bot answered the invocation 'echo: what is a guild?'",
        "host sends 'bye, Alice!' to user ",
        " INFO    parley.demo: Discord Bot stopped",
        "bot stopped; the connection is closed",
    ]),
    ("sharded.py", [
        "  guild 1000000000012583012  shard 0",
        " INFO    parley.shard0: Discord Bot logged in: parley-bot",
        "both shards ready",
        "alice in a DM                  says  'hello, bot'",
        " INFO    parley.shard0: Discord Bot stopped",
        "workers stopped (exit codes [0, 0]); ",
    ]),
])
def test_the_transcript_and_the_log_come_in_order_with_no_foreign_warning(script, in_order):
    returncode, output = run_demo(script)
    lines = output.splitlines()
    assert returncode == 0, output
    assert [index_of(lines, text) for text in in_order] == sorted(
        index_of(lines, text) for text in in_order), output
    # Every log line is the bot's own (discord.py's voice warning is quieted).
    assert [line for line in lines if " WARNING " in line or " ERROR " in line
            or "Traceback" in line or "Unclosed" in line or "PyNaCl" in line] == []


def test_the_transcript_names_the_same_dm_channels_on_every_run():
    # The stand-in numbers the DM channels it opens in order, not by the clock.
    lines = run_demo("echo_bot.py")[1].splitlines()
    index_of(lines, "                   ←     bot replied in DM 1000000000000040001 'echo: hello, bot'")
    index_of(lines, "                   ←     bot replied in DM 1000000000000040002 "
                    "'echo: hi, I share no server with you'")


def test_the_bots_own_message_is_ignored_as_such():
    lines = run_demo("echo_bot.py")[1].splitlines()
    said = index_of(lines, "the bot itself     says  '!ping'")
    assert lines[said + 1].strip() == "→     ignored (the bot's own message)"
    # The slash command is registered once, while the conversation goes on.
    index_of(lines, " INFO    parley.demo: Slash command /ask registered globally")
    chatting = index_of(lines, "alice in #general  says  'just chatting with friends'")
    assert lines[chatting + 1].strip() == "→     ignored (not addressed to the bot)"


def test_the_chat_shows_the_bot_typing_while_the_host_works():
    lines = run_demo("echo_bot.py")[1].splitlines()
    said = index_of(lines, "alice in #general  says  '!ping'")
    assert [line.strip() for line in lines[said + 1:said + 4]] == [
        "→     host got 'ping' (group chat, chat 1000000000000000200)",
        "…     bot is typing (chat 1000000000000000200)",
        "←     bot replied 'echo: ping'",
    ]
    # Once for each message the host works on, none for the ignored ones (a
    # slash invocation shows Discord's own "thinking" instead).
    assert len([line for line in lines if "bot is typing" in line]) == len(
        [line for line in lines if "→     host got" in line]) == 5


def test_the_story_is_streamed_in_one_growing_message():
    lines = run_demo("echo_bot.py")[1].splitlines()
    said = index_of(lines, "alice in #general  says  '!story'")
    end = index_of(lines, "host sends 'bye, Alice!' to user ")
    written = [line.split("←", 1)[1].split(maxsplit=2) for line in lines[said + 1:end]
               if line.strip()]
    story = ("Once upon a time, a bot wrote its answer word by word, and the message grew as "
             "it was written.")
    assert [what for _, what, _ in written] == ["posted"] + ["edited"] * (len(written) - 2) + ["final"]
    assert written[0][2] == "'Once'" and written[-1][2] == repr(story)
    # Each write carries more of the story than the one before.
    texts = [ast.literal_eval(text) for _, _, text in written]
    assert len(texts) >= 3 and all(b.startswith(a) and b != a for a, b in zip(texts, texts[1:]))


def test_ctrl_c_stops_the_offline_demo_through_stop():
    demo = start_demo("echo_bot.py")
    before = []
    try:
        for line in demo.stdout:
            before.append(line)
            if line.startswith("bot online as "):
                break
        demo.send_signal(signal.SIGINT)
        after = demo.communicate(timeout=60)[0].splitlines()
    finally:
        demo.kill()
    assert demo.returncode == 0, "".join(before) + "\n".join(after)
    assert "stopping…" in after
    assert after[-1] == "bot stopped; the connection is closed"
    assert after[-2].endswith(" INFO    parley.demo: Discord Bot stopped")
    assert [line for line in after if "Traceback" in line or "Unclosed" in line
            or "KeyboardInterrupt" in line or "WARNING" in line] == []


def test_a_question_opens_a_thread_where_the_answer_goes():
    lines = run_demo("echo_bot.py")[1].splitlines()
    said = index_of(lines, "alice in #general  says  '!how do I deploy?\\nI tried it twice'")
    opened, answered, asked, again = (line.strip() for line in lines[said + 1:said + 5])
    assert opened.startswith("→     bot opened the thread 'how do I deploy?' on it (thread ")
    assert opened.endswith(", archived after 60 quiet minutes)")
    assert answered == "←     bot replied in the thread 'echo: how do I deploy?\\nI tried it twice'"
    assert asked == "alice in thread    says  'and on Fridays?'"
    assert again == "←     bot replied in the thread 'echo: and on Fridays?'"
    # The second bot logs as its own logger, between the first one's lines.
    assert index_of(lines, " INFO    parley.demo.threads: Discord Bot logged in") < said < index_of(
        lines, " INFO    parley.demo.threads: Discord Bot stopped") < index_of(
        lines, " INFO    parley.demo: Discord Bot stopped")

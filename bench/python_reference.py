"""parley.guildgate written as plain Python, for the benchmark to compare with.

Every statement reads and calls what the extension's does, in the same order:
module globals (`discord`, `HAS_DISCORD`, `ChatMessage`) are looked up at each
use, attributes are read afresh at each use, nothing is kept between
statements. The benchmark points the global `discord` at its stand-ins, as
it does for the extension.
"""

import asyncio
from typing import Optional, List

from parley.base import BaseParley, ChatMessage, ChatResponse

try:
    import discord
    HAS_DISCORD = True
except ImportError:
    HAS_DISCORD = False


class GuildGate(BaseParley):
    """
    Discord Bot adapter。

    configuration requirements:
      - token: Bot token (Obtained from Discord Developer portal)
    """

    platform_name = "discord"

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._client = None
        self._intents = discord.Intents.default()
        self._intents.message_content = True
        self._intents.members = True

    async def start(self):
        if not HAS_DISCORD:
            self.logger.error("Please install discord.py: pip install discord.py")
            return

        if not self.token:
            self.logger.error("Discord Bot token not yet configured")
            return

        self._client = discord.Client(intents=self._intents)

        @self._client.event
        async def on_ready():
            self.logger.info(f"Discord Bot logged in: {self._client.user}")
            await self._client.change_presence(
                activity=discord.Activity(
                    type=discord.ActivityType.listening,
                    name="crewMind"))

        @self._client.event
        async def on_message(message: "discord.Message"):
            if message.author == self._client.user:
                return

            is_dm = isinstance(message.channel, discord.DMChannel)
            is_mentioned = self._client.user.mentioned_in(message)
            has_prefix = message.content.startswith("!")

            if not is_dm and not is_mentioned and not has_prefix:
                return

            text = message.content
            text = text.replace(f"<@{self._client.user.id}>", "").strip()
            text = text.replace(f"<@!{self._client.user.id}>", "").strip()
            if text.startswith("!"):
                text = text[1:].strip()

            if not text:
                return

            chat_message = ChatMessage(
                platform=self.platform_name,
                chat_id=str(message.channel.id),
                user_id=str(message.author.id),
                username=message.author.display_name,
                text=text,
                is_group=not is_dm,
                reply_to=str(message.reference.message_id) if message.reference else "",
                raw_data={
                    "guild_id": str(message.guild.id) if message.guild else "",
                    "channel_id": str(message.channel.id),
                },
            )

            await self._handle_message(chat_message)

        self._running = True
        try:
            await self._client.start(self.token)
        except Exception as e:
            self.logger.error(f"Discord Bot start failed: {e}")
            self._running = False

    async def stop(self):
        """stop Discord Bot"""
        self._running = False
        if self._client:
            await self._client.close()
        self.logger.info("Discord Bot stopped")

    async def send_message(self, response: ChatResponse) -> bool:
        """send message to Discord"""
        if not self._client or not self._client.is_ready():
            return False
        if not response.chat_id:
            return False
        try:
            channel = self._client.get_channel(int(response.chat_id))
            if not channel:
                channel = self._client.get_user(int(response.chat_id))
            if not channel:
                self.logger.error(f"Cannot find channel/user: {response.chat_id}")
                return False
            text = response.text
            if len(text) > 2000:
                chunks = [text[i:i + 2000] for i in range(0, len(text), 2000)]
                for chunk in chunks:
                    await channel.send(chunk)
            else:
                await channel.send(text)
            return True
        except Exception as e:
            self.logger.error(f"send message failed: {e}")
            return False


__test__ = {}

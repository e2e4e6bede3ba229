"""The two per-message paths written as plain Python coroutines, step for
step as parley.guildgate runs them, for the benchmark to compare against."""

from parley.base import ChatMessage


def make_on_message(self, discord):
    async def on_message(message):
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
    return on_message


async def send_message(self, response):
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

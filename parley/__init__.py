"""parley: a platform-neutral chat-bot host.

This is the reference host package that ships with parley.guildgate. Real
hosts bring their own ``parley`` package with a ``parley.base`` module that
offers the same three names; see ``parley/base.py``.
"""

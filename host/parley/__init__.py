"""parley: a platform-neutral chat-bot host.

This is the reference host package that this project's tests, demo and
benchmark run against; it is never installed. Real hosts bring their own
``parley`` package with a ``parley.base`` module that offers the same three
names; see ``base.py`` beside this file.

The adapter is installed on its own as ``parley/guildgate.*.so`` in
site-packages. The line below lets ``parley.guildgate`` be found there while
this package is imported from a source tree elsewhere on ``sys.path``: it
adds every ``parley`` directory on ``sys.path`` to this package's search path.
"""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

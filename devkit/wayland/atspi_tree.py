"""The accessibility tree as the rig's hands walk it: a portal's windows by
their titles, and what is inside them."""
import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def children(obj):
    return (obj.get_child_at_index(i) for i in range(obj.get_child_count()))


def descendants(obj):
    for child in children(obj):
        if child is not None:
            yield child
            yield from descendants(child)


def windows(app_name, titles):
    """The top-level windows of the program named `app_name` whose title is
    one of `titles`."""
    for app in children(Atspi.get_desktop(0)):
        if app is None or app.get_name() != app_name:
            continue
        for frame in children(app):
            if frame is not None and frame.get_name() in titles:
                yield frame

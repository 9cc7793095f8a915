#!/usr/bin/env python3
"""A test window: a native Wayland GTK 3 client that fills the monitor.

  test_window.py LOG

Writes one JSON object a line to LOG, flushed at once, each with "event"
and "t" (monotonic seconds):
  ready        {width, height, colour} once it is fullscreen and painted
  key-press    key-release   {keyval (GDK name), keycode (hardware), text}
  button-press button-release {button, x, y}
  enter        {x, y} where the pointer came into the window
  motion       {x, y}, at most one every 50 ms (the last one is never lost
               before a button or scroll event)
  scroll       {direction (up/down/left/right/smooth), dx, dy, x, y}
  colour       {colour} once a new colour, asked for with SIGUSR1, is painted
  clipboard    {text} the clipboard's text (null when none), on SIGUSR2
  copied       {text} once it put "copied by the customer N" (N counting
               from 1) on the clipboard, asked for with SIGHUP
The pointer's events of the inset, a surface of its own over the window's
bottom right corner (INSET, in the window's pixels), say "surface": "inset";
those of the window itself "surface": "window".
"""
import json
import os
import signal
import sys
import time

os.environ['GDK_BACKEND'] = 'wayland'  # never fall back to Xwayland

import gi  # noqa: E402

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# Colours far apart from each other and from the desktop's blue and the
# portal dialog's greys, so that a frame shows at a glance which one is up.
PALETTE = ('#ff0000', '#00ff00', '#ffff00', '#ff00ff', '#00ffff', '#ffffff', '#ff8000', '#000000')
MOTION_INTERVAL_S = 0.05
INSET = {'x': 440, 'y': 330, 'width': 160, 'height': 110}
INSET_COLOUR = '#808080'
SCROLL_DIRECTIONS = {
    Gdk.ScrollDirection.UP: 'up',
    Gdk.ScrollDirection.DOWN: 'down',
    Gdk.ScrollDirection.LEFT: 'left',
    Gdk.ScrollDirection.RIGHT: 'right',
    Gdk.ScrollDirection.SMOOTH: 'smooth',
}


class Log:
    def __init__(self, path):
        self._file = open(path, 'a', buffering=1)

    def write(self, event, **fields):
        self._file.write(json.dumps({'event': event, 't': round(time.monotonic(), 4), **fields}) + '\n')
        self._file.flush()


class TestWindow:
    def __init__(self, log):
        self._log = log
        self._colour_index = 0
        self._copies = 0
        self._painted_colour = None
        self._ready = False
        self._last_motion_s = 0.0
        self._pending_motion = None
        self._css = Gtk.CssProvider()
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), self._css,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        self._window = Gtk.Window(title='yvolink test window')
        self._window.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.KEY_RELEASE_MASK
                                | Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                                | Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK
                                | Gdk.EventMask.SCROLL_MASK
                                | Gdk.EventMask.SMOOTH_SCROLL_MASK)
        self._inset = self._make_inset()
        for widget, surface in ((self._window, 'window'), (self._inset, 'inset')):
            for signal_name, handler in (('button-press-event', self._on_button),
                                         ('button-release-event', self._on_button),
                                         ('motion-notify-event', self._on_motion), ('scroll-event', self._on_scroll),
                                         ('enter-notify-event', self._on_enter)):
                widget.connect(signal_name, handler, surface)
        for signal_name, handler in (('key-press-event', self._on_key), ('key-release-event', self._on_key),
                                     ('destroy', Gtk.main_quit)):
            self._window.connect(signal_name, handler)
        self._window.connect('realize', self._on_realize)
        self._show_colour()
        self._window.fullscreen()
        self._window.show_all()
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, self._next_colour)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, self._read_clipboard)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGHUP, self._copy)
        for stop in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, stop, self._quit)

    def _make_inset(self):
        # A popup window given a parent maps as a subsurface of the parent's
        # on Wayland: another surface at a place we choose.
        inset = Gtk.Window(type=Gtk.WindowType.POPUP)
        inset.set_transient_for(self._window)
        inset.set_type_hint(Gdk.WindowTypeHint.TOOLTIP)
        inset.set_default_size(INSET['width'], INSET['height'])
        inset.move(INSET['x'], INSET['y'])
        inset.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                         | Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK
                         | Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.SMOOTH_SCROLL_MASK)
        css = Gtk.CssProvider()
        css.load_from_data(f'window {{ background: {INSET_COLOUR}; }}'.encode())
        inset.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        return inset

    def _colour(self):
        return PALETTE[self._colour_index % len(PALETTE)]

    def _show_colour(self):
        self._css.load_from_data(f'window {{ background: {self._colour()}; }}'.encode())
        self._window.queue_draw()

    def _on_realize(self, window):
        window.get_window().get_frame_clock().connect('after-paint', self._on_painted)

    def _fills_monitor(self):
        gdk_window = self._window.get_window()
        monitor = gdk_window.get_display().get_monitor_at_window(gdk_window).get_geometry()
        return (gdk_window.get_state() & Gdk.WindowState.FULLSCREEN
                and self._window.get_size() == (monitor.width, monitor.height))

    def _on_painted(self, clock):
        colour = self._colour()
        if colour == self._painted_colour:
            return
        if not self._ready:
            if not self._fills_monitor():
                return
            self._ready = True
            self._inset.show_all()
            width, height = self._window.get_size()
            self._log.write('ready', width=width, height=height, colour=colour)
        else:
            self._log.write('colour', colour=colour)
        self._painted_colour = colour

    def _next_colour(self):
        self._colour_index += 1
        self._show_colour()
        return GLib.SOURCE_CONTINUE

    def _read_clipboard(self):
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.request_text(lambda _, text: self._log.write('clipboard', text=text))
        return GLib.SOURCE_CONTINUE

    def _copy(self):
        self._copies += 1
        text = f'copied by the customer {self._copies}'
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
        self._log.write('copied', text=text)
        return GLib.SOURCE_CONTINUE

    def _quit(self):
        Gtk.main_quit()
        return GLib.SOURCE_REMOVE

    def _on_key(self, _, event):
        kind = 'key-press' if event.type == Gdk.EventType.KEY_PRESS else 'key-release'
        code_point = Gdk.keyval_to_unicode(event.keyval)
        self._log.write(kind, keyval=Gdk.keyval_name(event.keyval), keycode=event.hardware_keycode,
                        text=chr(code_point) if code_point else '')
        return True

    def _flush_motion(self):
        if self._pending_motion is not None:
            x, y, surface = self._pending_motion
            self._log.write('motion', x=x, y=y, surface=surface)
            self._pending_motion = None
            self._last_motion_s = time.monotonic()

    def _on_motion(self, _, event, surface):
        first_pending = self._pending_motion is None
        self._pending_motion = (round(event.x, 1), round(event.y, 1), surface)
        wait_s = self._last_motion_s + MOTION_INTERVAL_S - time.monotonic()
        if wait_s <= 0:
            self._flush_motion()
        elif first_pending:
            GLib.timeout_add(int(wait_s * 1000) + 1, self._flush_pending)
        return True

    def _flush_pending(self):
        self._flush_motion()
        return GLib.SOURCE_REMOVE

    def _on_enter(self, _, event, surface):
        self._log.write('enter', x=round(event.x, 1), y=round(event.y, 1), surface=surface)
        return True

    def _on_button(self, _, event, surface):
        if event.type not in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
            return True  # the double-click events that follow a second press
        self._flush_motion()
        kind = 'button-press' if event.type == Gdk.EventType.BUTTON_PRESS else 'button-release'
        self._log.write(kind, button=event.button, x=round(event.x, 1), y=round(event.y, 1), surface=surface)
        return True

    def _on_scroll(self, _, event, surface):
        self._flush_motion()
        _, dx, dy = event.get_scroll_deltas()
        self._log.write('scroll', direction=SCROLL_DIRECTIONS.get(event.direction, str(event.direction)),
                        dx=dx, dy=dy, x=round(event.x, 1), y=round(event.y, 1), surface=surface)
        return True


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: test_window.py LOG')
    if not Gtk.init_check(sys.argv)[0]:
        sys.exit('test_window: cannot open the Wayland display')
    TestWindow(Log(sys.argv[1]))
    Gtk.main()


if __name__ == '__main__':
    main()

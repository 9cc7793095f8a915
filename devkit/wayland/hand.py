#!/usr/bin/env python3
"""The test's hand: answers xdg-desktop-portal-gnome's share dialog.

Runs inside the rig's session. It finds the dialog through the accessibility
bus (the portal's GTK window is there as a frame named "Remote desktop" or
"Screen Share" on GNOME 43, "Remote Desktop" or "Share Screen" on GNOME 48)
and answers it with the keyboard of a remote-desktop session
of mutter's own D-Bus API, checking after each key where the focus went, so
neither the layout nor the monitor size matters:

  accept     share the screen; where the dialog offers "Allow remote
             interaction", switch it on first
  view-only  share the screen with "Allow remote interaction" off
  cancel     press Cancel

One dialog per run. Exit 0 once the dialog has closed after the answer;
non-zero with a message when no dialog came in time or it would not follow.
"""
import argparse
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
gi.require_version('Gio', '2.0')
from gi.repository import Atspi, Gio, GLib  # noqa: E402

from atspi_tree import descendants, windows  # noqa: E402

PORTAL_APP = 'xdg-desktop-portal-gnome'
# GNOME 43's titles and switch, then GNOME 48's.
DIALOG_TITLES = ('Remote desktop', 'Screen Share', 'Remote Desktop', 'Share Screen')
INTERACTIONS = ('Allow remote interaction', 'Allow Remote Interaction')
KEY_TAB, KEY_SPACE, KEY_SHIFT = 15, 57, 42  # evdev codes
POLL_S = 0.05


class Failure(Exception):
    pass


def has(obj, state):
    return obj.get_state_set().contains(state)


def find_dialog():
    """The portal's share dialog on screen, or None."""
    return next((w for w in windows(PORTAL_APP, DIALOG_TITLES) if has(w, Atspi.StateType.SHOWING)), None)


def wait_for(what, predicate, timeout_s):
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            value = predicate()
        except GLib.Error:
            value = None  # the window went away while being read
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f'timed out after {timeout_s:g} s waiting for {what}')
        time.sleep(POLL_S)


def focused(dialog):
    return next((o for o in descendants(dialog) if has(o, Atspi.StateType.FOCUSED)), None)


def button_named(label):
    # GTK names a button by its mnemonic and its label: "_Share Share".
    def matches(obj):
        return (obj.get_role() == Atspi.Role.PUSH_BUTTON
                and label in obj.get_name().replace('_', '').split())
    return matches


def interaction_switch(obj):
    return obj.get_role() == Atspi.Role.CHECK_BOX and obj.get_name() in INTERACTIONS


class Keyboard:
    """A keyboard of a remote-desktop session of mutter's own API."""

    def __init__(self):
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        name = 'org.gnome.Mutter.RemoteDesktop'
        manager = Gio.DBusProxy.new_sync(bus, 0, None, name, '/org/gnome/Mutter/RemoteDesktop', name, None)
        path = manager.CreateSession('()')
        self._session = Gio.DBusProxy.new_sync(bus, 0, None, name, path, name + '.Session', None)
        self._session.Start('()')
        # Mutter adds the session's virtual keyboard a moment after Start and
        # drops the keys sent before: warm it up with a key that does nothing.
        self.press(KEY_SHIFT)
        time.sleep(0.5)

    def press(self, code):
        self._session.NotifyKeyboardKeycode('(ub)', code, True)
        self._session.NotifyKeyboardKeycode('(ub)', code, False)

    def close(self):
        self._session.Stop('()')


def focus_on(keyboard, dialog, wanted, tabs=12):
    """Tabs until the focus is on a widget `wanted` accepts."""
    for _ in range(tabs):
        current = focused(dialog)
        if current is not None and wanted(current):
            return current
        before = current
        keyboard.press(KEY_TAB)
        try:
            wait_for('the focus to move', lambda: focused(dialog) not in (None, before), 1)
        except Failure:
            pass  # a key lost on the way: the loop presses the next one
    active = has(dialog, Atspi.StateType.ACTIVE)
    raise Failure('could not move the focus to the wanted widget'
                  + ('' if active else ': the dialog does not have the keyboard focus'))


def press_until(keyboard, code, what, done, tries=3):
    """Presses a key until `done` holds; a key a new session dropped is pressed again."""
    for _ in range(tries):
        keyboard.press(code)
        try:
            return wait_for(what, done, 3)
        except Failure:
            pass
    raise Failure(f'no {what} after {tries} presses')


def set_interaction(keyboard, dialog, on):
    switch = focus_on(keyboard, dialog, interaction_switch)
    if has(switch, Atspi.StateType.CHECKED) != on:
        press_until(keyboard, KEY_SPACE, f'"{switch.get_name()}" {"on" if on else "off"}',
                    lambda: has(switch, Atspi.StateType.CHECKED) == on)


def interaction_in(dialog):
    return next((o for o in descendants(dialog) if interaction_switch(o)), None)


def answer(mode, dialog, keyboard):
    """Answers the dialog; returns what it did, for the log."""
    done = []
    switch = None if mode == 'cancel' else interaction_in(dialog)
    if switch is not None:
        on = mode == 'accept'
        set_interaction(keyboard, dialog, on)
        done.append(f'"{switch.get_name()}" {"on" if on else "off"}')
    label = 'Cancel' if mode == 'cancel' else 'Share'
    button = focus_on(keyboard, dialog, button_named(label))
    wait_for(f'{label} to be enabled', lambda: has(button, Atspi.StateType.SENSITIVE), 2)
    press_until(keyboard, KEY_SPACE, 'closed dialog', lambda: find_dialog() is None)
    done.append(label)
    return done


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('mode', choices=('accept', 'view-only', 'cancel'))
    parser.add_argument('--wait', type=float, nargs='?', const=60.0, default=3.0, metavar='SECONDS',
                        help='how long to wait for the dialog to come up (60 s without a value; default 3 s)')
    args = parser.parse_args()
    try:
        dialog = wait_for('the portal\'s share dialog', find_dialog, args.wait)
        title = dialog.get_name()
        keyboard = Keyboard()
        try:
            done = answer(args.mode, dialog, keyboard)
        finally:
            keyboard.close()
    except Failure as failure:
        print(f'hand: {failure}', file=sys.stderr)
        return 1
    print(f'hand: "{title}": {", ".join(done)}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())

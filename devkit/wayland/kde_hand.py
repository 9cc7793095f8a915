#!/usr/bin/env python3
"""The test's hand for KDE Plasma: answers xdg-desktop-portal-kde's
"Remote control requested" dialog through the buttons' own accessibility
actions (Plasma's dialog has no switches):

  kde_hand.py share|cancel [--wait S]

Exit 0 once it pressed the button; non-zero when no dialog came in time.
"""
import argparse
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

from atspi_tree import descendants, windows  # noqa: E402

PORTAL_APP = 'xdg-desktop-portal-kde'
TITLE = 'Remote control requested'
POLL_S = 0.1


def find_button(label):
    for frame in windows(PORTAL_APP, (TITLE,)):
        for obj in descendants(frame):
            if obj.get_role() == Atspi.Role.PUSH_BUTTON and obj.get_name() == label:
                return obj
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('answer', choices=('share', 'cancel'))
    parser.add_argument('--wait', type=float, default=30)
    args = parser.parse_args()
    label = 'Share' if args.answer == 'share' else 'Cancel'
    deadline = time.monotonic() + args.wait
    while time.monotonic() < deadline:
        try:
            button = find_button(label)
            if button is not None:
                button.get_action_iface().do_action(0)
                print(f'kde_hand: "{TITLE}": {label}')
                return 0
        except GLib.Error:
            pass  # the dialog went while being read
        time.sleep(POLL_S)
    print(f'kde_hand: no "{TITLE}" dialog within {args.wait:g} s', file=sys.stderr)
    return 1


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""The rig's self-test: what an agent's session does, through the real portal.

Run inside a rig (with-rig.sh). A fullscreen test window is up; the portal
is asked for a remote-desktop session with a monitor stream; the hand
cancels the share dialog once (the request answers 1), shares without
remote interaction once (no devices granted), then accepts it; a frame of
the stream, read through pipewiresrc with the portal's PipeWire
descriptor, shows the window's new colour; a pointer move, a click and a
key sent through the portal's Notify calls reach the window.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version('Gio', '2.0')
gi.require_version('Gst', '1.0')
from gi.repository import Gio, GLib, Gst  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PORTAL = 'org.freedesktop.portal.Desktop'
PORTAL_PATH = '/org/freedesktop/portal/desktop'
KEYBOARD, POINTER = 1, 2
MONITOR, CURSOR_EMBEDDED = 1, 2
RESPONSE_OK, RESPONSE_CANCELLED = 0, 1
BTN_LEFT = 0x110
KEY_A, KEY_LEFTSHIFT = 30, 42
WAIT_S = 15  # for anything the desktop should do at once; generous for a busy CI machine


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout_s=WAIT_S):
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f'no {what} within {timeout_s} s')
        time.sleep(0.02)


class Portal:
    """The desktop portal's requests, each answered by a Request's Response."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self._sender = self.bus.get_unique_name()[1:].replace('.', '_')
        self._count = 0
        self.remote_desktop = self._proxy('org.freedesktop.portal.RemoteDesktop')
        self.screen_cast = self._proxy('org.freedesktop.portal.ScreenCast')

    def _proxy(self, interface):
        return Gio.DBusProxy.new_sync(self.bus, 0, None, PORTAL, PORTAL_PATH, interface, None)

    def request(self, proxy, method, signature, *args, options=None, timeout_s=60):
        """Calls `method` with args and options; returns (response, results)."""
        self._count += 1
        token = f'yvo{os.getpid()}_{self._count}'
        path = f'{PORTAL_PATH}/request/{self._sender}/{token}'
        answer = {}
        loop = GLib.MainLoop()

        def on_response(_bus, _sender, _path, _iface, _signal, params):
            answer['response'], answer['results'] = params.unpack()
            loop.quit()

        # Subscribed before the call, so that a quick answer is not missed.
        subscription = self.bus.signal_subscribe(PORTAL, 'org.freedesktop.portal.Request', 'Response', path, None,
                                                 0, on_response)
        options = dict(options or {}, handle_token=GLib.Variant('s', token))
        try:
            proxy.call_sync(method, GLib.Variant(signature, (*args, options)), 0, -1, None)
            timer = GLib.timeout_add_seconds(timeout_s, loop.quit)
            loop.run()
            if answer:
                GLib.source_remove(timer)
        finally:
            self.bus.signal_unsubscribe(subscription)
        if not answer:
            raise Failure(f'{method}: no response within {timeout_s} s')
        return answer['response'], answer['results']

    def expect_ok(self, proxy, method, signature, *args, options=None):
        response, results = self.request(proxy, method, signature, *args, options=options)
        if response != RESPONSE_OK:
            raise Failure(f'{method} answered {response}')
        return results

    def new_session(self):
        """A remote-desktop session with keyboard, pointer and one monitor."""
        session = self.expect_ok(self.remote_desktop, 'CreateSession', '(a{sv})',
                                 options={'session_handle_token': GLib.Variant('s', f'yvo{os.getpid()}')})
        handle = session['session_handle']
        self.expect_ok(self.remote_desktop, 'SelectDevices', '(oa{sv})', handle,
                       options={'types': GLib.Variant('u', KEYBOARD | POINTER)})
        self.expect_ok(self.screen_cast, 'SelectSources', '(oa{sv})', handle,
                       options={'types': GLib.Variant('u', MONITOR), 'cursor_mode': GLib.Variant('u', CURSOR_EMBEDDED)})
        return handle

    def start(self, handle):
        return self.request(self.remote_desktop, 'Start', '(osa{sv})', handle, '')

    def open_pipewire_remote(self, handle):
        reply, fds = self.screen_cast.call_with_unix_fd_list_sync(
            'OpenPipeWireRemote', GLib.Variant('(oa{sv})', (handle, {})), 0, -1, None, None)
        return fds.get(reply.unpack()[0])

    def close(self, handle):
        self.bus.call_sync(PORTAL, handle, 'org.freedesktop.portal.Session', 'Close', None, None, 0, -1, None)

    def notify(self, handle, method, signature, *args):
        self.remote_desktop.call_sync(method, GLib.Variant(signature, (handle, {}, *args)), 0, -1, None)


class Window:
    """The test window and the events it logged."""

    def __init__(self, workdir):
        self._log = os.path.join(workdir, 'window.jsonl')
        self._process = subprocess.Popen([sys.executable, os.path.join(HERE, 'test_window.py'), self._log])
        self.ready = wait_for('ready window', lambda: self.find(lambda e: e['event'] == 'ready'))

    def events(self):
        if not os.path.exists(self._log):
            return []
        with open(self._log) as log:
            return [json.loads(line) for line in log if line.endswith('\n')]

    def find(self, matches, after=0):
        return next((e for e in self.events()[after:] if matches(e)), None)

    def next_colour(self):
        count = len(self.events())
        self._process.send_signal(signal.SIGUSR1)
        return wait_for('new colour', lambda: self.find(lambda e: e['event'] == 'colour', count))['colour']

    def close(self):
        self._process.terminate()
        self._process.wait()


def hand(mode):
    """The hand, waiting for the next dialog."""
    return subprocess.Popen([sys.executable, os.path.join(HERE, 'hand.py'), mode, '--wait', str(WAIT_S)])


def start_with(portal, mode):
    """Starts a new session while the hand answers `mode`; returns (handle, response, results)."""
    handle = portal.new_session()
    answering = hand(mode)
    response, results = portal.start(handle)
    if answering.wait(WAIT_S) != 0:
        raise Failure(f'the hand could not {mode} the dialog')
    return handle, response, results


def check_other_answers(portal):
    """A cancelled dialog, and one shared without remote interaction."""
    cases = [
        ('cancel', lambda response, results: response == RESPONSE_CANCELLED),
        ('view-only', lambda response, results: response == RESPONSE_OK and results.get('devices') == 0),
    ]
    for mode, expected in cases:
        handle, response, results = start_with(portal, mode)
        if not expected(response, results):
            raise Failure(f'a dialog answered {mode}: response {response}, {results}')
        if response == RESPONSE_OK:
            portal.close(handle)


def check_stream(results, window):
    """The one stream covers the monitor the window fills; returns its node."""
    if results.get('devices', 0) & (KEYBOARD | POINTER) != KEYBOARD | POINTER:
        raise Failure(f'devices granted: {results.get("devices")}')
    streams = results.get('streams', [])
    if len(streams) != 1:
        raise Failure(f'streams: {streams}')
    node, props = streams[0]
    size = (window.ready['width'], window.ready['height'])
    if tuple(props.get('size', ())) != size or tuple(props.get('position', ())) != (0, 0):
        raise Failure(f'stream properties {props}, the monitor is {size} at (0, 0)')
    return node


def hex_colour(pixel):
    return '#' + ''.join(f'{c:02x}' for c in pixel[:3])


def check_frame(fd, node, window):
    """A frame of the stream shows the colour the window was just given."""
    pipeline = Gst.parse_launch(
        f'pipewiresrc fd={fd} path={node} keepalive-time=100 ! videoconvert ! video/x-raw,format=RGBA '
        '! appsink name=sink max-buffers=1 drop=true sync=false')
    sink = pipeline.get_by_name('sink')
    pipeline.set_state(Gst.State.PLAYING)
    try:
        wanted = window.next_colour()
        seen = []

        def centre_shows_wanted():
            sample = sink.emit('try-pull-sample', 100 * Gst.MSECOND)
            if sample is None:
                return False
            caps = sample.get_caps().get_structure(0)
            width, height = caps.get_value('width'), caps.get_value('height')
            ok, info = sample.get_buffer().map(Gst.MapFlags.READ)
            stride = len(info.data) // height
            offset = (height // 2) * stride + (width // 2) * 4
            seen.append(hex_colour(info.data[offset:offset + 4]))
            sample.get_buffer().unmap(info)
            return seen[-1] == wanted

        try:
            wait_for(f'frame showing {wanted}', centre_shows_wanted)
        except Failure as failure:
            raise Failure(f'{failure}; frames showed {sorted(set(seen))}') from None
    finally:
        pipeline.set_state(Gst.State.NULL)


def warm_up(portal, handle, node, window):
    """The first keys and (GNOME 48) the first pointer moves of a new session
    are dropped: send a harmless Shift, and a move to a corner, until each
    arrives."""
    def shift_arrived():
        count = len(window.events())
        for pressed in (1, 0):
            portal.notify(handle, 'NotifyKeyboardKeycode', '(oa{sv}iu)', KEY_LEFTSHIFT, pressed)
        time.sleep(0.3)
        return window.find(lambda e: e['event'] == 'key-press' and e['keyval'].startswith('Shift'), count)

    corner = [2.0]

    def move_arrived():
        count = len(window.events())
        corner[0] = 5.0 - corner[0]  # 3, 2, 3...: each try is a move, wherever the last one went
        portal.notify(handle, 'NotifyPointerMotionAbsolute', '(oa{sv}udd)', node, corner[0], corner[0])
        time.sleep(0.3)
        return window.find(lambda e: e['event'] in ('enter', 'motion'), count)
    wait_for('key through the portal', shift_arrived)
    wait_for('pointer move through the portal', move_arrived)


def check_input(portal, handle, node, window):
    x, y = window.ready['width'] // 4, window.ready['height'] // 3

    def near(event):
        return abs(event['x'] - x) <= 1 and abs(event['y'] - y) <= 1

    cases = [
        ('pointer move to a stream position',
         [('NotifyPointerMotionAbsolute', '(oa{sv}udd)', node, float(x), float(y))],
         lambda e: e['event'] in ('enter', 'motion') and near(e)),
        ('left click',
         [('NotifyPointerButton', '(oa{sv}iu)', BTN_LEFT, 1), ('NotifyPointerButton', '(oa{sv}iu)', BTN_LEFT, 0)],
         lambda e: e['event'] == 'button-release' and e['button'] == 1 and near(e)),
        ('key by evdev code',
         [('NotifyKeyboardKeycode', '(oa{sv}iu)', KEY_A, 1), ('NotifyKeyboardKeycode', '(oa{sv}iu)', KEY_A, 0)],
         lambda e: e['event'] == 'key-release' and e['keyval'] == 'a'),
    ]
    for name, calls, arrived in cases:
        count = len(window.events())
        for call in calls:
            portal.notify(handle, *call)
        try:
            wait_for(name, lambda: window.find(arrived, count))
        except Failure as failure:
            raise Failure(f'{failure}; the window logged {window.events()[count:]}') from None


def main():
    Gst.init(None)
    portal = Portal()
    with tempfile.TemporaryDirectory(prefix='selftest.') as workdir:
        window = Window(workdir)
        try:
            check_other_answers(portal)
            handle, response, results = start_with(portal, 'accept')
            if response != RESPONSE_OK:
                raise Failure(f'an accepted dialog answered {response}')
            node = check_stream(results, window)
            fd = portal.open_pipewire_remote(handle)
            try:
                check_frame(fd, node, window)
            finally:
                os.close(fd)
            warm_up(portal, handle, node, window)
            check_input(portal, handle, node, window)
            portal.close(handle)
        except Failure as failure:
            print(f'selftest: {failure}', file=sys.stderr)
            return 1
        finally:
            window.close()
    print('selftest: portal session, frame, pointer, click and key all work')
    return 0


if __name__ == '__main__':
    sys.exit(main())

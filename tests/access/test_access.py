#!/usr/bin/python3
"""tarvex-pc driven through AT-SPI alone, as a screen reader drives it.

Starts its own X server (Xvfb), a private session bus with the accessibility bus and registry on it,
the reference server and the simulated scale, then the program with Qt's accessibility bridge on.
It finds controls by role and name and invokes their actions; it never uses coordinates or the
program's internals. On the way it checks every window's focusable controls, the decorative
pictures, the progress bars' values and events, and the events of the texts that change.
Every process it starts ends with it, the buses included.
"""

import argparse
import base64
import ctypes
import hashlib
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# The one deadline the program is given for everything it waits on (server, scale, banner, download).
DEADLINE_MS = 2000
# A window or a state the program reaches on its own, in a few steps of at most a deadline each.
STEP_MS = 5 * DEADLINE_MS
# The whole programming run: 512 blocks written and read back over the pseudo-terminal.
RUN_MS = 30 * DEADLINE_MS
SERIAL = "00012345"
# At most this many value-change events from one progress bar in a run: one every 5 % and a few more.
MAX_VALUE_EVENTS = 25

VALUE_CHANGED = "object:property-change:accessible-value"
NAME_CHANGED = "object:property-change:accessible-name"
R = Atspi.Role
S = Atspi.StateType
CONTROL_ROLES = {R.PUSH_BUTTON, R.CHECK_BOX, R.TEXT, R.ENTRY, R.LINK}
LISTENED = [
    VALUE_CHANGED,
    NAME_CHANGED,
    "object:property-change:accessible-description",
    "object:state-changed",
    "object:children-changed",
    "object:text-changed",
    "window:activate",
    "window:deactivate",
    "focus:",
]

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def die_with_parent(signo=signal.SIGKILL):
    """In the child, before exec: should this script be killed, the child gets `signo`."""
    return lambda: LIBC.prctl(PR_SET_PDEATHSIG, signo, 0, 0, 0)


class Processes:
    """Every process the test starts. This script adopts their orphans (a subreaper), so the buses'
    own children end with the rest."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []
        LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def start(self, name, argv, env, death_signal=signal.SIGKILL, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", open(os.path.join(self.folder, name + ".log"), "wb"))
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, preexec_fn=die_with_parent(death_signal), **kw)
        self.started.append((name, p))
        return p

    def first_line(self, name, p, bound_ms):
        """The first line a started process writes to its stdout (it says where it listens)."""
        fd = p.stdout.fileno()
        line = b""
        end = time.monotonic() + bound_ms / 1000
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            ready = select.select([fd], [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                raise Failure(f"{name} said nothing within {bound_ms} ms ({self.log(name)})")
            chunk = os.read(fd, 1)
            if not chunk:
                raise Failure(f"{name} ended before it said where it listens ({self.log(name)})")
            line += chunk
        return line.decode().strip()

    def log(self, name):
        try:
            with open(os.path.join(self.folder, name + ".log"), "rb") as f:
                return f.read()[-2000:].decode(errors="replace").strip() or "no output"
        except OSError:
            return "no output"

    def stop_all(self):
        for _, p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
        for _, p in reversed(self.started):
            try:
                p.wait(timeout=DEADLINE_MS / 1000)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # What they started in turn (the accessibility bus, the registry) came to us as orphans.
        me = str(os.getpid())
        for attempt in range(3):
            self.reap()
            living = self.children_of(me)
            if not living:
                return
            pidfds = []
            for pid in living:
                try:
                    pidfds.append(os.pidfd_open(pid))
                    os.kill(pid, signal.SIGTERM if attempt == 0 else signal.SIGKILL)
                except ProcessLookupError:
                    pass
            end = time.monotonic() + DEADLINE_MS / 1000
            waiting = list(pidfds)
            while waiting and time.monotonic() < end:
                ended = select.select(waiting, [], [], max(end - time.monotonic(), 0))[0]
                waiting = [fd for fd in waiting if fd not in ended]
            for fd in pidfds:
                os.close(fd)
        self.reap()
        left = self.children_of(me)
        if left:
            raise Failure(f"processes left behind: {left}")

    @staticmethod
    def children_of(ppid):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[1] == ppid and fields[0] != "Z":
                found.append(int(entry))
        return found

    @staticmethod
    def reap():
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return


class PacedProxy:
    """Forwards connections on 127.0.0.1 to the reference server, its answers paced: the update file
    takes about three seconds, as a real download takes its time, so its window can be looked at."""

    CHUNK = 4096
    PAUSE_S = 0.075

    def __init__(self, port):
        self.target = ("127.0.0.1", port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = [self.listener]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(self.target)
            except OSError:
                return
            self.sockets += [client, server]
            threading.Thread(target=self.pump, args=(client, server, 0), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, self.PAUSE_S), daemon=True).start()

    @classmethod
    def pump(cls, source, sink, pause_s):
        try:
            while True:
                data = source.recv(cls.CHUNK)
                if not data:
                    break
                sink.sendall(data)
                time.sleep(pause_s)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        for s in self.sockets:
            s.close()


class Screen:
    """The test's view of the desktop through AT-SPI: the program's windows and controls, and the
    events it raised."""

    def __init__(self):
        self.program = None
        self.program_fd = None
        self.events = []
        self.pending_check = None
        Atspi.init()
        # A call into the program waits while the program waits on the server, up to a deadline.
        Atspi.set_timeout(3 * DEADLINE_MS, STEP_MS)
        self.listener = Atspi.EventListener.new(self.on_event)
        for kind in LISTENED:
            self.listener.register(kind)

    def on_event(self, event):
        # Qt's bridge sends a changed name or value without the new one: it is read now, while the
        # source is there. Other events are only counted as news.
        record = {"type": event.type, "role": None, "name": None, "value": None}
        if event.type.startswith("object:property-change"):
            try:
                record["role"] = event.source.get_role()
                record["name"] = event.source.get_name()
                if event.type == VALUE_CHANGED:
                    source = event.source
                    record["value"] = (source.get_minimum_value(), source.get_current_value(),
                                       source.get_maximum_value())
            except GLib.Error:
                pass  # gone already
        self.events.append(record)
        if self.pending_check:
            self.pending_check()

    # Waiting: the loop runs until the condition holds, looked at again after every event.
    def wait(self, what, condition, bound_ms=STEP_MS):
        """Runs the main loop until `condition` gives a true value, which it returns; the condition is
        looked at again after every event."""
        result = self.holds(condition)
        if result:
            return result
        loop = GLib.MainLoop()
        state = {"result": None, "idle": None}

        def check():
            state["idle"] = None
            r = self.holds(condition)
            if r:
                state["result"] = r
                loop.quit()
            return False

        def soon():
            if state["idle"] is None:
                state["idle"] = GLib.idle_add(check)

        def gone(*_):
            loop.quit()
            return False

        self.pending_check = soon
        timer = GLib.timeout_add(bound_ms, gone)
        ended = GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, self.program_fd, GLib.IOCondition.IN, gone)
        try:
            loop.run()
        finally:
            self.pending_check = None
            remove_sources(timer, ended, state["idle"])
        if state["result"]:
            return state["result"]
        result = self.holds(condition)  # the program may have ended or gone quiet right after its last event
        if result:
            return result
        if self.program.poll() is not None:
            raise Failure(f"the program ended (exit code {self.program.returncode}) while waiting for {what}")
        raise Failure(f"{what}: not within {bound_ms} ms")

    @staticmethod
    def holds(condition):
        try:
            return condition()
        except GLib.Error:
            return None  # an object went away while it was looked at: look again after the next event

    def wait_end(self, bound_ms):
        """Waits for the program to end; its exit code."""
        if self.program.poll() is None:
            loop = GLib.MainLoop()
            timer = GLib.timeout_add(bound_ms, lambda: loop.quit() or False)
            ended = GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, self.program_fd, GLib.IOCondition.IN,
                                          lambda *_: loop.quit() or False)
            loop.run()
            remove_sources(timer, ended)
        try:
            return self.program.wait(timeout=0.001)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {bound_ms} ms")

    # The tree.
    def application(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == self.program.pid:
                return app
        return None

    def windows(self):
        app = self.application()
        if app is None:
            return []
        found = []
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            if w is not None and showing(w):
                found.append(w)
        return found

    def window_with(self, role, name, bound_ms=STEP_MS):
        """The showing window that holds the control (for a window whose caption keeps changing)."""
        return self.wait(f"a window with {Atspi.role_get_name(role)} \"{name}\"",
                         lambda: next((w for w in self.windows() if find(w, role, name)), None), bound_ms)

    def window(self, name, bound_ms=STEP_MS):
        return self.wait(f"the window \"{name}\"",
                         lambda: next((w for w in self.windows() if w.get_name() == name), None), bound_ms)

    def window_closes(self, window, name):
        self.wait(f"the window \"{name}\" to close", lambda: not any(w == window for w in self.windows()) or None)

    def control(self, window, role, name, bound_ms=STEP_MS):
        return self.wait(f"{Atspi.role_get_name(role)} \"{name}\" in \"{window.get_name()}\"",
                         lambda: find(window, role, name), bound_ms)

    def press(self, window, name):
        button = self.control(window, R.PUSH_BUTTON, name)
        self.wait(f"\"{name}\" to be enabled", lambda: has(button, S.ENABLED) or None)
        for i in range(button.get_n_actions()):
            with warnings.catch_warnings():  # its successor is not in the bindings
                warnings.simplefilter("ignore", DeprecationWarning)
                action = Atspi.Action.get_action_name(button, i)
            if action == "Press":
                expect(button.do_action(i), f"\"{name}\" did not take its Press action")
                return
        raise Failure(f"\"{name}\" has no Press action")

    def events_since(self, mark, kind):
        return [e for e in self.events[mark:] if e["type"] == kind]


def remove_sources(*sources):
    context = GLib.MainContext.default()
    for source in sources:
        if source is not None and context.find_source_by_id(source) is not None:
            GLib.source_remove(source)


def showing(acc):
    return has(acc, S.SHOWING)


def has(acc, state):
    return acc.get_state_set().contains(state)


def descendants(acc):
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find(root, role, name):
    for acc in descendants(root):
        if acc.get_role() == role and acc.get_name() == name and showing(acc):
            return acc
    return None


def check_window(window, expected):
    """Every focusable control of the window has a name and a control's role; the controls
    `expected` (role, name) are there; no picture without words is left in the tree."""
    title = window.get_name()
    expect(title, "a window has no name")
    expect(window.get_role() in (R.FRAME, R.DIALOG, R.ALERT), f"\"{title}\" has the role {window.get_role_name()}")
    # A message box's text may be selected from the keyboard: there a label takes the focus too.
    roles = CONTROL_ROLES | ({R.LABEL} if window.get_role() == R.ALERT else set())
    names = []
    for acc in descendants(window):
        if not showing(acc):
            continue
        role = acc.get_role()
        name = acc.get_name()
        if has(acc, S.FOCUSABLE):
            expect(name.strip(), f"\"{title}\": a focusable {Atspi.role_get_name(role)} has no name")
            expect(role in roles, f"\"{title}\": \"{name}\" has the role {Atspi.role_get_name(role)}")
            names.append((role, name))
        if role in (R.IMAGE, R.ANIMATION):
            expect(name.strip(), f"\"{title}\": a picture without words (a decorative one is not hidden)")
    for role, name in expected:
        expect((role, name) in names,
               f"\"{title}\": no focusable {Atspi.role_get_name(role)} \"{name}\" (found {names})")


def label_texts(window):
    return [a.get_name() for a in descendants(window) if a.get_role() == R.LABEL and showing(a)]


def drive(screen, link, update_size):
    # Start-up: no controls; its logo is not in the tree.
    startup = screen.window("Tarvex PC Program")
    check_window(startup, [])

    port = screen.window("Connect Scale to Computer")
    check_window(port, [(R.PUSH_BUTTON, "Continue")])
    screen.press(port, "Continue")

    # The welcome window: the banner has words, and the window says the same without blinking.
    welcome = screen.window("Welcome to Tarvex PC Program!", bound_ms=2 * STEP_MS)
    offer = "A scale update is available."
    screen.wait("the update banner", lambda: welcome.get_description() == offer or None)
    banner = screen.wait("the banner's words", lambda: next(
        (a for a in descendants(welcome) if a.get_role() == R.IMAGE and a.get_name() == offer), None))
    expect(banner.get_description() == offer, f"the banner's description is \"{banner.get_description()}\"")
    buttons = ["Update Scale", "Help", "Download Latest Manual", "Exit"]
    check_window(welcome, [(R.PUSH_BUTTON, b) for b in buttons])

    # Help, opened and closed.
    screen.press(welcome, "Help")
    help_window = screen.window("Tarvex PC Program Help")
    check_window(help_window, [(R.PUSH_BUTTON, "Close")])
    expect(any(a.get_role() == R.LINK and a.get_name().startswith("http://127.0.0.1:") and has(a, S.FOCUSABLE)
               for a in descendants(help_window)), "Help's web address is not a link the keyboard reaches")
    screen.press(help_window, "Close")
    screen.window_closes(help_window, "Tarvex PC Program Help")

    # Exit asks first; Cancel keeps the program.
    screen.press(welcome, "Exit")
    quit_window = screen.window("Quit PC Program")
    check_window(quit_window, [(R.PUSH_BUTTON, "Yes"), (R.PUSH_BUTTON, "Cancel")])
    question = "Are you sure you want to quit updating your scale?"
    expect(question in label_texts(quit_window), f"the quit question reads {label_texts(quit_window)}")
    screen.press(quit_window, "Cancel")
    screen.window_closes(quit_window, "Quit PC Program")
    expect(any(w == welcome for w in screen.windows()), "the welcome window went with the quit question")

    screen.press(welcome, "Update Scale")
    link_window = screen.window("Update Scale")
    check_window(link_window, [(R.TEXT, "Link:"), (R.PUSH_BUTTON, "Continue"), (R.PUSH_BUTTON, "Exit")])
    link_box = find(link_window, R.TEXT, "Link:")

    # Continue with no link: the message box says so, in its caption and its text.
    screen.press(link_window, "Continue")
    box = screen.window("Missing Link")
    expect(box.get_role() == R.ALERT, f"the message box has the role {box.get_role_name()}")
    missing = "Please provide the link on the text box."
    expect(box.get_description() == missing, f"the message box's description is \"{box.get_description()}\"")
    expect(missing in label_texts(box), f"the message box reads {label_texts(box)}")
    check_window(box, [(R.PUSH_BUTTON, "OK")])
    screen.press(box, "OK")
    screen.window_closes(box, "Missing Link")

    # The link typed in, and on to the download.
    expect(link_box.set_text_contents(link), "the link box took no text")
    screen.wait("the link in the box", lambda: link_box.get_text(0, -1) == link or None)
    mark = len(screen.events)
    screen.press(link_window, "Continue")
    download = screen.window_with(R.PROGRESS_BAR, "Download progress")
    check_window(download, [(R.PUSH_BUTTON, "Cancel"), (R.CHECK_BOX, "Close this box when download is completed.")])
    done = screen.window("Successful Download", bound_ms=2 * STEP_MS)
    check_window(done, [(R.PUSH_BUTTON, "Update")])
    check_download_events(screen, mark, update_size)

    mark = len(screen.events)
    screen.press(done, "Update")
    update_window = screen.window("Tarvex Scale Update")
    check_window(update_window, [])
    completion = screen.window("Successful Scale Update", bound_ms=RUN_MS)
    check_window(completion, [(R.PUSH_BUTTON, "Exit")])
    check_update_events(screen, mark)

    screen.press(completion, "Exit")
    code = screen.wait_end(STEP_MS)
    expect(code == 0, f"the program ended with exit code {code}")


def check_progress(screen, mark, bar_name, maximum):
    """The bar's value-change events: not one for every value it was given, and each one's value
    (read as it came) within the range 0..maximum and never going back."""
    events = screen.events_since(mark, VALUE_CHANGED)
    # Only this bar shows a value in this part of the run; one whose source was gone is counted too.
    expect(3 <= len(events) <= MAX_VALUE_EVENTS, f"\"{bar_name}\" raised {len(events)} value-change events")
    read = [e["value"] for e in events if e["name"] == bar_name and e["value"] is not None]
    expect(read, f"no value of \"{bar_name}\" could be read")
    for low, value, high in read:
        expect(low == 0 and high == maximum, f"\"{bar_name}\" has the range {low}..{high}")
        expect(low <= value <= high, f"\"{bar_name}\" has the value {value} outside its range")
    values = [v for _, v, _ in read]
    expect(values == sorted(values), f"\"{bar_name}\" went back: {values}")
    return len(events)


def name_changes(screen, mark):
    """The texts labels took, as told by their name-change events."""
    return [e["name"] for e in screen.events_since(mark, NAME_CHANGED) if e["role"] == R.LABEL]


def check_download_events(screen, mark, update_size):
    texts = name_changes(screen, mark)
    expect("Saving:" in texts, f"the download's status raised no event (label texts told: {texts})")
    expect(any(t.endswith(" copied)") for t in texts), f"the download's figures raised no event ({texts})")
    expect(any(t.endswith("/Sec") for t in texts), f"the download's rate raised no event ({texts})")
    check_progress(screen, mark, "Download progress", update_size)


def check_update_events(screen, mark):
    # 512 values on the bar: one event a value would be 512.
    count = check_progress(screen, mark, "Scale update progress", 512)
    texts = name_changes(screen, mark)
    status = "Updating scale with latest postage rates and services..."
    expect(status in texts, f"the scale update's status raised no event ({texts})")
    success = ("Your Tarvex scale has been updated successfully. You may now start using it with its latest "
               "postage rates. Please do not hesitate to contact us if you have problems with the updated software.")
    # Qt tells of the text once, when the label is made hidden; the second is its appearance.
    expect(texts.count(success) >= 2, f"the completion text's appearance raised no event ({texts})")
    print(f"value events: {count} from the scale update's progress bar", flush=True)


def prepare_files(args, folder):
    files = os.path.join(folder, "files")
    os.makedirs(files)
    update = os.path.join(files, "update.hex")
    subprocess.run([args.scale, "--write-update", update], check=True, stdout=subprocess.DEVNULL,
                   timeout=STEP_MS / 1000)
    with open(update, "rb") as f:
        content = f.read()
    digest = hashlib.sha256(content).hexdigest()
    with open(update + ".sha256", "w") as f:
        f.write(f"{digest}  update.hex\n")
    # The banner picture, drawn by the demo tool as the demo server publishes it.
    subprocess.run([args.demo, "content", files], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                   timeout=STEP_MS / 1000)
    expect(os.path.isfile(os.path.join(files, "TarvexDownload", "ukupdatebanner.jpg")), "no banner picture")
    return files, len(content)


def start_world(args, procs, folder):
    """X server, session bus, accessibility bus, reference server, simulated scale; the environment
    the program runs in."""
    env = {k: v for k, v in os.environ.items() if k not in ("AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY")}
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update(XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=os.path.join(folder, "state"),
               HOME=os.path.join(folder, "home"), GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")

    read_end, write_end = os.pipe()
    x = procs.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], env, pass_fds=[write_end])
    os.close(write_end)
    x.stdout = os.fdopen(read_end, "rb", buffering=0)
    env["DISPLAY"] = ":" + procs.first_line("Xvfb", x, STEP_MS)

    bus = procs.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                      stdout=subprocess.PIPE)
    env["DBUS_SESSION_BUS_ADDRESS"] = procs.first_line("dbus-daemon", bus, STEP_MS)
    launcher = next((p for p in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")
                     if os.access(p, os.X_OK)), None)
    expect(launcher, "at-spi-bus-launcher not found (package at-spi2-core)")
    # SIGTERM, not SIGKILL, should this script die: the launcher then ends the bus it started.
    procs.start("at-spi-bus-launcher", [launcher, "--launch-immediately"], env, death_signal=signal.SIGTERM)
    wait_for_name(env["DBUS_SESSION_BUS_ADDRESS"], "org.a11y.Bus")

    files, update_size = prepare_files(args, folder)
    server = procs.start("tarvex-server", [args.server, "--port", "0", "--db", os.path.join(folder, "server.sqlite"),
                                           "--files", files, "--version", "5.0", "--update", "Y"], env,
                         stdout=subprocess.PIPE)
    base = procs.first_line("tarvex-server", server, STEP_MS)
    expect(base.startswith("listening on "), f"tarvex-server: {base}")
    base = base[len("listening on "):]
    # A scale that takes 3 ms over each answer: the run lasts seconds, as on a real line, so its window
    # can be looked at.
    scale = procs.start("tarvex-scale-sim", [args.scale, "--serial", SERIAL, "--reply-delay", "3"], env,
                        stdout=subprocess.PIPE)
    device = procs.first_line("tarvex-scale-sim", scale, STEP_MS)
    return env, base, device, update_size


def wait_for_name(address, name):
    """Waits until the session bus has `name` (the accessibility bus launcher is up)."""
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    loop = GLib.MainLoop()
    seen = []
    watch = Gio.bus_watch_name_on_connection(connection, name, Gio.BusNameWatcherFlags.NONE,
                                             lambda *_: (seen.append(True), loop.quit()), None)
    timer = GLib.timeout_add(STEP_MS, lambda: loop.quit() or False)
    loop.run()
    Gio.bus_unwatch_name(watch)
    remove_sources(timer)
    connection.close_sync(None)
    if not seen:
        raise Failure(f"{name} did not appear on the session bus within {STEP_MS} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="tarvex-pc-access")
    parser.add_argument("--server", required=True, help="tarvex-server")
    parser.add_argument("--scale", required=True, help="tarvex-scale-sim")
    parser.add_argument("--demo", required=True, help="tarvex-demo")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="tarvex-access-")
    procs = Processes(folder)
    proxy = None
    started = time.monotonic()
    ok = False
    try:
        env, base, device, update_size = start_world(args, procs, folder)
        proxy = PacedProxy(int(base.rsplit(":", 1)[1]))
        program_folder = os.path.join(folder, "program")
        os.makedirs(program_folder)
        # The download window's animation, a picture that only decorates: a one-pixel GIF.
        with open(os.path.join(program_folder, "downloading.gif"), "wb") as f:
            f.write(base64.b64decode("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"))
        # Atspi finds the buses through the environment.
        os.environ.update({k: env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")})
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        program_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        if "ASAN_OPTIONS" in env:
            # Under the sanitizer build: Qt's X11 platform gives strndup() bytes that end without a
            # NUL (libxcb), which the strict string checks take for an overflow outside this program.
            asan = env["ASAN_OPTIONS"].replace("strict_string_checks=1", "strict_string_checks=0")
            program_env["ASAN_OPTIONS"] = asan
        # Listeners first, so that the program's bridge knows of them from its start.
        screen = Screen()
        screen.program = procs.start("tarvex-pc", [args.program, "--server", base, "--port", device, "--folder",
                                                   program_folder, "--deadline", str(DEADLINE_MS)], program_env)
        screen.program_fd = os.pidfd_open(screen.program.pid)
        drive(screen, f"http://127.0.0.1:{proxy.port}/update.hex", update_size)
        ok = True
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        if not ok:
            for name in ("tarvex-pc", "tarvex-server", "tarvex-scale-sim", "at-spi-bus-launcher"):
                print(f"--- {name}: {procs.log(name)}", file=sys.stderr)
            for root, _, names in os.walk(os.path.join(folder, "state")):
                for n in names:
                    with open(os.path.join(root, n), errors="replace") as f:
                        print(f"--- trace {n}:\n{f.read()[-4000:]}", file=sys.stderr)
        if proxy:
            proxy.close()
        try:
            procs.stop_all()
        except Failure as e:
            print(f"FAILED: {e}", file=sys.stderr)
            ok = False
        shutil.rmtree(folder, ignore_errors=True)
    print(f"access: {'passed' if ok else 'failed'} in {time.monotonic() - started:.1f} s", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

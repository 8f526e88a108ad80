#!/usr/bin/env python3
"""The window on a real X server, driven as a user drives it, with xdotool.

Usage: real_x.py ArcMend_Demo ARCHIVE (openbox|bare)

Starts its own Xvfb, with the openbox window manager or none, and runs the
program in a folder that holds a copy of ARCHIVE as listed.zip. Enter
presses Open; the name typed into the file dialog is one that the dialog
lists, so its completion list pops up; Enter then starts the repair. After
it no window of the program but the main window may stay mapped, and Esc
must end the program. Exits 77, which CTest counts as skipped, when a tool
is missing.

Each wait is for what the next step needs, checked as it goes, and ends at
once when a process the test started ends; its limit is one only a hung
program reaches.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
# Each step takes well under a second, several on a busy machine.
HUNG = 60.0


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


def process_state(process):
    """The kernel's state letter of a running process and where it waits."""
    try:
        with open("/proc/%d/stat" % process.pid) as stat, \
                open("/proc/%d/wchan" % process.pid) as wchan:
            return "%s in %s" % (stat.read().rsplit(")", 1)[1].split()[0], wchan.read() or "-")
    except OSError:
        return "?"


def wait_for(condition, what, running=(), timeout=HUNG):
    """Polls condition until it holds; fails when one of the (name, process)
    pairs in running has ended, or after timeout, saying what each was doing."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        for name, process in running:
            if process.poll() is not None:
                raise AssertionError("%s ended with %d before %s"
                                     % (name, process.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s (%s)" % (what, ", ".join(
                "%s: %s" % (name, process_state(process)) for name, process in running)))
        time.sleep(0.05)


def start_x():
    """Xvfb on a free display; returns the process and the display name.

    With -noreset: by default the server resets when its last client leaves,
    and a reset drops every client still in its connection setup. Until
    openbox or the program is connected, the test's own polls (xprop,
    xdotool) are the only clients, each one the last as it leaves, so openbox
    or the program, connecting meanwhile, could be dropped: openbox then
    exits, the program never maps its window."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "1024x768x24",
         "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + HUNG
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            server.kill()
            raise AssertionError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


class Desktop:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.env.pop("QT_QPA_PLATFORM", None)
        # libxkbcommon-x11 hands strndup atom names without a terminating
        # zero, which strndup allows but AddressSanitizer's strict string
        # checks do not.
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":strict_string_checks=0"
            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "x11-leaks.supp")
            self.env["LSAN_OPTIONS"] = "suppressions=" + suppressions

    def run(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=HUNG)

    def visible_windows(self, pid):
        """The mapped windows of the program, as id: (name, geometry)."""
        found = self.run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
        windows = {}
        for line in found.stdout.split():
            name = self.run("xdotool", "getwindowname", line).stdout.strip()
            geometry = self.run("xdotool", "getwindowgeometry", line).stdout.split("\n")
            windows[int(line)] = (name, " ".join(part.strip() for part in geometry[1:]))
        return windows

    def key(self, *keys):
        self.run("xdotool", "key", "--delay", "50", *keys)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "30", text)


def main():
    program, archive, desktop_kind = sys.argv[1:4]
    tools = ["Xvfb", "xdotool"] + (["openbox", "xprop"] if desktop_kind == "openbox" else [])
    for tool in tools:
        if shutil.which(tool) is None:
            skip(tool + " is not installed (scripts/setup-deps.sh installs it)")

    with tempfile.TemporaryDirectory() as folder:
        shutil.copyfile(archive, os.path.join(folder, "listed.zip"))
        shutil.copyfile(archive, os.path.join(folder, "other.zip"))
        server, display = start_x()
        processes = [server]
        running = [("Xvfb", server)]
        try:
            desktop = Desktop(display)
            # The dialog's settings go into the test's folder, not the user's.
            desktop.env["XDG_CONFIG_HOME"] = folder
            if desktop_kind == "openbox":
                processes.append(subprocess.Popen(
                    ["openbox"], env=desktop.env, stdout=subprocess.DEVNULL))
                running.append(("openbox", processes[-1]))
                wait_for(lambda: desktop.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
                         .stdout.strip().endswith(tuple("0123456789abcdef")),
                         "openbox to manage the screen", running)
            window = subprocess.Popen([program], cwd=folder, env=desktop.env)
            processes.append(window)
            running.append(("the program", window))

            main_id = wait_for(
                lambda: next((id for id, (name, _) in desktop.visible_windows(window.pid).items()
                              if name == "ArcMend Demo"), None),
                "the main window", running)
            if desktop_kind == "openbox":
                wait_for(lambda: desktop.run("xdotool", "getwindowfocus").stdout.strip()
                         == str(main_id), "the main window to get the focus", running)
            else:
                # Until a window takes the focus, keys go to the window under
                # the pointer.
                desktop.run("xdotool", "mousemove", "--window", str(main_id), "100", "100")
            desktop.key("Return")
            wait_for(lambda: len(desktop.visible_windows(window.pid)) == 2, "the file dialog",
                     running)
            desktop.type("listed.zip")
            wait_for(lambda: len(desktop.visible_windows(window.pid)) == 3,
                     "the dialog's completion list", running)
            desktop.key("Return")
            wait_for(lambda: os.path.exists(os.path.join(folder, "listed_fixed.zip")),
                     "the repaired archive", running)
            try:
                wait_for(lambda: list(desktop.visible_windows(window.pid)) == [main_id],
                         "only the main window to stay mapped", running)
            except AssertionError:
                raise AssertionError("still mapped after the dialog: %r"
                                     % desktop.visible_windows(window.pid))
            desktop.key("Escape")
            try:
                code = window.wait(timeout=HUNG)
            except subprocess.TimeoutExpired:
                raise AssertionError("Esc did not end the program")
            if code != 0:
                raise AssertionError("the program ended with %d" % code)
        finally:
            for process in reversed(processes):
                if process.poll() is None:
                    process.kill()
                process.wait()
    print("ok: " + desktop_kind)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Kdenlive and Shotcut start with the installed descriptions and list the effect by its label.

Run under `xvfb-run -a -s "-screen 0 1600x1000x24"`. The build is installed into a fresh prefix
(`cmake --install`); each editor starts from a throw-away home, finds the modules in
$HOME/.frei0r-1/lib (one of MLT's own folders, so FREI0R_PATH stays unset and every other frei0r
effect stays visible) and the descriptions where `cmake --install` put them:
- Shotcut reads its filters only from the share/shotcut/qml beside its program, so a copy of the
  program runs from a prefix whose share/shotcut holds Shotcut's own files (linked) and ours.
  Its log must say `added filter "Quorvel disintegration"`.
- Kdenlive reads share/kdenlive from every XDG data folder: the prefix's share goes first in
  XDG_DATA_DIRS. Its effect list is a QML view whose rows nothing outside can read, so the
  check types the label into the list's search field and looks at the first row of the result:
  it must hold text for the label (a row), and nothing for a label no effect has; the same in
  the compositions list. Without our description Kdenlive names the module's effect "Quorvel"
  and lists no composition, so neither label matches anything (checked by hand when written).

Each editor is ended by its own process group's id, never by name. Screenshots are kept in the
work folder.

Usage: gui_check.py --build DIR --work DIR [--editor kdenlive|shotcut]...
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

FILTER_LABEL = "Quorvel disintegration"
TRANSITION_LABEL = "Quorvel transition"


def run(cmd, env=None, timeout=120):
    result = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(cmd)}\n{result.stderr.decode(errors='replace')[-3000:]}")
    return result


class Editor:
    """A program started in a session of its own, so that it and its children end together."""

    def __init__(self, cmd, env, log):
        self.log = open(log, "wb")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def fresh_home(work, name, prefix):
    home = os.path.join(work, name + "-home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    os.makedirs(os.path.join(home, ".frei0r-1"))
    os.symlink(os.path.join(prefix, "lib", "frei0r-1"), os.path.join(home, ".frei0r-1", "lib"))
    env = {k: v for k, v in os.environ.items() if k not in ("FREI0R_PATH", "MLT_FREI0R_PLUGIN_PATH")}
    # TMPDIR too: Kdenlive keeps its "crashed on last start" lock in the temporary folder.
    os.makedirs(os.path.join(home, "tmp"))
    env.update(HOME=home, TMPDIR=os.path.join(home, "tmp"), XDG_RUNTIME_DIR=os.path.join(home, "run"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), LC_ALL="C.UTF-8", LANG="C.UTF-8")
    return home, env


def screenshot(path):
    run(["import", "-window", "root", path])


def bright_pixels(png, x, y, w, h):
    """Pixels of the region whose three components are all above 170: text, light on dark."""
    raw = run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"]).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3) if raw[i] > 170 and raw[i + 1] > 170 and raw[i + 2] > 170)


class Checks:
    def __init__(self, args):
        self.args = args
        self.failures = 0
        self.prefix = os.path.join(args.work, "prefix")
        shutil.rmtree(self.prefix, ignore_errors=True)
        run(["cmake", "--install", args.build, "--prefix", self.prefix])

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures += 1

    def shotcut(self):
        program = shutil.which("shotcut")
        if program is None:
            sys.exit("shotcut not found: scripts/setup.sh installs it")
        # Shotcut's own files, linked, beside ours from the prefix.
        root = os.path.join(self.args.work, "shotcut-prefix")
        shutil.rmtree(root, ignore_errors=True)
        system_share = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(program))), "share", "shotcut")
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy2(os.path.realpath(program), os.path.join(root, "bin", "shotcut"))
        filters = os.path.join(root, "share", "shotcut", "qml", "filters")
        os.makedirs(filters)
        for entry in os.listdir(system_share):
            if entry != "qml":
                os.symlink(os.path.join(system_share, entry), os.path.join(root, "share", "shotcut", entry))
        for entry in os.listdir(os.path.join(system_share, "qml")):
            if entry != "filters":
                os.symlink(os.path.join(system_share, "qml", entry), os.path.join(root, "share", "shotcut", "qml", entry))
        for source in (os.path.join(system_share, "qml", "filters"), os.path.join(self.prefix, "share", "shotcut", "qml", "filters")):
            for entry in os.listdir(source):
                os.symlink(os.path.join(source, entry), os.path.join(filters, entry))
        home, env = fresh_home(self.args.work, "shotcut", self.prefix)
        log = os.path.join(home, ".local", "share", "Meltytech", "Shotcut", "shotcut-log.txt")
        editor = Editor([os.path.join(root, "bin", "shotcut")], env, os.path.join(self.args.work, "shotcut-stdout.txt"))
        wanted = f'added filter "{FILTER_LABEL}"'
        found = False
        try:
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline and not found and editor.proc.poll() is None:
                time.sleep(1)
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        found = wanted in f.read()
            screenshot(os.path.join(self.args.work, "shotcut.png"))
        finally:
            editor.stop()
        self.expect(found, f"Shotcut's log: {wanted}")

    def kdenlive(self):
        if shutil.which("kdenlive") is None:
            sys.exit("kdenlive not found: scripts/setup.sh installs it")
        home, env = fresh_home(self.args.work, "kdenlive", self.prefix)
        env["XDG_DATA_DIRS"] = os.path.join(self.prefix, "share") + ":" + env.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")
        editor = Editor(["dbus-run-session", "--", "kdenlive"], env, os.path.join(self.args.work, "kdenlive-log.txt"))
        try:
            deadline = time.monotonic() + 120
            window = ""
            while time.monotonic() < deadline and editor.proc.poll() is None:
                time.sleep(2)
                found = subprocess.run(["xdotool", "search", "--name", "Kdenlive$"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                window = found.stdout.decode().split()
                if window:
                    break
            self.expect(bool(window), "Kdenlive's main window opens")
            if not window:
                return
            time.sleep(25)  # the docks fill well after the window shows
            # The docks of a fresh configuration at 1600x1000: tabs under the project bin
            # (Compositions, Effects), the list's search field at its top, its first two rows below
            # (an effect shows under its category, a composition on the first row).
            for tab, label, name in (((195, 465), FILTER_LABEL, "effects"), ((122, 465), TRANSITION_LABEL, "compositions")):
                counts = {}
                for text in (label, "Quorvel zzz no such effect"):
                    # A busy machine may fill the docks late: a missing row is looked for again.
                    for attempt in range(4):
                        subprocess.run(["xdotool", "mousemove", str(tab[0]), str(tab[1]), "click", "1"], env=env)
                        time.sleep(2)
                        subprocess.run(["xdotool", "mousemove", "200", "80", "click", "--repeat", "3", "1"], env=env)
                        subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], env=env)
                        subprocess.run(["xdotool", "type", "--delay", "40", text], env=env)
                        time.sleep(3)
                        png = os.path.join(self.args.work, f"kdenlive-{name}-{'label' if text == label else 'none'}.png")
                        screenshot(png)
                        counts[text] = bright_pixels(png, 0, 92, 400, 36)
                        if counts[text] > 40 or text != label:
                            break
                        time.sleep(10)
                self.expect(counts[label] > 40 and counts["Quorvel zzz no such effect"] == 0,
                            f"Kdenlive's {name} list shows a row for \"{label}\" and none for a label no effect has "
                            f"(text pixels {counts[label]} and {counts['Quorvel zzz no such effect']})")
        finally:
            editor.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--editor", action="append", choices=["kdenlive", "shotcut"])
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run under xvfb-run -a")
    for tool in ("import", "convert", "xdotool", "dbus-run-session"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: scripts/setup.sh installs it")
    os.makedirs(args.work, exist_ok=True)
    checks = Checks(args)
    for editor in args.editor or ["shotcut", "kdenlive"]:
        getattr(checks, editor)()
    if checks.failures:
        sys.exit(f"{checks.failures} check(s) failed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Regenerates docs/kdenlive-effect.png and docs/shotcut-effect.png: each editor with the effect
on a clip, its controls open and the picture breaking apart at frame 14.

Run from the repository after the native build: `xvfb-run -a -s "-screen 0 1600x1000x24"
python3 scripts/editors-pictures.py`. The build is installed into a scratch prefix, and each
editor starts from a throw-away home (as in tests/editors/gui_check.py) with a project like the
editors' render test, at 640x360 and the demo's settings. The clicks are at the places of a
fresh configuration on a 1600x1000 screen (Kdenlive 22.12, Shotcut 22.12).

Kdenlive under Xvfb here ends as soon as its monitor has to show another frame (with or without
our effect), so its project opens at frame 14 (the document's saved position) and nothing
seeks; Shotcut seeks with a click on its timeline.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "editors"))
import gui_check  # noqa: E402
import project_render_check as projects  # noqa: E402

projects.WIDTH, projects.HEIGHT = 640, 360
projects.FILTER.update(red=12, green=14, blue=36, trigger_x=320, trigger_y=200, spread_speed=6.0, speed_mean=1.5,
                       speed_range=3.0, accel_x=0.0, accel_y=0.08)


def xdo(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True)


def main():
    if not os.environ.get("DISPLAY"):
        sys.exit('no DISPLAY: run under xvfb-run -a -s "-screen 0 1600x1000x24"')
    work = tempfile.mkdtemp(prefix="quorvel-editors-")
    checks = gui_check.Checks(type("Args", (), {"build": os.path.join(ROOT, "build", "native"), "work": work})())
    num, den = projects.RATE
    clips = []
    for name, source in (("a", "testsrc2"), ("b", "smptebars"), ("c", "rgbtestsrc")):
        path = os.path.join(work, name + ".mkv")
        gui_check.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                       f"{source}=size=640x360:rate={num}/{den}", "-frames:v", "40", "-c:v", "ffv1", "-pix_fmt", "bgr0",
                       path])
        clips.append(path)
    aspect = ('display_aspect_num="4" display_aspect_den="3"', 'display_aspect_num="16" display_aspect_den="9"')
    no_consumer = projects.consumer_xml(os.path.join(work, "unused"))
    kdenlive = projects.kdenlive_project(clips, os.path.join(work, "unused")).replace(no_consumer, "")
    kdenlive = kdenlive.replace(*aspect).replace(
        '<property name="kdenlive:docproperties.version">1.04</property>',
        '<property name="kdenlive:docproperties.version">1.04</property>\n'
        '    <property name="kdenlive:docproperties.position">14</property>')
    shotcut = projects.shotcut_project(clips, os.path.join(work, "unused")).replace(no_consumer, "").replace(*aspect)
    with open(os.path.join(work, "picture.kdenlive"), "w") as f:
        f.write(kdenlive)
    with open(os.path.join(work, "picture.mlt"), "w") as f:
        f.write(shotcut)

    # Kdenlive: select the trimmed clip on V1, show its effect stack.
    home, env = gui_check.fresh_home(work, "kdenlive", checks.prefix)
    env["XDG_DATA_DIRS"] = os.path.join(checks.prefix, "share") + ":/usr/local/share:/usr/share"
    editor = gui_check.Editor(["dbus-run-session", "--", "kdenlive", os.path.join(work, "picture.kdenlive")], env,
                              os.path.join(work, "kdenlive-log.txt"))
    try:
        time.sleep(45)
        xdo(env, "mousemove", "175", "622", "click", "1")
        time.sleep(2)
        xdo(env, "mousemove", "806", "711", "click", "1")
        time.sleep(4)
        shot = os.path.join(work, "kdenlive.png")
        gui_check.screenshot(shot)
    finally:
        editor.stop()
    gui_check.run(["convert", shot, "-crop", "1044x758+0+0", "+repage", os.path.join(ROOT, "docs", "kdenlive-effect.png")])

    # Shotcut (from a prefix beside a copy of its program, as in the test): fit the timeline,
    # select the trimmed clip, open its filters, seek to frame 14.
    program = shutil.which("shotcut")
    root = os.path.join(work, "shotcut-prefix")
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
    for source in (os.path.join(system_share, "qml", "filters"), os.path.join(checks.prefix, "share", "shotcut", "qml", "filters")):
        for entry in os.listdir(source):
            os.symlink(os.path.join(source, entry), os.path.join(filters, entry))
    home, env = gui_check.fresh_home(work, "shotcut", checks.prefix)
    editor = gui_check.Editor([os.path.join(root, "bin", "shotcut"), os.path.join(work, "picture.mlt")], env,
                              os.path.join(work, "shotcut-log.txt"))
    try:
        time.sleep(30)
        for x, y in ((933, 454), (345, 545), (103, 396), (443, 487)):
            xdo(env, "mousemove", str(x), str(y), "click", "1")
            time.sleep(3)
        time.sleep(2)
        shot = os.path.join(work, "shotcut.png")
        gui_check.screenshot(shot)
    finally:
        editor.stop()
    gui_check.run(["convert", shot, "-crop", "1270x688+0+0", "+repage", os.path.join(ROOT, "docs", "shotcut-effect.png")])
    shutil.rmtree(work, ignore_errors=True)
    print("docs: wrote docs/kdenlive-effect.png and docs/shotcut-effect.png")


if __name__ == "__main__":
    main()

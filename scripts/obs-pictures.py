#!/usr/bin/env python3
"""Regenerates the README's pictures of OBS Studio with the quorvel module, both taken in OBS
itself under xvfb-run -a, from a throw-away home with the module installed by `cmake --install`:

- docs/obs-filter.png: the filters of an image source with the quorvel filter's properties;
  xdotool opens them and presses the filter's restart button, and the screen is taken while
  the picture breaks apart;
- docs/obs-transition.gif: OBS recording while xdotool switches from scene A to scene B with
  the quorvel transition; the GIF is the recording's frames from the switch to B.

    cmake --preset native && cmake --build --preset native && python3 scripts/obs-pictures.py
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "obs"))
import obs_record_check as obs_home  # noqa: E402  (the home's profile and scene collection)

SCREEN = (1280, 1800)  # tall enough for every property below the preview
TRANSITION_SIZE = (480, 270)
TRANSITION_MS = 1500


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def make_picture(path, size, text, inner, outer):
    w, h = size
    run(["convert", "-size", f"{w}x{h}", f"radial-gradient:{inner}-{outer}", "-font", "DejaVu-Sans-Bold",
         "-pointsize", str(h // 3), "-fill", "#fff8e7", "-gravity", "center", "-annotate", "0", text, path])


def with_obs(work, home, extra_args, action):
    """Runs obs from `home` under xvfb-run -a, calls action(xdo, x0, y0) with the main window's
    origin, then ends obs with SIGINT to its own process."""
    files = {k: os.path.join(work, k) for k in ("pid", "display", "xauth")}
    for f in files.values():
        if os.path.exists(f):
            os.remove(f)
    env = dict(os.environ, HOME=home, LP_NUM_THREADS="2", QT_X11_NO_MITSHM="1")
    runner = subprocess.Popen(
        ["xvfb-run", "-a", "-s", f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24", "sh", "-c",
         f'echo $$ > {files["pid"]}; echo $DISPLAY > {files["display"]}; echo $XAUTHORITY > {files["xauth"]}; '
         "exec obs --multi --disable-shutdown-check --disable-missing-files-check "
         "--collection quorvel --profile quorvel " + extra_args],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(8)
        xenv = dict(os.environ, DISPLAY=open(files["display"]).read().strip(),
                    XAUTHORITY=open(files["xauth"]).read().strip())

        def xdo(*args):
            return subprocess.run(["xdotool", *args], env=xenv, check=True, capture_output=True,
                                  text=True).stdout

        main_window = xdo("search", "--name", "^OBS ").split()[0]
        pos = dict(line.split("=") for line in xdo("getwindowgeometry", "--shell", main_window).split())
        action(xdo, xenv, int(pos["X"]), int(pos["Y"]))
    finally:
        pid = open(files["pid"]).read().strip() if os.path.exists(files["pid"]) else ""
        if pid:
            os.kill(int(pid), signal.SIGINT)
        try:
            runner.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(runner.pid, signal.SIGKILL)


def filter_screenshot(work, home):
    picture = os.path.join(work, "picture.png")
    make_picture(picture, (obs_home.WIDTH, obs_home.HEIGHT), "OBS", "#ffd27f", "#1f4e79")
    os.makedirs(os.path.join(work, "recordings"), exist_ok=True)
    obs_home.write_home(home, picture, os.path.join(work, "recordings"))

    def action(xdo, xenv, x0, y0):
        # The source in the Sources dock, then the Filters button above the docks.
        xdo("mousemove", str(x0 + 274), str(y0 + 531), "click", "1")
        time.sleep(1)
        xdo("mousemove", str(x0 + 372), str(y0 + 450), "click", "1")
        time.sleep(3)
        dialog = xdo("search", "--name", "^Filters for").split()[0]
        xdo("windowmove", dialog, "0", "0")
        xdo("windowsize", dialog, "900", str(SCREEN[1]))
        time.sleep(2)
        # The filter's restart button, below the last group, 150 pixels above the dialog's
        # foot; the screen is taken while the picture breaks apart.
        xdo("mousemove", "386", str(SCREEN[1] - 150), "click", "1")
        time.sleep(2.5)
        shot = os.path.join(work, "screen.xwd")
        with open(shot, "wb") as f:
            subprocess.run(["xwd", "-root"], env=xenv, check=True, stdout=f)
        run(["convert", shot, "-crop", f"900x{SCREEN[1]}+0+0", "+repage", "-resize", "60%",
             os.path.join(ROOT, "docs", "obs-filter.png")])

    with_obs(work, home, "", action)


def transition_home(home, picture_a, picture_b, recordings, transition_id):
    """The record check's home, with two scenes and the transition between them."""
    obs_home.write_home(home, picture_a, recordings)
    config = os.path.join(home, ".config", "obs-studio")
    profile = os.path.join(config, "basic", "profiles", "quorvel", "basic.ini")
    text = open(profile).read()
    w, h = TRANSITION_SIZE
    for key, old, new in (("BaseCX", obs_home.WIDTH, w), ("BaseCY", obs_home.HEIGHT, h),
                          ("OutputCX", obs_home.WIDTH, w), ("OutputCY", obs_home.HEIGHT, h)):
        text = text.replace(f"{key}={old}\n", f"{key}={new}\n")
    open(profile, "w").write(text)

    def image(name, path):
        return {"id": "image_source", "versioned_id": "image_source", "name": name, "enabled": True,
                "settings": {"file": path}}

    def scene(name, item):
        return {"id": "scene", "versioned_id": "scene", "name": name, "enabled": True,
                "settings": {"id_counter": 1, "custom_size": False, "items": [
                    {"name": item, "id": 1, "visible": True, "locked": False, "pos": {"x": 0.0, "y": 0.0},
                     "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0, "align": 5, "bounds_type": 0,
                     "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0, "crop_left": 0, "crop_top": 0,
                     "crop_right": 0, "crop_bottom": 0}]}}

    settings = {"trigger_x": w // 3, "trigger_y": h // 3, "spread_speed": 3.0, "speed_mean": 2.0,
                "speed_range": 3.0, "accel_x": 0.0, "accel_y": 0.15}
    collection = {"name": "quorvel", "current_scene": "A", "current_program_scene": "A",
                  "scene_order": [{"name": "A"}, {"name": "B"}],
                  "sources": [scene("A", "picture A"), scene("B", "picture B"), image("picture A", picture_a),
                              image("picture B", picture_b)],
                  "groups": [], "current_transition": "Disintegration", "transition_duration": TRANSITION_MS,
                  "transitions": [{"id": transition_id, "versioned_id": transition_id, "name": "Disintegration",
                                   "settings": settings}],
                  "quick_transitions": [], "saved_projectors": [], "modules": {}}
    with open(os.path.join(config, "basic", "scenes", "quorvel.json"), "w") as f:
        json.dump(collection, f)


def transition_gif(work, home, transition_id):
    picture_a = os.path.join(work, "a.png")
    picture_b = os.path.join(work, "b.png")
    make_picture(picture_a, TRANSITION_SIZE, "A", "#ffd27f", "#1f4e79")
    make_picture(picture_b, TRANSITION_SIZE, "B", "#b8f2c9", "#5a1f79")
    recordings = os.path.join(work, "transition-recordings")
    os.makedirs(recordings)
    transition_home(home, picture_a, picture_b, recordings, transition_id)

    def action(xdo, xenv, x0, y0):
        time.sleep(1.5)
        # Scene B, the second row of the Scenes dock: OBS switches to it with its transition.
        xdo("mousemove", str(x0 + 60), str(y0 + 557), "click", "1")
        time.sleep(TRANSITION_MS / 1000 + 2)

    with_obs(work, home, "--startrecording", action)
    clips = [f for f in os.listdir(recordings) if f.endswith(".mkv")]
    if not clips:
        raise SystemExit("no recording")
    w, h = TRANSITION_SIZE
    raw = run(["ffmpeg", "-v", "error", "-i", os.path.join(recordings, clips[0]), "-f", "rawvideo", "-pix_fmt",
               "rgb24", "-"], capture_output=True).stdout
    size = w * h * 3
    frames = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]

    def differs(x, y):
        return sum(abs(p - q) for p, q in zip(x[::97], y[::97])) > len(x[::97]) * 4

    first = next(i for i, f in enumerate(frames) if differs(f, frames[0]))
    last = next(i for i in range(len(frames) - 1, -1, -1) if differs(frames[i], frames[-1]))
    begin, end = max(first - 8, 0), min(last + 12, len(frames))
    palette = os.path.join(work, "palette.png")
    clip = b"".join(frames[begin:end])
    source = ["-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", "30", "-i", "-"]
    run(["ffmpeg", "-v", "error", "-y", *source, "-vf", "palettegen=stats_mode=diff", palette], input=clip)
    run(["ffmpeg", "-v", "error", "-y", *source, "-i", palette, "-lavfi", "paletteuse=dither=bayer:bayer_scale=4",
         "-loop", "0", os.path.join(ROOT, "docs", "obs-transition.gif")], input=clip)
    print(f"docs/obs-transition.gif: frames {begin} to {end} of the recording")


def main():
    build = os.path.join(ROOT, "build", "native")
    only = sys.argv[1] if len(sys.argv) > 1 else "all"
    transition_id = os.environ.get("QV_OBS_TRANSITION", "quorvel_transition")
    work = tempfile.mkdtemp(prefix="quorvel-obs-pictures-")
    try:
        for name in ("filter", "transition"):
            if only not in ("all", name):
                continue
            home = os.path.join(work, name, "home")
            os.makedirs(home)
            plugins = os.path.join(home, ".config", "obs-studio", "plugins")
            run(["cmake", "--install", build, "--component", "obs", "--prefix", plugins], stdout=subprocess.DEVNULL)
            if name == "filter":
                filter_screenshot(os.path.join(work, name), home)
                print("docs/obs-filter.png")
            else:
                transition_gif(os.path.join(work, name), home, transition_id)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

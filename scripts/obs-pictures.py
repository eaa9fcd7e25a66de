#!/usr/bin/env python3
"""Regenerates the README's picture of OBS Studio with the quorvel filter's properties:
docs/obs-filter.png. OBS runs under xvfb-run -a from a throw-away home with the module
installed by `cmake --install`; xdotool opens the filters of the image source and presses the
filter's restart button, and the screen is taken while the picture breaks apart.

    cmake --preset native && cmake --build --preset native && python3 scripts/obs-pictures.py
"""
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


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def main():
    build = os.path.join(ROOT, "build", "native")
    work = tempfile.mkdtemp(prefix="quorvel-obs-pictures-")
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        plugins = os.path.join(home, ".config", "obs-studio", "plugins")
        run(["cmake", "--install", build, "--component", "obs", "--prefix", plugins], stdout=subprocess.DEVNULL)
        picture = os.path.join(work, "picture.png")
        w, h = obs_home.WIDTH, obs_home.HEIGHT
        run(["convert", "-size", f"{w}x{h}", "radial-gradient:#ffd27f-#1f4e79", "-font", "DejaVu-Sans-Bold",
             "-pointsize", str(h // 3), "-fill", "#fff8e7", "-gravity", "center", "-annotate", "0", "OBS",
             picture])
        os.makedirs(os.path.join(work, "recordings"))
        obs_home.write_home(home, picture, os.path.join(work, "recordings"))
        files = {k: os.path.join(work, k) for k in ("pid", "display", "xauth")}
        env = dict(os.environ, HOME=home, LP_NUM_THREADS="2", QT_X11_NO_MITSHM="1")
        runner = subprocess.Popen(
            ["xvfb-run", "-a", "-s", f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24", "sh", "-c",
             f'echo $$ > {files["pid"]}; echo $DISPLAY > {files["display"]}; echo $XAUTHORITY > {files["xauth"]}; '
             "exec obs --multi --disable-shutdown-check --disable-missing-files-check "
             "--collection quorvel --profile quorvel"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            time.sleep(8)
            xenv = dict(os.environ, DISPLAY=open(files["display"]).read().strip(),
                        XAUTHORITY=open(files["xauth"]).read().strip())

            def xdo(*args):
                return subprocess.run(["xdotool", *args], env=xenv, check=True, capture_output=True,
                                      text=True).stdout

            main_window = xdo("search", "--name", "^OBS ").split()[0]
            geometry = xdo("getwindowgeometry", "--shell", main_window)
            pos = dict(line.split("=") for line in geometry.split())
            x0, y0 = int(pos["X"]), int(pos["Y"])
            # The source in the Sources dock, then the Filters button above the docks.
            xdo("mousemove", str(x0 + 274), str(y0 + 531), "click", "1")
            time.sleep(1)
            xdo("mousemove", str(x0 + 372), str(y0 + 450), "click", "1")
            time.sleep(3)
            dialog = xdo("search", "--name", "^Filters for").split()[0]
            xdo("windowmove", dialog, "0", "0")
            xdo("windowsize", dialog, "900", str(SCREEN[1]))
            time.sleep(2)
            time.sleep(1)
            # The filter's restart button, below the last group, 150 pixels above the dialog's
            # foot; the screen is taken while the picture breaks apart.
            xdo("mousemove", "386", str(SCREEN[1] - 150), "click", "1")
            time.sleep(2.5)
            shot = os.path.join(work, "screen.png")
            with open(shot + ".xwd", "wb") as f:
                subprocess.run(["xwd", "-root"], env=xenv, check=True, stdout=f)
            run(["convert", shot + ".xwd", "-crop", f"900x{SCREEN[1]}+0+0", "+repage", "-resize", "60%",
                 os.path.join(ROOT, "docs", "obs-filter.png")])
        finally:
            pid = open(files["pid"]).read().strip() if os.path.exists(files["pid"]) else ""
            if pid:
                os.kill(int(pid), signal.SIGINT)
            try:
                runner.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(runner.pid, signal.SIGKILL)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("docs/obs-filter.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())

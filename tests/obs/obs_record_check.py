#!/usr/bin/env python3
"""OBS Studio itself records a clip with the quorvel filter on an image source.

The module is installed with `cmake --install --component obs` into a throw-away home's
~/.config/obs-studio/plugins, the folder OBS searches for a user's plug-ins; the home holds a
profile (320x180 at 30 fps, simple output, Matroska) and a scene collection (one image source
with the filter). obs runs under xvfb-run -a with --startrecording, is ended by SIGINT to its
own process, and the clip must show the picture breaking apart: more and more of the
background colour, which the picture does not hold, frame after frame.
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time

WIDTH, HEIGHT, FPS = 320, 180, 30
BACKGROUND = (255, 0, 255)  # red, green, blue: magenta, far from every colour of the picture


def picture_bgr():
    """A green and blue picture: no pixel is anywhere near magenta."""
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            row += bytes((40 + (x * 150) // WIDTH, 90 + (y * 120) // HEIGHT, 30 + ((x ^ y) & 31)))
        rows.append(bytes(row))
    return rows


def write_bmp(path, rows):
    stride = (WIDTH * 3 + 3) // 4 * 4
    data = b"".join(r + b"\0" * (stride - WIDTH * 3) for r in reversed(rows))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + data)


def write_home(home, picture, recordings):
    config = os.path.join(home, ".config", "obs-studio")
    profile = os.path.join(config, "basic", "profiles", "quorvel")
    scenes = os.path.join(config, "basic", "scenes")
    os.makedirs(profile)
    os.makedirs(scenes)
    with open(os.path.join(config, "global.ini"), "w") as f:
        f.write("[General]\nPre19Defaults=false\nPre21Defaults=false\nPre23Defaults=false\n"
                "Pre24.1Defaults=false\nFirstRun=false\nLastVersion=486539266\n"
                # Quitting while recording asks first, unless told not to.
                "ConfirmOnExit=false\n\n"
                "[Basic]\nProfile=quorvel\nProfileDir=quorvel\n"
                "SceneCollection=quorvel\nSceneCollectionFile=quorvel\n\n"
                "[BasicWindow]\nWarnBeforeStoppingRecord=false\nWarnBeforeStoppingStream=false\n"
                "SysTrayEnabled=false\n")
    with open(os.path.join(profile, "basic.ini"), "w") as f:
        f.write("[General]\nName=quorvel\n\n"
                f"[Video]\nBaseCX={WIDTH}\nBaseCY={HEIGHT}\nOutputCX={WIDTH}\nOutputCY={HEIGHT}\n"
                f"FPSType=1\nFPSInt={FPS}\nFPSCommon={FPS}\nColorSpace=709\nColorRange=Partial\n\n"
                "[Output]\nMode=Simple\n\n"
                f"[SimpleOutput]\nFilePath={recordings}\nRecFormat=mkv\nRecQuality=Small\n"
                "RecEncoder=x264\nVBitrate=4000\nFileNameWithoutSpace=true\n\n"
                "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n")
    filter_settings = {
        "background_red": BACKGROUND[0], "background_green": BACKGROUND[1], "background_blue": BACKGROUND[2],
        "trigger_x": WIDTH // 2, "trigger_y": HEIGHT // 2,
        "spread_speed": 1.0, "speed_mean": 1.0, "speed_range": 1.0, "accel_x": 0.0, "accel_y": 0.05,
    }
    image = {
        "id": "image_source", "versioned_id": "image_source", "name": "picture", "enabled": True,
        "settings": {"file": picture},
        "filters": [{"id": "quorvel_filter", "versioned_id": "quorvel_filter", "name": "disintegration",
                     "enabled": True, "settings": filter_settings}],
    }
    item = {"name": "picture", "id": 1, "visible": True, "locked": False, "pos": {"x": 0.0, "y": 0.0},
            "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0, "align": 5, "bounds_type": 0,
            "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0, "crop_left": 0, "crop_top": 0,
            "crop_right": 0, "crop_bottom": 0}
    scene = {"id": "scene", "versioned_id": "scene", "name": "Scene", "enabled": True,
             "settings": {"id_counter": 1, "custom_size": False, "items": [item]}}
    collection = {"name": "quorvel", "current_scene": "Scene", "current_program_scene": "Scene",
                  "scene_order": [{"name": "Scene"}], "sources": [scene, image], "groups": [],
                  "current_transition": "Fade", "transition_duration": 300, "transitions": [],
                  "quick_transitions": [], "saved_projectors": [], "modules": {}}
    with open(os.path.join(scenes, "quorvel.json"), "w") as f:
        json.dump(collection, f)


def decode(clip):
    """Every frame of the clip as RGB24 bytes (OBS tags its clips; an untagged one reads as BT.709)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True, timeout=120).stdout
    size = WIDTH * HEIGHT * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def background_share(frame):
    """The share of pixels near the background colour (within the encoder's chroma blur)."""
    near = 0
    for i in range(0, len(frame), 3):
        r, g, b = frame[i], frame[i + 1], frame[i + 2]
        if r > 170 and b > 170 and g < 90:
            near += 1
    return near / (WIDTH * HEIGHT)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, default=6.0)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    home = os.path.join(args.work, "home")
    recordings = os.path.join(args.work, "recordings")
    os.makedirs(recordings)
    os.makedirs(home)
    plugins = os.path.join(home, ".config", "obs-studio", "plugins")
    subprocess.run(["cmake", "--install", args.build, "--component", "obs", "--prefix", plugins],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    module = os.path.join(plugins, "quorvel", "bin", "64bit", "quorvel.so")
    if not os.path.isfile(module) or not os.path.isfile(os.path.join(plugins, "quorvel", "data", "locale", "en-US.ini")):
        print("FAIL: the install did not lay the module out as OBS looks for it")
        return 1
    picture = os.path.join(args.work, "picture.bmp")
    write_bmp(picture, picture_bgr())
    write_home(home, picture, recordings)

    env = dict(os.environ, HOME=home, LP_NUM_THREADS="2")
    env.pop("XDG_CONFIG_HOME", None)
    pid_file = os.path.join(args.work, "obs.pid")
    log = open(os.path.join(args.work, "obs.log"), "w")
    # obs runs under a shell that writes its own pid and becomes obs, so the signal reaches obs
    # itself and nothing else.
    runner = subprocess.Popen(
        ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c",
         f'echo $$ > "{pid_file}"; exec obs --multi --disable-shutdown-check --disable-missing-files-check '
         f'--startrecording --collection quorvel --profile quorvel'],
        env=env, cwd=args.work, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    obs_pid = None
    clip = None
    try:
        deadline = time.monotonic() + 60
        recording_since = None
        while time.monotonic() < deadline and runner.poll() is None:
            if obs_pid is None and os.path.exists(pid_file):
                text = open(pid_file).read().strip()
                obs_pid = int(text) if text else None
            clips = [f for f in os.listdir(recordings) if f.endswith(".mkv")]
            if clips and recording_since is None:
                clip = os.path.join(recordings, clips[0])
                recording_since = time.monotonic()
            if recording_since is not None and time.monotonic() - recording_since >= args.seconds:
                break
            time.sleep(0.2)
        if obs_pid is not None and runner.poll() is None:
            os.kill(obs_pid, signal.SIGINT)
        try:
            runner.wait(timeout=30)
        except subprocess.TimeoutExpired:
            if obs_pid is not None:
                os.kill(obs_pid, signal.SIGKILL)
            runner.wait(timeout=30)
            print("FAIL: obs did not end on SIGINT")
            return 1
    finally:
        if runner.poll() is None:
            os.killpg(runner.pid, signal.SIGKILL)
        log.close()

    obs_log = open(os.path.join(args.work, "obs.log"), errors="replace").read()
    if "quorvel" not in obs_log:
        print("FAIL: obs did not load the module (see obs.log)")
        return 1
    if clip is None or not os.path.isfile(clip):
        print("FAIL: no recording (see obs.log)")
        return 1
    frames = decode(clip)
    if len(frames) < FPS * 2:
        print(f"FAIL: the recording holds {len(frames)} frames")
        return 1
    shares = [background_share(frames[i]) for i in range(0, len(frames), FPS // 2)]
    print("background share every half second:", " ".join(f"{s:.3f}" for s in shares))
    if shares[-1] < 0.2 or shares[-1] < shares[0] + 0.1:
        print("FAIL: the recording does not show the picture breaking apart")
        return 1
    if any(b < a - 0.02 for a, b in zip(shares, shares[1:])):
        print("FAIL: the background should only grow while the effect runs")
        return 1
    print(f"ok: {len(frames)} frames, the background grows from {shares[0]:.3f} to {shares[-1]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The browser page in headless Chromium, against the renderer.

- Frames: for a table of pictures, settings and frames, the page opened on the view's address
  draws in <canvas id="output"> exactly the renderer's png of that frame, pixel for pixel.
- Transitions: picture A breaking apart onto picture B, for a table of settings, lengths and
  frames, equal pixel for pixel to the native engine's transition frame (transition_frame);
  the first frame is A and the last B exactly.
- Controls: editing a field, a slider and the colour changes the picture and the address, and
  the link of the view opens the same picture.
- Settings block: the page's download equals `quorvel-render --settings-out` for the same
  settings.
- Commands: the renderer's command line and the ffmpeg command the page writes, run as they are
  (with the picture's path and a png output put in), make the page's frame.
- Clips: a clip plays at its own rate, pauses, and opens on the frame of its address.
- Bad input: a file that is neither picture nor clip, a clip the browser cannot decode and a
  picture too large each give a clear message and leave the picture shown as it was.
- Offline: the page fetches nothing but its own files.

Usage: page_check.py --site DIR --render PATH --transition-frame PATH --work DIR [--frei0r-dir DIR]
                     [--ffmpeg PATH]
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Page  # noqa: E402

# The renderer's options by the page's keys (the table's); colours are one rrggbb in the page.
OPTION = {"trigger_x": "trigger-x", "trigger_y": "trigger-y", "spread_speed": "spread-speed",
          "speed_mean": "speed-mean", "speed_range": "speed-range", "accel_x": "accel-x", "accel_y": "accel-y"}

# picture: None for the built-in picture (the renderer's without an input), else a fixture.
FRAME_CASES = [
    dict(name="builtin_defaults_first", picture=None, frame=0, settings={}),
    dict(name="builtin_demo", picture=None, frame=40,
         settings=dict(background="0c0e24", trigger_x=320, trigger_y=200, spread_speed=6, speed_mean=1.5,
                       speed_range=3, accel_x=0, accel_y=0.08)),
    dict(name="builtin_trigger_outside", picture=None, frame=25,
         settings=dict(background="ff0080", trigger_x=-50, trigger_y=400, spread_speed=2.5, speed_mean=2.5,
                       speed_range=8, accel_x=-0.3, accel_y=0)),
    dict(name="odd_all_at_once", picture="odd.png", frame=7,
         settings=dict(background="00ff00", trigger_x=0, trigger_y=0, spread_speed=0, speed_mean=1,
                       speed_range=0.5, accel_x=0.05, accel_y=-0.2)),
    dict(name="odd_defaults_late", picture="odd.png", frame=60, settings={}),
    # Values the window cannot hold but the settings block can: used as they are.
    dict(name="builtin_beyond_window", picture=None, frame=12,
         settings=dict(trigger_x=5000, trigger_y=-1500, spread_speed=2500.25, speed_mean=0.125, accel_y=-0.004)),
]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def make_fixtures(ffmpeg, work):
    fx = os.path.join(work, "fixtures")
    os.makedirs(fx, exist_ok=True)
    # An odd-sized 8-bit RGB picture (lossless: the renderer reads exactly its bytes).
    run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=174x112", "-frames:v", "1",
         "-vf", "format=rgb24,crop=173:111", "-pix_fmt", "rgb24", os.path.join(fx, "odd.png")])
    # A clip of 2 s at 25 fps in VP9.
    run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2",
         "-c:v", "libvpx-vp9", "-deadline", "realtime", "-b:v", "1M", os.path.join(fx, "clip.webm")])
    # A clip in a codec the browser does not decode (ProRes in QuickTime).
    run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "0.4",
         "-c:v", "prores_ks", os.path.join(fx, "prores.mov")])
    # A picture beyond the page's 4096 x 4096 pixels (one colour: small as a file).
    run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:size=5000x4000", "-frames:v", "1",
         os.path.join(fx, "huge.png")])
    # A second picture of the odd one's size, for transitions.
    run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "mandelbrot=size=174x112", "-frames:v", "1",
         "-vf", "format=rgb24,crop=173:111", "-pix_fmt", "rgb24", os.path.join(fx, "odd_b.png")])
    # A small picture for the exported commands.
    run([ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1",
         "-pix_fmt", "rgb24", os.path.join(fx, "small.png")])
    with open(os.path.join(fx, "notes.txt"), "w") as f:
        f.write("not a picture\n")
    return fx


def png_rgb(ffmpeg, path):
    return run([ffmpeg, "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]).stdout


def renderer_args(settings):
    args = []
    for key, value in settings.items():
        if key == "background":
            for i, colour in enumerate(("red", "green", "blue")):
                args += [f"--{colour}", str(int(value[2 * i:2 * i + 2], 16))]
        else:
            args += [f"--{OPTION[key]}", str(value)]
    return args


def address(picture, frame, settings):
    query = {}
    if picture:
        query["image"] = f"/fixtures/{picture}"
    if frame:
        query["frame"] = str(frame)
    for key, value in settings.items():
        query[key] = str(value)
    return urllib.parse.urlencode(query)


def compare(page_rgba, want_rgb, width, what):
    pixels = len(want_rgb) // 3
    assert len(page_rgba) == pixels * 4, f"{what}: {len(page_rgba) // 4} pixels on the page, {pixels} rendered"
    bad = 0
    first = None
    for i in range(pixels):
        if page_rgba[4 * i:4 * i + 3] != want_rgb[3 * i:3 * i + 3] or page_rgba[4 * i + 3] != 255:
            bad += 1
            if first is None:
                first = (i % width, i // width, tuple(page_rgba[4 * i:4 * i + 4]), tuple(want_rgb[3 * i:3 * i + 3]))
    assert bad == 0, f"{what}: {bad} of {pixels} pixels differ; first at {first[:2]}: page {first[2]}, renderer {first[3]}"


def check_frames(page, args, fx):
    for case in FRAME_CASES:
        out = os.path.join(args.work, f"{case['name']}_%d.png")
        cmd = [args.render]
        if case["picture"]:
            cmd.append(os.path.join(fx, case["picture"]))
        cmd += ["--selection-first", "0", "--range", f"{case['frame']}:{case['frame']}", "-o", out, "-y"]
        run(cmd + renderer_args(case["settings"]))
        want = png_rgb(args.ffmpeg, out.replace("%d", str(case["frame"])))
        page.open(address(case["picture"], case["frame"], case["settings"]))
        width, height, rgba = page.canvas_rgba()
        compare(rgba, want, width, case["name"])
        assert page.js("return document.getElementById('frame-text').textContent") == str(case["frame"])
        print(f"  frame {case['name']}: {width}x{height} frame {case['frame']} equal")


TRANSITION_CASES = [
    dict(length=25, frames=[0, 1, 6, 13, 23, 24], settings={}),
    dict(length=30, frames=[4, 17], settings=dict(trigger_x=-40, trigger_y=60, spread_speed=1.5, speed_mean=2,
                                                  speed_range=7.5, accel_x=0.2, accel_y=-0.15)),
    # Nothing ever leaves the frame (no speed, no acceleration): A stays until the last frame.
    dict(length=12, frames=[5, 10, 11], settings=dict(speed_mean=0, speed_range=0, accel_y=0)),
]


def check_transitions(page, args, fx):
    a = run([args.ffmpeg, "-v", "error", "-i", os.path.join(fx, "odd.png"), "-f", "rawvideo", "-pix_fmt", "rgba",
             "-"]).stdout
    b = run([args.ffmpeg, "-v", "error", "-i", os.path.join(fx, "odd_b.png"), "-f", "rawvideo", "-pix_fmt",
             "rgba", "-"]).stdout
    paths = {name: os.path.join(args.work, f"transition_{name}") for name in ("a.rgba", "b.rgba", "block", "out")}
    for name, data in (("a.rgba", a), ("b.rgba", b)):
        with open(paths[name], "wb") as f:
            f.write(data)
    for case in TRANSITION_CASES:
        for frame in case["frames"]:
            query = address("odd.png", frame, case["settings"]) + \
                f"&to=/fixtures/odd_b.png&length={case['length']}"
            page.open(query)
            page.wait(lambda: page.js("return document.getElementById('mode').textContent"), "transition mode")
            page.wait_ready()
            width, height, shown = page.canvas_rgba()
            block = bytes(page.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                fetch(document.getElementById('download').href).then(r => r.arrayBuffer())
                  .then(b => done([...new Uint8Array(b)]));"""))
            with open(paths["block"], "wb") as f:
                f.write(block)
            run([args.transition_frame, str(width), str(height), paths["a.rgba"], paths["b.rgba"], paths["block"],
                 str(frame), str(case["length"]), paths["out"]])
            with open(paths["out"], "rb") as f:
                want = f.read()
            what = f"transition {case['settings'] or 'defaults'} frame {frame} of {case['length']}"
            assert shown == want, f"{what}: {sum(1 for i in range(0, len(want), 4) if shown[i:i+4] != want[i:i+4])} " \
                                  f"of {len(want) // 4} pixels differ from the native engine's"
            if frame == 0:
                assert shown == a, f"{what}: the first frame is not picture A"
            if frame == case["length"] - 1:
                assert shown == b, f"{what}: the last frame is not picture B"
        print(f"  transition {case['settings'] or 'defaults'}, {case['length']} frames: frames {case['frames']} "
              "equal the native engine's")


def set_number(page, key, text):
    from selenium.webdriver.common.keys import Keys
    field = page.driver.find_element("id", f"field-{key}")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text, Keys.TAB)


def check_controls(page, args, fx):
    from selenium.webdriver.common.keys import Keys
    page.open("frame=30")
    _, _, before = page.canvas_rgba()
    steps = [
        # (what, action, the address keys it must set)
        ("trigger column typed", lambda: set_number(page, "trigger_x", "150"), {"trigger_x": "150"}),
        ("spread speed typed beyond the window's range (clamped)",
         lambda: set_number(page, "spread_speed", "5000"), {"spread_speed": "2000"}),
        ("acceleration stepped with the keyboard on its slider",
         lambda: page.driver.find_element("id", "slider-accel_y").send_keys(Keys.ARROW_RIGHT),
         {"accel_y": "0.11"}),
        ("background red typed", lambda: set_number(page, "background_red", "200"), {"background": "c80000"}),
    ]
    for what, action, keys in steps:
        action()
        page.wait(lambda: all(page.query().get(k) == v for k, v in keys.items()),
                  f"the address after '{what}' to hold {keys} (it is {page.query()})", 20)
        page.wait_ready()
        _, _, after = page.canvas_rgba()
        assert after != before, f"{what}: the picture did not change"
        before = after
        print(f"  controls: {what}: address {keys}, picture changed")
    # Every control is labelled, and the link of the view opens the same picture.
    unlabelled = page.js("""
        return [...document.querySelectorAll('input, button, textarea, select')]
          .filter(e => e.type !== 'hidden' && !e.labels?.length && !e.getAttribute('aria-label')
                       && !e.getAttribute('aria-labelledby') && !(e.tagName === 'BUTTON' && e.textContent.trim()))
          .map(e => e.id);""")
    assert unlabelled == [], f"controls without a label: {unlabelled}"
    link = page.js("return document.getElementById('link').value")
    assert link == page.driver.current_url, f"the link {link} is not the view's address {page.driver.current_url}"
    page.driver.get(link)
    page.wait_ready()
    _, _, again = page.canvas_rgba()
    assert again == before, "the link does not open the same picture"
    print("  controls: every control labelled; the link opens the same picture")


def check_settings_block(page, args, fx):
    cases = [
        {},
        dict(background="0c0e24", trigger_x=320, trigger_y=200, spread_speed=6, speed_mean=1.5, speed_range=3,
             accel_x=-0.25, accel_y=0.08),
        dict(trigger_x=-100000, spread_speed=0.001, speed_mean=1e300, accel_x=-0.0),
    ]
    for settings in cases:
        out = os.path.join(args.work, "block.bin")
        run([args.render, "--settings-out", out, "-y"] + renderer_args(settings))
        with open(out, "rb") as f:
            want = f.read()
        page.open(address(None, 0, settings))
        got = bytes(page.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(document.getElementById('download').href).then(r => r.arrayBuffer())
              .then(b => done([...new Uint8Array(b)]));"""))
        assert len(got) == 63, f"the download holds {len(got)} bytes"
        assert got == want, f"settings {settings}: page block {got.hex()} != renderer {want.hex()}"
        name = page.js("return document.getElementById('download').download")
        print(f"  settings block {settings or 'defaults'}: {name} equals --settings-out")


def check_commands(page, args, fx):
    cases = [
        dict(picture="small.png", frame=9,
             settings=dict(background="336699", trigger_x=60, trigger_y=-20, spread_speed=2.75, speed_mean=3.5,
                           speed_range=6.25, accel_x=-0.08, accel_y=0.35)),
        dict(picture="small.png", frame=33, settings=dict(spread_speed=0, speed_mean=0.5, speed_range=1, accel_y=-0.02)),
    ]
    for case in cases:
        frame = case["frame"]
        page.open(address(case["picture"], frame, case["settings"]))
        width, _, shown = page.canvas_rgba()
        picture = os.path.join(fx, case["picture"])

        words = shlex.split(page.js("return document.getElementById('render-command').value"))
        assert words[0] == "quorvel-render" and words[1] == case["picture"], f"renderer command {words}"
        out = os.path.join(args.work, "command_render_%d.png")
        o = words.index("-o")
        words[o + 1] = out
        run([args.render, picture] + words[2:] + ["--selection-first", "0", "--range", f"{frame}:{frame}", "-y"])
        compare(shown, png_rgb(args.ffmpeg, out.replace("%d", str(frame))), width, f"renderer command {words}")

        if not args.frei0r_dir:
            print("  commands: the frei0r module is not built, the ffmpeg command is not run")
            continue
        command = page.js("return document.getElementById('ffmpeg-command').value")
        words = shlex.split(command)
        assert words[0].startswith("FREI0R_PATH=") and words[1] == "ffmpeg", f"ffmpeg command {command}"
        words[words.index(case["picture"])] = picture
        out = os.path.join(args.work, "command_ffmpeg_%d.png")
        words[-1] = out
        for old in os.listdir(args.work):
            if old.startswith("command_ffmpeg_"):
                os.remove(os.path.join(args.work, old))
        env = dict(os.environ, FREI0R_PATH=args.frei0r_dir)
        run([args.ffmpeg, "-v", "error", "-y"] + words[2:], env=env)
        # ffmpeg numbers a sequence from 1.
        compare(shown, png_rgb(args.ffmpeg, out.replace("%d", str(frame + 1))), width, f"ffmpeg command {command}")
        print(f"  commands for {case['settings']}: the renderer's and ffmpeg's frame {frame} equal the page's")


def check_clip(page, args, fx):
    page.open("image=/fixtures/clip.webm&frame=20")
    assert page.js("return document.getElementById('frame-text').textContent") == "20"
    assert page.js("return document.getElementById('rate').textContent") == "25 fps"
    _, _, first = page.canvas_rgba()
    page.driver.find_element("id", "play").click()
    # Ten frames of the clip's own must show within 5 s (0.4 s at its rate; the margin is for a
    # loaded machine, not a speed figure).
    start = time.monotonic()
    seen = set()
    while time.monotonic() - start < 5 and len(seen) < 10:
        seen.add(page.js("return document.getElementById('frame-text').textContent"))
        time.sleep(0.02)
    page.driver.find_element("id", "play").click()
    page.wait_ready()
    frames = sorted(int(s) for s in seen)
    assert len(frames) >= 10, f"the clip showed only frames {frames} in 5 s"
    _, _, paused = page.canvas_rgba()
    assert paused != first, "the picture did not change while the clip played"
    shown = page.js("return document.getElementById('frame-text').textContent")
    # Frame 0, the first, is the address's default and left out of it.
    assert page.query().get("frame", "0") == shown, f"paused on frame {shown}, the address says {page.query()}"
    print(f"  clip: opened on frame 20 at 25 fps, played {len(frames)} frames ({frames[0]}..{frames[-1]}), "
          f"paused on {shown}")


def check_bad_input(page, args, fx):
    cases = [
        ("notes.txt", "is not a picture or a clip"),
        ("prores.mov", "cannot decode"),
        ("huge.png", "too large"),
    ]
    page.open("")
    _, _, shown = page.canvas_rgba()
    for name, words in cases:
        page.js("document.getElementById('messages').textContent = ''")
        page.driver.find_element("id", "file").send_keys(os.path.join(fx, name))
        text = page.wait(lambda: page.messages(), f"a message for {name}", 30)
        assert words in text, f"{name}: message {text!r} does not say '{words}'"
        _, _, still = page.canvas_rgba()
        assert still == shown, f"{name}: the picture shown changed"
        print(f"  bad input {name}: {text}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--frei0r-dir", default="")
    parser.add_argument("--transition-frame", required=True)
    parser.add_argument("--ffmpeg", default=shutil.which("ffmpeg") or "ffmpeg")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    fx = make_fixtures(args.ffmpeg, args.work)
    checks = [check_frames, check_transitions, check_controls, check_settings_block, check_commands, check_clip, check_bad_input]
    if args.only:
        checks = [c for c in checks if args.only in c.__name__]
    page = Page(args.site, fx)
    failed = 0
    try:
        for check in checks:
            print(f"{check.__name__}:")
            try:
                check(page, args, fx)
            except Exception:
                failed += 1
                traceback.print_exc()
                print(f"FAILED: {check.__name__}")
        foreign = page.foreign
        if foreign:
            failed += 1
            print(f"FAILED: the page fetched from elsewhere: {foreign}")
        else:
            print("offline: every fetch went to the page's own server")
    finally:
        page.close()
    print("page_check: " + ("all passed" if failed == 0 else f"{failed} failed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

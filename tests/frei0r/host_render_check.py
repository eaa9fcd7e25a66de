#!/usr/bin/env python3
"""The quorvel frei0r module in real hosts, frame for frame against the renderer.

For each case of a table (settings, frame rate, start of the effect) a lavfi clip goes
  - through ffmpeg's frei0r filter (FREI0R_PATH pointing at the build), as 8-bit RGBA;
  - through quorvel-render, with the same settings, frame offsets and generator state, into
    PNG (lossless 8-bit RGB);
  - through melt with the frei0r filter, from a lossless copy of the same clip, as RGBA, once
    with one render thread and once with several.
ffmpeg's RGB must equal the renderer's in every pixel of every frame (the renderer's RGB round
trip is exact for 8-bit RGB input), its alpha must be opaque, and melt's frames must equal
ffmpeg's byte for byte.

The module builds every field from generator state 0, as the renderer does by default; a probe
checks that first, so a change of either default shows as such.

A clip with a varying alpha channel checks that alpha moves with its pixel: the renderer has no
alpha, so it renders the alpha plane as a grey clip (background white: the module's background
is opaque) and the module's alpha must equal that render's grey, pixel for pixel.

Usage: host_render_check.py --render PATH --module-dir DIR --work DIR [--ffmpeg PATH] [--melt PATH]
"""
import argparse
import math
import os
import shutil
import subprocess
import sys

WIDTH, HEIGHT = 64, 48
FRAME_BYTES = WIDTH * HEIGHT * 4

# Window values; the parameters are the canonical values of the module's mapping.
CASES = [
    dict(name="trigger_inside", rate=(25, 1), start=0, frames=16,
         red=51, green=102, blue=153, trigger_x=20, trigger_y=12,
         spread_speed=3.0, speed_mean=5.0, speed_range=5.0, accel_x=0.0, accel_y=0.1),
    dict(name="ntsc_late_start_trigger_outside", rate=(30000, 1001), start=4, frames=14,
         red=255, green=0, blue=128, trigger_x=-20, trigger_y=70,
         spread_speed=2.5, speed_mean=2.5, speed_range=8.0, accel_x=-0.3, accel_y=0.0),
    dict(name="all_at_once", rate=(24, 1), start=1, frames=8,
         red=0, green=255, blue=0, trigger_x=0, trigger_y=0,
         spread_speed=0.0, speed_mean=1.0, speed_range=0.5, accel_x=0.05, accel_y=-0.2),
]
# Every pixel leaves the frame at once: from frame 1 on only the background shows.
CASES.append(dict(name="all_leave", rate=(25, 1), start=0, frames=4,
                  red=200, green=7, blue=99, trigger_x=0, trigger_y=0,
                  spread_speed=0.0, speed_mean=200.0, speed_range=0.0, accel_x=0.0, accel_y=0.0))
ALPHA_CASE = dict(name="alpha", rate=(25, 1), start=0, frames=12,
                  red=10, green=20, blue=30, trigger_x=32, trigger_y=24,
                  spread_speed=4.0, speed_mean=3.0, speed_range=6.0, accel_x=0.0, accel_y=0.25)


def lavfi_clip(case, alpha=False):
    num, den = case["rate"]
    # An 8-bit RGB clip: lavfi's own default would be YUV, which each host converts its own way.
    clip = f"testsrc2=size={WIDTH}x{HEIGHT}:rate={num}/{den}"
    if alpha:
        return clip + ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(7*X+5*Y+40*N,256)',format=rgba"
    return clip + ",format=rgb24"


def parameters(case, for_ffmpeg):
    """The module's parameters for the case's window values, in index order: each the window's
    value over the parameter's factor."""
    def scaled(value, factor):
        assert round(value * 100) / 100 == value, value  # a value the window can hold
        return value / factor
    num, den = case["rate"]
    values = [
        None,  # background, below
        case["trigger_x"] / 10000,
        case["trigger_y"] / 10000,
        scaled(case["spread_speed"], 10000),
        scaled(case["speed_mean"], 1000),
        scaled(case["speed_range"], 1000),
        scaled(case["accel_x"], 100),
        scaled(case["accel_y"], 100),
        num / den / 1000,
        case["start"] / 1000000,
    ]
    rgb = (case["red"], case["green"], case["blue"])
    if for_ffmpeg:
        values[0] = "/".join(repr(c / 255) for c in rgb)
        return "|".join([values[0]] + [repr(v) for v in values[1:]] + ["y"])  # time in ms
    names = ["background", "trigger_x", "trigger_y", "spread_speed", "speed_mean", "speed_range",
             "accel_x", "accel_y", "frame_rate", "start_frame"]
    values[0] = "0x%02x%02x%02xff" % rgb
    return [f"{n}={v if isinstance(v, str) else repr(v)}" for n, v in zip(names, values)] + ["time_in_ms=0"]


# No program here needs more than seconds; one that has not ended by then is stuck.
RUN_SECONDS = 150


def where_it_waits(pid):
    """Every thread's stack of a stuck process, so a hang says where it is."""
    if not shutil.which("gdb"):
        return "(no gdb to show where it waits)"
    trace = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "thread apply all bt 12"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return "\n".join(line for line in trace.stdout.decode(errors="replace").splitlines()
                     if line.startswith(("Thread ", "#")))


def run(cmd, env=None, retry_if_stuck=False):
    """Runs cmd to its end. One still running after RUN_SECONDS has its threads' stacks
    printed and is ended; with retry_if_stuck it then runs once more (melt can hang at the end
    of a clip with several render threads), else the check fails."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        stacks = where_it_waits(proc.pid)
        proc.kill()
        proc.communicate()
        print(f"stuck after {RUN_SECONDS} s: {' '.join(cmd)}\n{stacks}", flush=True)
        if retry_if_stuck:
            print("running it once more", flush=True)
            return run(cmd, env)
        sys.exit(f"failed (stuck): {' '.join(cmd)}")
    result = subprocess.CompletedProcess(cmd, proc.returncode, out, err)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(cmd)}\n{result.stderr.decode(errors='replace')[-3000:]}")
    return result


def read_frames(path, count, frame_bytes=FRAME_BYTES):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != count * frame_bytes:
        sys.exit(f"{path}: {len(data)} bytes, expected {count} frames of {frame_bytes}")
    return [data[i * frame_bytes:(i + 1) * frame_bytes] for i in range(count)]


def differing_pixels(a, b, channels):
    """Pixels of two RGBA frames that differ in the given channels (0..3)."""
    return sum(1 for p in range(0, len(a), 4) if any(a[p + c] != b[p + c] for c in channels))


class Hosts:
    def __init__(self, args):
        self.args = args
        self.env = dict(os.environ, FREI0R_PATH=args.module_dir, LC_ALL="C")
        self.failures = 0

    def ffmpeg(self, case, out, alpha=False):
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", lavfi_clip(case, alpha),
             "-frames:v", str(case["frames"]), "-vf", "frei0r=quorvel:" + parameters(case, True),
             "-f", "rawvideo", "-pix_fmt", "rgba", out], env=self.env)
        return read_frames(out, case["frames"])

    def renderer(self, case, work, clip, background=None, frame_bytes=FRAME_BYTES):
        red, green, blue = background or (case["red"], case["green"], case["blue"])
        pattern = os.path.join(work, "render-%04d.png")
        run([self.args.render, "--input-format", "lavfi", clip, "--range", f"0:{case['frames'] - 1}",
             "--selection-first", str(case["start"]), "--no-progress",
             "--red", str(red), "--green", str(green), "--blue", str(blue),
             "--trigger-x", str(case["trigger_x"]), "--trigger-y", str(case["trigger_y"]),
             "--spread-speed", repr(case["spread_speed"]), "--speed-mean", repr(case["speed_mean"]),
             "--speed-range", repr(case["speed_range"]), "--accel-x", repr(case["accel_x"]),
             "--accel-y", repr(case["accel_y"]), "-o", pattern])
        raw = os.path.join(work, "render.rgba")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-start_number", "0", "-i", pattern,
             "-f", "rawvideo", "-pix_fmt", "rgba", raw])
        return read_frames(raw, case["frames"], frame_bytes)

    def melt(self, case, work, source, threads):
        num, den = case["rate"]
        profile = os.path.join(work, "profile")
        with open(profile, "w") as f:
            f.write(f"description=quorvel test\nframe_rate_num={num}\nframe_rate_den={den}\n"
                    f"width={WIDTH}\nheight={HEIGHT}\nprogressive=1\nsample_aspect_num=1\n"
                    f"sample_aspect_den=1\ndisplay_aspect_num={WIDTH}\ndisplay_aspect_den={HEIGHT}\n"
                    "colorspace=709\n")
        out = os.path.join(work, f"melt-{threads}.nut")
        run([self.args.melt, "-quiet", "-profile", profile, source, f"out={case['frames'] - 1}",
             "-filter", "frei0r.quorvel", *parameters(case, False),
             "-consumer", f"avformat:{out}", "vcodec=rawvideo", "pix_fmt=rgba", "an=1",
             f"real_time={-threads}", "terminate_on_pause=1"], env=self.env, retry_if_stuck=True)
        raw = os.path.join(work, f"melt-{threads}.rgba")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-i", out, "-f", "rawvideo", "-pix_fmt", "rgba", raw])
        return read_frames(raw, case["frames"])

    def expect_equal(self, what, case, got, want, channels):
        bad = [(n, differing_pixels(g, w, channels)) for n, (g, w) in enumerate(zip(got, want))]
        bad = [(n, d) for n, d in bad if d]
        if bad:
            self.failures += 1
            print(f"FAIL {case['name']}: {what}: differing pixels by frame {bad}")
        else:
            print(f"ok   {case['name']}: {what} ({len(got)} frames)", flush=True)

    def probe_renderer_state(self):
        """The generator state the renderer builds its field from: one pixel, at the trigger,
        released alone at frame 1, lands where its two draws send it, in a picture whose pixels
        all differ. It is the last pixel drawn in its row, in the last row, so no pixel covers
        it, and the acceleration lifts it into the frame whatever its direction."""
        case = dict(name="probe", rate=(25, 1), start=0, frames=2, red=1, green=2, blue=3,
                    trigger_x=32, trigger_y=HEIGHT - 1, spread_speed=0.01, speed_mean=10.0, speed_range=0.0,
                    accel_x=0.0, accel_y=-20.0)
        work = os.path.join(self.args.work, "probe")
        os.makedirs(work, exist_ok=True)
        clip = f"nullsrc=size={WIDTH}x{HEIGHT}:rate=25,format=gbrp,geq=r='4*X':g='5*Y':b='100',format=rgb24"
        out = self.renderer(case, work, clip)[1]
        src_path = os.path.join(work, "clip.rgba")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", clip,
             "-frames:v", "2", "-f", "rawvideo", "-pix_fmt", "rgba", src_path])
        src = read_frames(src_path, 2)[1]
        at = lambda frame, x, y: frame[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 3]
        row = HEIGHT - 1
        if at(out, 32, row) != bytes([1, 2, 3]):
            return None
        for start_state in (0, 1):
            state = start_state
            for _ in range(2 * (row * WIDTH + 32)):  # the draws of the pixels before it
                state = (state * 214013 + 2531011) & 0xFFFFFFFF
            draws = []
            for _ in range(2):
                state = (state * 214013 + 2531011) & 0xFFFFFFFF
                draws.append((state >> 16) & 0x7FFF)
            # Speed 10 whatever the first draw (no range); the second gives the direction.
            angle = (math.atan(1.0) * 4.0 * 2.0) * (draws[1] / 32767.0)
            x = math.floor((math.cos(angle) * 10.0 + 32) + 0.5)
            y = math.floor(((-20.0 + math.sin(angle) * 10.0) + row) + 0.5)
            if at(out, x, y) == at(src, 32, row):
                return start_state
        return None

    def check(self, case):
        work = os.path.join(self.args.work, case["name"])
        os.makedirs(work, exist_ok=True)
        ffmpeg = self.ffmpeg(case, os.path.join(work, "ffmpeg.rgba"))
        self.expect_equal("ffmpeg RGB equals the renderer's", case, ffmpeg,
                          self.renderer(case, work, lavfi_clip(case)), (0, 1, 2))
        opaque = [bytes([0, 0, 0, 255]) * (WIDTH * HEIGHT)] * case["frames"]
        self.expect_equal("ffmpeg alpha opaque", case, ffmpeg, opaque, (3,))
        moved = sum(differing_pixels(ffmpeg[0], f, (0, 1, 2)) for f in ffmpeg[1:])
        if moved == 0:
            self.failures += 1
            print(f"FAIL {case['name']}: no pixel ever moved; the case shows nothing")
        source = os.path.join(work, "clip.mkv")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", lavfi_clip(case),
             "-frames:v", str(case["frames"]), "-c:v", "ffv1", "-pix_fmt", "bgr0", source])
        for threads in (1, 3):
            self.expect_equal(f"melt ({threads} thread{'s' if threads > 1 else ''}) equals ffmpeg", case,
                              self.melt(case, work, source, threads), ffmpeg, (0, 1, 2, 3))

    def check_alpha(self, case):
        work = os.path.join(self.args.work, case["name"])
        os.makedirs(work, exist_ok=True)
        ffmpeg = self.ffmpeg(case, os.path.join(work, "ffmpeg.rgba"), alpha=True)
        self.expect_equal("ffmpeg RGB equals the renderer's", case, ffmpeg,
                          self.renderer(case, work, lavfi_clip(case, True) + ",format=rgb24"), (0, 1, 2))
        os.makedirs(os.path.join(work, "plane"), exist_ok=True)
        plane = self.renderer(case, os.path.join(work, "plane"),
                              lavfi_clip(case, True) + ",alphaextract,format=gray,format=rgb24", background=(255, 255, 255))
        # The module's alpha against the grey of the alpha plane's render.
        alpha_as_red = [bytes(b for p in range(0, FRAME_BYTES, 4) for b in (f[p + 3], 0, 0, 0)) for f in ffmpeg]
        self.expect_equal("ffmpeg alpha equals the renderer's alpha plane", case, alpha_as_red, plane, (0,))
        varied = len({f[p + 3] for f in ffmpeg for p in range(0, FRAME_BYTES, 4)})
        if varied < 200:
            self.failures += 1
            print(f"FAIL {case['name']}: only {varied} alpha values; the clip shows nothing")
        source = os.path.join(work, "clip.mkv")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", lavfi_clip(case, True),
             "-frames:v", str(case["frames"]), "-c:v", "ffv1", "-pix_fmt", "bgra", source])
        self.expect_equal("melt equals ffmpeg", case, self.melt(case, work, source, 1), ffmpeg, (0, 1, 2, 3))

    def check_unaligned_width(self):
        """A plain red picture 176 pixels wide (a multiple of 16 but not of 64), with the
        README's parameter string. ffmpeg 5.1's frei0r filter copies the lines of such a frame
        into a buffer of its own and hands the copy's missing timestamp as the time, the same for
        every frame; the module counts its frames instead. Frame 0 is the picture untouched, and
        the hole the trigger opens inside the picture grows as the renderer's does."""
        case = dict(name="unaligned_width_constant_picture", rate=(25, 1), start=0, frames=40,
                    red=13, green=13, blue=38, trigger_x=88, trigger_y=55, spread_speed=3.0,
                    speed_mean=5.0, speed_range=5.0, accel_x=0.0, accel_y=0.1)
        width, height = 176, 110
        frame_bytes = width * height * 4
        work = os.path.join(self.args.work, case["name"])
        os.makedirs(work, exist_ok=True)
        clip = f"color=red:size={width}x{height}:rate=25,format=rgb24"
        out = os.path.join(work, "ffmpeg.rgba")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", clip,
             "-frames:v", str(case["frames"]), "-vf", "format=rgba,frei0r=quorvel:" + parameters(case, True),
             "-f", "rawvideo", "-pix_fmt", "rgba", out], env=self.env)
        ffmpeg = read_frames(out, case["frames"], frame_bytes)
        rendered = self.renderer(case, work, clip, frame_bytes=frame_bytes)
        self.expect_equal("ffmpeg RGB equals the renderer's", case, ffmpeg, rendered, (0, 1, 2))
        red = bytes([255, 0, 0, 255]) * (width * height)
        holes = [differing_pixels(red, f, (0, 1, 2)) for f in ffmpeg]
        if holes[0] != 0 or not holes[-1] > holes[len(holes) // 2] > 0:
            self.failures += 1
            print(f"FAIL {case['name']}: pixels gone by frame {holes}: frame 0 must have none, then more")
        else:
            print(f"ok   {case['name']}: pixels gone by frame from {holes[0]} to {holes[-1]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--render", required=True)
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--ffmpeg", default="ffmpeg")
    parser.add_argument("--melt", default="melt")
    args = parser.parse_args()
    for tool in (args.ffmpeg, args.melt):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: scripts/setup.sh installs it")
    shutil.rmtree(args.work, ignore_errors=True)
    hosts = Hosts(args)
    state = hosts.probe_renderer_state()
    if state != 0:
        sys.exit(f"FAIL the renderer builds its field from generator state {state}, the module from 0 "
                 "(None: neither 0 nor 1)")
    print("ok   the renderer builds its field from generator state 0, as the module does")
    for case in CASES:
        hosts.check(case)
    hosts.check_alpha(ALPHA_CASE)
    hosts.check_unaligned_width()
    if hosts.failures:
        sys.exit(f"{hosts.failures} check(s) failed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The quorvel_transition mixer in melt, as MLT offers it to the editors.

- `melt -query transitions` lists frei0r.quorvel_transition;
- `melt A -track B -transition frei0r.quorvel_transition in=0 out=99 a_track=0 b_track=1`, no
  parameter set, starts as A and ends on B, and shows something of both in between;
- with the progress the editors' descriptions set (MLT's animation 0=0;-1=1), a transition
  from frame 10 to frame 29 of a 40-frame clip is A at its first frame and B at its last, for
  settings under which no pixel would ever leave the frame too.

Usage: melt_transition_check.py --module-dir DIR --work DIR [--melt PATH] [--ffmpeg PATH]
"""
import argparse
import os
import shutil
import subprocess
import sys

WIDTH, HEIGHT = 64, 48
FRAME_BYTES = WIDTH * HEIGHT * 4


def run(cmd, env=None):
    result = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(cmd)}\n{result.stderr.decode(errors='replace')[-3000:]}")
    return result


class Check:
    def __init__(self, args):
        self.args = args
        self.env = dict(os.environ, FREI0R_PATH=args.module_dir, LC_ALL="C")
        self.failures = 0
        os.makedirs(args.work, exist_ok=True)
        self.profile = os.path.join(args.work, "profile")
        with open(self.profile, "w") as f:
            f.write(f"description=quorvel test\nframe_rate_num=25\nframe_rate_den=1\nwidth={WIDTH}\n"
                    f"height={HEIGHT}\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                    f"display_aspect_num={WIDTH}\ndisplay_aspect_den={HEIGHT}\ncolorspace=709\n")

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures += 1

    def clip(self, name, source, frames):
        """A lossless clip from a lavfi source, and its frames as RGBA."""
        path = os.path.join(self.args.work, name + ".mkv")
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v", str(frames),
             "-c:v", "ffv1", "-pix_fmt", "bgr0", path])
        return path, self.frames(path, frames)

    def frames(self, path, count):
        raw = path + ".rgba"
        run([self.args.ffmpeg, "-v", "error", "-nostdin", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", raw])
        with open(raw, "rb") as f:
            data = f.read()
        if len(data) != count * FRAME_BYTES:
            sys.exit(f"{path}: {len(data)} bytes, expected {count} frames of {FRAME_BYTES}")
        return [data[i * FRAME_BYTES:(i + 1) * FRAME_BYTES] for i in range(count)]

    def melt(self, name, a, b, frames, transition):
        out = os.path.join(self.args.work, name + ".nut")
        run([self.args.melt, "-quiet", "-profile", self.profile, a, f"out={frames - 1}", "-track", b,
             f"out={frames - 1}", "-transition", "frei0r.quorvel_transition", *transition,
             "-consumer", f"avformat:{out}", "vcodec=rawvideo", "pix_fmt=rgba", "an=1", "real_time=-1",
             "terminate_on_pause=1"], env=self.env)
        return self.frames(out, frames)

    def lists_the_transition(self):
        listed = run([self.args.melt, "-query", "transitions"], env=self.env).stdout.decode()
        self.expect("frei0r.quorvel_transition" in listed.split(), "melt -query transitions lists frei0r.quorvel_transition")

    def without_parameters(self):
        a, a_frames = self.clip("a", f"testsrc2=size={WIDTH}x{HEIGHT}:rate=25,format=rgb24", 100)
        b, b_frames = self.clip("b", f"smptebars=size={WIDTH}x{HEIGHT}:rate=25,hflip,format=rgb24", 100)
        got = self.melt("plain", a, b, 100, ["in=0", "out=99", "a_track=0", "b_track=1"])
        self.expect(got[0] == a_frames[0], "no parameter: frame 0 is A")
        self.expect(got[99] == b_frames[99], "no parameter: frame 99 is B")
        between = [n for n in range(1, 99) if got[n] != a_frames[n] and got[n] != b_frames[n]]
        self.expect(len(between) >= 5, f"no parameter: {len(between)} frames show A breaking apart onto B")

    def with_progress(self):
        a, a_frames = self.clip("a40", f"testsrc2=size={WIDTH}x{HEIGHT}:rate=25,format=rgb24", 40)
        b, b_frames = self.clip("b40", f"rgbtestsrc=size={WIDTH}x{HEIGHT}:rate=25,format=rgb24", 40)
        cases = [
            ("defaults", []),
            # No pixel ever leaves: no speed, no acceleration.
            ("nothing_moves", ["3=0", "4=0", "5=0", "6=0"]),
        ]
        for name, settings in cases:
            got = self.melt("progress-" + name, a, b, 40,
                            ["in=10", "out=29", "a_track=0", "b_track=1", "7=0=0;-1=1", *settings])
            self.expect(got[10] == a_frames[10], f"{name}: A at the transition's first frame, 10")
            self.expect(got[29] == b_frames[29], f"{name}: B at its last frame, 29")
            moving = [n for n in range(11, 29) if got[n] != a_frames[n] and got[n] != b_frames[n]]
            if name == "defaults":
                self.expect(len(moving) >= 10, f"{name}: {len(moving)} of 18 frames between show both")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--melt", default="melt")
    parser.add_argument("--ffmpeg", default="ffmpeg")
    args = parser.parse_args()
    for tool in (args.melt, args.ffmpeg):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: scripts/setup.sh installs it")
    shutil.rmtree(args.work, ignore_errors=True)
    check = Check(args)
    check.lists_the_transition()
    check.without_parameters()
    check.with_progress()
    if check.failures:
        sys.exit(f"{check.failures} check(s) failed")


if __name__ == "__main__":
    main()

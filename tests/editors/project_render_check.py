#!/usr/bin/env python3
"""A project of each editor, holding the filter and the transition, through that editor's own
render path, frame for frame against quorvel-render.

The projects are written as each editor writes them (MLT XML: Kdenlive's tracks as tractors of
two playlists over a black track, its compositions in the main tractor; Shotcut's playlist
over a background, its filters on the timeline clip's chain with the clip's in and out, its
transitions as small tractors in the playlist), with the
parameters the installed descriptions give (the frame animation, the progress animation, the
window's values over their factors). The timeline, at 30000/1001 fps (Kdenlive's description
sets no frame rate):
  clip A from its frame 5 (head trimmed) for 20 frames, with the filter; then clip C; from
  frame 30 clip B, the transition from C to B over frames 30 to 39 (Kdenlive: B on a second
  track, the composition between the tracks; Shotcut: on the same track).
Expected, frame by frame:
  0-19   quorvel-render of A from its frame 5, the effect starting there (Shotcut counts from
         the clip's first visible frame; in Kdenlive the user sets Start frame to 5, as the
         README says)
  20-29  C unchanged
  30-39  C breaking apart onto B: the first frame C, the last B, and each equal to melt's own
         render of the transition over the same two clips, which equals quorvel-render --to's
  40-49  B unchanged
Kdenlive's path: kdenlive_render with melt and the project as its render script (a consumer
element in it, as Kdenlive's render queue writes); Shotcut's: melt with the project, as its
export runs it.

Usage: project_render_check.py --render PATH --module-dir DIR --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

WIDTH, HEIGHT = 64, 48
RATE = (30000, 1001)
FRAME_BYTES = WIDTH * HEIGHT * 4
FRAMES = 50

# The filter's window values, and the transition's.
FILTER = dict(red=40, green=80, blue=120, trigger_x=20, trigger_y=12, spread_speed=4.0, speed_mean=3.0,
              speed_range=4.5, accel_x=0.25, accel_y=-0.5)
TRANSITION = dict(trigger_x=50, trigger_y=40, spread_speed=6.0, speed_mean=2.0, speed_range=3.0, accel_x=0.0,
                  accel_y=0.4)
FACTORS = dict(trigger_x=10000, trigger_y=10000, spread_speed=10000, speed_mean=1000, speed_range=1000,
               accel_x=100, accel_y=100)
ORDER = ["trigger_x", "trigger_y", "spread_speed", "speed_mean", "speed_range", "accel_x", "accel_y"]
FRAME_ANIMATION = "0=0;10000000=1"
PROGRESS_ANIMATION = "0=0;-1=1"


def run(cmd, env=None, timeout=300):
    result = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(cmd)}\n{result.stderr.decode(errors='replace')[-3000:]}")
    return result


def filter_properties(start_frame):
    props = {"0": "0x%02x%02x%02xff" % (FILTER["red"], FILTER["green"], FILTER["blue"])}
    for i, key in enumerate(ORDER, start=1):
        props[str(i)] = repr(FILTER[key] / FACTORS[key])
    props["9"] = repr(start_frame / 1000000)
    props["11"] = FRAME_ANIMATION
    return props


def transition_properties():
    props = {str(i): repr(TRANSITION[key] / FACTORS[key]) for i, key in enumerate(ORDER)}
    props["7"] = PROGRESS_ANIMATION
    return props


def properties_xml(props, indent):
    return "".join(f'{indent}<property name="{k}">{v}</property>\n' for k, v in props.items())


def profile_xml():
    num, den = RATE
    return (f'  <profile description="quorvel test" width="{WIDTH}" height="{HEIGHT}" progressive="1" '
            f'sample_aspect_num="1" sample_aspect_den="1" display_aspect_num="4" display_aspect_den="3" '
            f'frame_rate_num="{num}" frame_rate_den="{den}" colorspace="709"/>\n')


def clip_xml(tag, cid, path, length, extra=""):
    return (f'  <{tag} id="{cid}" in="0" out="{length - 1}">\n'
            f'    <property name="length">{length}</property>\n'
            f'    <property name="eof">pause</property>\n'
            f'    <property name="resource">{path}</property>\n'
            f'    <property name="mlt_service">avformat-novalidate</property>\n'
            f'    <property name="seekable">1</property>\n{extra}'
            f'  </{tag}>\n')


def consumer_xml(out):
    return (f'  <consumer mlt_service="avformat" target="{out}" vcodec="rawvideo" pix_fmt="rgba" an="1" '
            f'real_time="-1" terminate_on_pause="1" in="0" out="{FRAMES - 1}"/>\n')


def kdenlive_project(clips, out):
    """Kdenlive 22.12's document: bin clips, each track a tractor of two playlists, the main
    tractor over a black track with the internal compositing and the user's composition."""
    a, b, c = clips
    x = '<?xml version="1.0" encoding="utf-8"?>\n<mlt LC_NUMERIC="C" producer="main_bin" version="7.12.0">\n'
    x += profile_xml()
    for n, path in enumerate((a, b, c)):
        x += clip_xml("chain", f"chain{n}", path, 40, f'    <property name="kdenlive:id">{n + 2}</property>\n')
    x += ('  <playlist id="main_bin">\n    <property name="kdenlive:docproperties.version">1.04</property>\n'
          '    <property name="kdenlive:docproperties.kdenliveversion">22.12.3</property>\n'
          '    <property name="xml_retain">1</property>\n')
    x += "".join(f'    <entry producer="chain{n}" in="0" out="39"/>\n' for n in range(3))
    x += '  </playlist>\n'
    x += ('  <producer id="black_track" in="0" out="99">\n    <property name="length">100</property>\n'
          '    <property name="eof">continue</property>\n    <property name="resource">black</property>\n'
          '    <property name="aspect_ratio">1</property>\n    <property name="mlt_service">color</property>\n'
          '    <property name="mlt_image_format">rgba</property>\n    <property name="set.test_audio">0</property>\n'
          '  </producer>\n')
    # V1: A (trimmed, with the filter: Kdenlive puts a clip's effects on its timeline entry and
    # hands them the source's frame numbers, so Start frame is the trim), then C.
    x += '  <playlist id="playlist0">\n'
    x += ('    <entry producer="chain0" in="5" out="24">\n      <property name="kdenlive:id">2</property>\n'
          '      <filter id="filter0">\n        <property name="mlt_service">frei0r.quorvel</property>\n'
          '        <property name="kdenlive_id">frei0r.quorvel</property>\n'
          + properties_xml(filter_properties(5), "        ") + '      </filter>\n    </entry>\n')
    x += '    <entry producer="chain2" in="0" out="29">\n      <property name="kdenlive:id">4</property>\n    </entry>\n'
    x += '  </playlist>\n  <playlist id="playlist1"/>\n'
    x += ('  <tractor id="tractor0" in="0" out="49">\n    <property name="kdenlive:trackheight">67</property>\n'
          '    <property name="kdenlive:timeline_active">1</property>\n'
          '    <track hide="audio" producer="playlist0"/>\n    <track hide="audio" producer="playlist1"/>\n  </tractor>\n')
    # V2: blank, then B.
    x += ('  <playlist id="playlist2">\n    <blank length="30"/>\n'
          '    <entry producer="chain1" in="0" out="19">\n      <property name="kdenlive:id">3</property>\n'
          '    </entry>\n  </playlist>\n  <playlist id="playlist3"/>\n')
    x += ('  <tractor id="tractor1" in="0" out="49">\n    <property name="kdenlive:trackheight">67</property>\n'
          '    <property name="kdenlive:timeline_active">1</property>\n'
          '    <track hide="audio" producer="playlist2"/>\n    <track hide="audio" producer="playlist3"/>\n  </tractor>\n')
    x += ('  <tractor id="tractor2" global_feed="1" in="0" out="49">\n    <track producer="black_track"/>\n'
          '    <track producer="tractor0"/>\n    <track producer="tractor1"/>\n')
    for n in (1, 2):
        x += (f'    <transition id="transition{n - 1}">\n      <property name="a_track">0</property>\n'
              f'      <property name="b_track">{n}</property>\n      <property name="compositing">0</property>\n'
              f'      <property name="distort">0</property>\n      <property name="rotate_center">0</property>\n'
              f'      <property name="mlt_service">qtblend</property>\n      <property name="kdenlive_id">qtblend</property>\n'
              f'      <property name="internal_added">237</property>\n      <property name="always_active">1</property>\n'
              f'    </transition>\n')
    x += ('    <transition id="transition2" in="30" out="39">\n      <property name="a_track">1</property>\n'
          '      <property name="b_track">2</property>\n'
          '      <property name="mlt_service">frei0r.quorvel_transition</property>\n'
          '      <property name="kdenlive_id">frei0r.quorvel_transition</property>\n'
          + properties_xml(transition_properties(), "      ") + '    </transition>\n')
    x += '  </tractor>\n' + consumer_xml(out) + '</mlt>\n'
    return x


def shotcut_project(clips, out):
    """Shotcut 22.12's project: one video track over a background, the filter on the timeline
    clip's chain with the clip's in and out, and the transition where Shotcut keeps one: a
    tractor in the track's playlist over the outgoing clip's tail and the incoming clip's head
    (Shotcut's own transitions hold a luma and a mix there)."""
    a, b, c = clips
    x = ('<?xml version="1.0" standalone="no"?>\n<mlt LC_NUMERIC="C" version="7.12.0" '
         'title="Shotcut version 22.12.21" producer="main_bin">\n')
    x += profile_xml()
    x += '  <playlist id="main_bin">\n    <property name="xml_retain">1</property>\n  </playlist>\n'
    x += ('  <producer id="black" in="0" out="49">\n    <property name="length">50</property>\n'
          '    <property name="eof">pause</property>\n    <property name="resource">0</property>\n'
          '    <property name="aspect_ratio">1</property>\n    <property name="mlt_service">color</property>\n'
          '    <property name="mlt_image_format">rgba</property>\n    <property name="set.test_audio">0</property>\n'
          '  </producer>\n  <playlist id="background">\n    <entry producer="black" in="0" out="49"/>\n  </playlist>\n')
    # Shotcut keeps a timeline clip's filters on the clip's own chain, with the clip's in and out.
    shotcut_filter = ('    <filter id="filter0" in="5" out="24">\n      <property name="mlt_service">frei0r.quorvel</property>\n'
                      '      <property name="shotcut:filter">quorvel</property>\n'
                      + properties_xml(dict(filter_properties(0), **{"8": repr(RATE[0] / RATE[1] / 1000)}), "      ")
                      + '    </filter>\n')
    for n, path in enumerate((a, b, c)):
        x += clip_xml("chain", f"chain{n}", path, 40, f'    <property name="shotcut:caption">{os.path.basename(path)}</property>\n'
                      + (shotcut_filter if n == 0 else ""))
    x += ('  <tractor id="tractor1" in="0" out="9">\n    <property name="shotcut:transition">quorvel</property>\n'
          '    <track producer="chain2" in="10" out="19"/>\n    <track producer="chain1" in="0" out="9"/>\n'
          '    <transition id="transition2" out="9">\n      <property name="a_track">0</property>\n'
          '      <property name="b_track">1</property>\n'
          '      <property name="mlt_service">frei0r.quorvel_transition</property>\n'
          + properties_xml(transition_properties(), "      ") + '    </transition>\n'
          '    <transition id="transition3" out="9">\n      <property name="a_track">0</property>\n'
          '      <property name="b_track">1</property>\n      <property name="mlt_service">mix</property>\n'
          '    </transition>\n  </tractor>\n')
    x += ('  <playlist id="playlist0">\n    <property name="shotcut:video">1</property>\n'
          '    <property name="shotcut:name">V1</property>\n'
          '    <entry producer="chain0" in="5" out="24"/>\n'
          '    <entry producer="chain2" in="0" out="9"/>\n    <entry producer="tractor1" in="0" out="9"/>\n'
          '    <entry producer="chain1" in="10" out="19"/>\n  </playlist>\n')
    x += ('  <tractor id="tractor0" title="Shotcut version 22.12.21" in="0" out="49">\n'
          '    <property name="shotcut">1</property>\n    <track producer="background"/>\n'
          '    <track producer="playlist0"/>\n'
          '    <transition id="transition0">\n      <property name="a_track">0</property>\n'
          '      <property name="b_track">1</property>\n      <property name="mlt_service">mix</property>\n'
          '      <property name="always_active">1</property>\n      <property name="sum">1</property>\n'
          '    </transition>\n'
          '    <transition id="transition1">\n      <property name="a_track">0</property>\n'
          '      <property name="b_track">1</property>\n      <property name="version">0.1</property>\n'
          '      <property name="mlt_service">frei0r.cairoblend</property>\n'
          '      <property name="threads">0</property>\n      <property name="disable">1</property>\n'
          '    </transition>\n')
    x += '  </tractor>\n' + consumer_xml(out) + '</mlt>\n'
    return x


class Check:
    def __init__(self, args):
        self.args = args
        self.env = dict(os.environ, FREI0R_PATH=args.module_dir + ":/usr/lib/frei0r-1", LC_ALL="C")
        self.failures = 0
        self.work = args.work
        os.makedirs(self.work, exist_ok=True)

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures += 1

    def frames(self, path, count):
        raw = path + ".rgba"
        run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", raw])
        with open(raw, "rb") as f:
            data = f.read()
        if len(data) != count * FRAME_BYTES:
            sys.exit(f"{path}: {len(data)} bytes, expected {count} frames of {FRAME_BYTES}")
        return [data[i * FRAME_BYTES:(i + 1) * FRAME_BYTES] for i in range(count)]

    def clip(self, name, source):
        num, den = RATE
        path = os.path.join(self.work, name + ".mkv")
        run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", f"{source}=size={WIDTH}x{HEIGHT}:rate={num}/{den}",
             "-frames:v", "40", "-c:v", "ffv1", "-pix_fmt", "bgr0", path])
        return path, self.frames(path, 40)

    def renderer(self, clip):
        pattern = os.path.join(self.work, "render-%04d.png")  # numbered by the input frame
        f = FILTER
        run([self.args.render, clip, "--range", "5:24", "--selection-first", "5", "--no-progress", "-y",
             "--red", str(f["red"]), "--green", str(f["green"]), "--blue", str(f["blue"]),
             "--trigger-x", str(f["trigger_x"]), "--trigger-y", str(f["trigger_y"]),
             "--spread-speed", repr(f["spread_speed"]), "--speed-mean", repr(f["speed_mean"]),
             "--speed-range", repr(f["speed_range"]), "--accel-x", repr(f["accel_x"]), "--accel-y", repr(f["accel_y"]),
             "-o", pattern])
        raw = os.path.join(self.work, "render.rgba")
        run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-start_number", "5", "-i", pattern, "-f", "rawvideo",
             "-pix_fmt", "rgba", raw])
        with open(raw, "rb") as fh:
            data = fh.read()
        return [data[i * FRAME_BYTES:(i + 1) * FRAME_BYTES] for i in range(len(data) // FRAME_BYTES)]

    def melt_transition(self, c, b):
        """melt's own render of the transition over C from its frame 10 and B from its frame 0."""
        out = os.path.join(self.work, "melt-transition.nut")
        profile = os.path.join(self.work, "profile")
        num, den = RATE
        with open(profile, "w") as fh:
            fh.write(f"description=quorvel test\nframe_rate_num={num}\nframe_rate_den={den}\nwidth={WIDTH}\n"
                     f"height={HEIGHT}\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                     f"display_aspect_num=4\ndisplay_aspect_den=3\ncolorspace=709\n")
        props = [f"{k}={v}" for k, v in transition_properties().items()]
        run(["melt", "-quiet", "-profile", profile, c, "in=10", "out=19", "-track", b, "in=0", "out=9",
             "-transition", "frei0r.quorvel_transition", "in=0", "out=9", "a_track=0", "b_track=1", *props,
             "-consumer", f"avformat:{out}", "vcodec=rawvideo", "pix_fmt=rgba", "an=1", "real_time=-1",
             "terminate_on_pause=1"], env=self.env)
        return self.frames(out, 10)

    def renderer_transition(self, c, b):
        """quorvel-render's transition (--to) from C's frame 10 onto B from its frame 0, over the
        same ten frames."""
        pattern = os.path.join(self.work, "to-%04d.png")  # numbered by C's frame
        t = TRANSITION
        run([self.args.render, c, "--range", "10:19", "--to", b, "--no-progress", "-y",
             "--trigger-x", str(t["trigger_x"]), "--trigger-y", str(t["trigger_y"]),
             "--spread-speed", repr(t["spread_speed"]), "--speed-mean", repr(t["speed_mean"]),
             "--speed-range", repr(t["speed_range"]), "--accel-x", repr(t["accel_x"]),
             "--accel-y", repr(t["accel_y"]), "-o", pattern])
        raw = os.path.join(self.work, "to.rgba")
        run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-start_number", "10", "-i", pattern, "-f", "rawvideo",
             "-pix_fmt", "rgba", raw])
        with open(raw, "rb") as fh:
            data = fh.read()
        return [data[i * FRAME_BYTES:(i + 1) * FRAME_BYTES] for i in range(len(data) // FRAME_BYTES)]

    def same_rgb(self, x, y):
        return all(x[p:p + 3] == y[p:p + 3] for p in range(0, FRAME_BYTES, 4))

    def compare(self, editor, got, want_filter, a, b, c, mixed):
        bad = [n for n in range(20) if not self.same_rgb(got[n], want_filter[n])]
        self.expect(not bad, f"{editor}: frames 0-19 equal quorvel-render's from the clip's frame 5 (differing: {bad})")
        moved = sum(1 for n in range(1, 20) if got[n] != a[5 + n])
        self.expect(moved >= 10, f"{editor}: the filter shows ({moved} of 19 frames differ from the clip)")
        self.expect(all(got[20 + n] == c[n] for n in range(10)), f"{editor}: frames 20-29 are C")
        self.expect(got[30] == c[10], f"{editor}: the transition's first frame, 30, is C")
        self.expect(got[39] == b[9], f"{editor}: its last, 39, is B")
        bad = [30 + n for n in range(10) if got[30 + n] != mixed[n]]
        self.expect(not bad, f"{editor}: frames 30-39 equal melt's render of the transition (differing: {bad})")
        self.expect(all(got[40 + n] == b[10 + n] for n in range(10)), f"{editor}: frames 40-49 are B")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--render", required=True)
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    for tool in ("melt", "ffmpeg", "kdenlive_render"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: scripts/setup.sh installs it")
    shutil.rmtree(args.work, ignore_errors=True)
    check = Check(args)
    a, a_frames = check.clip("a", "testsrc2")
    b, b_frames = check.clip("b", "smptebars")
    c, c_frames = check.clip("c", "rgbtestsrc")
    want = check.renderer(a)
    if len(want) != 20:
        sys.exit(f"quorvel-render gave {len(want)} frames, expected 20")
    mixed = check.melt_transition(c, b)
    # The transition as the editors render it is the renderer's: melt's render of the mixer,
    # which both projects are checked against below, equals quorvel-render --to frame for frame.
    to = check.renderer_transition(c, b)
    bad = [n for n in range(10) if n >= len(to) or not check.same_rgb(to[n], mixed[n])]
    check.expect(len(to) == 10 and not bad,
                 f"melt's render of the transition equals quorvel-render --to's (differing: {bad})")

    # Kdenlive's render queue: kdenlive_render runs melt on the render script.
    out = os.path.join(args.work, "kdenlive.nut")
    script = os.path.join(args.work, "kdenlive-project.mlt")
    with open(script, "w") as fh:
        fh.write(kdenlive_project((a, b, c), out))
    env = dict(check.env, QT_QPA_PLATFORM="offscreen", HOME=os.path.join(args.work, "home"))
    os.makedirs(env["HOME"], exist_ok=True)
    run(["kdenlive_render", shutil.which("melt"), script, out], env=env)
    check.compare("Kdenlive", check.frames(out, FRAMES), want, a_frames, b_frames, c_frames, mixed)

    # Shotcut's export: melt on the project.
    out = os.path.join(args.work, "shotcut.nut")
    project = os.path.join(args.work, "shotcut-project.mlt")
    with open(project, "w") as fh:
        fh.write(shotcut_project((a, b, c), out))
    run(["melt", "-quiet", project], env=check.env)
    check.compare("Shotcut", check.frames(out, FRAMES), want, a_frames, b_frames, c_frames, mixed)
    if check.failures:
        sys.exit(f"{check.failures} check(s) failed")


if __name__ == "__main__":
    main()

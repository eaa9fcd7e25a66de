#!/usr/bin/python3
"""The browser page's speed at 1080p in headless Chromium, against floors measured in the same run.

- A frame on the page: from the request to the frame on the canvas (worker composition, the
  copies between the threads and the canvas draw), frame after frame with the field built,
  against the frame time at 30 fps (33.3 ms).
- In the worker: the composition of a frame against a plain copy of the same frame inside the
  WebAssembly module (the least a frame must move), and field builds.
- A 1080p VP9 clip at 30 fps playing for 3 s: the frames drawn against the clip's own.

The machine, its load and the browser are printed with the figures.
Usage: page_bench.py --site DIR --render PATH --work DIR [--frames N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Page  # noqa: E402

VIEW = ("image=/fixtures/hd.png&trigger_x=960&trigger_y=600&spread_speed=18&speed_mean=4.5&speed_range=9"
        "&accel_y=0.24&background=0c0e24")


def machine():
    model = ""
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            model = line.split(":", 1)[1].strip()
    return f"{model}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}"


def summary(values):
    values = sorted(values)
    return (f"median {statistics.median(values):6.2f} ms, p90 {values[int(len(values) * 0.9)]:6.2f} ms, "
            f"max {values[-1]:6.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--frames", type=int, default=60)
    args = parser.parse_args()
    fx = os.path.join(args.work, "fixtures")
    os.makedirs(fx, exist_ok=True)
    # The renderer's built-in picture at 1080p: its frame 0 is the picture itself.
    subprocess.run([args.render, "--size", "1920x1080", "--selection-first", "0", "--range", "0:0", "-o",
                    os.path.join(fx, "hd_%d.png"), "-y"], check=True, capture_output=True)
    os.replace(os.path.join(fx, "hd_0.png"), os.path.join(fx, "hd.png"))
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "4",
                    "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M",
                    os.path.join(fx, "hd.webm")], check=True, capture_output=True)

    print(f"machine: {machine()}")
    page = Page(args.site, fx)
    try:
        print(f"browser: {page.driver.capabilities.get('browserVersion')} headless, one worker")
        page.open(VIEW)
        show = "return window.quorvelBench.show(arguments[0]);"
        for frame in range(10):  # the engine's code reaches its optimised tier
            page.driver.execute_script(show, frame)
        draw, compose, worker, put = [], [], [], []
        for frame in range(10, 10 + args.frames):
            t = page.driver.execute_script(show, frame)
            draw.append(t["drawMs"])
            compose.append(t["composeMs"])
            worker.append(t["workerMs"])
            put.append(t["putMs"])
        budget = 1000 / 30
        print(f"1080p frame on the page, request to canvas ({args.frames} frames 10..{9 + args.frames}):")
        print(f"  {summary(draw)}; median / frame time at 30 fps (33.3 ms) = {statistics.median(draw) / budget:.2f}, "
              f"{sum(d <= budget for d in draw)} of {len(draw)} within it")
        print(f"  of which the worker's part (settings, composition, copy out): {summary(worker)}")
        print(f"          the composition alone:                       {summary(compose)}")
        print(f"          the canvas draw (putImageData):              {summary(put)}")

        offsets = page.js("""return import('./settings_table.js').then(t =>
            Object.fromEntries(t.fields.map(f => [f.key, f.offset])));""")
        base = page.js("return window.quorvelBench.block();")
        blocks = []
        for i in range(8):
            block = list(base)
            # A new trigger column forces a rebuild; the other settings stay the view's.
            block[offsets["trigger_x"]:offsets["trigger_x"] + 4] = list((900 + 10 * i).to_bytes(4, "little"))
            blocks.append(block)
        times = page.driver.execute_script("return window.quorvelBench.worker(arguments[0], arguments[1]);",
                                           blocks, args.frames)
        ratios = [c / f for c, f in zip(times["compose"], times["copy"]) if f > 0]
        print("in the worker, 1080p:")
        print(f"  field build ({len(times['build'])} builds): {summary(times['build'])}")
        print(f"  composition: {summary(times['compose'])}")
        print(f"  floor, a copy of the frame in the module: {summary(times['copy'])}")
        print(f"  composition / copy, median of per-frame ratios: {statistics.median(ratios):.1f}")

        page.open("image=/fixtures/hd.webm&" + VIEW.split("&", 1)[1])
        page.js("""window.qvDrawn = new Set();
            new MutationObserver(() => window.qvDrawn.add(document.getElementById('frame-text').textContent))
              .observe(document.getElementById('frame-text'), {childList: true, characterData: true, subtree: true});""")
        page.driver.find_element("id", "play").click()
        time.sleep(3)
        drawn = page.js("return window.qvDrawn.size")
        page.driver.find_element("id", "play").click()
        rate = page.js("return document.getElementById('rate').textContent")
        print(f"1080p VP9 clip ({rate}), 3 s of playback: {drawn} distinct frames drawn of the clip's 90 "
              f"({drawn / 90:.2f})")
    finally:
        page.close()
    print(f"machine after: {machine()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

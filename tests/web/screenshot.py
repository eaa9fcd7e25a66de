#!/usr/bin/python3
"""Takes the README's picture of the page: headless Chromium on the built page, a view of the
built-in picture breaking apart. Usage: screenshot.py --site DIR --out PNG"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Page  # noqa: E402

VIEW = "frame=36&trigger_x=320&trigger_y=200&spread_speed=6&speed_mean=1.5&speed_range=3&accel_y=0.08&background=0c0e24"

parser = argparse.ArgumentParser()
parser.add_argument("--site", required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()
page = Page(args.site, tempfile.gettempdir())
try:
    page.driver.set_window_size(1280, 900)
    page.open(VIEW)
    page.driver.save_screenshot(args.out)
finally:
    page.close()
print(f"screenshot: wrote {args.out}")

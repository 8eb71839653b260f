#!/usr/bin/python3
"""Runs `bench/run --quick` as a smoke test and checks what it wrote: the raw
results hold a run for every configuration, the report names the four pictures,
each picture is a PNG made by this run, and each picture's recorded series are
the expected ones with exactly the medians the results give.

  bench_quick_check.py SOURCE_DIR VYX_BUILD_DIR OUTPUT_DIR

Nothing here is timed: the figures only have to exist and agree."""
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

source, build, output = (os.path.abspath(a) for a in sys.argv[1:4])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


# Both halves or nothing: a smoke run that quietly dropped Wayland would pass on less.
missing = [tool for tool in ("sway", "grim") if shutil.which(tool) is None]
if missing:
    sys.exit(f"the Wayland half needs {' and '.join(missing)}, which tools/packages.sh lists; install them")

started = time.time()
shutil.rmtree(output, ignore_errors=True)
done = subprocess.run([os.path.join(source, "bench", "run"), "--quick", "--seconds", "1", "--build", build,
                       "--bench-build", output], stdin=subprocess.DEVNULL)
if done.returncode != 0:
    sys.exit(f"bench/run --quick: status {done.returncode}")

base = os.path.join(output, "performance-quick")
with open(base + ".json") as file:
    bench = json.load(file)["bench"]
runs = bench["runs"]
modes = ("fullscreen", "windowed")
drivers = ("default", "opengl", "opengles2", "software")
size = "1024x768"
check(bench["settings"]["sizes"] == [size], f"sizes {bench['settings']['sizes']}")

# A compositor that fails to start fails the test instead of leaving the pictures short.
check(bench["wayland"]["available"], f"wayland {bench['wayland']} with sway and grim installed")

expected = [("x11", mode, player, driver) for mode in modes for player in ("vyx", "least") for driver in drivers]
expected += [("x11", mode, "ffplay", "default") for mode in modes]
expected += [("wayland", mode, player, "default") for mode in modes for player in ("vyx", "least")]
groups = {}
for run in runs:
    groups.setdefault((run["display"], run["mode"], run["player"], run["driver"]), []).append(run)
check(sorted(groups) == sorted(expected), f"configurations run: {sorted(groups)}")
for key, members in groups.items():
    for run in members:
        name = "/".join(key)
        check(run["size"] == size, f"{name}: size {run['size']}")
        check(run["frames"] > 0 and run["fps"] > 0, f"{name}: no frames counted")
        check(run["cpu_ms"] is not None and run["cpu_ms"] > 0, f"{name}: no CPU time")
        check(run["rss_mib"] > 0, f"{name}: no peak memory")
        check(run["first_present_ms"] is not None, f"{name}: no first present")
        check(run["first_frame_ms"] is not None, f"{name}: the screen never changed")
        check(len(run["latency_samples_ms"]) > 0, f"{name}: no latency samples")
        # ffplay ends with 123 on SIGTERM, the others with 0.
        check(run["exit_status"] == (123 if key[2] == "ffplay" else 0), f"{name}: exit {run['exit_status']}")

# Input timings: every press sent was read, and the figures are there and ordered.
measured = bench.get("input", {})
check(measured.get("frame_period_ms") is not None and measured["frame_period_ms"] > 0,
      f"input: frame period {measured.get('frame_period_ms')}")
check(measured.get("vyx_exit_status") == 0, f"input: vyx exit {measured.get('vyx_exit_status')}")
entries = [("keys", measured.get("keys")), ("clicks", measured.get("clicks"))]
qt = measured.get("qt", {})
check(qt.get("available"), f"input: the calculator {qt.get('program')} (qtbase5-examples) is missing")
entries += [("calculator " + p, qt.get(p)) for p in ("vyx_fbdev", "xcb")]
for name, entry in entries:
    if not check(entry is not None, f"input: no {name}"):
        continue
    check(entry["samples"] > 0 and len(entry["samples_ms"]) == entry["samples"], f"input {name}: samples")
    check(entry["samples"] == 0 or entry["p95_ms"] >= entry["median_ms"] >= 0,
          f"input {name}: median {entry['median_ms']}, p95 {entry['p95_ms']}")
    check(not entry.get("problem"), f"input {name}: {entry.get('problem')}")
for name in ("keys", "clicks"):
    entry = measured.get(name) or {}
    check(entry.get("sent") == bench["settings"]["input_presses"] == entry.get("read"),
          f"input {name}: {entry.get('sent')} sent, {entry.get('read')} read")
check(qt.get("added_median_ms") is not None, "input: no difference of the calculator's medians")
# Where the calculator's time went: each part seen for some click, ordered figures.
for name in ("click_to_pixels", "pixels_to_upload", "upload_to_presented", "presented_to_screen"):
    part = (qt.get("parts") or {}).get(name) or {}
    check(part.get("samples", 0) > 0 and part["p95_ms"] >= part["median_ms"] >= 0,
          f"input: calculator part {name}: {part.get('samples')} samples")
check("## Input" in open(base + ".md").read(), "the report has no input section")


def median(display, mode, player, driver, field):
    values = [r[field] for r in groups.get((display, mode, player, driver), []) if r[field] is not None]
    return statistics.median(values) if values else None


def pooled(display, mode, player, percent):
    samples = sorted(s for r in groups.get((display, mode, player, "default"), []) for s in r["latency_samples_ms"])
    return samples[(percent * len(samples) + 99) // 100 - 1] if samples else None


def close(a, b):
    return a is not None and b is not None and abs(a - b) <= 0.0051 * max(1, abs(b))


with open(base + ".md") as file:
    report = file.read()
with open(base + "-figures.json") as file:
    figures = json.load(file)
pixels = 1024 * 768
lines = [("x11", p) for p in ("vyx", "least", "ffplay")] + [("wayland", p) for p in ("vyx", "least")]
values = {
    "fps": lambda d, m, p, v: [median(d, m, p, v, "fps")],
    "cpu": lambda d, m, p, v: [median(d, m, p, v, "cpu_ms")],
    "latency": lambda d, m, p, v: [pooled(d, m, p, 50), pooled(d, m, p, 95)],
}
for name in ("fps", "cpu", "latency", "backends"):
    picture = os.path.join(output, f"performance-quick-{name}.png")
    check(f"(performance-quick-{name}.png)" in report, f"the report does not show {name}")
    if not check(os.path.exists(picture), f"no {picture}"):
        continue
    with open(picture, "rb") as file:
        header = file.read(24)
    check(header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", f"{picture} is not a PNG")
    width, height = struct.unpack(">II", header[16:24])
    check(width >= 400 and height >= 300, f"{picture}: {width}x{height}")
    check(os.path.getmtime(picture) >= started, f"{picture} was not made by this run")
    figure = figures[name]
    check(figure["file"] == os.path.basename(picture), f"{name}: recorded file {figure['file']}")
    if name == "backends":
        wanted = [(q, m) for q in ("fps", "cpu_and_server") for m in modes]
    else:
        wanted = [(name, m) for m in modes]
    check([(p["quantity"], p["mode"]) for p in figure["panels"]] == wanted, f"{name}: panels")
    for panel in figure["panels"]:
        mode = panel["mode"]
        if name == "backends":
            series = [("x11", "vyx", d) for d in drivers]
        else:
            series = [(d, p, "default") for d, p in lines]
        shown = [(s["display"], s["player"], s["driver"]) for s in panel["series"]]
        check(shown == series, f"{name} {mode}: series {shown}")
        for entry in panel["series"]:
            d, p, v = entry["display"], entry["player"], entry["driver"]
            if name == "backends":
                fields = ["fps"] if panel["quantity"] == "fps" else ["cpu_ms", "server_ms"]
                want = [median(d, mode, p, v, f) for f in fields]
            else:
                want = values[name](d, mode, p, v)
            label = f"{name} {mode} {entry['label']}"
            if check(len(entry["points"]) == 1, f"{label}: points {entry['points']}"):
                point = entry["points"][0]
                check(point[0] == pixels, f"{label}: at {point[0]} pixels")
                check(len(point) == 1 + len(want) and all(close(a, b) for a, b in zip(point[1:], want)),
                      f"{label}: plotted {point[1:]}, results give {want}")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print(f"bench/run --quick: {len(runs)} runs, 4 pictures with their series; ok")

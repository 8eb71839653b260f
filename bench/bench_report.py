"""The benchmark's report: Markdown tables and PNG pictures made from the raw results
that bench/run keeps as JSON, so that they can be remade without measuring again.

write(JSON) writes, beside JSON: the report (.md), one PNG per picture and a
-figures.json that records exactly which series and points each picture shows."""
import json
import os
import statistics

PLAYER_NAMES = {"vyx": "vyx", "least": "least loop", "ffplay": "ffplay"}
DISPLAY_NAMES = {"x11": "X11", "wayland": "Wayland"}
SERVER_NAMES = {"x11": "X", "wayland": "sway"}
SUMMARY_FIELDS = (("fps", 2), ("cpu_ms", 3), ("server_ms", 3), ("rss_mib", 0), ("first_frame_ms", 0),
                  ("first_present_ms", 0))
PICTURES = ("fps", "cpu", "latency", "backends")


def nearest_rank(sorted_values, percent):
    return sorted_values[(percent * len(sorted_values) + 99) // 100 - 1]


def summarize(runs):
    """Per display, size, mode, player and driver: the medians over the rounds (a run
    that met a busy spell of the shared machine moves them least) and the latency
    percentiles over all the samples pooled. Keys in order of first appearance."""
    groups = {}
    for run in runs:
        groups.setdefault((run["display"], run["size"], run["mode"], run["player"], run["driver"]), []).append(run)
    summary = {}
    for key, members in groups.items():
        entry = {"runs": len(members), "renderer": members[-1]["renderer"]}
        for field, digits in SUMMARY_FIELDS:
            values = [m[field] for m in members if m[field] is not None]
            entry[field] = round(statistics.median(values), digits) if values else None
        pooled = sorted(s for m in members for s in m["latency_samples_ms"])
        entry["latency_median_ms"] = nearest_rank(pooled, 50) if pooled else None
        entry["latency_p95_ms"] = nearest_rank(pooled, 95) if pooled else None
        summary[key] = entry
    return summary


def cell(value, digits):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.3f}"


def pixels_of(size):
    width, height = (int(v) for v in size.split("x"))
    return width * height


# ---- pictures ---------------------------------------------------------------------

def figure_data(bench):
    """What each picture shows, from the summaries: per picture a list of panels (one
    per mode), each with its series and their points [pixels, value(s)]."""
    summary = summarize(bench["runs"])
    sizes = bench["settings"]["sizes"]
    modes = bench["settings"]["modes"]
    lines = [(d, p) for d in ("x11", "wayland") for p in ("vyx", "least", "ffplay")
             if any(k[0] == d and k[3] == p and k[4] == "default" for k in summary)]

    def series(display, player, driver, fields, mode):
        points = []
        for size in sizes:
            entry = summary.get((display, size, mode, player, driver))
            if entry is not None and all(entry[f] is not None for f in fields):
                points.append([pixels_of(size)] + [entry[f] for f in fields])
        label = f"{PLAYER_NAMES[player]} ({DISPLAY_NAMES[display]})"
        return {"label": label, "display": display, "player": player, "driver": driver, "fields": list(fields),
                "points": points}

    figures = {}
    titles = {"fps": "frames per second", "cpu": "CPU ms per frame (the player's threads)",
              "latency": "write-to-screen latency, ms: median (bar) and p95 (tick)"}
    fields = {"fps": ("fps",), "cpu": ("cpu_ms",), "latency": ("latency_median_ms", "latency_p95_ms")}
    for name in ("fps", "cpu", "latency"):
        figures[name] = {"title": titles[name], "panels": [
            {"mode": mode, "quantity": name,
             "series": [series(d, p, "default", fields[name], mode) for d, p in lines]} for mode in modes]}
    drivers = ["default"] + list(bench["settings"]["drivers"])
    panels = []
    for quantity, quantity_fields in (("fps", ("fps",)), ("cpu_and_server", ("cpu_ms", "server_ms"))):
        for mode in modes:
            panels.append({"mode": mode, "quantity": quantity,
                           "series": [series("x11", "vyx", driver, quantity_fields, mode) for driver in drivers]})
    for panel in panels:
        for entry in panel["series"]:
            entry["label"] = f"driver {entry['driver']}"
    figures["backends"] = {"title": "vyx on each render back end (X11)", "panels": panels}
    return figures


def size_axis(axes, sizes):
    pixels = [pixels_of(s) for s in sizes]
    axes.set_xscale("log")
    axes.set_xticks(pixels)
    axes.set_xticklabels([f"{s.replace('x', '×')}\n{pixels_of(s) / 1e6:.2f} Mpx" for s in sizes])
    axes.minorticks_off()
    axes.set_xlabel("image size (pixels, log scale)")
    axes.grid(True, alpha=0.3)


def draw(figures, sizes, base):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"x11": "-", "wayland": "--"}
    markers = {"x11": "o", "wayland": "s"}
    colours = {"vyx": "tab:blue", "least": "tab:orange", "ffplay": "tab:green"}
    written = []
    for name in ("fps", "cpu"):
        figure = figures[name]
        fig, axes_list = plt.subplots(1, len(figure["panels"]), figsize=(11, 4.2), sharey=True)
        for axes, panel in zip(list(axes_list), figure["panels"]):
            for entry in panel["series"]:
                xs = [p[0] for p in entry["points"]]
                ys = [p[1] for p in entry["points"]]
                axes.plot(xs, ys, styles[entry["display"]], marker=markers[entry["display"]],
                          color=colours[entry["player"]], label=entry["label"])
            size_axis(axes, sizes)
            axes.set_title(panel["mode"])
        # Once every panel has its points, so that the shared scale holds them all.
        axes_list[0].set_ylim(bottom=0)
        axes_list[0].set_ylabel(figure["title"])
        legend_below(fig, axes_list[0])
        written.append(save(fig, plt, f"{base}-{name}.png"))

    figure = figures["latency"]
    fig, axes_list = plt.subplots(1, len(figure["panels"]), figsize=(11, 4.2), sharey=True)
    for axes, panel in zip(list(axes_list), figure["panels"]):
        count = max(len(panel["series"]), 1)
        width = 0.8 / count
        for index, entry in enumerate(panel["series"]):
            xs = [sizes.index(next(s for s in sizes if pixels_of(s) == p[0])) - 0.4 + width * (index + 0.5)
                  for p in entry["points"]]
            colour = colours[entry["player"]]
            axes.bar(xs, [p[1] for p in entry["points"]], width * 0.9, color=colour, label=entry["label"],
                     alpha=1.0 if entry["display"] == "x11" else 0.45,
                     hatch=None if entry["display"] == "x11" else "//", edgecolor=colour)
            axes.scatter(xs, [p[2] for p in entry["points"]], marker="_", s=120, color="black", zorder=3,
                         label="p95" if index == 0 else None)
        axes.set_xticks(range(len(sizes)))
        axes.set_xticklabels([s.replace("x", "×") for s in sizes])
        axes.set_xlabel("image size")
        axes.set_title(panel["mode"])
        axes.grid(True, axis="y", alpha=0.3)
    axes_list[0].set_ylabel("latency ms")
    fig.suptitle(figure["title"], fontsize="medium")
    legend_below(fig, axes_list[0])
    written.append(save(fig, plt, f"{base}-latency.png"))

    figure = figures["backends"]
    modes = [p["mode"] for p in figure["panels"] if p["quantity"] == "fps"]
    fig, axes_grid = plt.subplots(2, len(modes), figsize=(11, 7), sharex=True, squeeze=False)
    for panel in figure["panels"]:
        row = 0 if panel["quantity"] == "fps" else 1
        axes = axes_grid[row][modes.index(panel["mode"])]
        count = max(len(panel["series"]), 1)
        width = 0.8 / count
        for index, entry in enumerate(panel["series"]):
            xs = [sizes.index(next(s for s in sizes if pixels_of(s) == p[0])) - 0.4 + width * (index + 0.5)
                  for p in entry["points"]]
            if row == 0:
                axes.bar(xs, [p[1] for p in entry["points"]], width * 0.9, label=entry["label"])
            else:
                axes.bar(xs, [p[1] for p in entry["points"]], width * 0.9, label=entry["label"])
                axes.bar(xs, [p[2] for p in entry["points"]], width * 0.9, bottom=[p[1] for p in entry["points"]],
                         color="lightgrey", edgecolor="grey")
        axes.set_xticks(range(len(sizes)))
        axes.set_xticklabels([s.replace("x", "×") for s in sizes])
        axes.grid(True, axis="y", alpha=0.3)
        axes.set_title(f"{panel['mode']}: " + ("frames per second" if row == 0 else
                                                "CPU ms per frame, vyx + X server (grey)"))
    for axes in axes_grid[1]:
        axes.tick_params(labelbottom=True)
        axes.set_xlabel("image size")
    fig.suptitle(figure["title"], fontsize="medium")
    legend_below(fig, axes_grid[0][0])
    written.append(save(fig, plt, f"{base}-backends.png"))
    return written


def legend_below(fig, axes):
    """One legend for all panels, below them, where it hides no point."""
    handles, labels = axes.get_legend_handles_labels()
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.legend(handles, labels, loc="lower center", ncol=min(len(labels), 6), fontsize="small", frameon=False)


def save(fig, plt, path):
    # No time stamp in the file: the same results give the same bytes.
    fig.savefig(path, dpi=90, metadata={"Software": None})
    plt.close(fig)
    return path


# ---- Markdown ----------------------------------------------------------------------

def command_path(json_path):
    """The results file as a command run at the top of the source tree would name it."""
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.relpath(os.path.abspath(json_path), repo)
    return os.path.abspath(json_path) if path.startswith("..") else path


def bench_markdown(bench, base_name, json_path):
    settings, machine = bench["settings"], bench["machine"]
    summary = summarize(bench["runs"])
    wayland = bench.get("wayland", {})
    out = []
    add = out.append
    add("# vyx performance")
    add("")
    for name, alt in (("fps", "frames per second against image size"), ("cpu", "CPU per frame against image size"),
                      ("latency", "write-to-screen latency, median and p95, per size"),
                      ("backends", "vyx on each render back end")):
        add(f"![{alt}, fullscreen and windowed]({base_name}-{name}.png)")
        add("")
    add(f"Measured by `bench/run` on {bench['date']} (UTC), vyx at commit {bench['commit']}; "
        f"the run took {(bench['seconds'] + 30) // 60} min. The pictures show the summaries below "
        "(SDL's default back end unless they say otherwise); X11 solid, Wayland dashed or hatched. "
        f"Raw results: [{base_name}.json]({base_name}.json); `bench/run --report-only {command_path(json_path)}` "
        "remakes this page and its pictures from them.")
    add("")
    add("| machine | |")
    add("| --- | --- |")
    add(f"| CPU | {machine['cpu']}, {machine['cores']} cores (a virtual machine shared with other work) |")
    add(f"| kernel | {machine['kernel']} |")
    add(f"| SDL | {machine['sdl']} |")
    add(f"| OpenGL | {machine['gl_renderer']}, {machine['gl_version']} |")
    add(f"| ffplay | {machine['ffplay']} |")
    add(f"| X server | Xvfb {machine['screen']}x24 with openbox; no GPU |")
    if wayland.get("available"):
        add(f"| Wayland | sway {machine['sway']} headless, pixman renderer, one {machine['screen']} output |")
    add("")
    add(f"""Absolute figures drift on a shared machine; the ratios are the figures to quote.
A run is one launch, a {settings['warmup_seconds']} s warm-up, a {settings['window_seconds']} s window of counted frames, then
{settings['changes']} latency changes. vyx and the least loop with SDL's default back end ran
{settings['rounds']} times each, alternating, who goes first swapping every round (latency
probed in the first {settings['latency_rounds']} rounds); the other configurations once. The
summaries give the median over the rounds.

- **fps**: SDL_RenderPresent calls per second (an LD_PRELOAD shim counts them).
- **CPU ms/frame**: CPU time of all the player's threads over the window, divided
  by its frames; **X ms/frame** (**sway ms/frame**): the same for the display
  server, which does the last copy to the screen.
- **RSS MiB**: peak resident memory (VmHWM), the mapped pixel file included.
- **first frame ms**: from exec to the first change of the screen's centre pixel;
  **first present ms**: from exec to the first SDL_RenderPresent, as the shim saw it.
- **latency ms**: from writing a 16x16 block into /tmp/fb0 to the screen showing
  it: median and 95th percentile (pooled over the rounds in the summary).
- **driver**: `SDL_RENDER_DRIVER` for the run (*default*: unset); **renderer**:
  the back end SDL actually used.
- ffplay exits with status 123 on SIGTERM; that is its normal way out.
- *windowed* at a size whose window, with openbox's frame, does not fit the
  1920 x 1080 screen (1920x1080 and 3840x2160 here): vyx opens its window at the
  largest size of the image's aspect that fits (1882 x 1059 for 3840x2160) and
  scales the image into it, while the least loop and ffplay open a window of the
  image's full size, mostly off the screen. Those windowed rows compare unlike
  windows: vyx uploads the same image but presents fewer pixels.""")
    if wayland.get("available"):
        read = wayland.get("read_median_ms")
        add(f"""- Wayland: vyx and the least loop with `SDL_VIDEODRIVER=wayland` under sway
  headless (ffplay and the other back ends under X11 only). Frames, CPU, memory
  and the first present are measured as under X11. A Wayland client cannot read
  the screen, so `bench/wayland_probe` reads the pixel with `grim` (the
  compositor's screen copy), one process per read taking {cell(read, 1)} ms (median):
  first frame and latency there are upper bounds, quantised by that read, and
  not comparable one to one with X11's. *windowed* is a tiled window that sway
  makes as large as the output.""")
    elif wayland:
        add(f"- Wayland: not measured in this run ({wayland.get('problem')}).")

    add("")
    add("## vyx on each back end")
    add("")
    add("Frames per second / CPU + X ms per frame, from the summaries below:")
    add("")
    add("| size | mode | default | opengl | opengles2 | software |")
    add("| --- | --- | ---: | ---: | ---: | ---: |")
    for size in settings["sizes"]:
        for mode in settings["modes"]:
            cells = []
            for driver in ["default"] + settings["drivers"]:
                entry = summary.get(("x11", size, mode, "vyx", driver))
                if entry is None or entry["cpu_ms"] is None:
                    cells.append("-")
                else:
                    cells.append(f"{entry['fps']:.2f} / {entry['cpu_ms'] + entry['server_ms']:.1f}")
            default = summary.get(("x11", size, mode, "vyx", "default"))
            cells[0] += f" ({default['renderer']})" if default else ""
            add(f"| {size} | {mode} | " + " | ".join(cells) + " |")

    if bench.get("input"):
        input_markdown(add, bench["input"])

    if bench.get("kms"):
        kms_markdown(add, bench["kms"])
    if bench.get("fb_modes"):
        fb_modes_markdown(add, bench["fb_modes"])
    if bench.get("conversions"):
        conversions_markdown(add, bench["conversions"])

    if wayland.get("available"):
        add("")
        add("## X11 and Wayland")
        add("")
        add("SDL's default back end; X11 / Wayland in each cell (latency under Wayland: an upper bound, see above).")
        add("")
        add("| size | mode | player | renderer | fps | CPU ms/frame | server ms/frame | RSS MiB | first present ms "
            "| first frame ms | latency median ms | latency p95 ms |")
        add("| --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for size in settings["sizes"]:
            for mode in settings["modes"]:
                for player in ("vyx", "least"):
                    x = summary.get(("x11", size, mode, player, "default"))
                    w = summary.get(("wayland", size, mode, player, "default"))
                    if x is None or w is None:
                        continue
                    pair = lambda f, d: f"{cell(x[f], d)} / {cell(w[f], d)}"  # noqa: E731
                    add(f"| {size} | {mode} | {PLAYER_NAMES[player]} | {x['renderer']} / {w['renderer']} | "
                        f"{pair('fps', 2)} | {pair('cpu_ms', 3)} | {pair('server_ms', 3)} | {pair('rss_mib', 0)} | "
                        f"{pair('first_present_ms', 0)} | {pair('first_frame_ms', 0)} | "
                        f"{pair('latency_median_ms', 2)} | {pair('latency_p95_ms', 2)} |")

    for size in settings["sizes"]:
        add("")
        add(f"## {size}")
        add("")
        add("Summary (medians over the rounds):")
        add("")
        summary_table(add, summary, "x11", size)
        add("")
        add("Ratios, SDL's default back end (CPU, memory, time: below 1 is vyx better; fps: above 1 is):")
        add("")
        ratio_table(add, summary, size, settings["modes"])
        add("")
        add("Cheapest back end by CPU + X ms/frame:")
        add("")
        cheapest = {}
        for (display, s, mode, player, driver), entry in summary.items():
            if display != "x11" or s != size or player == "ffplay" or entry["cpu_ms"] is None:
                continue
            key = f"{mode} {PLAYER_NAMES[player]}"
            total = entry["cpu_ms"] + entry["server_ms"]
            if key not in cheapest or total < cheapest[key][0]:
                cheapest[key] = (total, f"{entry['renderer']} (driver {driver})", entry["fps"])
        for key in sorted(cheapest):
            total, name, fps = cheapest[key]
            add(f"- {key}: {name}, {total:.2f} ms/frame at {fps:.2f} fps.")
        if any(k[0] == "wayland" and k[1] == size for k in summary):
            add("")
            add("Under Wayland (sway headless), summary:")
            add("")
            summary_table(add, summary, "wayland", size)
            add("")
            add("Ratios under Wayland:")
            add("")
            ratio_table(add, summary, size, settings["modes"], "wayland")
        add("")
        add("<details><summary>Every run</summary>")
        add("")
        add("| display | mode | player | driver | round | renderer | fps | CPU ms/frame | server ms/frame | RSS MiB "
            "| first frame ms | first present ms | latency median ms | latency p95 ms | seen | exit |")
        add("| --- | --- | --- | --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for run in bench["runs"]:
            if run["size"] != size:
                continue
            add(f"| {DISPLAY_NAMES[run['display']]} | {run['mode']} | {PLAYER_NAMES[run['player']]} | {run['driver']} "
                f"| {run['round']} | {run['renderer']} | {run['fps']:.2f} | {cell(run['cpu_ms'], 3)} "
                f"| {cell(run['server_ms'], 3)} | {run['rss_mib']} | {cell(run['first_frame_ms'], 0)} "
                f"| {cell(run['first_present_ms'], 0)} | {cell(run['latency_median_ms'], 2)} "
                f"| {cell(run['latency_p95_ms'], 2)} | {run['latency_seen'] or '-'} | {run['exit_status']} |")
        add("")
        add("</details>")
    return "\n".join(out) + "\n"


def input_markdown(add, measured):
    """Input latency and a Qt program's click-to-screen, under X11, beside the
    flat-delay loop's from the same run when it was measured."""
    period = measured.get("frame_period_ms")
    flat = measured.get("flat_delay") or {}
    flat_period = flat.get("frame_period_ms")
    when = f" (measured {measured['date']}, vyx at commit {measured['commit']})" if measured.get("date") else ""
    add("")
    add("## Input")
    add("")
    add(f"""vyx windowed at {measured['size']} under the same Xvfb and openbox{when}.
`bench/input_sender` presses a key (or the left button) in vyx's window through
XTest and notes CLOCK_MONOTONIC once XSync says the X server has it;
`bench/input_reader`, run under vyx-fbdev, asks /dev/input/event0 (event1) for
CLOCK_MONOTONIC with EVIOCSCLOCKID and notes the clock when read() returns each
press; the two are paired by order, one press every {measured['interval_ms'] + 10} ms.
While a program takes its input, vyx sends each window event on as it arrives,
asleep on the display connection between presents; its frame period was
{cell(period, 2)} ms in these runs (presents counted by the shim over them).""")
    if flat:
        add(f"""The flat-delay loop is vyx as of commit {flat['commit']}, built and run in the
same session: it took its window's events once a frame, so its figures spread
over its frame period, {cell(flat_period, 2)} ms here.""")
    add(f"""Click to screen: Qt's calculator example, clicks alternately on 7 and
Backspace, from the click at the X server to the first read (XGetImage of the
display's right end) showing the display changed; under vyx-fbdev with
`QT_QPA_FB_DISABLE_INPUT=1 QT_QPA_GENERIC_PLUGINS=evdevmouse:/dev/input/event1:abs
-platform linuxfb:fb=/dev/fb0:nographicsmodeswitch`, and the same program with
`-platform xcb` on the same X server. The machine is shared and noisy; the
medians are the figures to quote.""")
    add("")
    qt = measured.get("qt", {})
    rows = [("key, XTest to read() of event0", measured.get("keys"), flat.get("keys")),
            ("click, XTest to read() of event1", measured.get("clicks"), flat.get("clicks"))]
    if qt.get("available"):
        rows += [("calculator click to screen, vyx-fbdev (linuxfb)", qt.get("vyx_fbdev"), flat.get("qt_vyx_fbdev")),
                 ("calculator click to screen, Qt's xcb", qt.get("xcb"), None)]

    def figures(entry, frame):
        if not entry:
            return "| - | - | - | - | - "
        share = lambda v: v / frame if frame and v is not None else None  # noqa: E731
        return (f"| {entry['samples']} | {cell(entry['median_ms'], 2)} | {cell(entry['p95_ms'], 2)} "
                f"| {cell(share(entry['median_ms']), 2)} | {cell(share(entry['p95_ms']), 2)} ")

    head = "| measured | samples | median ms | p95 ms | median ÷ frame | p95 ÷ frame "
    rule = "| --- | ---: | ---: | ---: | ---: | ---: "
    if flat:
        head += "| flat delay: samples | median ms | p95 ms | median ÷ frame | p95 ÷ frame "
        rule += "| ---: | ---: | ---: | ---: | ---: "
    add(head + "|")
    add(rule + "|")
    for name, entry, before in rows:
        if not entry:
            continue
        line = f"| {name} " + figures(entry, period)
        if flat:
            line += figures(before, flat_period)
        add(line + "|")
    add("")
    if qt.get("added_median_ms") is not None:
        verdict = "within" if qt["added_median_ms"] <= period else "over"
        add(f"Through vyx-fbdev the calculator's median click-to-screen is {qt['added_median_ms']:+.2f} ms against "
            f"xcb: {qt['added_frames']:+.2f} frame periods, {verdict} the target of at most one.")
        if flat.get("qt_added_median_ms") is not None:
            add(f"The flat-delay loop's was {flat['qt_added_median_ms']:+.2f} ms: {flat['qt_added_frames']:+.2f} "
                "frame periods.")
    elif not qt.get("available"):
        add(f"The calculator ({qt.get('program')}) is not installed: no click-to-screen figures.")
    start = measured.get("start")
    if start and start.get("added_median_ms") is not None:
        add("")
        add(f"A command's start: `vyx-fbdev true` against the running vyx, {start['with_view']['samples']} runs "
            "each way, in a user namespace of root's own; once as it is, once where that namespace allows no "
            "further namespace (the launcher says so and runs the command without the devices' sysfs and udev "
            f"view). Median {cell(start['with_view']['median_ms'], 2)} ms against "
            f"{cell(start['without_view']['median_ms'], 2)} ms: the view adds {start['added_median_ms']:+.2f} ms "
            f"(p95 {cell(start['with_view']['p95_ms'], 2)} against {cell(start['without_view']['p95_ms'], 2)} ms).")
        add("")
    idle, flat_idle = measured.get("idle_peer") or {}, flat.get("idle_peer") or {}
    if idle.get("frames"):
        line = (f"With a program under vyx-fbdev connected and no input for {idle['frames']} frames, vyx showed "
                f"{cell(idle['fps'], 2)} frames per second for {cell(idle['cpu_ms_per_frame'], 3)} ms of CPU per frame")
        if flat_idle.get("frames"):
            line += (f"; the flat-delay loop {cell(flat_idle['fps'], 2)} for "
                     f"{cell(flat_idle['cpu_ms_per_frame'], 3)} ms")
        add(line + ".")
    parts = qt.get("parts") or {}
    if parts:
        flat_parts = flat.get("calculator_parts") or {}
        add("")
        add("Where the calculator's click-to-screen time goes under vyx-fbdev: `bench/fb_watch` "
            "notes when the display's pixels change in /tmp/fb0 (every 100 µs), and the shim notes "
            "when each frame's SDL_UpdateTexture begins (vyx takes the pixels) and when "
            "SDL_RenderPresent returns; clicks where all four were seen, medians and p95 in ms.")
        add("")
        names = [("click_to_pixels", "click to the program's pixels changed (the event, then Qt's redraw)"),
                 ("pixels_to_upload", "pixels changed to vyx taking them (the wait for the next present)"),
                 ("upload_to_presented", "vyx taking them to SDL_RenderPresent returned (the present)"),
                 ("presented_to_screen", "present returned to the screen read showing them (X server, probe)")]
        head, rule = "| part | samples | median ms | p95 ms ", "| --- | ---: | ---: | ---: "
        if flat_parts:
            head += "| flat delay: median ms | p95 ms "
            rule += "| ---: | ---: "
        add(head + "|")
        add(rule + "|")
        for key, name in names:
            entry = parts.get(key)
            if not entry:
                continue
            line = f"| {name} | {entry['samples']} | {cell(entry['median_ms'], 2)} | {cell(entry['p95_ms'], 2)} "
            if flat_parts:
                before = flat_parts.get(key) or {}
                line += f"| {cell(before.get('median_ms'), 2)} | {cell(before.get('p95_ms'), 2)} "
            add(line + "|")
        add("")
    problems = [f"{name}: {entry['problem']}" for name, entry, _ in rows if entry and entry.get("problem")]
    # A missed 7 leaves the display at 0, so the Backspace after it changes
    # nothing either: such a pair counts two.
    problems += [f"{name}: {entry['timeouts']} clicks without a change within 1 s (a click missed, or the "
                 "Backspace after a missed 7, with nothing to take away); the figures are of the others"
                 for name, entry, _ in rows if entry and entry.get("timeouts")]
    for problem in problems:
        add(f"- {problem}")


def fb_modes_markdown(add, measured):
    add("")
    add("## /dev/fb0 in a 16-bit mode")
    add("")
    add(f"vyx windowed at each size under the same Xvfb and openbox (measured {measured.get('date')}, vyx at commit "
        f"{measured.get('commit')}). `bench/kms_flipper fbdev` writes every pixel of /dev/fb0 in vyx's own mode "
        "(its memory the pixel file itself, no copy), each frame followed by `FBIO_WAITFORVSYNC`; "
        "`bench/kms_flipper fbdev16` does the same after setting 16 bits per pixel (RGB565), whose memory "
        "the card's server `vyx-drm` converts into the pixel file at every frame. CPU per frame of the "
        "program, of the server and of vyx.")
    add("")
    add("| size | mode | frames | fps | program CPU ms/frame | server CPU ms/frame | vyx CPU ms/frame |")
    add("| --- | --- | ---: | ---: | ---: | ---: | ---: |")
    for size, ways in measured.items():
        if not isinstance(ways, dict) or "own" not in ways:
            continue
        for way, name in (("own", "vyx's own (XRGB8888, zero copy)"), ("rgb565", "RGB565, converted")):
            entry = ways.get(way) or {}
            if entry.get("problem") or not entry:
                add(f"| {size} | {name} | - | - | - | - | - |")
                continue
            add(f"| {size} | {name} | {entry['frames']} | {entry['frames_per_second']:.2f} | "
                f"{entry['program_cpu_ms_per_frame']:.3f} | {entry['server_cpu_ms_per_frame']:.3f} | "
                f"{entry['vyx_cpu_ms_per_frame']:.3f} |")


def conversions_markdown(add, measured):
    """Each conversion and the scan-out copy against memcpy, side by side in one process."""
    when = f" (measured {measured['date']}, vyx at commit {measured['commit']})" if measured.get("date") else ""
    sizes = measured.get("sizes", {})
    add("")
    add("## Conversions and the scan-out copy against memcpy")
    add("")
    add(f"""`bench/convert_speed`{when}, linked against vyx's own build of the card
server's conversions, times in one process what the server does to the pixel
file once a frame (the 8-bit palette mode's row is a lookup of each byte in
its 256 colours), against a plain `memcpy` of the same output bytes ({measured.get('rounds')}
rounds, the ways alternating, medians of the thread's CPU per frame; both
source and picture in shared memory, as the program's buffer and the pixel file
are). Alone: caches warm, nobody else touching the memory. Shared, as in a run:
between frames another thread on another CPU draws the source (as the program
does) and reads the whole picture (as vyx does). The scan-out copy is the card's
copy of a buffer in vyx's own format and size, its rows packed (one copy) or
256 bytes apart past their end (row by row). Targets: each conversion at most
2 × memcpy, the scan-out copy at most 1.5 ×.""")
    add("")
    header, rule = "| way |", "| --- |"
    for size in sizes:
        header += f" {size} alone ms (× memcpy) | {size} shared ms (× memcpy) |"
        rule += " ---: | ---: |"
    add(header)
    add(rule)
    names = []
    for ways in sizes.values():
        for name in ways if "problem" not in ways else ():
            if name not in names:
                names.append(name)
    for name in names:
        row = f"| {name} |"
        for ways in sizes.values():
            entry = ways.get(name)
            if not entry:
                row += " - | - |"
                continue
            row += (f" {cell(entry['alone_ms'], 3)} ({cell(entry['alone_ratio'], 2)}) |"
                    f" {cell(entry['shared_ms'], 3)} ({cell(entry['shared_ratio'], 2)}) |")
        add(row)


def kms_markdown(add, measured):
    """Full frames flipped through vyx-fbdev's KMS card against the same written to its /dev/fb0."""
    when = f" (measured {measured['date']}, vyx at commit {measured['commit']})" if measured.get("date") else ""
    add("")
    add("## The KMS card")
    add("")
    add(f"""vyx windowed at {measured['size']} under the same Xvfb and openbox{when}.
`bench/kms_flipper card`, run under vyx-fbdev, writes every pixel of a dumb
buffer, flips to it with `DRM_IOCTL_MODE_PAGE_FLIP` and waits for the flip's
event, between two buffers; `bench/kms_flipper fbdev` writes the same pictures
into /dev/fb0, each followed by `FBIO_WAITFORVSYNC`. CPU per frame of the
program (getrusage), of vyx, and of the card's server `vyx-drm` (which copies the
picture shown into the pixel file). Flip to screen: a flip to a new solid colour,
then the screen read with XGetImage until the image's centre shows it; a flip
is counted torn if at any of those reads the image's top and bottom rows show
the two different pictures.""")
    add("")
    add("| way | frames | fps | program CPU ms/frame | server CPU ms/frame | vyx CPU ms/frame |")
    add("| --- | ---: | ---: | ---: | ---: | ---: |")
    for way, name in (("card", "/dev/dri/card0, page flips"), ("fbdev", "/dev/fb0, FBIO_WAITFORVSYNC")):
        entry = measured.get(way, {})
        if entry.get("problem"):
            add(f"| {name} | - | - | - | - | - |")
            continue
        add(f"| {name} | {entry.get('frames')} | {cell(entry.get('frames_per_second'), 2)} "
            f"| {cell(entry.get('program_cpu_ms_per_frame'), 3)} | {cell(entry.get('server_cpu_ms_per_frame'), 3)} "
            f"| {cell(entry.get('vyx_cpu_ms_per_frame'), 3)} |")
    latency = measured.get("flip_to_screen", {})
    if latency.get("samples"):
        add("")
        add(f"Flip to screen: median {cell(latency['median_ms'], 2)} ms, p95 {cell(latency['p95_ms'], 2)} ms "
            f"({latency['samples']} flips, {latency['timeouts']} not seen within 3 s"
            + (f", {latency['torn']} seen torn" if "torn" in latency else "") + ").")
    if measured.get("programs"):
        card_programs_markdown(add, measured["programs"], measured.get("load") or {})


def card_programs_markdown(add, programs, load):
    """Real programs on the card: frames per second and CPU per frame of each side."""
    add("")
    add("### Programs on the card")
    add("")
    add("""The same vyx, then Debian's programs on the card under vyx-fbdev, each frame
counted where the program shows it, at libdrm's `drmModePageFlip` or (mpv)
`drmModeAtomicCommit` (`bench/count_flips`, preloaded after vyx-fbdev's own
library): once 30 frames are shown, a window of frames per second (the shim's own
stamps, first frame to last) and CPU per frame of the program, of the card's
server and of vyx. kmscube in its default mode; glmark2-es2-drm's `build` scene
with `--swap-mode fifo` at a `--size` smaller than the mode (2023.01 never makes
its window at the mode's size; it draws the whole mode); mpv with
`--vo=gpu --gpu-context=drm` playing a 60 fps clip ffmpeg made (`testsrc2`, x264)
to its end, with the frames mpv counted dropped. GL is Mesa's llvmpipe: the
program's CPU is its rendering.""")
    add("")
    add("| program | frames | fps | program CPU ms/frame | server CPU ms/frame | vyx CPU ms/frame | notes |")
    add("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
    names = (("kmscube", "kmscube"), ("glmark2", "glmark2-es2-drm, build, FIFO"),
             ("mpv", "mpv --vo=gpu --gpu-context=drm, 60 fps clip"))
    for key, name in names:
        entry = programs.get(key) or {}
        notes = []
        if entry.get("own_fps") is not None:
            notes.append(f"its own FPS {entry['own_fps']}")
        if entry.get("dropped") is not None:
            notes.append(f"{entry['dropped']} dropped by mpv, {entry['decoder_dropped']} by its decoder, "
                         f"{entry['delayed']} late; {entry.get('frames_in_all')} commits counted in all, for the "
                         f"clip's {entry.get('clip_frames')} frames")
        if entry.get("exit_status") not in (None, 0):
            notes.append(f"exit {entry['exit_status']}")
        if not entry or entry.get("problem"):
            add(f"| {name} | - | - | - | - | - | {entry.get('problem', 'not measured')} |")
            continue
        add(f"| {name} | {entry['frames']} | {cell(entry['frames_per_second'], 2)} "
            f"| {cell(entry['program_cpu_ms_per_frame'], 3)} | {cell(entry['server_cpu_ms_per_frame'], 3)} "
            f"| {cell(entry['vyx_cpu_ms_per_frame'], 3)} | {'; '.join(notes)} |")
    vblank = programs.get("vblank") or {}
    if vblank.get("per_second") is not None:
        add("")
        add(f"The card's vblank rate with a command connected (`bench/vblank_rate`, `WAIT_VBLANK` one on, "
            f"{vblank['vblanks']} in turn, their own stamps): {vblank['per_second']:.2f} per second.")
    if load.get("loadavg_1_5_15"):
        one, five, fifteen = load["loadavg_1_5_15"]
        add("")
        add(f"The machine's load averages after the programs' runs: {one:.2f}, {five:.2f}, {fifteen:.2f} "
            f"(1, 5, 15 minutes; {load.get('cores')} cores), other work running beside them.")


def summary_table(add, summary, display, size):
    server = SERVER_NAMES[display]
    add(f"| mode | player | driver | renderer | runs | fps | CPU ms/frame | {server} ms/frame | RSS MiB "
        "| first frame ms | first present ms | latency median ms | latency p95 ms |")
    add("| --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for (d, s, mode, player, driver), e in summary.items():
        if d == display and s == size:
            add(f"| {mode} | {PLAYER_NAMES[player]} | {driver} | {e['renderer']} | {e['runs']} | {cell(e['fps'], 2)} "
                f"| {cell(e['cpu_ms'], 3)} | {cell(e['server_ms'], 3)} | {cell(e['rss_mib'], 0)} "
                f"| {cell(e['first_frame_ms'], 0)} | {cell(e['first_present_ms'], 0)} "
                f"| {cell(e['latency_median_ms'], 2)} | {cell(e['latency_p95_ms'], 2)} |")


def ratio_table(add, summary, size, modes, display="x11"):
    server = SERVER_NAMES[display]
    add(f"| mode | ratio | fps | CPU ms/frame | {server} ms/frame | CPU+{server} ms/frame | RSS | first frame "
        "| latency median | latency p95 |")
    add("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    fields = ("fps", "cpu_ms", "server_ms", "both", "rss_mib", "first_frame_ms", "latency_median_ms",
              "latency_p95_ms")

    def get(mode, player, driver="default"):
        entry = summary.get((display, size, mode, player, driver))
        if entry is None:
            return None
        entry = dict(entry)
        entry["both"] = None if entry["cpu_ms"] is None else entry["cpu_ms"] + entry["server_ms"]
        return entry

    def row(mode, label, a, b):
        add(f"| {mode} | {label} | " + " | ".join(ratio(a[f], b[f]) for f in fields) + " |")

    notes = []
    for mode in modes:
        vyx, least, ffplay = get(mode, "vyx"), get(mode, "least"), get(mode, "ffplay")
        if vyx is None or least is None:
            continue
        row(mode, "vyx ÷ least loop", vyx, least)
        if ffplay is not None:
            row(mode, "vyx ÷ ffplay", vyx, ffplay)
        # The same program and back end twice: how far apart runs fall anyway.
        twice = get(mode, "least", "opengl")
        if twice is not None and twice["renderer"] == least["renderer"]:
            row(mode, "least loop, driver opengl ÷ default (the same program twice)", twice, least)
        # The targets: fps within 3 %, CPU per frame within 5 %, median latency at
        # most two frame periods of the least loop. Under X11 only, where latency is
        # read without a screen reader's delay.
        if display != "x11" or None in (vyx["cpu_ms"], least["cpu_ms"], vyx["latency_median_ms"]) or not least["fps"]:
            continue
        f = vyx["fps"] / least["fps"]
        c = vyx["cpu_ms"] / least["cpu_ms"]
        period = 1000 / least["fps"]
        latency = vyx["latency_median_ms"] / period
        notes.append(f"- {mode}: fps {(f - 1) * 100:+.1f} % ({'met' if f >= 0.97 else 'MISSED: more than 3 % slower'}),"
                     f" CPU per frame {(c - 1) * 100:+.1f} % ({'met' if c <= 1.05 else 'MISSED: more than 5 % dearer'}),"
                     f" median latency {latency:.2f} frame periods of the least loop ({period:.1f} ms; "
                     f"{'met' if latency <= 2 else 'MISSED: more than 2'}).")
    if notes:
        add("")
        add("Against the targets:")
        add("")
        for note in notes:
            add(note)


def profile_markdown(profile):
    width_height = profile["size"]
    low, high = profile["callgrind_frames"]
    slow, shigh = profile["strace_frames"]
    vyx, least = profile["players"]["vyx"], profile["players"]["least"]
    out = []
    add = out.append
    add("## Profile")
    add("")
    add(f"Made by `bench/run --profile` on {profile['date']} (UTC), vyx at commit {profile['commit']}: both programs at "
        f"{width_height} windowed with SDL's default back end ({profile['renderer']}), stopped by the shim after a "
        "fixed number of frames. Per-frame figures are the difference between a run of "
        f"{low} and one of {high} frames (callgrind) or of {slow} and {shigh} frames (strace), divided by the frames "
        "between, so start-up cost drops out.")
    add("")
    add("| per frame | vyx | least loop | vyx ÷ least loop |")
    add("| --- | ---: | ---: | ---: |")
    a, b = vyx["instructions_per_frame"], least["instructions_per_frame"]
    add(f"| instructions (all threads) | {a} | {b} | {a / b:.4f} |")
    add(f"| allocator calls (malloc, calloc, realloc, free) | {vyx['allocator_calls_per_frame']:.1f} "
        f"| {least['allocator_calls_per_frame']:.1f} | |")
    add(f"| system calls | {sum(vyx['system_calls_per_frame'].values()):.1f} "
        f"| {sum(least['system_calls_per_frame'].values()):.1f} | |")
    add("")
    a, b = vyx["startup_instructions"], least["startup_instructions"]
    add(f"Once per run (start-up and shut-down, shaders compiled afresh): vyx {a}, least loop {b} instructions "
        f"({a / b:.4f}).")
    add("")
    add("System calls per frame, by name:")
    add("")
    add("| system call | vyx | least loop |")
    add("| --- | ---: | ---: |")
    names = sorted(set(vyx["system_calls_per_frame"]) | set(least["system_calls_per_frame"]))
    for name in names:
        va, vb = vyx["system_calls_per_frame"].get(name, 0), least["system_calls_per_frame"].get(name, 0)
        if va >= 0.05 or vb >= 0.05:
            add(f"| {name} | {va} | {vb} |")
    add("")
    add("Instructions per frame in vyx's own code (self cost, functions of src/):")
    add("")
    add("| function | instructions per frame |")
    add("| --- | ---: |")
    own = sorted(((vyx["functions_per_frame"][n], n) for n in vyx["own_functions"]), reverse=True)[:20]
    for count, name in own:
        add(f"| {name} | {count:.0f} |")
    add("")
    add("The 15 functions that cost vyx most per frame, beside the least loop's figure:")
    add("")
    add("| function | vyx | least loop |")
    add("| --- | ---: | ---: |")
    top = sorted(vyx["functions_per_frame"].items(), key=lambda item: -item[1])[:15]
    for name, count in top:
        add(f"| `{name}` | {count:.0f} | {least['functions_per_frame'].get(name, 0):.0f} |")
    return "\n".join(out) + "\n"


def write(json_path):
    """Writes the report, the pictures and their data beside json_path; returns the paths."""
    with open(json_path) as file:
        results = json.load(file)
    base = json_path[:-len(".json")] if json_path.endswith(".json") else json_path
    base_name = os.path.basename(base)
    report_path = base + ".md"
    old = ""
    if os.path.exists(report_path):
        with open(report_path) as file:
            old = file.read()
    # A part the results do not hold (a report made before they were kept) is kept
    # as it stands.
    old_bench, _, old_profile = old.partition("## Profile\n")
    written = []
    if "bench" in results:
        bench_part = bench_markdown(results["bench"], base_name, json_path)
        figures = figure_data(results["bench"])
        written += draw(figures, results["bench"]["settings"]["sizes"], base)
        figures_path = base + "-figures.json"
        with open(figures_path, "w") as file:
            json.dump({name: dict(figures[name], file=f"{base_name}-{name}.png") for name in PICTURES}, file,
                      indent=1)
            file.write("\n")
        written.append(figures_path)
    else:
        bench_part = old_bench.rstrip("\n") + "\n" if old_bench.strip() else "# vyx performance\n"
    if "profile" in results:
        profile_part = profile_markdown(results["profile"])
    else:
        profile_part = "## Profile\n" + old_profile if old_profile else ""
    with open(report_path, "w") as file:
        file.write(bench_part)
        if profile_part:
            file.write("\n" + profile_part.rstrip("\n") + "\n")
    return [report_path] + written

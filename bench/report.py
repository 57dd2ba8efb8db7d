#!/usr/bin/env python3
"""Turns the JSON results of the benchmark programs into docs/performance.md: one table, one row per figure, with
the target each figure is held to. Used by scripts/bench."""

import argparse
import datetime
import glob
import json
import os
import platform
import subprocess


def load_results(directory):
    """{run name: {"median": entry, "mean": entry, "single": entry}} over every results file."""
    runs, contexts = {}, []
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        for entry in data.get("benchmarks", []):
            name = entry.get("run_name", entry["name"])
            kind = entry.get("aggregate_name", "single") if entry.get("run_type") == "aggregate" else "single"
            runs.setdefault(name, {})[kind] = entry
    return runs, contexts


def pick(runs, name):
    """The median of a repeated run, else its single run; None when missing or failed."""
    found = runs.get(name)
    if not found:
        # Benchmarks with a fixed iteration count or manual time carry those in their names.
        found = next((v for k, v in runs.items() if k.startswith(name + "/")), None)
    if not found:
        return None
    entry = found.get("median") or found.get("single")
    if not entry or entry.get("error_occurred"):
        return None
    return entry


UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(entry, field="real_time"):
    return entry[field] * UNIT[entry.get("time_unit", "ns")]


def fmt(value, digits=1):
    if value >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, result, target="", met=None, note=""):
        verdict = "" if met is None else ("yes" if met else "**no**")
        self.rows.append((figure, result, target, verdict, note))

    def missing(self, figure, target="", why="not measured"):
        self.rows.append((figure, why, target, "", ""))

    def markdown(self):
        lines = ["| Figure | Result | Target | Met | Detail |", "|---|---|---|---|---|"]
        for row in self.rows:
            lines.append("| " + " | ".join(row) + " |")
        return "\n".join(lines)


def framing_rows(runs, table):
    ours, ref = pick(runs, "BM_Configuration1MiB_Ours"), pick(runs, "BM_Configuration1MiB_Rescanning")
    figure = "Framing: 1 MiB Configuration in 4096-byte reads"
    if ours and ref:
        mbs = ours["bytes_per_second"] / 1e6
        ref_mbs = ref["bytes_per_second"] / 1e6
        ratio = seconds(ref) / seconds(ours)
        not_freed = pick(runs, "BM_Configuration1MiB_OursNotFreed")
        kept = ""
        if not_freed:
            kept = (f", of which {fmt((seconds(ours) - seconds(not_freed)) * 1e3, 2)} ms is freeing the parsed "
                    f"message ({fmt(seconds(ref) / seconds(not_freed))}x without it)")
        table.add(figure, f"{fmt(mbs)} MB/s, {fmt(ratio)}x the reference", "≥ 50x and > 200 MB/s",
                  ratio >= 50 and mbs > 200,
                  f"{fmt(seconds(ours) * 1e3, 2)} ms{kept}; rescanning reference {fmt(ref_mbs, 2)} MB/s "
                  f"({fmt(seconds(ref) * 1e3)} ms)")
    else:
        table.missing(figure, "≥ 50x and > 200 MB/s")
    ours, ref = pick(runs, "BM_States10000_Ours"), pick(runs, "BM_States10000_Rescanning")
    figure = "Framing: 10,000 small State messages in 4096-byte reads"
    if ours and ref:
        table.add(figure, f"{fmt(ours['items_per_second'] / 1e6, 2)} M messages/s, {fmt(ours['bytes_per_second'] / 1e6)} MB/s",
                  note=f"reference {fmt(ref['items_per_second'] / 1e6, 2)} M messages/s")
    else:
        table.missing(figure)


FRAMING_NOTE = """
Framing, where the 50x target is missed: the framer hands each completed message to a reader of its own (before,
nlohmann's parser took 80 % of the time) and finds message ends 64 bytes at a time. Most of what is left is
building and freeing the `nlohmann::ordered_json` tree the framer has to return: an allocation for every string,
object and member list, about five per antenna entry. Without the freeing (done by the receiver of the messages)
the framer is 55-65 times faster than the reference. The reference streams about 128 MiB through the caches per
MiB of message and gains more from a quiet machine than the framer does, so the ratio moves by several points
from run to run (between 43x and 51x in the runs on the development machine, a shared 15-core VM).
"""


def micro_row(runs, table, name, figure, target_us=None, unit="µs", scale=1e6, note_label=True, field="real_time"):
    entry = pick(runs, name)
    target = f"< {target_us} {unit}" if target_us else ""
    if not entry:
        table.missing(figure, target)
        return
    value = seconds(entry, field) * scale
    met = None if target_us is None else value < target_us
    table.add(figure, f"{fmt(value)} {unit}", target, met, entry.get("label", "") if note_label else "")


def key_rows(runs, table, pil):
    for size in (72, 80, 96, 120):
        micro_row(runs, table, f"BM_RenderKey/{size}", f"Key image, default theme with badge and banner: {size} px",
                  note_label=False)
    models = [(0x0060, True), (0x0063, False), (0x0080, True), (0x006C, False), (0x0084, False), (0x00C6, False)]
    for pid, is_72 in models:
        name = f"BM_RenderAndEncodeKey/{pid}"
        entry = pick(runs, name)
        label = entry.get("label", f"product 0x{pid:04X}") if entry else f"product 0x{pid:04X}"
        model = label.split(",")[0]
        micro_row(runs, table, name, f"Key drawn and converted to native format: {model}", 300 if is_72 else None)
    # Against PIL: the same key drawn, turned and saved as JPEG by bench/pil_key_reference.py right after
    # bench_image_renderer, on the same machine in the same run.
    for size, pid in ((72, 0x0080), (96, 0x006C)):
        figure = f"Key image drawn and encoded (JPEG, half turn) against PIL: {size} px"
        ours = pick(runs, f"BM_RenderAndEncodeKey/{pid}")
        reference = (pil or {}).get("draw_jpeg_us", {}).get(str(size))
        if not ours or not reference:
            table.missing(figure, "≥ 10x", "not measured" + ("" if pil and "error" not in pil else " (no PIL)"))
            continue
        us = seconds(ours) * 1e6
        drawn = pick(runs, f"BM_RenderKey/{size}")
        reference_draw = pil.get("draw_us", {}).get(str(size))
        detail = f"PIL {pil.get('pil', '')}: {fmt(reference)} µs"
        if drawn and reference_draw:
            detail += f"; drawing alone {fmt(reference_draw / (seconds(drawn) * 1e6))}x"
        table.add(figure, f"{fmt(reference / us)}x PIL ({fmt(us)} µs)", "≥ 10x", reference / us >= 10, detail)
    for size in (72, 96):
        ours, qt = pick(runs, f"BM_EncodeKey/{size}"), pick(runs, f"BM_EncodeKeyQtWriter/{size}")
        figure = f"JPEG encoding of a drawn key, half turn included: {size} px"
        if not ours:
            table.missing(figure)
            continue
        note = f"Qt's writer with a turned copy: {fmt(seconds(qt) * 1e6)} µs" if qt else ""
        table.add(figure, f"{fmt(seconds(ours) * 1e6)} µs", note=note)
    entry = pick(runs, "BM_Render32KeysAndEncode")
    figure = "Full redraw of a 32-key deck, every look new: drawn and encoded (96 px JPEG)"
    if entry:
        ms = seconds(entry) * 1e3
        note = "24 antennas in every state, 8 functions"
        reference = (pil or {}).get("draw_jpeg_us", {}).get("96")
        if reference:
            note += f"; PIL: {fmt(32 * reference / 1e3, 2)} ms for 32 of its keys ({fmt(32 * reference / 1e3 / ms)}x)"
        table.add(figure, f"{fmt(ms, 2)} ms", note=note)
    else:
        table.missing(figure)


def full_refresh_row(runs, table):
    target = "< 25 ms CPU"
    for name, figure, note in (
            ("BM_FullRefresh4x8/process_time",
             "Full refresh of a 4x8 deck (draw, QPixmap, native image, HID reports to the simulated deck)",
             "every key drawn anew"),
            ("BM_FullRefresh4x8LooksKept/process_time",
             "Full refresh of a 4x8 deck whose looks have not changed (as the controller draws)",
             "the pictures and encodings kept from the last refresh")):
        entry = pick(runs, name)
        if not entry:
            table.missing(figure, target)
            continue
        cpu = seconds(entry, "cpu_time") * 1e3
        wall = seconds(entry) * 1e3
        table.add(figure, f"{fmt(cpu, 2)} ms CPU", target, cpu < 25,
                  f"{fmt(wall, 2)} ms wall; {note}; includes the simulated deck decoding every image")


def latency_row(runs, table, name, figure, target_ms, note):
    entry = pick(runs, name)
    target = f"p99 < {target_ms} ms"
    if not entry:
        table.missing(figure, target)
        return
    median, p99 = entry["median_us"] / 1e3, entry["p99_us"] / 1e3
    rounds = int(entry.get("rounds", 0))
    table.add(figure, f"median {fmt(median, 2)} ms, p99 {fmt(p99, 2)} ms", target, p99 < target_ms,
              f"{rounds} rounds, max {fmt(entry['max_us'] / 1e3, 2)} ms; {note}")


def stall_row(runs, table, name, figure, note):
    entry = pick(runs, name)
    target = "p99 < 16 ms, max < 50 ms"
    if not entry:
        table.missing(figure, target)
        return
    p99, worst = entry["p99_stall_ms"], entry["max_stall_ms"]
    table.add(figure, f"p99 {fmt(p99, 2)} ms, max {fmt(worst, 2)} ms", target, p99 < 16 and worst < 50,
              f"{fmt(entry['seconds'], 0)} s, {int(entry['ticks'])} ticks of a 10 ms timer; {note}")


def process_rows(runs, table):
    entry = pick(runs, "BM_StartUpAndMemory")
    if entry:
        start = entry["startup_median_ms"]
        table.add("Start-up: process start to the event loop with the window shown (offscreen)",
                  f"{fmt(start)} ms", "< 400 ms", start < 400,
                  f"median of 10 starts, slowest {fmt(entry['startup_max_ms'])} ms")
        rss = entry["rss_median_mb"]
        table.add("Resident memory after the first full refresh", f"{fmt(rss)} MB", "< 80 MB", rss < 80,
                  f"VmRSS, median of 10 starts, largest {fmt(entry['rss_max_mb'])} MB; virtual deck only")
    else:
        table.missing("Start-up: process start to the event loop with the window shown (offscreen)", "< 400 ms")
        table.missing("Resident memory after the first full refresh", "< 80 MB")
    entry = pick(runs, "BM_StartToFirstPaint")
    figure = "Start-up: process start to the window's first paint, against a bare Qt window (offscreen)"
    if entry:
        ratio = entry["ratio"]
        table.add(figure, f"{fmt(entry['first_paint_median_ms'])} ms, {fmt(ratio, 2)}x the bare window", "≤ 1.5x",
                  ratio <= 1.5, f"median of 15 starts each, in turn; bare QApplication + QWidget "
                  f"{fmt(entry['bare_median_ms'])} ms; slowest {fmt(entry['first_paint_max_ms'])} ms")
    else:
        table.missing(figure, "≤ 1.5x")
    entry = pick(runs, "BM_IdleCpu")
    if entry:
        pct = entry["idle_cpu_percent"]
        table.add(f"Idle: CPU used in {fmt(entry['idle_seconds'], 0)} s, connected, nothing happening",
                  f"{pct:.3f} % of one core", "< 0.5 %", pct < 0.5,
                  f"{entry['idle_cpu_ms']:.1f} ms of CPU (all threads, process CPU clock)")
    else:
        table.missing("Idle: CPU used in 60 s, connected, nothing happening", "< 0.5 %")


def soak_row(soak, table):
    figure = "Memory soak: resident memory over a long run of States, window on a virtual X display (Xvfb)"
    target = "levels off (< 10 bytes per State over the second half)"
    if not soak:
        table.missing(figure, target)
        return
    growth = soak["second_half_bytes_per_state"]
    table.add(figure, f"{fmt(soak['rss_start_mb'])} MB at the start, {fmt(soak['rss_end_mb'])} MB after "
              f"{soak['states']:,} States", target, growth < 10,
              f"{growth:+.1f} bytes per State over the second half; peak {fmt(soak['rss_peak_mb'])} MB; "
              f"{fmt(soak['rate'], 0)} States/s from a loopback switch, virtual 4x8 deck")


def realistic_traffic_row(runs, table):
    figure = ("Framing: realistic traffic (greeting, then 5,000 small States in 4 KiB reads), against the previous "
              "framer")
    target = "≥ 1x"
    # Side by side: both framers in turn in one run, timed by the thread's CPU clock.
    entry = pick(runs, "BM_Realistic_OursVsPrevious")
    if entry and entry.get("speedup"):
        ratio = entry["speedup"]
        table.add(figure, f"{fmt(ratio, 2)}x the previous framer", target, ratio >= 1,
                  f"{fmt(entry['ours_ms'], 2)} ms against {fmt(entry['previous_ms'], 2)} ms, the two in turn "
                  f"(thread CPU time); the syntax check kept")
        return
    ours, previous = pick(runs, "BM_Realistic_Ours"), pick(runs, "BM_Realistic_Previous")
    if ours and previous:
        ratio = seconds(previous) / seconds(ours)
        table.add(figure, f"{fmt(ratio, 2)}x the previous framer", target, ratio >= 1,
                  f"{fmt(seconds(ours) * 1e3, 2)} ms against {fmt(seconds(previous) * 1e3, 2)} ms")
    else:
        table.missing(figure, target)


def idle_deck_rows(runs, table):
    figure = "Idle with a deck attached: wake-ups and CPU of the whole program"
    target = "≤ 1 wake-up/s, < 0.02 % CPU"
    entry = pick(runs, "BM_IdleWithDeck")
    deck, reference = pick(runs, "BM_IdleDeck/1"), pick(runs, "BM_IdleDeck/0")
    if entry:
        wakeups, pct = entry["wakeups_per_second"], entry["idle_cpu_percent"]
        note = (f"{fmt(entry['idle_seconds'], 0)} s connected, nothing happening; window offscreen, simulated "
                "Stream Deck XL; every thread")
        if deck:
            note += (f"; the deck's own threads: {fmt(deck['wakeups_per_s'], 2)} wake-ups/s, "
                     f"{deck['cpu_percent']:.4f} %")
            if reference:
                note += (f" (with the 50 ms read time-out: {fmt(reference['wakeups_per_s'], 1)} wake-ups/s, "
                         f"{reference['cpu_percent']:.3f} %)")
        table.add(figure, f"{fmt(wakeups, 2)} wake-ups/s, {pct:.4f} % of one core", target,
                  wakeups <= 1 and pct < 0.02, note)
    else:
        table.missing(figure, target)


def click_row(runs, table):
    entry = pick(runs, "BM_ClickToWire")
    figure = "Latency: on-screen click to the command on the wire, against a bare X client's click to socket"
    target = "p99 < 2x the bare client's"
    if not entry:
        table.missing(figure, target)
        return
    ratio = entry["p99_us"] / entry["reference_p99_us"]
    median_ratio = entry["median_us"] / entry["reference_median_us"]
    table.add(figure, f"p99 {fmt(entry['p99_us'] / 1e3, 2)} ms, {fmt(ratio, 2)}x", target, ratio < 2,
              f"{int(entry['rounds'])} clicks each, in turn (XTest, Xvfb); bare Xlib client p99 "
              f"{fmt(entry['reference_p99_us'] / 1e3, 2)} ms; medians {fmt(entry['median_us'] / 1e3, 2)} and "
              f"{fmt(entry['reference_median_us'] / 1e3, 2)} ms ({fmt(median_ratio, 2)}x); of ours, to the key's "
              f"widget median {fmt(entry['to_gui_median_us'] / 1e3, 2)} ms, then the GUI thread to the hand-over "
              f"median {fmt(entry['gui_thread_median_us'] / 1e3, 2)} ms, p99 {fmt(entry['gui_thread_p99_us'] / 1e3, 2)} ms")


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        compiler = "unknown compiler"
    return cpu, os.cpu_count(), compiler


GENERATED_BEGIN = "<!-- The part up to the end marker is written by scripts/bench (bench/report.py). -->"
GENERATED_END = "<!-- End of the part written by scripts/bench; what follows is kept as it is. -->"


def hand_written(path):
    """What follows the generated part of the existing file: the sections written by hand, kept as they are. A
    file from before the markers keeps everything from its first second-level heading on."""
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except OSError:
        return ""
    if GENERATED_END in old:
        rest = old.split(GENERATED_END, 1)[1]
    elif GENERATED_BEGIN in old:
        return ""  # the end marker was removed by hand: nothing can be told apart, nothing is kept
    else:
        at = old.find("\n## ")
        rest = old[at:] if at >= 0 else ""
    return "\n" + rest.lstrip("\n") if rest.strip() else ""


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--output-previous", default="",
                        help="the file whose hand-written sections are kept (default: the output file)")
    parser.add_argument("--load-before", default="")
    parser.add_argument("--load-after", default="")
    args = parser.parse_args()

    runs, _ = load_results(args.results)
    pil = read_json(os.path.join(args.results, "pil_key_reference.json"))
    soak = read_json(os.path.join(args.results, "soak_memory.json"))
    table = Table()
    framing_rows(runs, table)
    framing_missed = any(row[0].startswith("Framing: 1 MiB") and row[3] == "**no**" for row in table.rows)
    micro_row(runs, table, "BM_Configuration32Items", "Model: Configuration of 32 antennas and functions applied")
    micro_row(runs, table, "BM_State32Changes", "Model: State message with 32 changes applied and reported")
    key_rows(runs, table, pil)
    full_refresh_row(runs, table)
    latency_row(runs, table, "BM_StateToLastReport", "Latency: State on the socket to the last HID report of the new key image",
                5, "loopback server, in-process program, simulated Stream Deck XL")
    release_note = "single click of a non-additive antenna (sent at the release), simulated Stream Deck XL"
    release = pick(runs, "BM_ReleaseToWire")
    if release and "reader_to_wire_p99_us" in release:
        release_note += (f"; to the deck's reading thread p99 {fmt(release['to_reader_p99_us'] / 1e3, 2)} ms, from "
                         f"there to the server median {fmt(release['reader_to_wire_median_us'] / 1e3, 2)} ms, "
                         f"p99 {fmt(release['reader_to_wire_p99_us'] / 1e3, 2)} ms")
    latency_row(runs, table, "BM_ReleaseToWire", "Latency: key-release input report to the command's last byte at the server",
                1, release_note)
    stall_row(runs, table, "BM_GuiStallUnansweringServer",
              "GUI thread: longest stall, server port that never answers",
              "every attempt waits its full 5 s time-out off the GUI thread")
    stall_row(runs, table, "BM_GuiStallFlappingServer",
              "GUI thread: longest stall, server that connects, sends and drops the connection over and over",
              "32-item layout and 20 States per connection, reconnection every 5 s")
    process_rows(runs, table)
    soak_row(soak, table)
    realistic_traffic_row(runs, table)
    idle_deck_rows(runs, table)
    click_row(runs, table)

    cpu, cores, compiler = machine()
    today = datetime.date.today().isoformat()
    load = ""
    if args.load_before or args.load_after:
        load = f" Load average (1, 5, 15 min) before the run: {args.load_before}; after: {args.load_after}."
    text = f"""# Performance

Measured by `scripts/bench` on {today}: {cores} cores ({cpu}), {platform.system()} {platform.release()},
{compiler}, Release build.{load}
Each micro-benchmark is the median of 5 repetitions. The machine is shared, so single figures can vary by a factor
of two between runs (a load average near or above the number of cores means the benchmarks shared them with
other work); the ratios compare two figures of the same run, taken one right after the other.

{table.markdown()}

{FRAMING_NOTE if framing_missed else ""}
How each figure is taken:

- Framing: the bytes go through the stream framer (`MessageFramer::feed`) in 4096-byte pieces, as the client reads
  them, until the framer returns the parsed messages, which are then destroyed. The reference is the framing
  algorithm that rescans its pending object from the opening brace at every read (in `bench/` only).
- Model: a parsed message handed to `StateManager`; the State's change receiver looks each item up again.
- Key images: `ImageRenderer` with the shipped default theme (an RX-only antenna selected for receive: gradient,
  title, badge and banner), then the device layer's conversion to the model's native key format.
- Full refresh: every item read from the model, drawn once, turned into a `QPixmap` for the on-screen key and
  written through the deck manager to a simulated Stream Deck XL; CPU time of the whole process.
- Latencies: the whole program in one process (window offscreen, controller, real TCP on the loopback interface,
  device layer on a simulated Stream Deck XL). A State is timed from just before the server's write to the moment
  the device layer hands the last report of the redrawn key to the device; a click from the key-release input
  report to the read at the server that completes the command.
- GUI stalls: the whole program in one process with a 10 ms precise timer on the GUI thread; a stall is how much
  later than 10 ms a tick comes. The unanswering server is a loopback port whose accept queue is full.
- Start-up, memory and idle: the built `keyvane` executable on the offscreen platform with its own configuration
  directory, connected to a loopback server that sends a 32-item layout, no physical deck; read from `/proc`.
  The first paint is the program's own "Main window drawn" line, logged once the window's first paint is through
  (before the controller starts); the bare window (`bench/bare_window.cpp`) prints its line the same way.
- Against PIL: `bench/pil_key_reference.py` draws the same key with PIL (a line per gradient row, DejaVu Sans
  texts, the badge circle, the banner bar), turns it a half turn and saves it as a quality-90 JPEG in memory;
  median of 5 runs, run right after `bench_image_renderer`.
- Key images to the deck: the JPEG decks' images are encoded through libjpeg-turbo's TurboJPEG API with one
  compressor per thread (its buffers kept), the turn done as the compressor reads the rows (bottom-up, mirrored).
  A key whose look has not changed is the same picture (the renderer keeps the last 128 looks), and the deck layer
  and the window keep what they made of it (the encoded image, the on-screen pixmap).
- Memory soak: `bench/soak_memory.py` runs the built program on Xvfb against a loopback switch that sends the
  States (one antenna after the other taking TX and RX, a function every fourth State) and reads VmRSS as they go.
- Realistic traffic: a Server and a 32-item Configuration, then 5,000 one-antenna States, in 4096-byte reads,
  through our framer and through the previous one (braces counted, no syntax check, in `bench/` only) in turn.
- Idle with a deck: the whole program in one process (as for the latencies), connected, with the simulated deck's
  reads sleeping until a report comes (as hidapi's do on Linux); runs and CPU time of every thread but the
  benchmark's own, from `/proc/self/task/*/schedstat`.
- On-screen click: `bench_app_click` starts an Xvfb of its own and the program's window on it (xcb platform),
  and `bench/bare_x_client.cpp`, an Xlib window that writes a byte to a loopback socket at each release; every
  round clicks the key of a non-additive antenna and then the bare window through XTest (pointer moved there,
  button held 20 ms), each timed from just before the release is sent to the read at the receiving socket.
"""
    text = GENERATED_BEGIN + "\n" + text.rstrip("\n") + "\n" + GENERATED_END + "\n"
    kept = hand_written(args.output_previous or args.output) # read before the file is opened for writing
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text + kept)


if __name__ == "__main__":
    main()

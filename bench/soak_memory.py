#!/usr/bin/env python3
"""Memory soak: the built keyvane with its window on a virtual X server (Xvfb), connected to a loopback switch that
sends a long run of States (one antenna after the other taking TX and RX, a function switched every fourth State),
with the resident memory (VmRSS) printed as the States go by. Memory that stays put levels off after the first
few thousand States; a leak keeps climbing.

    unshare -n sh -c 'ip link set lo up; bench/soak_memory.py --build build-bench --states 100000'

Talks to 127.0.0.1 only; its own configuration directory, X display and switch. Prints a table and, with --json, a
result file for bench/report.py. Without Xvfb (scripts/bootstrap bench installs it) it says so and writes nothing."""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROWS, COLUMNS, ANTENNAS, FUNCTIONS = 4, 8, 24, 8


def configuration():
    antennas = [{"Antenna": i + 1, "ShortName": f"Ant {i + 1}", "LongName": f"Antenna number {i + 1}",
                 "Row": i // COLUMNS, "Column": i % COLUMNS, "Additive": i % 3 == 2} for i in range(ANTENNAS)]
    functions = [{"Function": i + 1, "ShortName": f"Fn {i + 1}", "LongName": f"Function number {i + 1}",
                  "Row": ROWS - 1, "Column": i, "Momentary": i % 2 == 0} for i in range(FUNCTIONS)]
    return {"Message": "Configuration", "Parameters": {"Antennas": antennas, "Functions": functions,
                                                       "LowerFrequency": 1800, "UpperFrequency": 30000}}


def state(n):
    """State number n: antenna n % 24 takes TX and RX from the one before; every fourth State a function too."""
    now, before = n % ANTENNAS, (n - 1) % ANTENNAS
    antennas = [{"Antenna": before + 1, "TX": 1, "RX": 1}, {"Antenna": now + 1, "TX": 2, "RX": 2}]
    parameters = {"Antennas": antennas}
    if n % 4 == 0:
        parameters["Functions"] = [{"Function": (n // 4) % FUNCTIONS + 1, "State": 2 if (n // 32) % 2 else 1}]
    return {"Message": "State", "Parameters": parameters}


def send(conn, message):
    conn.sendall(json.dumps(message, separators=(",", ":")).encode())


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def free_display():
    for n in range(91, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free X display number")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build-bench", help="build directory holding keyvane")
    parser.add_argument("--states", type=int, default=100000)
    parser.add_argument("--rate", type=float, default=1000, help="States per second")
    parser.add_argument("--every", type=int, default=5000, help="print the memory every this many States")
    parser.add_argument("--json", help="write the result here")
    parser.add_argument("--platform", default="xcb", help="xcb (Xvfb) or offscreen")
    parser.add_argument("--wrap", default="", help="a command to run keyvane under, e.g. 'heaptrack -o FILE'")
    args = parser.parse_args()

    program = os.path.abspath(os.path.join(args.build, "keyvane"))
    if not os.access(program, os.X_OK):
        sys.exit(f"soak: {program} is not built")
    xvfb = shutil.which("Xvfb")
    if args.platform == "xcb" and not xvfb:
        print("soak: Xvfb is not installed (scripts/bootstrap bench); no soak run")
        return

    work = tempfile.mkdtemp(prefix="keyvane-soak-")
    children = []
    try:
        env = dict(os.environ, HOME=work, QT_QPA_PLATFORM=args.platform)
        if args.platform == "xcb":
            display = free_display()
            children.append(subprocess.Popen([xvfb, f":{display}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.monotonic() + 20
            while not os.path.exists(f"/tmp/.X11-unix/X{display}"):
                if time.monotonic() > deadline or children[-1].poll() is not None:
                    sys.exit("soak: Xvfb did not start")
                time.sleep(0.05)
            env["DISPLAY"] = f":{display}"

        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        config = {"app": {"first_launch": False}, "zorva": {"host": "127.0.0.1", "port": port},
                  "deck": {"virtual_deck_model": "xl"}, "logging": {"level": "WARNING"}}
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        log = open(os.path.join(work, "console.log"), "wb")
        child = subprocess.Popen(args.wrap.split() + [program, "--config-dir", work], env=env, stdout=log, stderr=subprocess.STDOUT)
        children.append(child)

        listener.settimeout(30)
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(30)
        conn.recv(65536)  # the Hello
        drained = threading.Event()

        def drain():  # whatever else the program sends is read and dropped
            conn.settimeout(None)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            drained.set()

        send(conn, {"Message": "Server", "Parameters": {"Rows": ROWS, "Columns": COLUMNS}})
        send(conn, configuration())
        send(conn, state(0))
        threading.Thread(target=drain, daemon=True).start()
        time.sleep(2)  # the window is up and drawn

        samples = [(0, 0.0, rss_kb(child.pid))]
        print(f"{'States':>9} {'seconds':>8} {'VmRSS MB':>9}")
        print(f"{0:>9} {0.0:>8.1f} {samples[0][2] / 1024:>9.1f}", flush=True)
        start = time.monotonic()
        for n in range(1, args.states + 1):
            send(conn, state(n))
            if args.rate > 0:
                lag = start + n / args.rate - time.monotonic()
                if lag > 0:
                    time.sleep(lag)
            if n % args.every == 0:
                kb = rss_kb(child.pid)
                if kb is None:
                    sys.exit("soak: keyvane ended during the run; see " + os.path.join(work, "console.log"))
                samples.append((n, time.monotonic() - start, kb))
                print(f"{n:>9} {samples[-1][1]:>8.1f} {kb / 1024:>9.1f}", flush=True)
        time.sleep(2)  # the last States are handled
        samples.append((args.states, time.monotonic() - start, rss_kb(child.pid)))
        print(f"{'end':>9} {samples[-1][1]:>8.1f} {samples[-1][2] / 1024:>9.1f}", flush=True)

        # The growth over the second half of the run, per State: zero for memory that has levelled off.
        half = [s for s in samples if s[0] >= args.states // 2]
        per_state = (half[-1][2] - half[0][2]) * 1024 / max(1, half[-1][0] - half[0][0])
        peak = max(s[2] for s in samples)
        result = {"states": args.states, "platform": args.platform, "rate": args.rate,
                  "rss_start_mb": samples[0][2] / 1024, "rss_end_mb": samples[-1][2] / 1024, "rss_peak_mb": peak / 1024,
                  "second_half_bytes_per_state": per_state,
                  "samples": [{"states": s[0], "seconds": s[1], "rss_mb": s[2] / 1024} for s in samples]}
        print(f"second half: {per_state:+.1f} bytes per State; peak {peak / 1024:.1f} MB")
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(result, f, indent=1)
        conn.close()
    finally:
        for c in reversed(children):
            c.terminate()
            try:
                c.wait(10)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

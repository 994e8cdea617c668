#!/usr/bin/env python3
"""Times the engine's main job as a user runs it: one engine process per input, requests sent one at
a time (load, analyze with a film-base and a photo region, JPEG export, 16-bit TIFF export, a
2048-pixel PNG preview). Per step it prints wall time, the process's CPU time and its peak resident
memory (the high-water mark is reset before each step where the kernel allows it). The main job is
the whole process from its start to the JPEG export's reply (start, load, analyze, export JPEG): its
wall, its CPU time and its peak. Memory per megapixel is the JPEG and TIFF exports' peak over the
picture's megapixels. With --before, the same runs with a second build are printed beside.

    bench/engine_job.py [--engine build/korvalinde-engine] [--before OLD/korvalinde-engine]
                        [--sizes 8.6,24,61,dng] [--runs 3]

Inputs: the real negative scan of tests/data (8.6 MP JPEG); 24 and 61 MP 16-bit TIFFs made from it
with ImageMagick; a 24 MP DNG written by bench-write-dng. They are made once into $TMPDIR/kv-engine-job.
Not a test: nothing is asserted."""
import argparse, json, os, resource, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCAN = os.path.join(ROOT, "tests", "data", "negative-scan-street.jpg")
BASE = {"x": 0.066, "y": 0.3, "w": 0.008, "h": 0.4}
PHOTO = {"x": 0.09, "y": 0.05, "w": 0.84, "h": 0.85}


def inputs(build, sizes):
    folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kv-engine-job")
    os.makedirs(folder, exist_ok=True)
    out = []
    for s in sizes:
        if s == "8.6":
            out.append(("8.6 MP JPEG", SCAN))
        elif s in ("24", "61"):
            geometry = "6000x4000!" if s == "24" else "9568x6376!"
            path = os.path.join(folder, f"scan-{s}mp.tif")
            if not os.path.exists(path):
                subprocess.run(["convert", SCAN, "-resize", geometry, "-depth", "16", "-compress", "none", path],
                               check=True)
            out.append((f"{s} MP 16-bit TIFF", path))
        elif s == "dng":
            path = os.path.join(folder, "raw-24mp.dng")
            if not os.path.exists(path):
                subprocess.run([os.path.join(build, "bench", "bench-write-dng"), path, "6000", "4000"], check=True)
            out.append(("24 MP DNG", path))
    return out, folder


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_job(engine, path, folder):
    t_process = time.monotonic()
    p = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    steps = [
        ("load", {"path": path}),
        ("analyze", {"handle": 1, "filmBaseRegion": BASE, "photoRegion": PHOTO}),
        ("export JPEG", "export", ".jpg"),
        ("export TIFF", "export", ".tif"),
        ("preview PNG", "render", ".png"),
    ]
    rows, film = [], None
    t_start, cpu_start = time.monotonic(), cpu_seconds(p.pid)
    for i, step in enumerate(steps, 1):
        name = step[0]
        if name == "load" or name == "analyze":
            cmd, params = name, step[1]
        else:
            cmd = step[1]
            params = {"handle": 1, "filmBase": film, "photoRegion": PHOTO,
                      "conversion": defaults["conversion"], "edits": defaults["edits"],
                      "path": os.path.join(folder, "out" + step[2])}
            if cmd == "render":
                params["maxDimension"] = 2048
                params["format"] = "png"
        if i == 1:
            p.stdin.write(json.dumps({"id": 100, "cmd": "defaults"}) + "\n")
            defaults = json.loads(p.stdout.readline())["result"]
            cpu_start = cpu_seconds(p.pid)
        reset_peak(p.pid)
        c0, t0 = cpu_seconds(p.pid), time.monotonic()
        p.stdin.write(json.dumps({"id": i, "cmd": cmd, "params": params}) + "\n")
        while True:
            reply = json.loads(p.stdout.readline())
            if "progress" not in reply:
                break
        wall, cpu = time.monotonic() - t0, cpu_seconds(p.pid) - c0
        if not reply.get("ok"):
            print(f"  {name}: failed: {reply.get('error')}", file=sys.stderr)
        if name == "analyze" and reply.get("ok"):
            film = reply["result"]["filmBase"]
        if name == "load" and reply.get("ok"):
            megapixels = reply["result"]["width"] * reply["result"]["height"] / 1e6
        rows.append((name, wall, cpu, peak_mb(p.pid)))
        if name == "export JPEG":
            # The process's own peak since its start: the clear above only covered this step.
            main_job = (time.monotonic() - t_process, cpu_seconds(p.pid), max(r[3] for r in rows))
    total_wall, total_cpu = time.monotonic() - t_start, cpu_seconds(p.pid) - cpu_start
    p.stdin.close()
    p.wait()
    return rows, total_wall, total_cpu, main_job, megapixels


def summary(label, best):
    rows, wall, cpu, (mw, mc, mm), mp = best
    per_mp = max(m for n, w, c, m in rows if n.startswith("export")) / mp
    return (f"{label}: main job {mw * 1000:.0f} ms wall, {mc:.2f} CPU-s, peak {mm:.0f} MiB; "
            f"all steps {wall * 1000:.0f} ms, {cpu:.2f} CPU-s; export peak {per_mp:.1f} MiB per MP")


def best_of(engine, path, folder, runs):
    best = None
    for _ in range(runs):
        r = run_job(engine, path, folder)
        if best is None or r[3][0] < best[3][0]:
            best = r
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", default=os.path.join(ROOT, "build", "korvalinde-engine"))
    ap.add_argument("--sizes", default="8.6,24,61,dng")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before", help="a second build, run alternately with the first and printed beside")
    a = ap.parse_args()
    build = os.path.dirname(os.path.abspath(a.engine))
    jobs, folder = inputs(build, a.sizes.split(","))
    print(f"engine job, {os.cpu_count()} cores, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'all')}, "
          f"best of {a.runs} (by the main job's wall)")
    for label, path in jobs:
        best = best_of(a.engine, path, folder, a.runs)
        before = best_of(a.before, path, folder, a.runs) if a.before else None
        print(summary(label, best))
        if before:
            print(summary("  before", before))
            for (name, w, c, m), (_, bw, bc, bm) in zip(best[0], before[0]):
                print(f"  {name:<12} {w * 1000:7.0f} ms  {c:6.2f} CPU-s  peak {m:6.0f} MiB"
                      f"   before {bw * 1000:7.0f} ms  {bc:6.2f} CPU-s  peak {bm:6.0f} MiB")
        else:
            for name, w, c, m in best[0]:
                print(f"  {name:<12} {w * 1000:7.0f} ms  {c:6.2f} CPU-s  peak {m:6.0f} MiB")


if __name__ == "__main__":
    main()

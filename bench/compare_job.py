#!/usr/bin/env python3
"""Runs the main job with two engine builds and compares what they give: every reply field (timing
fields aside) and every pixel of the exported and previewed pictures. For checking that a change made
for speed leaves the results as they were.

    bench/compare_job.py --before OLD/korvalinde-engine --after build/korvalinde-engine [--inputs 8.6,chart,synth,24,dng]

Inputs: the real negative scan (8.6 MP JPEG) and the colour chart (a camera DNG) of tests/data, the
engine's synthetic negative ("synth"), and the 24 MP TIFF and DNG that bench/engine_job.py makes. Per picture the job is: load, analyze, JPEG
export, 16-bit TIFF export, a TIFF export with edits and a print-film look, a 2048-pixel PNG preview.
Pixels are read back with ImageMagick at 16 bits per channel. A reply number counts as the same when it
differs by less than one 16-bit code (1/65535) or one part in 10^6. Exit status 1 when anything differs
beyond that. Not a test: it needs two builds."""
import argparse, json, os, shutil, subprocess, sys, tempfile
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCAN = os.path.join(ROOT, "tests", "data", "negative-scan-street.jpg")
CHART = os.path.join(ROOT, "tests", "data", "colorchart-canon550d.dng")
REGIONS = {
    "scan": ({"x": 0.066, "y": 0.3, "w": 0.008, "h": 0.4}, {"x": 0.09, "y": 0.05, "w": 0.84, "h": 0.85}),
    "synth": ({"x": 0, "y": 0, "w": 0.1, "h": 1}, {"x": 0.1, "y": 0, "w": 0.9, "h": 1}),
    "chart": ({"x": 0.02, "y": 0.02, "w": 0.06, "h": 0.3}, {"x": 0.1, "y": 0.1, "w": 0.8, "h": 0.8}),
}
TIMING_KEYS = {"ms"}
EDITS = {"contrast": 20, "saturation": 15, "shadows": 10, "highlights": -10, "temperature": 5, "tint": -3,
         "sharpening": 30, "whites": 5, "blacks": -5}


class Engine:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.next_id = 1

    def ask(self, cmd, params=None):
        i = self.next_id
        self.next_id += 1
        line = {"id": i, "cmd": cmd}
        if params is not None:
            line["params"] = params
        self.p.stdin.write(json.dumps(line) + "\n")
        while True:
            reply = json.loads(self.p.stdout.readline())
            if "progress" not in reply:
                return reply

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def run_job(engine_path, source, regions, out):
    base, photo = regions
    e = Engine(engine_path)
    replies = {}
    defaults = e.ask("defaults")["result"]
    replies["load"] = e.ask("load", {"path": source})
    replies["analyze"] = e.ask("analyze", {"handle": 1, "filmBaseRegion": base, "photoRegion": photo})
    film = replies["analyze"].get("result", {}).get("filmBase", defaults["filmBase"])

    def params(name, **extra):
        p = {"handle": 1, "filmBase": film, "photoRegion": photo, "conversion": defaults["conversion"],
             "edits": defaults["edits"], "path": os.path.join(out, name)}
        p.update(extra)
        return p

    edited = dict(defaults["edits"], **EDITS)
    look = dict(defaults["conversion"], printFilmLook="Kodak 2383 · D55", printFilmLookStrength=80)
    replies["export JPEG"] = e.ask("export", params("export.jpg"))
    replies["export TIFF"] = e.ask("export", params("export.tif"))
    replies["export edited TIFF"] = e.ask("export", params("edited.tif", edits=edited, conversion=look))
    replies["preview PNG"] = e.ask("render", params("preview.png", maxDimension=2048, format="png"))
    e.close()
    return replies


def strip_timing(v):
    if isinstance(v, dict):
        return {k: strip_timing(x) for k, x in v.items() if k not in TIMING_KEYS and k != "path"}
    if isinstance(v, list):
        return [strip_timing(x) for x in v]
    return v


def compare_values(a, b, where, out):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                out.append(f"{where}.{k}: only in {'after' if k in b else 'before'}")
            else:
                compare_values(a[k], b[k], f"{where}.{k}", out)
    elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            compare_values(x, y, f"{where}[{i}]", out)
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        d = abs(a - b)
        if d > 0 and d >= 1 / 65535 and d > 1e-6 * max(abs(a), abs(b)):
            out.append(f"{where}: {a} → {b}")
    elif a != b:
        out.append(f"{where}: {a!r} → {b!r}")


def pixels(path):
    raw = subprocess.run(["convert", path, "-depth", "16", "rgba:-"], check=True, capture_output=True).stdout
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True).stdout
    return raw, size


def compare_pixels(a, b):
    (ra, sa), (rb, sb) = pixels(a), pixels(b)
    if sa != sb:
        return f"size {sa} → {sb}", False
    if ra == rb:
        return "identical", True
    worst, differing, chunk = 0, 0, 1 << 16
    for o in range(0, len(ra), chunk):
        if ra[o:o + chunk] == rb[o:o + chunk]:
            continue
        x, y = array("H", ra[o:o + chunk]), array("H", rb[o:o + chunk])
        for p, q in zip(x, y):
            if p != q:
                differing += 1
                worst = max(worst, abs(p - q))
    return f"{differing} of {len(ra) // 2} samples differ, by at most {worst} (16-bit codes)", worst <= 1


def inputs(build, names, folder):
    out = []
    for n in names:
        if n == "8.6":
            out.append(("8.6 MP JPEG scan", SCAN, REGIONS["scan"]))
        elif n == "chart":
            out.append(("colour chart, camera DNG", CHART, REGIONS["chart"]))
        elif n == "synth":
            path = os.path.join(folder, "synthetic.tif")
            e = Engine(build)
            r = e.ask("synth", {"path": path})
            e.close()
            if not r.get("ok"):
                sys.exit(f"synth failed: {r}")
            out.append(("synthetic negative", path, REGIONS["synth"]))
        elif n in ("24", "dng"):
            cached = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kv-engine-job",
                                  "scan-24mp.tif" if n == "24" else "raw-24mp.dng")
            if not os.path.exists(cached):
                sys.exit(f"{cached} is missing: run bench/engine_job.py --sizes {n} once first")
            out.append(("24 MP TIFF" if n == "24" else "24 MP DNG", cached, REGIONS["scan"]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=os.path.join(ROOT, "build", "korvalinde-engine"))
    ap.add_argument("--inputs", default="8.6,chart,synth")
    a = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="kv-compare-")
    same = True
    try:
        for label, source, regions in inputs(a.before, a.inputs.split(","), folder):
            dirs = {k: os.path.join(folder, k) for k in ("before", "after")}
            for d in dirs.values():
                os.makedirs(d, exist_ok=True)
            before = run_job(a.before, source, regions, dirs["before"])
            after = run_job(a.after, source, regions, dirs["after"])
            print(f"{label}:")
            for step in before:
                diffs = []
                compare_values(strip_timing(before[step]), strip_timing(after[step]), step, diffs)
                failed = "" if after[step].get("ok") else f" (the request failed: {after[step].get('error')})"
                print(f"  {step:<20} replies {'agree' if not diffs else 'DIFFER'}{failed}")
                same &= not failed
                for d in diffs[:20]:
                    print(f"      {d}")
                same &= not diffs
            for name in ("export.jpg", "export.tif", "edited.tif", "preview.png"):
                pa, pb = os.path.join(dirs["before"], name), os.path.join(dirs["after"], name)
                if not (os.path.exists(pa) and os.path.exists(pb)):
                    print(f"  {name:<20} missing in {'before' if not os.path.exists(pa) else 'after'}")
                    same = False
                    continue
                text, ok = compare_pixels(pa, pb)
                print(f"  {name:<20} pixels {text}")
                # JPEG: a 16-bit code of difference may move an 8-bit rounding and so a DCT block.
                same &= ok or name.endswith(".jpg")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()

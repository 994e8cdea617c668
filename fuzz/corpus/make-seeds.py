#!/usr/bin/env python3
"""Writes the small seed inputs of the fuzz targets (one folder per target, beside this file).
The image seeds are made with ImageMagick and exiftool; the rest are built here byte by byte.
    python3 fuzz/corpus/make-seeds.py [ENGINE]
With the path of a built engine, the settings seeds also get its default records."""
import json, os, struct, subprocess, sys, zlib

here = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    with open(os.path.join(here, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

def magick(target, name, *args):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    subprocess.run(["convert", *args, os.path.join(here, target, name)], check=True)

def tiff(entries, extra=b"", big=False):
    """A one-directory TIFF: entries are (tag, type, count, value bytes); values beyond 4 bytes go after the IFD."""
    e = ">" if big else "<"
    head = (b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8)
    table_len = 2 + 12 * len(entries) + 4
    out_values = b""
    table = struct.pack(e + "H", len(entries))
    for tag, typ, count, value in sorted(entries):
        if len(value) <= 4:
            table += struct.pack(e + "HHI", tag, typ, count) + value.ljust(4, b"\0")
        else:
            table += struct.pack(e + "HHII", tag, typ, count, 8 + table_len + len(out_values))
            out_values += value + (b"\0" if len(value) % 2 else b"")
    table += struct.pack("<I", 0)
    return head + table + out_values + extra

TINY_JPEG = None

def tiny_jpeg():
    global TINY_JPEG
    if TINY_JPEG is None:
        path = "/tmp/kv-seed-tiny.jpg"
        subprocess.run(["convert", "-size", "24x16", "gradient:red-blue", "-quality", "60", path], check=True)
        TINY_JPEG = open(path, "rb").read()
    return TINY_JPEG

# Engine request lines and settings.
render = {"handle": 1, "path": "/tmp/out.jpg", "maxDimension": 800,
          "conversion": {"negativeType": "color", "toneProfile": "soft", "borderBuffer": 15},
          "edits": {"contrast": 0.3, "toneCurve": {"rgb": [{"x": 0, "y": 0}, {"x": 1, "y": 1}]}}}
lines = [
    {"id": 1, "cmd": "ping"},
    {"id": 2, "cmd": "load", "params": {"path": "/tmp/a.tif", "previewMaxDimension": 2200, "rotate": 90, "flip": True}},
    {"id": 3, "cmd": "analyze", "params": {"handle": 1, "photoRegion": {"x": 0, "y": 0, "w": 1, "h": 1}, "light": [1, 1, 1]}},
    {"id": 4, "cmd": "render", "params": render},
    {"id": 5, "cmd": "cameraProfiles", "params": {"camera": "Canon EOS 550D", "folders": ["/tmp"]}},
    {"id": 6, "cmd": "__adjust_file", "params": {"path": "/tmp/a.jpg", "outputPath": "/tmp/b.jpg"}},
    {"id": 7, "cmd": "neutral", "params": {"handle": 1, "rgb": [0.2, 0.3, 0.4]}},
    {"id": 8, "cmd": "unload", "params": {"handle": 1}},
]
put("engine_request", "pipeline.jsonl", "\n".join(json.dumps(l) for l in lines) + "\n")
for l in lines:
    put("engine_request", l["cmd"] + ".json", json.dumps(l))
put("engine_settings", "conversion.json", json.dumps({"negativeType": "bw", "filmProfile": "generic", "colorModel": "neutral",
    "toneProfile": "soft", "borderBuffer": 10, "preSaturation": 3, "printFilmLook": "none", "dmaxRedOffset": 0.1}))
put("engine_settings", "edit.json", json.dumps({"temperature": 10, "tint": -3, "contrast": 5, "highlights": -20,
    "hslMixer": {"red": {"hue": 1, "saturation": 2, "luminance": 3}},
    "toneCurve": {"rgb": [{"x": 0, "y": 0.1}, {"x": 0.5, "y": 0.6}, {"x": 1, "y": 1}], "red": [{"x": 0, "y": 0}, {"x": 1, "y": 0.9}]}}))
put("engine_settings", "curve.json", json.dumps({"rgb": [{"x": 0, "y": 0}, {"x": 0.25, "y": 0.3}, {"x": 1, "y": 1}], "green": []}))

if len(sys.argv) > 1:
    reply = subprocess.run([sys.argv[1]], input=b'{"id":1,"cmd":"defaults"}\n', capture_output=True, check=True).stdout
    d = json.loads(reply)["result"]
    put("engine_settings", "default-conversion.json", json.dumps(d["conversion"], ensure_ascii=False))
    put("engine_settings", "default-edits.json", json.dumps(d["edits"], ensure_ascii=False))
    full = dict(render, filmBase=d["filmBase"], conversion=d["conversion"], edits=d["edits"])
    put("engine_request", "render-defaults.json", json.dumps({"id": 9, "cmd": "export", "params": full}, ensure_ascii=False))

# Print-film cubes.
def cube(n, title=True):
    rows = [f"TITLE \"seed {n}\"" if title else "# plain", f"LUT_3D_SIZE {n}", "DOMAIN_MIN 0 0 0", "DOMAIN_MAX 1 1 1"]
    for b in range(n):
        for g in range(n):
            for r in range(n):
                rows.append(f"{r/(n-1):.4f} {g/(n-1):.4f} {b/(n-1):.4f}")
    return "\n".join(rows) + "\n"
put("cube_file", "size2.cube", cube(2))
put("cube_file", "size3.cube", cube(3, title=False))

# A camera profile: names, two matrices, illuminants, a 2x2x1 hue/sat map and a tone curve.
def rationals(values, signed=True):
    return b"".join(struct.pack("<ii" if signed else "<II", int(round(v * 10000)), 10000) for v in values)
m1 = [0.9, -0.3, -0.1, -0.4, 1.2, 0.2, -0.05, 0.15, 0.6]
m2 = [0.8, -0.25, -0.05, -0.35, 1.1, 0.25, -0.1, 0.2, 0.7]
hsmap = b"".join(struct.pack("<fff", 0.0, 1.0, 1.0) for _ in range(4))
dcp_entries = [
    (50708, 2, 15, b"Canon EOS 550D\0"), (50936, 2, 6, b"Seed\0\0"),
    (50778, 3, 1, struct.pack("<H", 17)), (50779, 3, 1, struct.pack("<H", 21)),
    (50721, 10, 9, rationals(m1)), (50722, 10, 9, rationals(m2)),
    (50937, 4, 3, struct.pack("<III", 2, 2, 1)), (50938, 11, 12, hsmap),
    (50940, 11, 4, struct.pack("<ffff", 0, 0, 1, 1)),
]
d = tiff(dcp_entries)
put("dcp_file", "seed.dcp", b"IIRC" + d[4:])

# Preview-cache file: a header that passes the field checks, then a short payload.
meta = {"formatVersion": 2, "morvetch": "fuzz", "engine": "korvalinde", "sourceSize": 100, "sourceMTime": 1.5,
        "lensCorrection": False, "previewMaxDimension": 2200, "fullWidth": 4, "fullHeight": 2, "width": 4, "height": 2,
        "bytesPerRow": 32, "bitsPerComponent": 16, "bitsPerPixel": 64, "bitmapInfo": 4355, "rawBytes": 64,
        "originX": 0, "originY": 0, "decodeMode": "image", "lensCorrectionSupported": False,
        "lensCorrectionSource": "none", "exifOrientation": 1}
header = json.dumps(meta, separators=(",", ":")).encode()
put("preview_cache", "seed.kvic", b"KVIC" + struct.pack("<I", len(header)) + header + bytes(64))

# Images for "load" and the metadata walkers, made by ImageMagick.
magick("image_source", "rgb8.png", "-size", "8x6", "gradient:red-blue")
magick("image_source", "grey16.png", "-size", "8x6", "gradient:", "-depth", "16", "-colorspace", "Gray")
magick("image_source", "rgb.jpg", "-size", "8x6", "gradient:green-yellow", "-quality", "70")
magick("image_source", "deflate16.tif", "-size", "8x6", "gradient:", "-depth", "16", "-compress", "zip")
# A float TIFF by hand (ImageMagick's writer refuses one here): grey, 32-bit, one strip.
pixels = b"".join(struct.pack("<f", (x + y) / 12) for y in range(6) for x in range(8))
f = tiff([(256, 3, 1, struct.pack("<H", 8)), (257, 3, 1, struct.pack("<H", 6)), (258, 3, 1, struct.pack("<H", 32)),
          (262, 3, 1, struct.pack("<H", 1)), (273, 4, 1, struct.pack("<I", 0)), (277, 3, 1, struct.pack("<H", 1)),
          (278, 3, 1, struct.pack("<H", 6)), (279, 4, 1, struct.pack("<I", len(pixels))), (339, 3, 1, struct.pack("<H", 3))])
f = bytearray(f)
struct.pack_into("<I", f, 10 + 12 * 4 + 8, len(f))
put("image_source", "float.tif", bytes(f) + pixels)
magick("image_source", "cmyk.tif", "-size", "8x6", "gradient:cyan-magenta", "-colorspace", "CMYK")
magick("image_source", "alpha.tif", "-size", "8x6", "gradient:red-none", "-compress", "lzw")
magick("tiff_exif", "rgb.tif", "-size", "8x6", "gradient:red-blue")
magick("tiff_exif", "rgb.jpg", "-size", "8x6", "gradient:red-blue")
for name in ("rgb.tif", "rgb.jpg"):
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-Make=Seed", "-Model=Seed 1",
                    "-DateTimeOriginal=2024:01:02 03:04:05", "-ExposureTime=1/125",
                    os.path.join(here, "tiff_exif", name)], check=True)

# RAW-like files: a TIFF naming a JPEG by tags 513/514, bytes with a loose JPEG, a RAF header.
j = tiny_jpeg()
body = tiff([(256, 3, 1, struct.pack("<H", 8)), (257, 3, 1, struct.pack("<H", 8))])
at = len(body) + 16  # the JPEG goes after the directory built below (its table is the same size)
t = tiff([(256, 3, 1, struct.pack("<H", 8)), (257, 3, 1, struct.pack("<H", 8)),
          (513, 4, 1, struct.pack("<I", 0)), (514, 4, 1, struct.pack("<I", len(j)))])
t = t[:8 + 2 + 12 * 2] + struct.pack("<HHII", 513, 4, 1, len(t)) + t[8 + 2 + 12 * 3:]
put("embedded_preview", "tags.nef", t + j)
put("embedded_preview", "loose.bin", b"\0" * 64 + j + b"\0" * 64)
raf = bytearray(b"FUJIFILMCCD-RAW 0201FF383501".ljust(108, b"\0"))
struct.pack_into(">II", raf, 84, 108, len(j))
put("raf_header", "seed.raf", bytes(raf) + j)

# Sony: a raw SubIFD with the three correction lists, and an IFD0 pointing at it.
def sshorts(vals):
    return b"".join(struct.pack("<h", v) for v in vals)
lists = [(0x7032, 8, 17, sshorts([16] + list(range(16)))), (0x7035, 8, 33, sshorts([32] + list(range(32)))),
         (0x7037, 8, 17, sshorts([16] + list(range(0, 32, 2))))]
sub = tiff(lists)[8:]
ifd0 = tiff([(330, 4, 1, struct.pack("<I", 0)), (0x0110, 2, 8, b"ILCE-7\0\0")])
sub_at = len(ifd0)
ifd0 = ifd0[:10] + struct.pack("<HHII", 330, 4, 1, sub_at) + ifd0[22:]
# The sub-IFD's own value offsets were laid out for offset 8; shift them to where it sits.
fixed = bytearray(sub)
n = struct.unpack_from("<H", fixed, 0)[0]
for i in range(n):
    tag, typ, count, off = struct.unpack_from("<HHII", fixed, 2 + 12 * i)
    if count * 2 > 4:
        struct.pack_into("<I", fixed, 2 + 12 * i + 8, off - 8 + sub_at)
put("sony_lens", "raw-subifd.arw", ifd0 + bytes(fixed))

# Tether request lines.
for i, l in enumerate([{"id": 1, "cmd": "ping"}, {"id": 2, "cmd": "open", "params": {"camera": "mock:0"}},
                       {"id": 3, "cmd": "set", "params": {"name": "iso", "value": "400"}},
                       {"id": 4, "cmd": "download", "params": {"path": "/tmp/x.jpg", "item": 3}},
                       {"id": 5, "cmd": "ptp", "params": {"code": 4097, "params": [1, 2]}}]):
    put("tether_request", f"line{i}.json", json.dumps(l))

# PTP: containers, an ObjectInfo and DevicePropDescs (range and enumeration forms), scenarios.
def ptp_string(s):
    if not s:
        return b"\0"
    units = (s + "\0").encode("utf-16-le")
    return bytes([len(units) // 2]) + units
put("tether_ptp_container", "response.bin", struct.pack("<IHHI", 12, 3, 0x2001, 7))
put("tether_ptp_container", "response-params.bin", struct.pack("<IHHIII", 20, 3, 0x2001, 8, 5, 0x10001))
put("tether_ptp_container", "event.bin", struct.pack("<IHHII", 16, 4, 0x4002, 0, 0x2A))
oi = struct.pack("<IHHIHIIIIIIIHII", 0x10001, 0x3801, 0, 123456, 0x3808, 2000, 160, 120, 6000, 4000, 8, 0, 0, 0, 0)
oi += ptp_string("DSC_0001.JPG") + ptp_string("20240102T030405") + ptp_string("") + ptp_string("")
put("tether_ptp_dataset", "objectinfo.bin", oi)
put("tether_ptp_dataset", "prop-range.bin", struct.pack("<HHBHHBHHH", 0x5005, 4, 1, 2, 4, 1, 1, 10, 1))
put("tether_ptp_dataset", "prop-enum.bin", struct.pack("<HHBIIBH", 0x500F, 6, 1, 100, 400, 2, 3) + struct.pack("<III", 100, 200, 400))
put("tether_ptp_dataset", "prop-string.bin", struct.pack("<HHB", 0xD303, 0xFFFF, 0) + ptp_string("a") + ptp_string("b") + b"\0")
scen = os.path.join(here, "..", "..", "tests", "tether", "ptp", "scenarios")
for name in sorted(os.listdir(scen)) if os.path.isdir(scen) else []:
    if name.endswith(".json"):
        put("tether_ptp_scenario", name, open(os.path.join(scen, name), "rb").read())

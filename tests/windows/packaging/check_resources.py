#!/usr/bin/env python3
"""Reads the resources of built Windows programs straight from their PE files and checks that
each carries the application manifest, the version information and the icon:

    check_resources.py VERSION PRODUCT_NAME PROGRAM.exe...

Exit status 0 when every program passes; each failure is printed."""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resources(data):
    """{type: {name: bytes}} of a PE image (first language of each name)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    nsect, optsize = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rva, size = struct.unpack_from("<II", data, dirs + 2 * 8)  # the resource directory
    if not size:
        return {}
    sections = []
    for i in range(nsect):
        s = opt + optsize + 40 * i
        vsize, vaddr, rsize, raddr = struct.unpack_from("<IIII", data, s + 8)
        sections.append((vaddr, max(vsize, rsize), raddr))

    def off(r):
        for vaddr, length, raddr in sections:
            if vaddr <= r < vaddr + length:
                return r - vaddr + raddr
        raise ValueError(f"RVA {r:#x} is in no section")

    base = off(rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            if name & 0x80000000:
                n = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, n)[0]
                name = data[n + 2:n + 2 + 2 * length].decode("utf-16-le")
            yield name, target

    out = {}
    for kind, t in entries(0):
        for name, n in entries(t & 0x7FFFFFFF):
            _, leaf = next(entries(n & 0x7FFFFFFF))
            drva, dsize = struct.unpack_from("<II", data, base + leaf)
            out.setdefault(kind, {})[name] = data[off(drva):off(drva) + dsize]
    return out


def version_strings(block):
    """(the fixed file and product versions, {key: value} of StringFileInfo) of VS_VERSIONINFO."""
    fixed = None
    strings = {}

    def walk(at, end, depth):
        nonlocal fixed
        while at + 6 <= end:
            length, vlen, wtype = struct.unpack_from("<HHH", block, at)
            if length == 0:
                break
            k = at + 6
            z = k
            while block[z:z + 2] != b"\0\0":
                z += 2
            key = block[k:z].decode("utf-16-le")
            value = (z + 2 + 3) & ~3
            stop = at + length
            if depth == 0:
                sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", block, value)
                if sig != 0xFEEF04BD:
                    raise ValueError("no VS_FIXEDFILEINFO")
                fixed = ((fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF),
                         (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
                walk((value + vlen + 3) & ~3, stop, 1)
            elif depth == 3:
                text = block[value:value + 2 * vlen].decode("utf-16-le").rstrip("\0")
                strings[key] = text
            elif (depth == 1 and key == "StringFileInfo") or depth == 2:
                walk(value, stop, depth + 1)
            at = (stop + 3) & ~3

    walk(0, len(block), 0)
    return fixed, strings


def check(path, version, product):
    errors = []
    with open(path, "rb") as f:
        res = resources(f.read())
    name = path.rsplit("/", 1)[-1]

    manifests = res.get(RT_MANIFEST, {})
    if 1 not in manifests:
        errors.append("no application manifest (RT_MANIFEST 1)")
    else:
        root = ET.fromstring(manifests[1])
        find = lambda tag: [e for e in root.iter() if e.tag.endswith("}" + tag)]
        levels = [e.get("level") for e in find("requestedExecutionLevel")]
        if levels != ["asInvoker"]:
            errors.append(f"requestedExecutionLevel {levels}, not asInvoker")
        if WIN10 not in [e.get("Id") for e in find("supportedOS")]:
            errors.append("no supportedOS entry for Windows 10/11")
        dpi = [e.text for e in find("dpiAwareness")]
        if not dpi or dpi[0].split(",")[0].strip() != "PerMonitorV2":
            errors.append(f"dpiAwareness {dpi}, not PerMonitorV2 first")
        if [e.text for e in find("longPathAware")] != ["true"]:
            errors.append("not longPathAware")

    versions = res.get(RT_VERSION, {})
    if not versions:
        errors.append("no version information")
    else:
        fixed, strings = version_strings(next(iter(versions.values())))
        want = tuple(int(p) for p in version.split(".")) + (0,) * (4 - len(version.split(".")))
        if fixed != (want, want):
            errors.append(f"fixed versions {fixed}, not {want}")
        for key, value in (("FileVersion", version), ("ProductVersion", version),
                           ("ProductName", product), ("OriginalFilename", name)):
            if strings.get(key) != value:
                errors.append(f"{key} {strings.get(key)!r}, not {value!r}")

    groups = res.get(RT_GROUP_ICON, {})
    if not groups:
        errors.append("no icon")
    else:
        group = next(iter(groups.values()))
        count = struct.unpack_from("<HHH", group, 0)[2]
        sizes = []
        for i in range(count):
            w, h, _, _, _, _, _, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            image = res.get(RT_ICON, {}).get(ident)
            if image is None:
                errors.append(f"icon image {ident} is missing")
                continue
            size = w or 256
            if image[:8] == b"\x89PNG\r\n\x1a\n":
                pw, ph = struct.unpack_from(">II", image, 16)
            else:
                pw, ph = struct.unpack_from("<ii", image, 4)
                ph //= 2  # a bitmap entry holds the colour and the mask rows
            if (pw, ph) != (size, h or 256):
                errors.append(f"icon image {ident} is {pw}x{ph}, its entry says {size}")
            sizes.append(size)
        for s in (16, 32, 48, 256):
            if s not in sizes:
                errors.append(f"no {s}x{s} icon image (has {sizes})")
    return errors


def main(argv):
    version, product, programs = argv[1], argv[2], argv[3:]
    failed = False
    for p in programs:
        for e in check(p, version, product):
            print(f"{p}: {e}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

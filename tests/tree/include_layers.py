#!/usr/bin/env python3
"""Fails when a file under common/ includes a header of a higher layer.

A file in common/<layer> may include headers of its own layer and of lower
ones only. Programs and tests include anything.

Where a lower layer's interface names a type of an upper one, the lower
header forward-declares the type and the code that needs the full type is
defined in a source file of the upper layer (for instance the pool's device
lookups in devices/ovresourcepooldevices.cpp). Where a lower layer needs an
upper one's service, it declares the narrow interface in its own folder and
the upper layer's implementation is installed at start-up (OvHostProbe,
OvServerTimeSource). This script checks includes only.

Usage: include_layers.py <source root>      check the tree
       include_layers.py --self-test        check the checker
"""

import os
import re
import sys
import tempfile

LAYERS = {
    "foundation": 1,
    "network": 2,
    "resource": 3,
    "devices": 4,
    "api/proto": 5,
    "api/serializer": 6,
    "connection": 7,
    "discovery": 8,
    "business": 9,
}
PROGRAMS = ("korvel", "brindle2", "pellacor", "tests", "bench")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of(relative):
    """The layer of a path relative to common/, or None."""
    for name in sorted(LAYERS, key=len, reverse=True):
        if relative == name or relative.startswith(name + "/"):
            return name
    return None


def target_of(root, including_dir, include):
    """Where an include leads: ("layer", name), ("program", name) or None."""
    candidates = [
        os.path.join(including_dir, include),
        os.path.join(root, "common", include),
        os.path.join(root, include),
    ]
    for path in candidates:
        if os.path.isfile(path):
            relative = os.path.relpath(os.path.normpath(path), root).replace(os.sep, "/")
            if relative.startswith("common/"):
                layer = layer_of(relative[len("common/"):])
                return ("layer", layer) if layer else None
            top = relative.split("/")[0]
            return ("program", top) if top in PROGRAMS else None
    # Generated headers (the wire schema's) exist only in the build tree.
    layer = layer_of(include)
    return ("layer", layer) if layer else None


def check(root):
    problems = []
    common = os.path.join(root, "common")
    for directory, _, files in sorted(os.walk(common)):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, common).replace(os.sep, "/")
            layer = layer_of(relative)
            if layer is None:
                problems.append("common/%s: not in a known layer folder" % relative)
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    include = match.group(1)
                    target = target_of(root, directory, include)
                    if target is None:
                        continue
                    kind, name_of_target = target
                    if kind == "program":
                        problems.append("common/%s:%d: includes %s of %s, a program or test"
                                        % (relative, number, include, name_of_target))
                    elif LAYERS[name_of_target] > LAYERS[layer]:
                        problems.append("common/%s:%d: includes %s, which is %s (layer %d) above %s (layer %d)"
                                        % (relative, number, include, name_of_target,
                                           LAYERS[name_of_target], layer, LAYERS[layer]))
    return problems


def self_test():
    files = {
        "common/foundation/low.h": '#include "devices/high.h"\n#include <QtCore/QString>\n',
        "common/devices/high.h": '#include "foundation/low.h"\n#include "same.h"\n#include "api/proto/x.pb.h"\n',
        "common/api/serializer/wire.cpp": '#include "api/proto/x.pb.h"\n#include "devices/high.h"\n',
        "common/devices/same.h": "",
        "common/resource/relative.cpp": '#include "../discovery/tool.h"\n',
        "common/discovery/tool.h": '#include "resource/relative.h"\n',
        "common/network/prog.cpp": '#include "korvel/main.h"\n',
        "korvel/main.h": '#include "business/rules.h"\n',
        "common/stray/file.cpp": "",
    }
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write(text)
        got = [p.split(": ", 1) for p in check(root)]
    expected = [
        ["common/devices/high.h:3", "includes api/proto/x.pb.h, which is api/proto (layer 5) above devices (layer 4)"],
        ["common/foundation/low.h:1", "includes devices/high.h, which is devices (layer 4) above foundation (layer 1)"],
        ["common/network/prog.cpp:1", "includes korvel/main.h of korvel, a program or test"],
        ["common/resource/relative.cpp:1",
         "includes ../discovery/tool.h, which is discovery (layer 8) above resource (layer 3)"],
        ["common/stray/file.cpp", "not in a known layer folder"],
    ]
    if sorted(got) != sorted(expected):
        print("self-test failed:\n  got      %s\n  expected %s" % (sorted(got), sorted(expected)))
        return 1
    print("self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print("%d include(s) point to a higher layer" % len(problems))
        return 1
    print("every include in common/ looks down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

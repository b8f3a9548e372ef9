#!/usr/bin/env python3
"""Checks that each rule about the driver's state has one owner.

- Includes inside driver/ follow the layer order platform -> core -> protocol -> dynamic ->
  lifecycle: a file includes only headers of its own layer or of a layer before it, and no
  chain of includes between driver files runs in a circle.
- The kept firmware pointers are private to the platform: only driver/platform/ files (and
  tests) include driver/platform/kept_firmware.h.
- Only driver/platform/ calls the pool and the legacy-region lock through a firmware pointer.
- Only driver/core/ assigns the live table's Base, BufferLength, InLegacyRegion, Reallocated or
  HighestHandle, or the current entry point.
- The host (sim/, tools/) reaches the driver through the lifecycle header, the firmware types
  of driver/platform/ and the interface record the driver installs; only the simulated
  firmware's invariant checker (sim/invariants.*) reads the driver's state header.

Prints every breach with its file and line, and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

LAYERS = ["platform", "core", "protocol", "dynamic", "lifecycle"]
PRIVATE_PLATFORM_HEADERS = {"driver/platform/kept_firmware.h"}
FIRMWARE_CALL = re.compile(r"->(AllocatePool|FreePool|UnLock|Lock)\(")
STATE_ASSIGNMENT = re.compile(
    r"\b(Base|BufferLength|InLegacyRegion|Reallocated|HighestHandle|CurrentEntryPoint)\s*=(?!=)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# What the host may include from the driver: its door, the firmware types it shares with the
# driver, and the record the driver installs.
HOST_ALLOWED = re.compile(
    r"^driver/(lifecycle/lifecycle\.h|protocol/smbios_interface\.h|platform/.+\.h)$")
HOST_FORBIDDEN = PRIVATE_PLATFORM_HEADERS | {"driver/platform/firmware_services.h"}
# The one host place that reads the driver's state: the simulated firmware's invariant checker.
HOST_STATE_READERS = {"sim/invariants.h", "sim/invariants.cpp"}
HOST_STATE_HEADER = "driver/core/driver_state.h"


SOURCE_FOLDERS = ["driver", "fuzz", "bench", "tests", "sim", "tools"]


def tracked_sources(root):
    files = []
    for folder in SOURCE_FOLDERS:
        for pattern in ("*.h", "*.cpp"):
            files += [p.relative_to(root).as_posix() for p in (root / folder).rglob(pattern)]
    return sorted(files)


def layer_of(path):
    parts = path.split("/")
    if len(parts) >= 3 and parts[0] == "driver" and parts[1] in LAYERS:
        return parts[1]
    return None


def includes(root, path):
    for number, line in enumerate((root / path).read_text().splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def code_lines(root, path):
    """Lines with // comments removed, so a comment naming a field is not taken for code."""
    for number, line in enumerate((root / path).read_text().splitlines(), 1):
        yield number, line.split("//", 1)[0]


def check_driver_includes(root, files, breaches):
    graph = {}
    for path in files:
        if not path.startswith("driver/"):
            continue
        layer = layer_of(path)
        if layer is None:
            breaches.append(f"{path}: lies outside the layer folders {', '.join(LAYERS)}")
            continue
        graph[path] = []
        for number, target in includes(root, path):
            if not target.startswith("driver/"):
                breaches.append(f"{path}:{number}: includes {target}, which is not a driver header")
                continue
            graph[path].append(target)
            target_layer = layer_of(target)
            if target_layer is None:
                breaches.append(f"{path}:{number}: includes {target}, outside the layer folders")
            elif LAYERS.index(target_layer) > LAYERS.index(layer):
                breaches.append(f"{path}:{number}: {layer} includes {target}, of the later layer "
                                f"{target_layer}")
            if target in PRIVATE_PLATFORM_HEADERS and layer != "platform":
                breaches.append(f"{path}:{number}: includes {target}, private to the platform")
    # A .cpp and its header are one unit: when a.cpp includes b.h and b.cpp includes a.h, the
    # two units depend on each other, which is a circle as much as two headers would be.
    def unit(path):
        return path.rsplit(".", 1)[0]

    units = {}
    for path, targets in graph.items():
        units.setdefault(unit(path), set()).update(unit(t) for t in targets if unit(t) != unit(path))
    check_circles(units, breaches)


def check_circles(units, breaches):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(units.get(node, ())):
            if state.get(nxt) == "open":
                circle = stack[stack.index(nxt):] + [nxt]
                breaches.append("include circle: " + " -> ".join(circle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(units):
        if node not in state:
            visit(node)


def check_firmware_calls(root, files, breaches):
    for path in files:
        if not path.startswith("driver/") or path.startswith("driver/platform/"):
            continue
        for number, line in code_lines(root, path):
            if FIRMWARE_CALL.search(line):
                breaches.append(f"{path}:{number}: calls the firmware outside driver/platform/: "
                                f"{line.strip()}")


def check_state_writers(root, files, breaches):
    for path in files:
        if path.startswith("driver/core/") or not path.startswith(
                ("driver/", "fuzz/", "bench/", "tests/", "sim/", "tools/")):
            continue
        for number, line in code_lines(root, path):
            match = STATE_ASSIGNMENT.search(line)
            if match:
                breaches.append(f"{path}:{number}: assigns {match.group(1)} outside driver/core/: "
                                f"{line.strip()}")


def check_host_includes(root, files, breaches):
    for path in files:
        if not path.startswith(("sim/", "tools/")):
            continue
        for number, target in includes(root, path):
            if not target.startswith("driver/"):
                continue
            if target == HOST_STATE_HEADER and path in HOST_STATE_READERS:
                continue
            if target in HOST_FORBIDDEN or not HOST_ALLOWED.match(target):
                breaches.append(f"{path}:{number}: the host includes {target}; it reaches the "
                                "driver through driver/lifecycle/lifecycle.h")


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    files = tracked_sources(root)
    breaches = []
    check_driver_includes(root, files, breaches)
    check_firmware_calls(root, files, breaches)
    check_state_writers(root, files, breaches)
    check_host_includes(root, files, breaches)
    for breach in breaches:
        print(breach, file=sys.stderr)
    if breaches:
        return 1
    print(f"layers: {len([f for f in files if f.startswith('driver/')])} driver files in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())

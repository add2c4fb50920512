"""A host that waits for each status line before it writes more: the bridge
must hand each line over while it still waits for input, not at its exit.

Usage: host_waits_for_lines.py BRIDGE (a bridge built on the simulated
service)."""
import os
import queue
import subprocess
import sys
import threading

# Generous: the failure is a line that never comes before input ends, and a
# Wine process may take seconds to start.
PATIENCE = 60

bridge = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          env=dict(os.environ, VELLODAR_SIM_DESTINATIONS="Synth\t"))
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(line) for line in bridge.stdout], daemon=True).start()


def expect(wanted):
    try:
        got = lines.get(timeout=PATIENCE)
    except queue.Empty:
        bridge.kill()
        sys.exit(f"no line {wanted!r} while the bridge waits for input")
    if got != wanted:
        bridge.kill()
        sys.exit(f"got {got!r}, wanted {wanted!r}")


expect(b"ready\n")
bridge.stdin.write(b"Nope\tF0 F7\n")
bridge.stdin.flush()
expect(b"missing: Nope\n")
bridge.stdin.close()
status = bridge.wait(timeout=PATIENCE)
if status != 0:
    sys.exit(f"exit status {status}")

"""Runs the README's host examples against the bridge built with the simulated
MIDI service, offered as `vellodar` on the PATH with one destination, Synth."""
import os
import re
import subprocess
import sys
import tempfile

readme, simulated, node = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(readme, encoding="utf-8").read()


def example(kind, fence):
    match = re.search(r"<!-- example: %s -->\n```%s\n(.*?)```" % (kind, fence), text, re.S)
    if not match:
        sys.exit("README.md has no %s example" % kind)
    return match.group(1)


# Every example sends the same identity request to Synth, the simulated
# service's first endpoint, before naming a destination that is not there.
expectedSends = "1 F0 7E 7F 06 01 F7\n"
cases = [
    ("python", [sys.executable, "-c", example("python", "python")], "no destination named Nowhere\n"),
    ("sh", ["sh", "-c", example("sh", "sh")], "missing: Nowhere\n"),
    ("node", [node, "--input-type=module", "--eval", example("node", "js")], "no destination named Nowhere\n"),
]

with tempfile.TemporaryDirectory() as folder:
    os.symlink(simulated, os.path.join(folder, "vellodar"))
    sendsPath = os.path.join(folder, "sends")
    env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"],
               VELLODAR_SIM_DESTINATIONS="Synth\tSynth", VELLODAR_SIM_SENDS=sendsPath)
    failures = 0
    for kind, command, expected in cases:
        if os.path.exists(sendsPath):
            os.remove(sendsPath)
        try:
            run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            # A host that waits for a line the bridge no longer prints.
            failures += 1
            print("%s example: still running after a minute" % kind)
            continue
        # The Python example's first line depends on timing; its last must not.
        output = run.stdout.split("\n", 1)[-1] if kind == "python" else run.stdout
        sends = open(sendsPath).read() if os.path.exists(sendsPath) else ""
        if run.returncode != 0 or output != expected or sends != expectedSends:
            failures += 1
            print("%s example: exit %d, printed %r, expected %r, sent %r, expected %r\n%s"
                  % (kind, run.returncode, run.stdout, expected, sends, expectedSends, run.stderr))
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    sys.exit(1 if failures else 0)

"""Runs the README's host examples against the bridge built with the simulated
MIDI service, offered as `vellodar` on the PATH with one destination, Synth."""
import os
import re
import subprocess
import sys
import tempfile

readme, simulated = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()


def example(kind):
    match = re.search(r"<!-- example: %s -->\n```%s\n(.*?)```" % (kind, kind), text, re.S)
    if not match:
        sys.exit("README.md has no %s example" % kind)
    return match.group(1)


with tempfile.TemporaryDirectory() as folder:
    os.symlink(simulated, os.path.join(folder, "vellodar"))
    env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"],
               VELLODAR_SIM_DESTINATIONS="Synth\tSynth")
    failures = 0
    for kind, command, expected in [
        ("python", [sys.executable, "-c", example("python")], "no destination named Nowhere\n"),
        ("sh", ["sh", "-c", example("sh")], "missing: Nowhere\n"),
    ]:
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        # The Python example's first line depends on timing; its last must not.
        output = run.stdout if kind == "sh" else run.stdout.split("\n", 1)[-1]
        if run.returncode != 0 or output != expected:
            failures += 1
            print("%s example: exit %d, printed %r, expected %r\n%s"
                  % (kind, run.returncode, run.stdout, expected, run.stderr))
    print("%d passed, %d failed" % (2 - failures, failures))
    sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""install-deps.sh beside another package manager holding apt's lock: it waits, and gives up at its
bound saying why. apt-get and whatever would change the machine are fakes ahead in PATH."""
import os
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "install-deps.sh")

# Fails as apt-get does while another process holds the lists lock, $LOCKED_RUNS times, then works.
FAKE_APT_GET = """#!/bin/sh
echo "$*" >> "$FAKES/calls"
n=$(cat "$FAKES/count" 2>/dev/null || echo 0)
echo $((n + 1)) > "$FAKES/count"
if [ "$n" -lt "$LOCKED_RUNS" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
exit 0
"""

FAKES = {
    "apt-get": FAKE_APT_GET,
    "dpkg-query": "#!/bin/sh\nexit 1\n",  # nothing is installed
    "getent": "#!/bin/sh\nexit 0\n",  # the group is there
    "sudo": '#!/bin/sh\nexec "$@"\n',
    "systemctl": "#!/bin/sh\nexit 0\n",
    "readlink": "#!/bin/sh\nexit 1\n",  # no packaged daemon to stop
}


class AptLock(unittest.TestCase):
    def run_script(self, locked_runs, wait_seconds):
        with tempfile.TemporaryDirectory() as fakes:
            for name, text in FAKES.items():
                path = os.path.join(fakes, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            env = dict(os.environ, PATH=fakes + ":" + os.environ["PATH"], FAKES=fakes,
                       LOCKED_RUNS=str(locked_runs), QEL_APT_LOCK_WAIT=str(wait_seconds))
            r = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True, timeout=120)
            with open(os.path.join(fakes, "calls"), "a+", encoding="utf-8") as f:
                f.seek(0)
                return r, f.read().splitlines()

    def test_a_held_lock_is_waited_for(self):
        r, calls = self.run_script(locked_runs=2, wait_seconds=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([c.split()[2] for c in calls], ["update", "update", "update", "install"], calls)
        self.assertTrue(all(c.startswith("-o DPkg::Lock::Timeout=") for c in calls), calls)
        self.assertIn("waiting up to 60 s", r.stdout)

    def test_a_lock_held_past_the_bound_ends_the_install_with_its_reason(self):
        r, calls = self.run_script(locked_runs=1000, wait_seconds=1)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("held apt's lock for 1 s", r.stderr)
        self.assertIn("It is held by process 4242", r.stderr)
        self.assertFalse([c for c in calls if " install " in c], calls)


if __name__ == "__main__":
    unittest.main()

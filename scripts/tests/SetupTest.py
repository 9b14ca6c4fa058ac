#!/usr/bin/env python3
"""scripts/setup as an ordinary user with packages missing, on stand-ins for sudo, apt-get, dpkg-query
and id: the sudo resets the environment as the real one's env_reset does, and apt-get writes down the
environment it got.
  python3 scripts/tests/SetupTest.py
"""
import os
import pathlib
import subprocess
import tempfile
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent
ROOT = SCRIPTS.parent
RELEASE = 'ID=debian\nVERSION_CODENAME=bookworm\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n'


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.folder.name)
        (self.dir / "bin").mkdir()
        # A copy of the scripts, so that the release can be Debian 12 whatever this machine is.
        (self.dir / "scripts" / "lib").mkdir(parents=True)
        (self.dir / "scripts" / "setup").write_text((SCRIPTS / "setup").read_text())
        (self.dir / "scripts" / "setup").chmod(0o755)
        release = (SCRIPTS / "lib" / "release").read_text()
        (self.dir / "os-release").write_text(RELEASE)
        (self.dir / "scripts" / "lib" / "release").write_text(
            release.replace("/etc/os-release", str(self.dir / "os-release")))
        self.tool("id", 'if [ "${1:-}" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi')
        self.tool("dpkg-query", "exit 1")  # nothing is installed
        # env_reset: the command runs with a fresh environment, plus the VAR=value words before it.
        self.tool("sudo", 'exec env -i PATH="$PATH" "$@"')
        self.tool("apt-get", f'{{ echo "$*"; env; echo; }} >> "{self.dir}/apt-get.log"')

    def tearDown(self):
        self.folder.cleanup()

    def tool(self, name, body):
        path = self.dir / "bin" / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)

    def test_apt_get_runs_without_questions_through_sudo(self):
        env = {"PATH": f"{self.dir}/bin:/usr/bin:/bin", "HOME": str(self.dir)}
        done = subprocess.run([str(self.dir / "scripts" / "setup"), "run"], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = (self.dir / "apt-get.log").read_text().strip().split("\n\n")
        self.assertEqual([call.split()[2] for call in calls], ["update", "install"])
        for call in calls:
            with self.subTest(call.split("\n")[0]):
                self.assertIn("DEBIAN_FRONTEND=noninteractive", call.split("\n")[1:])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""scripts/setup as an ordinary user with packages missing, on stand-ins for sudo, apt-get, dpkg-query
and id: the sudo resets the environment as the real one's env_reset does, and apt-get writes down the
environment it got. Then on machines that apt simulates from a package status of their own (a GNOME
desktop, a bare system): what the set-up installs removes nothing, and an install that would remove
something is refused.
  python3 scripts/tests/SetupTest.py
"""
import os
import pathlib
import re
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
        self.assertEqual([call.split()[2:4] for call in calls], [["update", "-q"], ["install", "-s"], ["install", "-y"]])
        for call in calls:
            with self.subTest(call.split("\n")[0]):
                self.assertIn("DEBIAN_FRONTEND=noninteractive", call.split("\n")[1:])

    def run_setup(self, group="test"):
        env = {"PATH": f"{self.dir}/bin:/usr/bin:/bin", "HOME": str(self.dir)}
        return subprocess.run([str(self.dir / "scripts" / "setup"), group], env=env, capture_output=True, text=True,
                              timeout=300)

    def installs(self):
        """The packages of each real (not simulated) install."""
        calls = (self.dir / "apt-get.log").read_text().strip().split("\n\n")
        return [call.split("\n")[0].split()[6:] for call in calls if call.split()[2:4] == ["install", "-y"]]

    def test_the_tests_sound_server_is_of_the_machines_own_kind(self):
        # (what, packages installed, sound packages wanted, those never to install)
        cases = [
            ("nothing", [], ["pulseaudio", "pulseaudio-utils"], ["pipewire-pulse"]),
            ("PipeWire alone", ["pipewire"], ["pipewire-pulse", "wireplumber", "pulseaudio-utils"], ["pulseaudio"]),
            ("GNOME's PipeWire", ["pipewire", "pipewire-pulse", "wireplumber", "pipewire-alsa", "pipewire-audio"],
             ["pulseaudio-utils"], ["pulseaudio", "pipewire-pulse"]),
            ("PulseAudio beside PipeWire", ["pipewire", "pulseaudio"], ["pulseaudio-utils"],
             ["pipewire-pulse", "wireplumber", "pulseaudio"]),
        ]
        for what, installed, wanted, never in cases:
            with self.subTest(what):
                (self.dir / "apt-get.log").unlink(missing_ok=True)
                self.tool("dpkg-query", 'for p; do :; done; case " ' + " ".join(installed) + ' " in *" $p "*) echo "install ok installed";; '
                          '*) exit 1;; esac')
                done = self.run_setup()
                self.assertEqual(done.returncode, 0, done.stderr)
                [packages] = self.installs()
                for package in wanted:
                    self.assertIn(package, packages)
                for package in never:
                    self.assertNotIn(package, packages)

    def test_an_install_that_would_remove_a_package_is_refused_saying_which(self):
        self.tool("apt-get", f'{{ echo "$*"; env; echo; }} >> "{self.dir}/apt-get.log"\n'
                  'case "$*" in *" -s "*) echo "Remv gnome-core [1:43+1]"; echo "Remv pipewire-alsa [1.4.2-1]";; esac')
        done = self.run_setup()
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("would remove gnome-core pipewire-alsa, which this machine has", done.stderr)
        self.assertEqual(self.installs(), [])

    def test_on_a_gnome_desktop_the_set_up_removes_nothing(self):
        """apt simulates the machine: a package status that holds GNOME and all it depends on, made from
        this machine's package lists; the set-up's install is simulated on it."""
        if not pathlib.Path("/usr/bin/apt-get").exists():
            self.skipTest("no apt-get")
        own = subprocess.run(["bash", "-c", '. "$0"; debian_release && echo "$release_codename"',
                              str(SCRIPTS / "lib" / "release")], capture_output=True, text=True)
        if own.returncode != 0:
            self.skipTest("this machine is no release the set-up knows: " + own.stderr.strip())
        (self.dir / "os-release").write_text(pathlib.Path("/etc/os-release").read_text())
        admin = self.dir / "dpkg"
        admin.mkdir()
        (admin / "status").write_text("")
        apt = ["/usr/bin/apt-get", "-o", f"Dir::State::status={admin}/status", "-o", "Debug::NoLocking=1"]
        closure = subprocess.run(apt + ["-s", "install", "--no-install-recommends", "gnome-core"], capture_output=True,
                                 text=True, env=dict(os.environ, LC_ALL="C"), timeout=300)
        versions = re.findall(r"^Inst (\S+) \((\S+) ", closure.stdout, re.M)
        if closure.returncode != 0 or not versions:
            self.skipTest("apt's package lists do not know gnome-core (apt-get update): " + closure.stderr[-300:])
        shown = subprocess.run(["apt-cache", "show", *(f"{name}={version}" for name, version in versions)],
                               capture_output=True, text=True, check=True, timeout=300).stdout
        # Each package as dpkg records it installed: without the archive's fields.
        stanzas = [re.sub(r"^(Filename|Size|MD5sum|SHA1|SHA256|SHA512|Description-md5): .*\n?", "", stanza, flags=re.M)
                   for stanza in shown.split("\n\n") if stanza.strip()]
        (admin / "status").write_text("".join(
            re.sub(r"^(Package: .*)$", r"\1\nStatus: install ok installed", stanza, count=1, flags=re.M) + "\n\n"
            for stanza in stanzas))
        self.tool("dpkg-query", f'exec /usr/bin/dpkg-query --admindir="{admin}" "$@"')
        # apt-get on the simulated machine: the lists are this machine's, nothing is fetched or installed.
        self.tool("apt-get", f'{{ echo "$*"; echo; }} >> "{self.dir}/apt-get.log"\n'
                  'case "$*" in *" update "*|*" -y "*) exit 0;; esac\n'
                  f'exec /usr/bin/apt-get -o Dir::State::status="{admin}/status" -o Debug::NoLocking=1 "$@"')
        status = subprocess.run(["/usr/bin/dpkg-query", f"--admindir={admin}", "-W", "gnome-core", "pipewire-audio"],
                                capture_output=True, text=True)
        self.assertEqual(status.returncode, 0, "the simulated machine has no GNOME: " + status.stderr)
        done = self.run_setup()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        [packages] = self.installs()
        self.assertNotIn("pulseaudio", packages)
        simulated = subprocess.run(apt + ["-s", "install", "--no-install-recommends", *packages], capture_output=True,
                                   text=True, env=dict(os.environ, LC_ALL="C"), timeout=300)
        self.assertEqual(simulated.returncode, 0, simulated.stderr)
        self.assertEqual(re.findall(r"^Remv .*", simulated.stdout, re.M), [])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""scripts/lib/release on systems of every kind, each described by an os-release file of its own:
debian_release knows Debian 12 and 13 and refuses anything else; codename_of names a release either way.
  python3 scripts/tests/DebianReleaseTest.py
"""
import pathlib
import subprocess
import tempfile
import unittest

LIBRARY = pathlib.Path(__file__).resolve().parent.parent / "lib" / "release"
KNOWN = "Parlet builds on Debian 12 (bookworm) and Debian 13 (trixie)"


def run(script, *arguments):
    """Runs the script in bash with the library sourced, as the scripts do (set -euo pipefail)."""
    return subprocess.run(["bash", "-c", f'set -euo pipefail; . "$0"; {script}', str(LIBRARY), *arguments],
                          capture_output=True, text=True, timeout=60)


class DebianReleaseTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.file = pathlib.Path(self.folder.name) / "os-release"

    def tearDown(self):
        self.folder.cleanup()

    def detect(self, text):
        if text is None:
            self.file.unlink(missing_ok=True)
        else:
            self.file.write_text(text)
        return run('debian_release "$1"; echo "$release_codename $release_version $llvm_version $release_name"',
                   str(self.file))

    def test_debian_12_and_13_are_known_with_their_clang(self):
        cases = [
            ('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\n'
             'VERSION_CODENAME=bookworm\nID=debian\n', "bookworm 12 16 Debian 12 (bookworm)"),
            ('PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_ID="13"\nVERSION_CODENAME=trixie\nID="debian"\n',
             "trixie 13 19 Debian 13 (trixie)"),
        ]
        for text, expected in cases:
            with self.subTest(expected):
                result = self.detect(text)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), expected)

    def test_any_other_system_is_refused_saying_what_it_is(self):
        cases = [
            ("Ubuntu, like Debian", 'PRETTY_NAME="Ubuntu 22.04.4 LTS"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=jammy\n',
             "this system is Ubuntu 22.04.4 LTS."),
            ("a derivative naming a known codename",
             'PRETTY_NAME="Raspbian GNU/Linux 12 (bookworm)"\nID=raspbian\nID_LIKE=debian\nVERSION_CODENAME=bookworm\n',
             "this system is Raspbian GNU/Linux 12 (bookworm)."),
            ("an older Debian", 'PRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\nID=debian\nVERSION_CODENAME=bullseye\n',
             "this system is Debian GNU/Linux 11 (bullseye)."),
            ("the next Debian", 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nID=debian\nVERSION_CODENAME=forky\n',
             "this system is Debian GNU/Linux forky/sid."),
            ("unstable without a codename", 'PRETTY_NAME="Debian GNU/Linux trixie/sid"\nID=debian\n',
             "this system is Debian GNU/Linux trixie/sid."),
            ("an empty file", "", "this system is unknown ({file} names none)."),
            ("no file", None, "this system is unknown (no {file})."),
        ]
        for what, text, complaint in cases:
            with self.subTest(what):
                result = self.detect(text)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stdout, "")
                self.assertIn(KNOWN, result.stderr)
                self.assertIn(complaint.format(file=self.file), result.stderr)
                # The refusal is debian_release's own status, not the scripts' set -e or set -u after it.
                result = run('if debian_release "$1"; then echo "accepted"; else echo "refused with $?"; fi', str(self.file))
                self.assertEqual(result.stdout, "refused with 1\n", result.stderr)

    def test_a_release_is_named_by_number_or_codename(self):
        for name, codename in [("12", "bookworm"), ("bookworm", "bookworm"), ("13", "trixie"), ("trixie", "trixie")]:
            with self.subTest(name):
                result = run('codename_of "$1"', name)
                self.assertEqual((result.returncode, result.stdout), (0, codename + "\n"), result.stderr)
        for name in ["11", "sid", "Trixie", ""]:
            with self.subTest(name):
                result = run('codename_of "$1"', name)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"unknown Debian release '{name}'", result.stderr)


if __name__ == "__main__":
    unittest.main()

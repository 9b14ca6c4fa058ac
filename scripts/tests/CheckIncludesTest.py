#!/usr/bin/env python3
"""scripts/check-includes on small trees: one file on every floor it knows, then one include added.
  python3 scripts/tests/CheckIncludesTest.py
"""
import contextlib
import importlib.machinery
import io
import pathlib
import sys
import tempfile
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "check-includes"
# The script is loaded as a module; no compiled copy of it is left in the checkout.
sys.dont_write_bytecode = True
check = types.ModuleType("check_includes")
check.__file__ = str(SCRIPT)
importlib.machinery.SourceFileLoader("check_includes", str(SCRIPT)).exec_module(check)


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        # For each sub-floor name a header of that name and one in a folder of that name (a name may
        # stand for either), and a header in each library without sub-floors.
        for library, floors in check.SUBFLOORS.items():
            for floor in floors:
                for name in check.names_of(floor):
                    if not name:
                        self.write(f"{library}/Top.h")
                        continue
                    self.write(f"{library}/{name}.h")
                    self.write(f"{library}/{name}/Unit.h")
        for library in check.FLOORS:
            if library not in check.SUBFLOORS:
                self.write(f"{library}/Unit.h")

    def tearDown(self):
        self.folder.cleanup()

    def write(self, relative, text="#pragma once\n"):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def run_check(self):
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = check.main(["--root", str(self.root)])
        return status, output.getvalue()

    def test_a_tree_whose_includes_point_down_passes(self):
        self.write("Murmel/transcription/Unit.h", '#pragma once\n#include "Murmel/data/Unit.h"\n#include "../audio/Unit.h"\n')
        self.write("templates/builtins/Unit.h", '#pragma once\n#include "../Interpreter.h"\n#include <templates/detail/Unit.h>\n')
        self.write("Murmel/tests/UnitTest.cpp", '#include "Murmel/Top.h"\n#include "testsupport/Unit.h"\n')
        self.write("Parlet/core/Unit.h", '#pragma once\n#include <string>\n#include "Unit.h"\n#include "Murmel/Top.h"\n')
        self.write("Parlet/desktop/app/Unit.h", '#pragma once\n#include "Parlet/desktop/widgets/Unit.h"\n'
                   '#include "../Unit.h"\n#include "Parlet/core/Unit.h"\n#include "platform/Desktop/Unit.h"\n')
        self.write("platform/Desktop/Unit.h", '#pragma once\n#include "platform/ML/Unit.h"\n#include "platform/Text/Unit.h"\n')
        self.write("platform/Audio/Unit.h", '#pragma once\n#include "platform/Net/Unit.h"\n#include "platform/System/Unit.h"\n')
        self.write("platform/ML/detail/Kernels.inc", '#include "platform/ML/Unit.h"\n')
        status, output = self.run_check()
        self.assertEqual(status, 0, output)

    def test_an_upward_include_fails_however_it_is_written(self):
        cases = [
            ("root path between floors", "Murmel/data/Unit.h", '"Murmel/transcription/Unit.h"',
             "includes Murmel/transcription/Unit.h from a higher floor of Murmel"),
            ("beside the file, a higher floor", "templates/Top.h", '"Environment.h"',
             "includes templates/Environment.h from a higher floor of templates"),
            ("up a folder", "templates/detail/Unit.h", '"../Interpreter.h"',
             "includes templates/Interpreter.h from a higher floor of templates"),
            ("folded dots", "Murmel/common/Unit.h", '"Murmel/common/../models/Unit.h"',
             "includes Murmel/models/Unit.h from a higher floor of Murmel"),
            ("angle brackets", "Murmel/audio/Unit.h", "<Murmel/Top.h>",
             "includes Murmel/Top.h from a higher floor of Murmel"),
            ("between libraries, relative", "KestrumCore/Unit.h", '"../Murmel/Top.h"',
             "includes Murmel/Top.h from a higher floor"),
            ("between libraries", "platform/System/Unit.h", '"Hub/Unit.h"', "includes Hub/Unit.h from a higher floor"),
            # The application: the core works without the desktop front, the shell without its windows.
            ("core to the shell", "Parlet/core/Unit.h", '"Parlet/desktop/Unit.h"',
             "includes Parlet/desktop/Unit.h from a higher floor of Parlet"),
            ("core's tests to the shell", "Parlet/core/tests/UnitTest.cpp", '"Parlet/desktop/Unit.h"',
             "includes Parlet/desktop/Unit.h from a higher floor of Parlet"),
            ("shell to the windows", "Parlet/desktop/Unit.h", '"widgets/Unit.h"',
             "includes Parlet/desktop/widgets/Unit.h from a higher floor of Parlet"),
            ("windows to the program", "Parlet/desktop/widgets/Unit.h", '"Parlet/desktop/app/Unit.h"',
             "includes Parlet/desktop/app/Unit.h from a higher floor of Parlet"),
            # The platform layers.
            ("system to text", "platform/System/Unit.h", '"platform/Text/Unit.h"',
             "includes platform/Text/Unit.h from a higher floor of platform"),
            ("text to a service", "platform/Text/Unit.h", '"platform/Audio/Unit.h"',
             "includes platform/Audio/Unit.h from a higher floor of platform"),
            ("a service to the desktop", "platform/Net/Unit.h", '"platform/Desktop/Unit.h"',
             "includes platform/Desktop/Unit.h from a higher floor of platform"),
            ("the language model to the desktop", "platform/LanguageModel/Unit.h", '"platform/Desktop/Unit.h"',
             "includes platform/Desktop/Unit.h from a higher floor of platform"),
            # Included fragments are read.
            ("from a fragment", "platform/ML/detail/Kernels.inc", '"platform/Desktop/Unit.h"',
             "includes platform/Desktop/Unit.h from a higher floor of platform"),
        ]
        for what, file, include, complaint in cases:
            with self.subTest(what):
                self.write(file, f"#pragma once\n#include {include}\n")
                status, output = self.run_check()
                self.write(file)
                self.assertEqual(status, 1, output)
                self.assertIn(f"{file}:2: {complaint}", output)

    def test_an_include_through_a_macro_is_read(self):
        # (what, files written, the file whose include is judged, its complaint; None: it passes)
        cases = [
            ("defined in the file", {"Murmel/data/Unit.h": '#pragma once\n#define UP "Murmel/transcription/Unit.h"\n#include UP\n'},
             "Murmel/data/Unit.h:3: includes Murmel/transcription/Unit.h from a higher floor of Murmel"),
            ("defined in another header, in angle brackets",
             {"platform/System/Paths.h": "#pragma once\n#define HUB_UNIT <Hub/Unit.h>\n",
              "platform/System/Unit.cc": '#include "platform/System/Paths.h"\n#include HUB_UNIT\n'},
             "platform/System/Unit.cc:2: includes Hub/Unit.h from a higher floor"),
            ("through another macro, beside the file",
             {"templates/Top.h": '#pragma once\n#define NEXT "Environment.h"\n#define CHOSEN NEXT\n#include CHOSEN\n'},
             "templates/Top.h:4: includes templates/Environment.h from a higher floor of templates"),
            ("a macro that names no file",
             {"Murmel/audio/Unit.cpp": '#define PICK(x) #x\n#include PICK(Murmel/Top.h)\n'},
             "Murmel/audio/Unit.cpp:2: includes through PICK, which names no file the check can read"),
            ("downward", {"Murmel/Top.h": '#pragma once\n#define DOWN "Murmel/data/Unit.h"\n#include DOWN\n'}, None),
        ]
        for what, files, complaint in cases:
            with self.subTest(what):
                before = {file: (self.root / file).read_text() if (self.root / file).exists() else None for file in files}
                for file, text in files.items():
                    self.write(file, text)
                try:
                    status, output = self.run_check()
                finally:
                    for file, text in before.items():
                        if text is None:
                            (self.root / file).unlink()
                        else:
                            self.write(file, text)
                if complaint is None:
                    self.assertEqual(status, 0, output)
                else:
                    self.assertEqual(status, 1, output)
                    self.assertIn(complaint, output)

    def test_every_suffix_of_c_and_cpp_is_read(self):
        for suffix in [".cc", ".cxx", ".c++", ".C", ".c", ".hpp", ".hh", ".CPP", ".ixx", ".cppm", ".ipp", ".tcc", ".tpp",
                       ".h++", ".def"]:
            with self.subTest(suffix):
                file = f"Murmel/data/Unit{suffix}"
                self.write(file, '#include "Murmel/transcription/Unit.h"\n')
                status, output = self.run_check()
                (self.root / file).unlink()
                self.assertEqual(status, 1, output)
                self.assertIn(f"{file}:1: includes Murmel/transcription/Unit.h from a higher floor of Murmel", output)

    def test_every_spelling_of_an_include_directive_is_read(self):
        up = '"Murmel/transcription/Unit.h"'
        # (what, the file's text, the line of the include; None: there is none)
        cases = [
            ("no blank before the name", f"#include{up}\n", 1),
            ("a comment before the name", f"#include /*c*/ {up}\n", 1),
            ("a comment before the directive's name", f"# /* c */ include {up}\n", 1),
            ("a continued line", f"#include \\\n{up}\n", 1),
            ("a continued directive name", f"#inc\\\nlude {up}\n", 1),
            ("the digraph", f"%:include {up}\n", 1),
            ("the digraph, spaced", f"  %: include <Murmel/transcription/Unit.h>\n", 1),
            ("after a string holding a comment's start", f'const char* a = "/*";\n#include {up}\n', 2),
            ("after a raw string over lines", f'auto a = R"x(\n"/*)x";\n#include {up}\n', 3),
            ("inside a comment over lines", f"/*\n#include {up}\n*/\n", None),
            ("inside a raw string", f'auto a = R"(\n#include {up}\n)";\n', None),
            # A digit separator opens no character literal; a prefix ending in a digit still does.
            ("after a digit separator, a quote in the comment", f"const long n = 64'000;  // the user's /*\n#include {up}\n", 2),
            ("after a separator in a hexadecimal number", f'auto f = 0x1\'F; auto s = "\'/*";\n#include {up}\n', 2),
            ("after a separator in a number that starts with its point", f'double d = .5\'0; auto s = "\'/*";\n#include {up}\n', 2),
            ("after a character literal with the prefix u8", f'char a = u8\'a\'; auto s = "\'/*";\n#include {up}\n', 2),
            ("inside a comment after a digit separator", f"int n = 1'000;  /* it's\n#include {up}\n*/\n", None),
        ]
        file = "Murmel/data/Unit.cpp"
        for what, text, line in cases:
            with self.subTest(what):
                self.write(file, text)
                status, output = self.run_check()
                (self.root / file).unlink()
                if line is None:
                    self.assertEqual(status, 0, output)
                else:
                    self.assertEqual(status, 1, output)
                    self.assertIn(f"{file}:{line}: includes Murmel/transcription/Unit.h from a higher floor of Murmel", output)

    def test_a_file_on_no_floor_fails(self):
        for library, file in [("Murmel", "Murmel/lost/Unit.h"), ("Parlet", "Parlet/lost/Unit.h"),
                              ("platform", "platform/Lost/Unit.inc")]:
            with self.subTest(file):
                self.write(file)
                status, output = self.run_check()
                (self.root / file).unlink()
                self.assertEqual(status, 1, output)
                self.assertIn(f"{file}: stands on no sub-floor of {library}", output)

    def test_a_lower_template_floor_including_a_higher_one_fails(self):
        # Each floor of the template engine against the one above it, and detail/ against the value;
        # the same include the other way passes.
        cases = [
            ("detail/ below the tokens", "templates/detail/Unit.h", "templates/Token.h"),
            ("the lexer below the tree", "templates/Lexer.h", "templates/Ast.h"),
            ("detail/ below the value", "templates/detail/Unit.h", "templates/Value.h"),
            ("the value's formatting below values/", "templates/values/PercentFormat.h", "templates/values/Unit.h"),
            ("the value below member access", "templates/Value.h", "templates/PropertyMembers.h"),
            ("values/ below the interpreter", "templates/values/Unit.h", "templates/InPlace.h"),
            ("the in-place helpers below the interpreter", "templates/InPlace.h", "templates/Interpreter.h"),
            ("the interpreter below the built-ins", "templates/Interpreter.h", "templates/builtins/Unit.h"),
        ]

        def check_with(file, included):
            self.write(file, f'#pragma once\n#include "{included}"\n')
            try:
                return self.run_check()
            finally:
                self.write(file)

        for what, lower, higher in cases:
            with self.subTest(what):
                status, output = check_with(lower, higher)
                self.assertEqual(status, 1, output)
                self.assertIn(f"{lower}:2: includes {higher} from a higher floor of templates", output)
                status, output = check_with(higher, lower)
                self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()

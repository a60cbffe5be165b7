"""Where the built program looks for quillpost.cfg: under its name (the current directory),
then in the user's configuration directory ($XDG_CONFIG_HOME/quillpost, else
$HOME/.config/quillpost), then in $ETC (/etc when unset). The settings line tells which file
was read, since each place's file names a server of its own.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_config_places
"""

import unittest

from harness import BANNER, Workspace, lines


class ConfigurationPlacesTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(self.ws.cleanup)
        root = self.ws.root
        self.dirs = {
            "cwd": root,
            "xdg": root / "xdg" / "quillpost",
            "home": root / "home" / ".config" / "quillpost",
            "etc": root / "etc",
        }
        for path in self.dirs.values():
            path.mkdir(parents=True, exist_ok=True)

    def put(self, place, text=None):
        path = self.dirs[place] / "quillpost.cfg"
        path.write_text(text or "[global]\nsmtphost=%s-host\nmyemail=%s@example.org\n"
                        % (place, place))
        return path

    def run_program(self, xdg="set", home="set"):
        """Runs "quillpost ?"; the variables are "set" to the workspace's place, or a value."""
        values = {"XDG_CONFIG_HOME": str(self.ws.root / "xdg") if xdg == "set" else xdg,
                  "HOME": str(self.ws.root / "home") if home == "set" else home,
                  "ETC": str(self.dirs["etc"])}
        return self.ws.run("?", env=self.ws.env(**values), timeout=30)

    def settings_line(self, result):
        out = lines(result.stdout)
        self.assertEqual(out[0], BANNER)
        return out[1] if out[1] else out[2]

    def test_each_place_answers_when_the_earlier_ones_are_empty(self):
        for place in self.dirs:
            self.put(place)
        for place in ["cwd", "xdg", "etc"]:
            with self.subTest(found=place):
                result = self.run_program()
                self.assertEqual(self.settings_line(result),
                                 "using smtp server %s-host, email address %s@example.org."
                                 % (place, place))
                self.assertEqual(result.returncode, 1)  # "?" ends with the usage text
                (self.dirs[place] / "quillpost.cfg").unlink()
        result = self.run_program()
        self.assertEqual(self.settings_line(result),
                         "Aborting program, reason: cannot find quillpost.cfg!")

    def test_home_stands_in_for_an_unset_empty_or_relative_xdg_config_home(self):
        self.put("home")
        self.put("etc")
        for xdg in [None, "", "xdg"]:  # "xdg" resolves from the current directory: not used
            with self.subTest(XDG_CONFIG_HOME=xdg):
                self.put("xdg")
                result = self.run_program(xdg=xdg)
                self.assertEqual(self.settings_line(result),
                                 "using smtp server home-host, email address home@example.org.")
        with self.subTest("neither usable"):
            result = self.run_program(xdg=None, home=None)
            self.assertEqual(self.settings_line(result),
                             "using smtp server etc-host, email address etc@example.org.")

    def test_faulty_file_is_named_by_the_path_it_was_found_under(self):
        path = self.put("xdg", "[global]\nsmtpport=0\n")
        self.put("etc")
        result = self.run_program()
        self.assertEqual(result.stdout.decode(), "%s\n\nAborting program, reason: "
                         "cannot open ini file %s! \n" % (BANNER, path))
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()

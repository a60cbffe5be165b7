"""The manual pages in doc/: they render without a single warning, they name every option the
program knows and every key it reads from quillpost.cfg, every exit code of both ways in, and
the lines that set the usual callers up for the sendmail interface; the example configuration
holds every key with its true default. Options and keys are taken from the sources, so a new one
that is left out of the pages fails here.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_manual_pages
"""

import os
import pathlib
import re
import subprocess
import unittest

from harness import Workspace, lines
from test_startup import usage

SOURCE = pathlib.Path(__file__).resolve().parents[2]
DOC = SOURCE / "doc"
PAGES = [DOC / "quillpost.1", DOC / "quillpost.cfg.5", DOC / "quillpost-sendmail.8"]
SENDMAIL_PAGE = DOC / "quillpost-sendmail.8"

# The sendmail interface's options as its callers use them.
SENDMAIL_OPTIONS = {"-i", "-oi", "-t", "-f", "-r", "-F", "-v", "-bp", "-q", "--", "-o", "-B"}

# The exit codes each page lists: the quillpost command's, and the sendmail interface's
# codes of sysexits.h.
EXIT_CODES = {"quillpost.1": {"0", "1"},
              "quillpost-sendmail.8": {"0", "64", "65", "69", "70", "74", "75", "78"}}

# Lines a reader copies as they stand, as the rendered page shows them.
LINES_TO_COPY = [
    ("quillpost.1", "systemctl --user enable --now quillpost-flush.timer"),
    ("quillpost-sendmail.8", 'set sendmail="/usr/sbin/sendmail -oem -oi"'),
    ("quillpost-sendmail.8", "git config sendemail.smtpserver /usr/sbin/sendmail"),
    ("quillpost-sendmail.8", "sendmail_path = /usr/sbin/sendmail -t -i"),
]


def settings_keys():
    """Every key front/settings.cc reads: ini.ReadX("global", "key", ...) or Helper(ini, "key")."""
    code = (SOURCE / "front" / "settings.cc").read_text()
    keys = set(re.findall(r'"global"\s*,\s*"(\w+)"', code))
    keys |= set(re.findall(r'\w+\(\s*ini\s*,\s*"(\w+)"', code))
    return {key.lower() for key in keys}


def rendered(page):
    """The page as man shows it, in lines wide enough that none is broken."""
    env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")
    return subprocess.run(["man", "-l", str(page)], stdout=subprocess.PIPE, env=env,
                          check=True, timeout=60).stdout.decode()


def program_options():
    """The single-dash options of the usage text, the whole words answered before start-up and
    the first word that chooses the sendmail interface."""
    code = (SOURCE / "app" / "command_line.cc").read_text()
    usage_text = code[code.index("void ShowUsage"):]
    options = set(re.findall(r'"  (-\w)', usage_text))
    options |= set(re.findall(r'word == "(--[\w-]+)"', code))
    sendmail = (SOURCE / "sendmail" / "sendmail.cc").read_text()
    options |= set(re.findall(r'== "(--[\w-]+)"', sendmail))
    return options


def documented_keys():
    return settings_keys()


def tagged_items(page, section=None):
    """The tags of a page's .TP items as plain text: "-f", "--help", "myemail"; only those of
    the section headed `section` when one is named."""
    source = page.read_text().split("\n")
    if section is not None:
        start = source.index(".SH " + section)
        end = next((i for i in range(start + 1, len(source)) if source[i].startswith(".SH ")),
                   len(source))
        source = source[start:end]
    tags = set()
    for previous, line in zip(source, source[1:]):
        if previous.strip() == ".TP":
            first = re.sub(r"^\.\w+\s+", "", line).split()[0].strip('"')
            tags.add(first.replace("\\-", "-").replace("\\%", ""))
    return tags


class ManualPagesTest(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        for page in PAGES:
            for command in (["groff", "-man", "-ww", "-z", str(page)],
                            ["man", "--warnings", "-l", str(page)]):
                with self.subTest(page=page.name, command=command[0]):
                    result = subprocess.run(command, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=env, timeout=60)
                    self.assertEqual(result.stderr.decode(), "")
                    self.assertEqual(result.returncode, 0)

    def test_sources_are_read(self):
        # Guards the extraction itself: a pattern that stopped matching would pass everything.
        self.assertLessEqual({"myemail", "myhost", "smtphost", "smtpport", "timeout",
                              "prompttimeout", "editor", "header", "footer", "queuelifetime",
                              "aliases", "maildomain"}, settings_keys())
        self.assertLessEqual({"-f", "-i", "-s", "-h", "-d", "--help", "--version", "--sendmail"},
                             program_options())

    def test_every_option_is_described(self):
        tags = {re.match(r"-\w|--[\w-]+", tag).group(0)
                for tag in tagged_items(DOC / "quillpost.1") if tag.startswith("-")}
        self.assertEqual(program_options() - tags, set())
        self.assertEqual(SENDMAIL_OPTIONS - tagged_items(SENDMAIL_PAGE, "OPTIONS"), set())

    def test_every_settings_key_is_described(self):
        self.assertEqual(documented_keys() - tagged_items(DOC / "quillpost.cfg.5"), set())

    def test_every_exit_code_is_described(self):
        for name, codes in EXIT_CODES.items():
            with self.subTest(page=name):
                self.assertEqual(tagged_items(DOC / name, "EXIT STATUS"), codes)

    def test_lines_to_copy_appear_as_they_stand(self):
        for name, line in LINES_TO_COPY:
            with self.subTest(page=name, line=line):
                self.assertIn(line, [text.strip() for text in rendered(DOC / name).split("\n")])

    def test_pages_carry_the_program_version(self):
        header = (SOURCE / "app" / "run.h").read_text()
        version = re.search(r'kVersionText = "([^"]+)"', header).group(1)
        for page in PAGES:
            with self.subTest(page=page.name):
                title = page.read_text().split("\n")[0]
                self.assertIn('"Quillpost %s"' % version, title)

    def test_example_configuration_holds_every_key_with_its_default(self):
        example = (DOC / "quillpost.cfg.example").read_text()
        commented = set(re.findall(r"^#(\w+)=", example, re.M))
        self.assertEqual(documented_keys() - commented, set())
        # As shipped every key is commented out; with every key set to the value shown the
        # program must behave the same, so the values shown are the defaults.
        uncommented = re.sub(r"^#(\w+=)", r"\1", example, flags=re.M)
        defaults = "using smtp server , email address an email."
        for text in (example, uncommented):
            with self.subTest(uncommented=text is uncommented), \
                    Workspace(config_text=text) as ws:
                result = ws.run("?", timeout=30)
                out = lines(result.stdout)
                self.assertEqual(out[1], defaults)
                self.assertEqual("\n".join(out[2:]), usage("tedit.exe"))
                self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()

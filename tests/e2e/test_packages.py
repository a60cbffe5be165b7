"""Quillpost as a distribution would ship it. The source tree is configured afresh (the default
build, without the tests), built once, installed with `cmake --install` and packed with CPack
into the Debian packages quillpost and quillpost-mta; lintian must find no error and no warning
in them, their fields and files are checked, and the program runs from where they put it.

The build under test does not matter here, so a run against a sanitizer build (whose flags the
packages never see) skips all this rather than build it a second time.

Run: cd tests/e2e && /usr/bin/python3 -m unittest -v test_packages
"""

import configparser
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import BANNER, BINARY, Workspace, sanitizers_of
from support.aiosmtpd_server import RecordingSmtpServer

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD_UNDER_TEST = pathlib.Path(os.environ.get("QUILLPOST_BUILD_DIR")
                                or pathlib.Path(BINARY).parent)
CMAKE = os.environ.get("QUILLPOST_CMAKE") or "cmake"
CPACK = os.environ.get("QUILLPOST_CPACK") or "cpack"

# The package version is the program's, with "~" so that a beta sorts before its release.
VERSION = re.sub(r"(\d)([a-z])", r"\1~\2", BANNER.rsplit(" ", 1)[1])
MTA_RELATION = "mail-transport-agent"

PAGES = {"usr/share/man/man1/quillpost.1.gz": "quillpost.1",
         "usr/share/man/man5/quillpost.cfg.5.gz": "quillpost.cfg.5",
         "usr/share/man/man8/quillpost-sendmail.8.gz": "quillpost-sendmail.8"}
UNITS = "usr/lib/systemd/user/"
EXAMPLE = "usr/share/doc/quillpost/quillpost.cfg.example"

# Each package's files, and where each link points (None for a file).
PACKAGE_FILES = {
    "quillpost": dict.fromkeys([
        "usr/bin/quillpost", *PAGES, EXAMPLE,
        "usr/share/doc/quillpost/copyright", "usr/share/doc/quillpost/changelog.gz",
        UNITS + "quillpost-flush.service", UNITS + "quillpost-flush.timer"]),
    "quillpost-mta": {
        "usr/sbin/sendmail": "../bin/quillpost",
        "usr/bin/mailq": "quillpost",
        "usr/share/man/man8/sendmail.8.gz": "quillpost-sendmail.8.gz",
        "usr/share/man/man1/mailq.1.gz": "../man8/quillpost-sendmail.8.gz",
        "usr/share/doc/quillpost-mta/copyright": None,
        "usr/share/doc/quillpost-mta/changelog.gz": None},
}

# What the units must say, section and key.
UNIT_SETTINGS = {
    "quillpost-flush.service": {("Service", "Type"): "oneshot",
                                ("Service", "ExecStart"): "/usr/bin/quillpost --flush"},
    "quillpost-flush.timer": {("Timer", "OnCalendar"): "*:0/15",
                              ("Timer", "Persistent"): "true",
                              ("Install", "WantedBy"): "timers.target"},
}

# The hardening Debian builds with, as the packaged binary shows it: (what, readelf options,
# a pattern its output must match).
HARDENING = [
    ("position-independent executable", "-h", r"Type:\s+DYN"),
    ("PIE flag", "-d", r"FLAGS_1\)\s+Flags:.*\bPIE\b"),
    ("read-only relocations", "-lW", r"\bGNU_RELRO\b"),
    ("bound at start", "-d", r"\(FLAGS\)\s+.*\bBIND_NOW\b|FLAGS_1\)\s+Flags:.*\bNOW\b"),
    ("fortified calls", "--dyn-syms", r"\b__\w+_chk@"),
    ("stack protector", "--dyn-syms", r"\b__stack_chk_fail@"),
]

# The libraries of the default build that the system shares: a security update of OpenSSL or
# the C++ runtime reaches the program without a rebuild.
SHARED_SONAMES = ["libssl.so.3", "libcrypto.so.3", "libstdc++.so.6"]


def run(*command, cwd=None, timeout=300):
    result = subprocess.run([str(part) for part in command], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (command, result.stdout.decode(),
                                                    result.stderr.decode()))
    return result.stdout.decode()


def tree(root):
    """{path below root: link target, or None for a file} for everything but directories."""
    return {str(path.relative_to(root)): (os.readlink(path) if path.is_symlink() else None)
            for path in root.rglob("*") if path.is_symlink() or not path.is_dir()}


def fields(deb):
    """The one-line fields of a package's control file."""
    return dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "--field", deb), re.M))


def names(relation):
    """"a (>= 1), b" -> {"a", "b"}"""
    return {entry.split()[0] for entry in relation.split(", ")} if relation else set()


def packages_holding(sonames):
    """The packages of this architecture that hold the shared libraries named."""
    arch = run("dpkg", "--print-architecture").strip()
    packages = set()
    for soname in sonames:
        for line in run("dpkg", "-S", "*/" + soname).splitlines():
            package = line.split(": ", 1)[0]
            if package.endswith(":" + arch):
                packages.add(package[:-len(arch) - 1])
    return packages


def expected_dependencies(binary):
    """The packages of the libraries the binary is linked with, and of those it loads by name
    while it runs (GNU SASL, for a login), which dpkg-shlibdeps cannot see."""
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", binary)))
    loaded = {name.decode() for name in
              re.findall(rb"lib[a-z0-9_+-]+\.so\.[0-9]+", pathlib.Path(binary).read_bytes())}
    if not any(name.startswith("libgsasl.so.") for name in loaded):
        raise AssertionError("the binary names no libgsasl.so: %s" % sorted(loaded))
    return packages_holding(needed | loaded)


def gunzipped(path):
    return gzip.decompress(path.read_bytes()).decode()


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each {field: value}."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        paragraph, field = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and field:
                paragraph[field] += "\n" + line.strip()
            else:
                field, value = line.split(":", 1)
                paragraph[field] = value.strip()
        paragraphs.append(paragraph)
    return paragraphs


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sanitizers = sanitizers_of(BUILD_UNDER_TEST)
        if sanitizers:
            raise unittest.SkipTest("the build under test has sanitizers (%s); the packages are "
                                    "checked with the plain build" % sanitizers)
        for tool in ("lintian", "dpkg-deb", "dpkg-shlibdeps", "readelf", "ldd"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is missing (scripts/test installs it)" % tool)
        scratch = tempfile.TemporaryDirectory(prefix="quillpost-packages-")
        cls.addClassCleanup(scratch.cleanup)
        cls.scratch = pathlib.Path(scratch.name)
        cls.build = cls.scratch / "build"
        run(CMAKE, "-S", SOURCE, "-B", cls.build, "-DBUILD_TESTING=OFF")
        # Behind the other tests that run meanwhile: some of them keep time.
        run("nice", "-n", "10", CMAKE, "--build", cls.build, "-j2", timeout=480)
        cls.binary = cls.build / "quillpost"
        out = cls.scratch / "debs"
        run(CPACK, "--config", cls.build / "CPackConfig.cmake", "-B", out)
        cls.debs = {fields(deb)["Package"]: deb for deb in out.glob("*.deb")}
        # Each package on its own, and both in one root as a system would have them.
        cls.unpacked = {}
        cls.root = cls.scratch / "root"
        for package, deb in cls.debs.items():
            cls.unpacked[package] = cls.scratch / package
            for place in (cls.unpacked[package], cls.root):
                run("dpkg", "-x", deb, place)

    def test_default_build_links_the_shared_runtime(self):
        listing = run("ldd", self.binary)
        for soname in SHARED_SONAMES:
            with self.subTest(soname=soname):
                self.assertRegex(listing, r"(?m)^\s+%s => /" % re.escape(soname))

    def test_lintian_finds_no_error_and_no_warning(self):
        self.assertEqual(set(self.debs), set(PACKAGE_FILES))
        result = subprocess.run(["lintian", "-EvIL", "+pedantic", "--fail-on", "error,warning",
                                 *map(str, self.debs.values())],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        tags = re.findall(r"^([A-Z]): (\S+): (.*)$", result.stdout.decode(), re.M)
        # Information and pedantic notes may stand; they are shown, not held against the build.
        for severity, package, tag in tags:
            if severity not in "EW":
                print("lintian %s: %s: %s" % (severity, package, tag), file=sys.stderr)
        self.assertEqual([tag for tag in tags if tag[0] in "EW"], [])
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())

    def test_control_fields(self):
        program, mta = fields(self.debs["quillpost"]), fields(self.debs["quillpost-mta"])
        arch = run("dpkg", "--print-architecture").strip()
        for name, values, expected in [
                ("quillpost", program, {"Version": VERSION, "Architecture": arch,
                                        "Section": "mail", "Priority": "optional",
                                        "Recommends": "ca-certificates"}),
                ("quillpost-mta", mta, {"Version": VERSION, "Architecture": "all",
                                        "Section": "mail", "Priority": "optional",
                                        "Source": "quillpost",
                                        "Depends": "quillpost (= %s)" % VERSION,
                                        "Provides": MTA_RELATION, "Conflicts": MTA_RELATION,
                                        "Replaces": MTA_RELATION})]:
            with self.subTest(package=name):
                self.assertEqual({key: values.get(key) for key in expected}, expected)
                self.assertTrue(values.get("Maintainer", "").strip())
        # What the binary is linked with, as dpkg-shlibdeps finds it, and GNU SASL.
        depends = names(program["Depends"])
        self.assertLessEqual({"libc6", "libssl3", "libstdc++6"}, depends)
        self.assertEqual(depends, expected_dependencies(self.binary))
        self.assertNotIn("Recommends", mta)

    def test_package_contents(self):
        for package, expected in PACKAGE_FILES.items():
            with self.subTest(package=package):
                self.assertEqual(tree(self.unpacked[package]), expected)
        program = self.unpacked["quillpost"]
        for name, source in PAGES.items():
            with self.subTest(page=name):
                self.assertEqual(gunzipped(program / name), (SOURCE / "doc" / source).read_text())
        self.assertEqual((program / EXAMPLE).read_text(),
                         (SOURCE / "doc" / "quillpost.cfg.example").read_text())
        for unit, settings in UNIT_SETTINGS.items():
            parser = configparser.ConfigParser(interpolation=None)
            parser.optionxform = str
            parser.read_string((program / UNITS / unit).read_text())
            with self.subTest(unit=unit):
                self.assertEqual({key: parser.get(*key, fallback=None) for key in settings},
                                 settings)

    def test_copyright_and_changelog(self):
        for package in PACKAGE_FILES:
            doc = self.unpacked[package] / "usr/share/doc" / package
            with self.subTest(package=package):
                header, *paragraphs = dep5_paragraphs((doc / "copyright").read_text())
                self.assertEqual(header["Format"],
                                 "https://www.debian.org/doc/packaging-manuals/"
                                 "copyright-format/1.0/")
                files = [p for p in paragraphs if "Files" in p]
                self.assertEqual([(p["Files"], p["Copyright"], p["License"]) for p in files],
                                 [("*", files[0]["Copyright"], "MIT")])
                self.assertIn("Quillpost developers", files[0]["Copyright"])
                licenses = [p for p in paragraphs if "Files" not in p]
                self.assertEqual([p["License"].split("\n")[0] for p in licenses], ["MIT"])
                self.assertIn("Permission is hereby granted", licenses[0]["License"])
                # The latest entry is for this version, in Debian's format.
                changelog = gunzipped(doc / "changelog.gz")
                self.assertRegex(changelog.split("\n")[0],
                                 r"^quillpost \(%s\) \S+; urgency=\w+$" % re.escape(VERSION))

    def test_packaged_binary_is_hardened_and_stripped(self):
        binary = self.unpacked["quillpost"] / "usr/bin/quillpost"
        for what, option, pattern in HARDENING:
            with self.subTest(what=what):
                self.assertRegex(run("readelf", option, "-W", binary), pattern)
        sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run("readelf", "-SW", binary), re.M))
        self.assertEqual(sections & {".symtab", ".comment", ".note", ".debug_info"}, set())

    def test_program_runs_from_the_packages(self):
        binary = self.root / "usr/bin/quillpost"
        version = subprocess.run([binary, "--version"], stdout=subprocess.PIPE, timeout=30)
        self.assertEqual((version.returncode, version.stdout.decode()), (0, BANNER + "\n"))
        # Every link of the system's sendmail leads to something the two packages hold.
        for link in PACKAGE_FILES["quillpost-mta"]:
            with self.subTest(link=link):
                self.assertTrue((self.root / link).resolve().is_file())
        for command in ("usr/sbin/sendmail", "usr/bin/mailq"):
            self.assertEqual((self.root / command).resolve(), binary)

    def test_message_through_the_sendmail_link(self):
        server = RecordingSmtpServer().start()
        self.addCleanup(server.stop)
        ws = Workspace()
        self.addCleanup(ws.cleanup)
        # Found where a user keeps it: nothing in the current directory or ETC.
        config = ws.root / "config" / "quillpost" / "quillpost.cfg"
        config.parent.mkdir(parents=True)
        config.write_text("[global]\nmyemail=ann@example.org\nmyhost=client.example\n"
                          "smtphost=127.0.0.1\nsmtpport=%d\ntimeout=5\n" % server.port)
        (ws.root / "etc").mkdir()
        result = subprocess.run([self.root / "usr/sbin/sendmail", "-i", "bob@example.test"],
                                input=b"Subject: x\n\nhi\n", cwd=ws.root,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=ws.env(ETC=str(ws.root / "etc")), timeout=60,
                                start_new_session=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        [message] = server.wait_for_messages(1)
        self.assertEqual((message.mail_from, message.rcpt_tos),
                         ("ann@example.org", ["bob@example.test"]))
        self.assertIn(b"Subject: x\r\n", message.data)
        self.assertTrue(message.data.endswith(b"\r\n\r\nhi\r\n"), message.data)
        self.assertEqual(ws.queue_entries(), [])

    def test_install_tree(self):
        # A plain install leaves out the sendmail links, which take over the system's mail;
        # they come with their component. The unit names the program where it was installed.
        program = {name.removeprefix("usr/"): target
                   for name, target in PACKAGE_FILES["quillpost"].items()}
        mta = {name.removeprefix("usr/"): target
               for name, target in PACKAGE_FILES["quillpost-mta"].items()}
        prefix = self.scratch / "prefix"
        for extra, expected in [([], program), (["--component", "mta"], program | mta)]:
            with self.subTest(extra=extra):
                run(CMAKE, "--install", self.build, "--prefix", prefix, *extra)
                self.assertEqual(tree(prefix), expected)
        service = (prefix / "lib/systemd/user/quillpost-flush.service").read_text()
        self.assertIn("\nExecStart=%s/bin/quillpost --flush\n" % prefix, service)
        version = subprocess.run([prefix / "bin/quillpost", "--version"],
                                 stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(version.stdout.decode(), BANNER + "\n")


if __name__ == "__main__":
    unittest.main()

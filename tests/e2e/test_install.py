"""What `cmake --install` puts in place and what the Debian package made by CPack holds,
for the build tree the tests run from (QUILLPOST_BUILD_DIR, else the binary's directory).

Run: cd tests/e2e && QUILLPOST=<build>/quillpost /usr/bin/python3 -m unittest -v test_install
"""

import gzip
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

from harness import BANNER, BINARY

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUILLPOST_BUILD_DIR") or pathlib.Path(BINARY).parent)
CMAKE = os.environ.get("QUILLPOST_CMAKE") or "cmake"
CPACK = os.environ.get("QUILLPOST_CPACK") or "cpack"

PAGES = {"share/man/man1/quillpost.1": "quillpost.1",
         "share/man/man5/quillpost.cfg.5": "quillpost.cfg.5"}
EXAMPLE = "share/doc/quillpost/quillpost.cfg.example"


def run(*command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=300)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (command, result.stdout.decode(),
                                                    result.stderr.decode()))
    return result.stdout.decode()


def files_below(root):
    return {str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir()}


def page_text(path):
    """A manual page's source, whether installed compressed or not."""
    return (gzip.decompress(path.read_bytes()) if path.suffix == ".gz"
            else path.read_bytes()).decode()


def installed_name(names, page):
    """The page as installed: `page` or `page`.gz, whichever is among `names`."""
    found = [name for name in names if name in (page, page + ".gz")]
    if len(found) != 1:
        raise AssertionError("%s: expected once, found %s" % (page, found))
    return found[0]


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


def linked_packages(binary):
    """The sonames the binary is linked with, and the packages that hold them."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", binary))
    return needed, packages_holding(needed)


def loaded_sonames(binary):
    """The sonames written in the binary: those it is linked with, and those it loads by name
    while it runs (GNU SASL, for a login)."""
    return sorted({name.decode() for name in
                   re.findall(rb"lib[a-z0-9_+-]+\.so\.[0-9]+", pathlib.Path(binary).read_bytes())})


class InstallTest(unittest.TestCase):
    def setUp(self):
        if not (BUILD / "CMakeCache.txt").is_file():
            self.fail("no build tree at %s; set QUILLPOST_BUILD_DIR" % BUILD)
        scratch = tempfile.TemporaryDirectory(prefix="quillpost-install-")
        self.addCleanup(scratch.cleanup)
        self.scratch = pathlib.Path(scratch.name)

    def assertTreeHolds(self, root, names):
        """The program, both pages and the example, and nothing else, under `root`."""
        page_names = {installed_name(names, page) for page in PAGES}
        self.assertEqual(names, {"bin/quillpost", EXAMPLE} | page_names)
        for name in page_names:
            source = SOURCE / "doc" / PAGES[name.removesuffix(".gz")]
            self.assertEqual(page_text(root / name), source.read_text(), name)
        self.assertEqual((root / EXAMPLE).read_text(),
                         (SOURCE / "doc" / "quillpost.cfg.example").read_text())
        binary = root / "bin" / "quillpost"
        self.assertTrue(os.access(binary, os.X_OK))
        version = subprocess.run([binary, "--version"], stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(version.stdout.decode(), BANNER + "\n")

    def test_install_tree(self):
        prefix = self.scratch / "prefix"
        run(CMAKE, "--install", str(BUILD), "--prefix", str(prefix))
        self.assertTreeHolds(prefix, files_below(prefix))

    def test_debian_package(self):
        out = self.scratch / "package"
        run(CPACK, "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out))
        debs = list(out.glob("*.deb"))
        self.assertEqual(len(debs), 1, debs)
        deb = str(debs[0])

        fields = dict(re.findall(r"^ (\S+): (.*)$", run("dpkg-deb", "--info", deb), re.M))
        self.assertEqual(fields["Package"], "quillpost")
        # The package version is the program's, with "~" so a beta sorts before its release.
        self.assertEqual(fields["Version"],
                         re.sub(r"(\d)([a-z])", r"\1~\2", BANNER.rsplit(" ", 1)[1]))
        for field in ("Maintainer", "Description", "Section", "Architecture"):
            self.assertTrue(fields.get(field, "").strip(), field)
        depends = {entry.split()[0] for entry in fields["Depends"].split(", ")}
        needed, expected = linked_packages(BINARY)
        self.assertIn("libc6", expected, needed)
        # A library the program loads only when it needs it is no less a dependency.
        loaded = loaded_sonames(BINARY)
        self.assertTrue(any(name.startswith("libgsasl.so.") for name in loaded), loaded)
        expected |= packages_holding(loaded)
        self.assertEqual(depends, expected)

        listing = run("dpkg-deb", "--contents", deb)
        names = {line.split()[-1].removeprefix("./usr/") for line in listing.splitlines()
                 if not line.startswith("d")}
        unpacked = self.scratch / "unpacked"
        run("dpkg-deb", "--extract", deb, str(unpacked))
        self.assertTreeHolds(unpacked / "usr", names)


if __name__ == "__main__":
    unittest.main()

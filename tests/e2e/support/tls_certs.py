"""Throw-away certificates for TLS tests, made with the openssl command.

    with TlsCertificates() as certs:
        server = RecordingSmtpServer(tls_context=certs.server_context())
        ...quillpost with tlstrustfile=certs.ca_cert...

In a private temporary directory (removed on leaving), each as NAME.pem
with its key in NAME.key:

  ca           a certificate authority
  server       localhost, 127.0.0.1 and ::1, issued by ca
  self-signed  localhost and 127.0.0.1, its own issuer
  wrong-name   wrong-name.example.test only, issued by ca

Keys are P-256, so making all four takes a fraction of a second.
"""

import hashlib
import os
import shutil
import ssl
import subprocess
import tempfile
import warnings

OPENSSL = "/usr/bin/openssl"

# req insists on a configuration; this one asks nothing and adds nothing,
# so every extension below is exactly what the certificate holds.
_REQ_CONFIG = "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"

_LEAF = ["-addext", "basicConstraints=CA:FALSE",
         "-addext", "extendedKeyUsage=serverAuth"]

# name: (common name, subject alternative names, issued by the CA)
_CERTIFICATES = {
    "server": ("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", True),
    "self-signed": ("localhost", "DNS:localhost,IP:127.0.0.1", False),
    "wrong-name": ("wrong-name.example.test", "DNS:wrong-name.example.test",
                   True),
}


def fingerprint(cert_path, colons=False):
    """SHA-256 over the certificate's DER form: lower-case hex, or with
    colons=True upper-case pairs joined by colons (as openssl prints it)."""
    with open(cert_path, encoding="ascii") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest()
    if not colons:
        return digest
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2)).upper()


class TlsCertificates:
    """Context manager: makes the certificates on entry (or start())."""

    def __init__(self, days=7):
        self.days = days
        self.directory = None

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="quillpost-certs-")
        try:
            self._make()
        except BaseException:
            self.cleanup()
            raise
        return self

    def cleanup(self):
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
        return False

    # ------------------------------------------------------------ files
    def cert(self, name):
        return os.path.join(self.directory, name + ".pem")

    def key(self, name):
        return os.path.join(self.directory, name + ".key")

    @property
    def ca_cert(self):
        """The file to trust (tlstrustfile)."""
        return self.cert("ca")

    def fingerprint(self, name, colons=False):
        return fingerprint(self.cert(name), colons)

    # --------------------------------------------------------- contexts
    def server_context(self, name="server", maximum_version=None):
        """An ssl.SSLContext for a server presenting certificate `name`;
        maximum_version (an ssl.TLSVersion) caps what it offers."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert(name), self.key(name))
        if maximum_version is not None:
            with warnings.catch_warnings():
                # Capping at an old version is the point, not an oversight.
                warnings.simplefilter("ignore", DeprecationWarning)
                context.maximum_version = maximum_version
            if maximum_version < ssl.TLSVersion.TLSv1_2:
                # Versions before 1.2 are off at the default security
                # level; such a server must really offer them.
                context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
        return context

    def client_context(self):
        """An ssl.SSLContext for a client that trusts only the CA."""
        return ssl.create_default_context(cafile=self.ca_cert)

    # ------------------------------------------------------------ making
    def _openssl(self, *args):
        subprocess.run([OPENSSL, *args], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60,
                       cwd=self.directory)

    def _request(self, name, common_name, extra):
        config = os.path.join(self.directory, "req.cnf")
        self._openssl(
            "req", "-x509", "-config", config,
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-noenc", "-keyout", self.key(name), "-out", self.cert(name),
            "-days", str(self.days), "-subj", "/CN=" + common_name, *extra)

    def _make(self):
        with open(os.path.join(self.directory, "req.cnf"), "w") as f:
            f.write(_REQ_CONFIG)
        self._request("ca", "Quillpost Test CA", [
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        for name, (common_name, alt_names, issued) in _CERTIFICATES.items():
            issuer = ["-CA", self.ca_cert, "-CAkey", self.key("ca")] \
                if issued else []
            self._request(name, common_name, issuer + _LEAF + [
                "-addext", "subjectAltName=" + alt_names])

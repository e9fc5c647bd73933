#!/usr/bin/env python3
"""Tests of the tessel command-line tool: the real binary on real files.

Usage: test_tool.py --tessel PATH --fixtures DIR [--version V] [--man PAGE]
                    [--emulator 'prog|arg|...'] [unittest arguments, e.g. SignTests]

Containers are checked with tools other than the library: zlib's CRC-32 and
`openssl dgst -sha1 -verify` over the covered range; key fingerprints with
`openssl pkey ... -outform DER` and hashlib; JSON with python's json.

With --token, the cases that sign through a PKCS #11 token run too: a
SoftHSM2 token made in a scratch directory (its own SOFTHSM2_CONF) holding
dev.key imported, an RSA key generated inside it, and dev.pem as a
certificate object; OpenSC's pkcs11-tool exports the generated key's public
half, the independent judge of what that key signed.
"""

import argparse
import atexit
import datetime
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TESSEL = None
FIXTURES = None
VERSION = None
MAN_PAGE = None
EMULATOR = []
TOKEN = None  # a TokenScene with --token
USE_TOKEN = False
LOGIN_COUNTER = None

RC = {
    "RC_OK": 0, "RC_OPEN_FAILED": 2, "RC_READ_FAILED": 3, "RC_WRITE_FAILED": 4,
    "RC_NO_MEMORY": 5, "RC_BAD_MAGIC": 6, "RC_VERSION_TOO_NEW": 7, "RC_OUT_OF_BOUNDS": 8,
    "RC_BAD_CHECKSUM": 9, "RC_SIGN_FAILED": 10, "RC_DEV_CERT_INVALID": 11,
    "RC_SIGNATURE_INVALID": 12,
}


# The DER DigestInfo of a SHA-1 digest up to the digest (RFC 8017, 9.2).
SHA1_DIGEST_INFO_PREFIX = bytes.fromhex("3021300906052b0e03021a05000414")


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def le32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def put_le32(data, offset, value):
    data[offset:offset + 4] = struct.pack("<I", value)


def fix_crc(data):
    put_le32(data, 4, zlib.crc32(bytes(data[8:])) & 0xFFFFFFFF)


def openssl(*args, data=None):
    p = subprocess.run(["openssl"] + list(args), input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), p.stderr.decode()))
    return p.stdout


def key_sha256(path):
    """SHA-256 of the DER SubjectPublicKeyInfo of a PEM key or certificate file."""
    text = read(path)
    if b"CERTIFICATE" in text:
        text = openssl("x509", "-in", path, "-pubkey", "-noout")
    public = b"PRIVATE KEY" not in text
    der = openssl("pkey", *(["-pubin"] if public else []), "-pubout", "-outform", "DER", data=text)
    return hashlib.sha256(der).hexdigest()


def certificate_sha256(path):
    return hashlib.sha256(openssl("x509", "-in", path, "-outform", "DER")).hexdigest()


def pki(name):
    return fixture(os.path.join("pki", name))


def rfc3339(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def x509_fields(path):
    """What `openssl x509` says of a certificate, in the tool's report's terms."""
    out = openssl("x509", "-in", path, "-noout", "-nameopt", "RFC2253", "-subject", "-issuer", "-serial",
                  "-startdate", "-enddate", "-fingerprint", "-sha256").decode()
    f = dict(line.split("=", 1) for line in out.splitlines())
    iso = lambda t: datetime.datetime.strptime(t, "%b %d %H:%M:%S %Y GMT").strftime("%Y-%m-%dT%H:%M:%SZ")
    text = openssl("x509", "-in", path, "-noout", "-text").decode()
    return {"subject": f["subject"], "issuer": f["issuer"], "serial": f["serial"],
            "not_before": iso(f["notBefore"]), "not_after": iso(f["notAfter"]),
            "key": {"type": "RSA" if "rsaEncryption" in text else "?",
                    "bits": int(text.split("Public-Key: (")[1].split(" bit")[0]), "sha256": key_sha256(path)},
            "sha256": f["sha256 Fingerprint"].replace(":", "").lower()}


def build_package(image, key, sign_type, cert=None):
    """A container made without the library: python for the layout and the
    CRC-32, openssl for the signature."""
    body = struct.pack("<II", 1, sign_type)
    if cert is not None:
        body += struct.pack("<I", len(cert)) + cert
    body += struct.pack("<I", len(image)) + image
    with tempfile.NamedTemporaryFile() as covered:
        covered.write(body)
        covered.flush()
        signature = openssl("dgst", "-sha1", "-sign", key, covered.name)
    rest = body + struct.pack("<I", len(signature)) + signature
    return b"RUNE" + struct.pack("<I", zlib.crc32(rest) & 0xFFFFFFFF) + rest


def previous_package(words):
    """A package that stands at an output before a run: the overwrite guard
    takes it for one, and a refused run must leave it byte for byte."""
    return build_package(words, fixture("rsa2048.key"), 1)


def parse_container(data, certificate_layout):
    """Splits a container the writer produced exactly (an independent reader)."""
    pos = 16
    cert = None
    if certificate_layout:
        c = le32(data, pos)
        cert = data[pos + 4:pos + 4 + c]
        pos += 4 + c
    n = le32(data, pos)
    image = data[pos + 4:pos + 4 + n]
    end_of_image = pos + 4 + n
    s = le32(data, end_of_image)
    signature = data[end_of_image + 4:end_of_image + 4 + s]
    assert end_of_image + 4 + s == len(data), "file does not end after the signature"
    return {"cert": cert, "image": image, "signature": signature,
            "covered": data[8:end_of_image], "type": le32(data, 12)}


class TokenScene:
    """The software token, made once per test process and removed at its end."""

    # Test values for a token that lives as long as the test process.  They
    # reach softhsm2-util and pkcs11-tool on command lines that are not
    # echoed, and the tool through a 0600 file in the scratch directory.
    PIN = "271828"
    WRONG_PIN = "314159"
    SO_PIN = "16180339"

    def __init__(self, login_counter):
        self.dir = tempfile.mkdtemp(prefix="tessel-token-")
        atexit.register(shutil.rmtree, self.dir, True)
        self.module = self.find_module()
        # A module in front of the token that logs each C_Login it passes on.
        self.login_counter = login_counter
        self.login_log = os.path.join(self.dir, "logins")
        os.environ["TESSEL_TEST_REAL_MODULE"] = self.module
        os.environ["TESSEL_TEST_LOGIN_LOG"] = self.login_log
        conf = os.path.join(self.dir, "softhsm2.conf")
        os.mkdir(os.path.join(self.dir, "tokens"), 0o700)
        write(conf, b"directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
              % os.path.join(self.dir, "tokens").encode())
        os.environ["SOFTHSM2_CONF"] = conf
        os.environ.pop("TESSEL_PKCS11_PIN", None)
        os.environ.pop("TESSEL_PKCS11_MODULE", None)
        self.pin_file = os.path.join(self.dir, "pin")
        fd = os.open(self.pin_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (self.PIN + "\n").encode())
        os.close(fd)
        p8, der = os.path.join(self.dir, "dev.p8"), os.path.join(self.dir, "dev.der")
        pub_der = os.path.join(self.dir, "generated.pub.der")
        self.generated_pub = os.path.join(self.dir, "generated.pub")
        tool = ["pkcs11-tool", "--module", self.module, "--token-label", "release"]
        login = tool + ["--login", "--pin", self.PIN]
        for step in (
                ["softhsm2-util", "--init-token", "--free", "--label", "release", "--so-pin", self.SO_PIN,
                 "--pin", self.PIN],
                ["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", fixture("dev.key"), "-out", p8],
                ["softhsm2-util", "--import", p8, "--token", "release", "--label", "fw-imported", "--id", "01",
                 "--pin", self.PIN],
                login + ["--keypairgen", "--key-type", "rsa:2048", "--label", "fw-signing", "--id", "02",
                         "--usage-sign"],
                ["openssl", "x509", "-in", fixture("dev.pem"), "-outform", "DER", "-out", der],
                login + ["--write-object", der, "--type", "cert", "--label", "dev-cert", "--id", "01"],
                tool + ["--read-object", "--type", "pubkey", "--label", "fw-signing", "-o", pub_der],
                ["openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub_der, "-out", self.generated_pub]):
            p = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if p.returncode != 0:
                raise RuntimeError("token set-up failed at %s: %s" % (step[0:2], p.stdout.decode()))

    @staticmethod
    def find_module():
        listed = subprocess.run(["dpkg", "-L", "libsofthsm2", "softhsm2"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL).stdout.decode().splitlines()
        for candidate in [l for l in listed if l.endswith("/libsofthsm2.so")] + glob.glob(
                "/usr/lib/*/softhsm/libsofthsm2.so") + ["/usr/lib/softhsm/libsofthsm2.so"]:
            if os.path.exists(candidate):
                return candidate
        raise RuntimeError("softhsm2-util is installed but libsofthsm2.so is not found")

    def uri(self, path, query=None):
        """pkcs11:PATH?module-path=MODULE&pin-source=file:PIN (or the query given)."""
        if query is None:
            query = "module-path=%s&pin-source=file:%s" % (self.module, self.pin_file)
        return "pkcs11:%s?%s" % (path, query)

    def key(self, label="fw-imported"):
        return self.uri("token=release;object=%s;type=private" % label)

    def cert(self, label="dev-cert"):
        return self.uri("token=release;object=%s;type=cert" % label, "module-path=%s" % self.module)


def token():
    """The token scene, made on first use; None without --token."""
    global TOKEN
    if TOKEN is None and USE_TOKEN:
        TOKEN = TokenScene(LOGIN_COUNTER)
    return TOKEN


class ToolTest(unittest.TestCase):
    """A scratch directory per test, and a way to run the tool in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessel-tool-test-")
        # The tool's private temporaries go here, so that a test can see
        # that none is left behind.
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.work, name)

    def tessel(self, *args, expect=None):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        p = subprocess.run(EMULATOR + [TESSEL] + list(args), cwd=self.work, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
        if expect is not None:
            self.assertEqual(p.returncode, expect,
                             "tessel %s\nstdout:\n%s\nstderr:\n%s" % (" ".join(args), out, err))
        return p.returncode, out, err

    def image(self, name="image.bin", size=1000, seed=1):
        data = bytes((i * 7 + seed * 13 + (i >> 8)) & 0xFF for i in range(size))
        write(self.path(name), data)
        return self.path(name)

    def sign(self, output, image, certificate_layout, stream=False, extra=()):
        args = ["sign", "-k", fixture("dev.key" if certificate_layout else "rsa2048.key")]
        if certificate_layout:
            args += ["-c", fixture("dev.pem")]
        if stream:
            args.append("--stream")
        args += list(extra) + ["-o", output, image]
        self.tessel(*args, expect=0)
        return output

    def work_entries(self):
        return sorted(os.listdir(self.work))

    def assert_no_private_leftovers(self):
        self.assertEqual(os.listdir(self.tmpdir), [], "private temporaries left in TMPDIR")
        hidden = [e for e in os.listdir(self.work) if ".tessel-" in e]
        self.assertEqual(hidden, [], "staged outputs left in the working directory")

    def assert_openssl_verifies(self, parsed, public_key):
        covered, sig = self.path("covered.oracle"), self.path("sig.oracle")
        write(covered, parsed["covered"])
        write(sig, parsed["signature"])
        p = subprocess.run(["openssl", "dgst", "-sha1", "-verify", public_key, "-signature", sig, covered],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.unlink(covered)
        os.unlink(sig)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class SignTests(ToolTest):
    def test_both_layouts_in_both_engines_write_valid_identical_containers(self):
        image = self.image(size=3000)
        for certificate_layout, key_pub in ((False, "rsa2048.pub"), (True, "dev.pub")):
            with self.subTest(certificate_layout=certificate_layout):
                memory = read(self.sign(self.path("m.pkg"), image, certificate_layout))
                streamed = read(self.sign(self.path("s.pkg"), image, certificate_layout, stream=True))
                self.assertEqual(memory, streamed, "the engines wrote different bytes")
                self.assertEqual(memory[:4], b"RUNE")
                self.assertEqual(le32(memory, 4), zlib.crc32(memory[8:]) & 0xFFFFFFFF)
                self.assertEqual(le32(memory, 8), 1)
                parsed = parse_container(memory, certificate_layout)
                self.assertEqual(parsed["image"], read(image))
                self.assertEqual(parsed["type"], 0 if certificate_layout else 1)  # the defaults
                if certificate_layout:
                    self.assertEqual(parsed["cert"], read(fixture("dev.pem")))
                self.assertEqual(len(parsed["signature"]), 256)
                self.assert_openssl_verifies(parsed, fixture(key_pub))
                self.assert_no_private_leftovers()
        t = token()
        if t is None:
            return
        # Through the token: the imported dev.key signs what the file signs,
        # its certificate object standing in for dev.pem (and passing the
        # chain check); the key generated inside the token signs what the
        # public key pkcs11-tool exported verifies.
        for certificate_layout in (False, True):
            direct = self.path("direct.pkg")
            cert = ["-c", fixture("dev.pem")] if certificate_layout else []
            self.tessel("sign", "-k", fixture("dev.key"), *cert, "-o", direct, image, expect=0)
            for stream in ([], ["--stream"]):
                with self.subTest(token_key="imported", certificate_layout=certificate_layout, stream=bool(stream)):
                    token_cert = ["-c", t.cert(), "--ca", fixture("ca.pem")] if certificate_layout else []
                    self.tessel("sign", "-k", t.key(), *token_cert, *stream, "-o", "t.pkg", image, expect=0)
                    self.assertEqual(read(self.path("t.pkg")), read(direct))
                    self.assert_no_private_leftovers()
                with self.subTest(token_key="generated", certificate_layout=certificate_layout, stream=bool(stream)):
                    type_1 = ["-c", fixture("dev.pem"), "-t", "1"] if certificate_layout else []
                    self.tessel("sign", "-k", t.key("fw-signing"), *type_1, *stream, "-o", "g.pkg", image, expect=0)
                    parsed = parse_container(read(self.path("g.pkg")), certificate_layout)
                    self.assertEqual(parsed["image"], read(image))
                    self.assert_openssl_verifies(parsed, t.generated_pub)
                    self.assert_no_private_leftovers()

    def test_type_is_stored_as_given(self):
        image = self.image(size=10)
        for text, stored in (("dev", 0), ("1", 1), ("2", 2), ("7", 7), ("0x10", 16),
                             ("4294967295", 0xFFFFFFFF)):
            with self.subTest(type=text):
                out = self.sign(self.path("t.pkg"), image, False, extra=("-t", text))
                self.assertEqual(le32(read(out), 12), stored)

    def test_bad_type_is_a_usage_error_and_writes_nothing(self):
        image = self.image(size=10)
        for text in ("4294967296", "x", "-1", "", "1.5", "0x"):
            with self.subTest(type=text):
                rc, _, err = self.tessel("sign", "-k", fixture("rsa2048.key"), "-t", text,
                                         "-o", "t.pkg", image)
                self.assertEqual(rc, 1)
                self.assertIn("try 'tessel sign --help'", err)
                self.assertFalse(os.path.exists(self.path("t.pkg")))

    def test_refusals_name_the_cause_keep_the_code_and_leave_the_output_alone(self):
        image = self.image(size=10)
        kept = previous_package(b"keep me")
        write(self.path("existing.pkg"), kept)
        der_key = self.path("release.der")
        openssl("pkey", "-in", fixture("rsa2048.key"), "-outform", "DER", "-out", der_key)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        dev_fp, dev2_fp = key_sha256(fixture("dev.key")), key_sha256(fixture("dev2.pem"))
        enc = fixture("rsa2048-encrypted.key")
        cases = (
            # name, options, image, code, words the one sentence must hold
            ("missing key", ["-k", self.path("absent.key")], image, "RC_OPEN_FAILED",
             ["the private key %s does not exist" % self.path("absent.key")]),
            ("DER key", ["-k", der_key], image, "RC_SIGN_FAILED",
             ["%s is DER" % der_key, "openssl pkey -inform DER -in %s" % der_key]),
            ("encrypted key", ["-k", enc], image, "RC_SIGN_FAILED",
             ["%s is encrypted" % enc, "openssl pkey -in %s -out" % enc]),
            ("non-RSA key", ["-k", fixture("ec.key")], image, "RC_SIGN_FAILED", ["holds an EC key"]),
            ("public key as -k", ["-k", fixture("rsa2048.pub")], image, "RC_SIGN_FAILED",
             ["%s is a public key; -k takes the private key" % fixture("rsa2048.pub")]),
            ("certificate as -k", ["-k", fixture("dev.pem")], image, "RC_SIGN_FAILED",
             ["%s is a certificate; -k takes the private key" % fixture("dev.pem")]),
            ("key is a FIFO", ["-k", fifo], image, "RC_READ_FAILED", ["the private key %s is a FIFO" % fifo]),
            ("missing image", ["-k", fixture("rsa2048.key")], self.path("absent"), "RC_OPEN_FAILED",
             ["the image %s does not exist" % self.path("absent")]),
            ("image is a FIFO", ["-k", fixture("rsa2048.key")], fifo, "RC_READ_FAILED",
             ["the image %s is a FIFO, not a regular file" % fifo]),
            ("missing certificate", ["-k", fixture("dev.key"), "-c", self.path("absent.pem")], image,
             "RC_OPEN_FAILED", ["the developer certificate %s does not exist" % self.path("absent.pem")]),
            ("private key as -c", ["-k", fixture("dev.key"), "-c", fixture("dev.key")], image, "RC_SIGN_FAILED",
             ["would publish a private key"]),
            ("public key as -c", ["-k", fixture("dev.key"), "-c", fixture("dev.pub")], image, "RC_SIGN_FAILED",
             ["%s holds no PEM X.509 certificate" % fixture("dev.pub")]),
            ("certificate of another key", ["-k", fixture("dev.key"), "-c", fixture("dev2.pem")], image,
             "RC_SIGN_FAILED", [dev2_fp, dev_fp, "could never verify"]),
            ("expired certificate", ["-k", fixture("dev.key"), "-c", fixture("dev-expired.pem")], image,
             "RC_DEV_CERT_INVALID", ["expired on 2001-01-01T00:00:00Z"]),
            ("premature certificate", ["-k", fixture("dev.key"), "-c", fixture("dev-premature.pem")], image,
             "RC_DEV_CERT_INVALID", ["not valid before 2090-01-01T00:00:00Z while this machine's clock says 20"]),
            ("certificate of another CA", ["-k", fixture("dev.key"), "-c", fixture("dev.pem"),
                                           "--ca", fixture("ca2.pem")], image, "RC_DEV_CERT_INVALID",
             ["issued by CN=tessel test CA, not by the CA's CN=tessel second CA"]),
            ("key as --ca", ["-k", fixture("dev.key"), "-c", fixture("dev.pem"), "--ca", fixture("ca.key")], image,
             "RC_DEV_CERT_INVALID", ["%s is a private key, not the CA certificate" % fixture("ca.key")]),
        )
        t = token()
        if t is not None:
            absent_module = self.path("absent.so")
            cases += (
                ("token: wrong PIN", ["-k", t.uri("token=release;object=fw-imported",
                                                  "module-path=%s&pin-value=%s" % (t.module, t.WRONG_PIN))],
                 image, "RC_SIGN_FAILED", ["the token 'release' refused the login: CKR_PIN_INCORRECT"]),
                ("token: no such key", ["-k", t.key("absent")], image, "RC_SIGN_FAILED",
                 ["the token 'release' holds no private key with object=absent"]),
                ("token: no such module", ["-k", t.uri("token=release;object=fw-imported",
                                                       "module-path=%s&pin-source=file:%s" % (absent_module,
                                                                                              t.pin_file))],
                 image, "RC_SIGN_FAILED", ["the PKCS #11 module '%s' cannot be loaded" % absent_module]),
                ("token: no such certificate", ["-k", t.key(), "-c", t.cert("absent")], image, "RC_SIGN_FAILED",
                 ["the token 'release' holds no certificate with object=absent"]),
                ("token: certificate of another key", ["-k", t.key("fw-signing"), "-c", t.cert()], image,
                 "RC_SIGN_FAILED", ["pkcs11:token=release;object=dev-cert certifies the key %s, not the signing key"
                                    % dev_fp, "could never verify"]),
            )
        for name, options, img, code, words in cases:
            for stream in ([], ["--stream"]):
                with self.subTest(case=name, stream=bool(stream)):
                    for target in ("new.pkg", "existing.pkg"):
                        rc, out, err = self.tessel("sign", *options, *stream, "-o", target, img)
                        self.assertEqual(rc, RC[code], err)
                        self.assertEqual(len(err.splitlines()), 1, err)
                        self.assertTrue(err.startswith("sign: %s (%d): " % (code, RC[code])), err)
                        for w in words:
                            self.assertIn(w, err)
                        for pin in (TokenScene.PIN, TokenScene.WRONG_PIN):
                            self.assertNotIn(pin, err)
                        self.assertEqual(out, "")
                    self.assertFalse(os.path.exists(self.path("new.pkg")))
                    self.assertEqual(read(self.path("existing.pkg")), kept)
                    self.assert_no_private_leftovers()
        if t is None or t.login_counter is None:
            return
        # The token sees one login per signing: a refused PIN is not tried
        # again, and the certificate object is read without a second login.
        counted_cert = t.uri("token=release;object=dev-cert;type=cert", "module-path=%s" % t.login_counter)
        for pin, cert, code in ((t.WRONG_PIN, [], 10), (t.PIN, ["-c", counted_cert], 0)):
            with self.subTest(logins="wrong PIN" if code else "key and certificate"):
                if os.path.exists(t.login_log):
                    os.unlink(t.login_log)
                key = t.uri("token=release;object=fw-imported", "module-path=%s&pin-value=%s" % (t.login_counter, pin))
                rc, _, err = self.tessel("sign", "-k", key, *cert, "-o", "new.pkg", image)
                self.assertEqual(rc, code, err)
                self.assertEqual(read(t.login_log), b"C_Login\n")

    def test_token_uris_that_cannot_be_used_never_show_the_pin_or_the_query(self):
        # Each fails before any token is touched.  The sentence names the
        # cause; the URI, when shown, ends before its query.
        image = self.image(size=10)
        pin = "90210377"
        unknown, typo = "the token URI has an unknown query attribute", "does not start with pkcs11:"
        cases = (
            # name, the URI, words the sentence must hold
            ("unknown attribute named like the PIN", "pkcs11:token=release?pin-value=12&%s=1" % pin, [unknown]),
            ("the PIN-named attribute twice", "pkcs11:token=release?%s=1&%s=1" % (pin, pin), [unknown]),
            ("broken escape after a PIN-named attribute", "pkcs11:token=release?%s=%%zz" % pin, [unknown]),
            ("leading space", " pkcs11:token=release;object=fw?pin-value=%s" % pin,
             [typo, "' pkcs11:token=release;object=fw'"]),
            ("trailing and leading tab", "\tpkcs11:token=release?pin-value=%s " % pin, [typo]),
            ("semicolon for colon", "pkcs11;token=release;object=fw?pin-value=%s" % pin,
             [typo, "'pkcs11;token=release;object=fw'"]),
            ("short scheme", "pkcs:token=release?pin-value=%s" % pin, [typo, "'pkcs:token=release'"]),
            ("upper-case scheme with semicolon", "PKCS11;token=release?pin-value=%s" % pin, [typo]),
            ("PIN in a name that is no URI", "token=release;pin-value=%s" % pin, [typo, "'token=release;'"]),
        )
        # --json names the inputs too: the same redaction holds there.
        runs = [(role, options, json) for role, options in (("-k", ["-k", None]), ("-c", ["-k", fixture("dev.key"), "-c", None]))
                for json in ([], ["--json"])]
        for name, uri, words in cases:
            for role, options, json in runs:
                with self.subTest(case=name, option=role, json=bool(json)):
                    given = [uri if o is None else o for o in options]
                    rc, out, err = self.tessel("sign", *given, *json, "-o", "new.pkg", image)
                    self.assertEqual(rc, RC["RC_SIGN_FAILED"], err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertNotIn(pin, err + out)
                    for w in words + [role]:
                        self.assertIn(w, err)
                    self.assertFalse(os.path.exists(self.path("new.pkg")))
                    self.assert_no_private_leftovers()

    def test_pin_files_that_are_not_small_regular_files_are_refused_at_once(self):
        image = self.image(size=10)
        t = token()
        module = t.module if t is not None else self.path("absent.so")
        fifo = self.path("pin.fifo")
        os.mkfifo(fifo)
        large = self.path("pin.large")
        write(large, b"1" * 5000)
        cases = (
            (fifo, "RC_READ_FAILED (3): the PIN file %s is a FIFO, not a regular file" % fifo),
            ("/dev/zero", "RC_READ_FAILED (3): the PIN file /dev/zero is a character device, not a regular file"),
            (large, "RC_SIGN_FAILED (10): the PIN file %s is larger than 4 KiB" % large),
        )
        for path, words in cases:
            with self.subTest(pin_source=path):
                key = "pkcs11:token=release;object=fw-imported?module-path=%s&pin-source=file:%s" % (module, path)
                # A FIFO without a writer would make an open wait for ever,
                # and /dev/zero would be read until memory ran out.
                p = subprocess.run(EMULATOR + [TESSEL, "sign", "-k", key, "-o", "new.pkg", image], cwd=self.work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20,
                                   env=dict(os.environ, TMPDIR=self.tmpdir))
                err = p.stderr.decode()
                self.assertEqual(p.returncode, RC[words.split(" ")[0]], err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("sign: %s" % words), err)
                self.assertFalse(os.path.exists(self.path("new.pkg")))
                self.assert_no_private_leftovers()

    def test_a_developer_certificate_file_holds_certificates_and_openssl_text_only(self):
        image = self.image(size=10)
        cert, key = read(fixture("dev.pem")), read(fixture("dev.key"))
        key_der = openssl("pkey", "-in", fixture("dev.key"), "-outform", "DER")
        key_lines = key.splitlines(keepends=True)
        key_body = b"".join(key_lines[1:-1])
        begin_cert, end_cert = b"-----BEGIN CERTIFICATE-----", b"-----END CERTIFICATE-----"

        def relabelled(label):
            return b"".join([b"-----BEGIN %s-----\n" % label, key_body, b"-----END %s-----\n" % label])

        refused = (
            # name, file contents, words the sentence must hold
            ("key block indented by a space", cert + b"".join(b" " + l for l in key_lines),
             ["line %d" % (len(cert.splitlines()) + 1), "PEM armour"]),
            ("lower-case label", cert + relabelled(b"private key"), ["PEM armour"]),
            ("two spaces in the label", cert + relabelled(b"PRIVATE  KEY"), ["PEM armour"]),
            ("PGP label", cert + relabelled(b"PGP PRIVATE KEY BLOCK"), ["PEM armour"]),
            ("indented certificate armour", cert + cert.replace(begin_cert, b" " + begin_cert), ["PEM armour"]),
            ("DER key appended", cert + key_der, ["binary"]),
            ("UTF-8 BOM before the block", b"\xef\xbb\xbf" + cert, ["byte order mark"]),
            ("bare base64 of a key", cert + key_body, ["base64"]),
            ("a key inside certificate armour",
             cert + begin_cert + b"\n" + key_body + end_cert + b"\n", ["certificate block", "X.509"]),
            ("a certificate block never ended", cert + cert.replace(end_cert + b"\n", b""), ["never ends"]),
        )
        for name, data, words in refused:
            write(self.path("disguised.pem"), data)
            for stream in ([], ["--stream"]):
                with self.subTest(case=name, stream=bool(stream)):
                    rc, out, err = self.tessel("sign", "-k", fixture("dev.key"), "-c", self.path("disguised.pem"),
                                               *stream, "-o", "new.pkg", image)
                    self.assertEqual(rc, RC["RC_SIGN_FAILED"], err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("sign: RC_SIGN_FAILED (10): %s " % self.path("disguised.pem")),
                                    err)
                    for w in words:
                        self.assertIn(w, err)
                    self.assertEqual(out, "")
                    self.assertFalse(os.path.exists(self.path("new.pkg")))
                    self.assert_no_private_leftovers()
        # What openssl itself writes around certificates still signs.
        x509_text = openssl("x509", "-in", fixture("dev.pem"), "-text")
        named = openssl("x509", "-in", fixture("dev.pem"), "-subject", "-issuer")
        bagged = (b"Bag Attributes\n    localKeyID: 01 00 00 00 \n    friendlyName: developer\n" + named +
                  openssl("x509", "-in", fixture("ca.pem")))
        for name, data in (("x509 -text", x509_text), ("subject= and issuer=", named), ("Bag Attributes", bagged),
                           ("CRLF line ends", cert.replace(b"\n", b"\r\n"))):
            write(self.path("accepted.pem"), data)
            with self.subTest(accepted=name):
                self.tessel("sign", "-k", fixture("dev.key"), "-c", self.path("accepted.pem"), "-o", "ok.pkg", image,
                            expect=0)
                self.assertEqual(parse_container(read(self.path("ok.pkg")), True)["cert"], data)

    def test_certificate_checks_that_pass(self):
        # Chained to the CA given with --ca, and one that expires in ten days,
        # which signs with a warning.
        image = self.image(size=10)
        soon = self.path("soon.pem")
        openssl("req", "-new", "-key", fixture("dev.key"), "-subj", "/CN=short-lived developer",
                "-out", self.path("soon.csr"))
        openssl("x509", "-req", "-in", self.path("soon.csr"), "-CA", fixture("ca.pem"), "-CAkey", fixture("ca.key"),
                "-CAcreateserial", "-CAserial", self.path("ca.srl"), "-days", "10", "-out", soon)
        for cert, warned in ((fixture("dev.pem"), False), (soon, True)):
            for stream in ([], ["--stream"]):
                with self.subTest(cert=cert, stream=bool(stream)):
                    _, out, err = self.tessel("sign", "-k", fixture("dev.key"), "-c", cert, "--ca", fixture("ca.pem"),
                                              *stream, "-o", "c.pkg", image, expect=0)
                    self.assertIn("sign: wrote c.pkg", out)
                    if warned:
                        self.assertRegex(err, r"^sign: warning: the developer certificate %s expires on \S+, in (9|10) days\n$"
                                         % soon)
                    else:
                        self.assertEqual(err, "")
                    parsed = parse_container(read(self.path("c.pkg")), True)
                    self.assertEqual(parsed["cert"], read(cert))
                    self.assert_openssl_verifies(parsed, fixture("dev.pub"))

    def test_json_reports_what_was_signed(self):
        image = self.image(size=500)
        for cert_layout in (False, True):
            for stream in ([], ["--stream"]):
                with self.subTest(certificate_layout=cert_layout, stream=bool(stream)):
                    key = fixture("dev.key" if cert_layout else "rsa2048.key")
                    cert = ["-c", fixture("dev.pem")] if cert_layout else []
                    _, out, _ = self.tessel("sign", "--json", "-k", key, *cert, *stream, "-o", "j.pkg", image,
                                            expect=0)
                    doc = json.loads(out)
                    data = read(self.path("j.pkg"))
                    self.assertEqual(doc["command"], "sign")
                    self.assertEqual(doc["package"], {"path": "j.pkg", "size": len(data),
                                                      "sha256": hashlib.sha256(data).hexdigest()})
                    self.assertEqual(doc["layout"], "certificate" if cert_layout else "plain")
                    self.assertEqual(doc["engine"], "streaming" if stream else "direct")
                    self.assertEqual(doc["type"], {"value": 0, "name": "SIGN_TYPE_DEV"} if cert_layout
                                     else {"value": 1, "name": "SIGN_TYPE_1"})
                    self.assertEqual(doc["key"], {"type": "RSA", "bits": 2048, "sha256": key_sha256(key)})
                    self.assertEqual(doc["inputs"], {"image": image, "key": key,
                                                     "certificate": fixture("dev.pem") if cert_layout else None,
                                                     "ca": None})
                    if cert_layout:
                        self.assertEqual(doc["certificate"], x509_fields(fixture("dev.pem")))
                    else:
                        self.assertIsNone(doc["certificate"])

        t = token()
        if t is not None:
            # A PIN given in the URI itself appears nowhere in what the tool prints.
            uri = t.uri("token=release;object=fw-imported", "module-path=%s&pin-value=%s" % (t.module, t.PIN))
            _, out, err = self.tessel("sign", "--json", "-k", uri, "-c", t.cert(), "-o", "j.pkg", image, expect=0)
            self.assertNotIn(t.PIN, out + err)
            doc = json.loads(out)
            self.assertEqual(doc["key"], {"type": "RSA", "bits": 2048, "sha256": key_sha256(fixture("dev.key"))})
            self.assertEqual((doc["inputs"]["key"], doc["inputs"]["certificate"]),
                             ("pkcs11:token=release;object=fw-imported", "pkcs11:token=release;object=dev-cert"))
            self.assertEqual(doc["certificate"]["sha256"], certificate_sha256(fixture("dev.pem")))

    def test_the_library_checks_what_it_wrote_in_every_layout_with_the_engine_that_signed(self):
        # The line's size and key are the library's report of what it wrote.
        # With type 1 the embedded certificate need not certify the signing
        # key: the check uses the public half of -k, as a device's CA file
        # holding that key would.
        image = self.image(size=2 * 131072 + 7)
        dev_fp = key_sha256(fixture("dev.key"))
        dev = ["-k", fixture("dev.key"), "-c", fixture("dev.pem")]
        cases = (
            ("plain", ["-k", fixture("dev.key")], False),
            ("certificate, no --ca", dev, True),
            ("certificate, --ca", dev + ["--ca", fixture("ca.pem")], True),
            ("type 1, another key's certificate", ["-k", fixture("dev.key"), "-c", fixture("dev2.pem"), "-t", "1"],
             True),
        )
        for name, options, cert_layout in cases:
            for stream in ([], ["--stream"]):
                with self.subTest(case=name, stream=bool(stream)):
                    _, out, _ = self.tessel("sign", *options, *stream, "-o", "c.pkg", image, expect=0)
                    data = read(self.path("c.pkg"))
                    self.assertIn("%d bytes); key sha256 %s" % (len(data), dev_fp), out)
                    self.assert_openssl_verifies(parse_container(data, cert_layout), fixture("dev.pub"))
                    self.assert_no_private_leftovers()

    def test_signing_on_another_machine_equals_direct_signing(self):
        # openssl pkeyutl is the external signer; the DigestInfo is checked
        # against hashlib's SHA-1 behind the DER prefix of RFC 8017.
        image = self.image(size=3000)
        for certificate_layout, key, trust in ((False, "rsa2048.key", ["-p", fixture("rsa2048.pub")]),
                                               (True, "dev.key", ["-c", fixture("dev.pem")])):
            direct = read(self.sign(self.path("direct.pkg"), image, certificate_layout))
            sign_len_at = len(direct) - 4 - 256
            cert = ["-c", fixture("dev.pem")] if certificate_layout else []
            for stream in ([], ["--stream"]):
                with self.subTest(certificate_layout=certificate_layout, stream=bool(stream)):
                    _, out, _ = self.tessel("sign", "--detached", "digest", *cert, *stream, "--json", "-o",
                                            "unsigned", image, expect=0)
                    unsigned = read(self.path("unsigned"))
                    doc = json.loads(out)
                    self.assertEqual((doc["signed"], doc["package"], doc["key"]),
                                     (False, {"path": "unsigned", "size": len(unsigned),
                                              "sha256": hashlib.sha256(unsigned).hexdigest()}, None))
                    self.assertEqual(doc["digest"], {"path": "digest", "size": 35,
                                                     "sha1": hashlib.sha1(direct[8:sign_len_at]).hexdigest()})
                    self.assertEqual(unsigned[:4], b"RUNE")
                    self.assertEqual(unsigned[8:sign_len_at], direct[8:sign_len_at])
                    self.assertEqual(unsigned[sign_len_at:], b"\0\0\0\0")
                    self.assertEqual(le32(unsigned, 4), zlib.crc32(unsigned[8:]) & 0xFFFFFFFF)
                    self.assertEqual(read(self.path("digest")),
                                     SHA1_DIGEST_INFO_PREFIX + hashlib.sha1(direct[8:sign_len_at]).digest())
                    openssl("pkeyutl", "-sign", "-inkey", fixture(key), "-in", self.path("digest"),
                            "-out", self.path("sig"))
                    _, out, _ = self.tessel("attach", "-s", "sig", *trust, "-o", "attached.pkg", "unsigned",
                                            expect=0)
                    self.assertIn("attach: wrote attached.pkg", out)
                    self.assertEqual(read(self.path("attached.pkg")), direct)
                    self.assert_no_private_leftovers()

    def test_attach_refuses_what_does_not_complete_an_unsigned_package_and_writes_nothing(self):
        image = self.image(size=500)
        self.tessel("sign", "--detached", "digest", "-o", "unsigned", image, expect=0)
        self.tessel("sign", "--detached", "digest-c", "-c", fixture("dev.pem"), "-o", "unsigned-c", image, expect=0)
        for key, digest, sig in (("rsa2048.key", "digest", "good.sig"), ("rsa1024.key", "digest", "other-key.sig"),
                                 ("rsa2048.key", "digest-c", "cert-layout.sig")):
            openssl("pkeyutl", "-sign", "-inkey", fixture(key), "-in", self.path(digest), "-out", self.path(sig))
        write(self.path("empty.sig"), b"")
        signed = self.sign(self.path("signed.pkg"), image, False)
        unsigned = read(self.path("unsigned"))
        bad_crc = bytearray(unsigned)
        bad_crc[-5] ^= 1
        write(self.path("bad-crc"), bytes(bad_crc))
        write(self.path("truncated"), unsigned[:-1])
        kept = previous_package(b"keep me")
        write(self.path("existing.pkg"), kept)
        pub = fixture("rsa2048.pub")
        cases = (
            # name, signature, trust, unsigned package, words the one sentence must hold
            ("signature by another key", "other-key.sig", ["-p", pub], "unsigned",
             ["the signature other-key.sig does not verify with %s (key %s) over the digest of unsigned"
              % (pub, key_sha256(pub)), "nothing was written"]),
            ("signature over another package", "cert-layout.sig", ["-p", pub], "unsigned", ["does not verify with"]),
            ("empty signature", "empty.sig", ["-p", pub], "unsigned", ["the signature empty.sig is empty"]),
            ("not the certificate's key", "good.sig", ["-c", fixture("dev.pem")], "unsigned", ["does not verify with"]),
            ("type dev by a key the embedded certificate does not certify", "cert-layout.sig", ["-p", pub],
             "unsigned-c", ["the certificate embedded in unsigned-c does not certify the key %s" % key_sha256(pub)]),
            ("a signed package", "good.sig", ["-p", pub], signed,
             ["%s is not an unsigned package from 'tessel sign --detached': it holds a signature already" % signed]),
            ("bad CRC-32", "good.sig", ["-p", pub], "bad-crc", ["its CRC-32 does not match its contents"]),
            ("truncated", "good.sig", ["-p", pub], "truncated", ["truncated is not an unsigned package"]),
            ("private key as -p", "good.sig", ["-p", fixture("rsa2048.key")], "unsigned",
             ["%s is a private key" % fixture("rsa2048.key")]),
        )
        for name, sig, trust, package, words in cases:
            with self.subTest(case=name):
                for target in ("new.pkg", "existing.pkg"):
                    rc, out, err = self.tessel("attach", "-s", sig, *trust, "-o", target, package)
                    self.assertEqual(rc, 12, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("attach: RC_SIGNATURE_INVALID (12): "), err)
                    for w in words:
                        self.assertIn(w, err)
                    self.assertEqual(out, "")
                self.assertFalse(os.path.exists(self.path("new.pkg")))
                self.assertEqual(read(self.path("existing.pkg")), kept)
                self.assert_no_private_leftovers()
        # The good signature does complete it.
        self.tessel("attach", "-s", "good.sig", "-p", pub, "-o", "new.pkg", "unsigned", expect=0)
        self.assertEqual(read(self.path("new.pkg")), read(signed))

    def test_output_gets_the_usual_mode_for_a_new_file_and_keeps_the_mode_of_a_replaced_one(self):
        image = self.image(size=10)
        old = os.umask(0o027)
        try:
            out = self.sign(self.path("m.pkg"), image, False)
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
            os.chmod(out, 0o604)
            self.sign(out, image, False)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o604)

    def test_outputs_that_are_not_regular_files_are_refused(self):
        image = self.image(size=10)
        pkg = self.sign(self.path("p.pkg"), image, False)
        nodes = os.path.join(self.dir, "nodes")
        os.mkdir(nodes)
        device = os.path.join(nodes, "null")
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        fifo = os.path.join(nodes, "fifo")
        os.mkfifo(fifo)
        sock_path = os.path.join(nodes, "socket")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(sock_path)
        directory = os.path.join(nodes, "dir")
        os.mkdir(directory)
        link = os.path.join(nodes, "link-to-device")
        os.symlink("null", link)
        targets = (
            (device, "is a character device"), (fifo, "is a FIFO"), (sock_path, "is a socket"),
            (directory, "is a directory"), (link, "leads to %s/null, which is a character device" % nodes),
            # The tool's standard output is a pipe here.
            ("/dev/stdout", "is a FIFO"),
        )
        commands = (
            ("sign", ["sign", "-k", fixture("rsa2048.key"), "-o"], [image], "OUTPUT"),
            ("sign --stream", ["sign", "--stream", "-k", fixture("rsa2048.key"), "-o"], [image], "OUTPUT"),
            ("verify -o", ["verify", "-p", fixture("rsa2048.pub"), "-o"], [pkg], "IMAGE_OUT"),
            ("verify --cert-out", ["verify", "-C", fixture("ca.pem"), "--cert-out"],
             [self.sign(self.path("c.pkg"), image, True)], "CERT_OUT"),
        )
        kinds_before = {t: os.lstat(t).st_mode for t, _ in targets}
        for name, head, tail, what in commands:
            for target, kind in targets:
                with self.subTest(command=name, target=target):
                    rc, out, err = self.tessel(*head, target, *tail)
                    self.assertEqual((rc, out), (1, ""), err)
                    self.assertEqual(err, "%s: %s %s %s, not a regular file; nothing was written\n"
                                     % (name.split()[0], what, target, kind))
                    self.assertEqual({t: os.lstat(t).st_mode for t, _ in targets}, kinds_before)
                    self.assertEqual(sorted(os.listdir(nodes)), ["dir", "fifo", "link-to-device", "null", "socket"])
                    self.assert_no_private_leftovers()

    def test_a_symlinked_output_updates_what_the_link_points_at(self):
        image = self.image(size=10)
        releases = os.path.join(self.dir, "releases")
        os.mkdir(releases)
        write(os.path.join(releases, "fw-1.pkg"), previous_package(b"the previous release"))
        os.chmod(os.path.join(releases, "fw-1.pkg"), 0o640)
        # A relative link to a relative link, and a dangling one.
        os.symlink("releases/fw-1.pkg", os.path.join(self.dir, "current"))
        os.symlink(os.path.join("..", "current"), self.path("latest.pkg"))
        os.symlink("../releases/fw-2.pkg", self.path("next.pkg"))
        for name, stream in (("latest.pkg", []), ("next.pkg", ["--stream"])):
            with self.subTest(link=name):
                self.tessel("sign", "-k", fixture("rsa2048.key"), *stream, "-o", name, image, expect=0)
                self.assertTrue(os.path.islink(self.path(name)))
        self.assertTrue(os.path.islink(os.path.join(self.dir, "current")))
        self.assertEqual(sorted(os.listdir(releases)), ["fw-1.pkg", "fw-2.pkg"])
        for release in ("fw-1.pkg", "fw-2.pkg"):
            data = read(os.path.join(releases, release))
            self.assertEqual(parse_container(data, False)["image"], read(image))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(releases, "fw-1.pkg")).st_mode), 0o640)
        self.assert_no_private_leftovers()
        self.assertEqual([e for e in os.listdir(releases) if ".tessel-" in e], [])

    def test_empty_image(self):
        image = self.image(size=0)
        data = read(self.sign(self.path("e.pkg"), image, False))
        self.assertEqual(len(data), 24 + 256)
        self.assert_openssl_verifies(parse_container(data, False), fixture("rsa2048.pub"))


class VerifyTests(ToolTest):
    def setUp(self):
        super().setUp()
        self.LAYOUTS = (
            # name, certificate layout, trust option
            ("plain", False, ["-p", fixture("rsa2048.pub")]),
            ("certificate", True, ["-C", fixture("ca.pem")]),
        )

    def package(self, certificate_layout, name="p.pkg", size=5000):
        return self.sign(self.path(name), self.image(size=size), certificate_layout)

    def test_round_trip_extracts_verified_payloads(self):
        for name, cert_layout, trust in self.LAYOUTS:
            for stream in ([], ["--stream"]):
                with self.subTest(layout=name, stream=bool(stream)):
                    pkg = self.package(cert_layout)
                    cert_out = ["--cert-out", "dev-out.pem"] if cert_layout else []
                    _, out, err = self.tessel("verify", *trust, *stream, "-o", "image.out", *cert_out, pkg,
                                              expect=0)
                    self.assertEqual(err, "")
                    self.assertIn("RC_OK", out)
                    self.assertEqual(read(self.path("image.out")), read(self.path("image.bin")))
                    if cert_layout:
                        self.assertEqual(read(self.path("dev-out.pem")), read(fixture("dev.pem")))
                    self.assert_no_private_leftovers()
                    for f in ("image.out", "dev-out.pem"):
                        if os.path.exists(self.path(f)):
                            os.unlink(self.path(f))

    def test_verification_alone_leaves_nothing_behind(self):
        for name, cert_layout, trust in self.LAYOUTS:
            for stream in ([], ["--stream"]):
                with self.subTest(layout=name, stream=bool(stream)):
                    pkg = self.package(cert_layout)
                    before = self.work_entries()
                    self.tessel("verify", *trust, *stream, pkg, expect=0)
                    self.assertEqual(self.work_entries(), before)
                    self.assert_no_private_leftovers()

    def damaged(self, cert_layout, how):
        data = bytearray(read(self.package(cert_layout, name="good.pkg")))
        if how == "crc":
            data[-1] ^= 1
        elif how == "magic":
            data[0] = ord("X")
        elif how == "version":
            put_le32(data, 8, 2)
            fix_crc(data)
        elif how == "image":
            image_at = 16 + (4 + le32(data, 16) if cert_layout else 0) + 4
            data[image_at] ^= 0xFF
            fix_crc(data)
        elif how == "length":
            put_le32(data, 16, 0x100000)
            fix_crc(data)
        write(self.path("bad.pkg"), bytes(data))
        return self.path("bad.pkg")

    def built(self, cert, key, sign_type=0):
        """A certificate-layout package the tool would refuse to sign; CERT names one fixture, or several
        joined by "+" that fill the slot in that order."""
        slot = b"".join(read(fixture(c)) for c in cert.split("+"))
        write(self.path("built.pkg"), build_package(read(self.path("image.bin")), fixture(key), sign_type, slot))
        return self.path("built.pkg")

    def issued_by_root(self, subject, start, end):
        """A developer certificate of the test root with validity dates no fixture has, by `openssl ca`."""
        db = self.path("ca-db")
        os.mkdir(db)
        write(os.path.join(db, "index.txt"), b"")
        write(os.path.join(db, "serial"), b"4000\n")
        config = os.path.join(db, "ca.cnf")
        write(config, ("[ca]\ndefault_ca = c\n[c]\ndatabase = {0}/index.txt\nserial = {0}/serial\n"
                       "new_certs_dir = {0}\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                       "[p]\ncommonName = supplied\n[dev]\nbasicConstraints = CA:FALSE\n"
                       "keyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n").format(db).encode())
        openssl("req", "-new", "-key", pki("dev.key"), "-subj", "/CN=" + subject, "-out", os.path.join(db, "csr"))
        out = self.path("issued.pem")
        openssl("ca", "-batch", "-notext", "-config", config, "-cert", pki("root.pem"), "-keyfile", pki("root.key"),
                "-extfile", config, "-extensions", "dev", "-startdate", start, "-enddate", end,
                "-in", os.path.join(db, "csr"), "-out", out)
        shutil.rmtree(db)
        return out

    def test_failures_exit_with_the_code_name_the_cause_and_leave_no_payload(self):
        self.image(size=5000)
        fp = key_sha256
        pkg = self.path("built.pkg")
        root, ints = pki("root.pem"), pki("int.pem")
        roots = self.path("roots.pem")
        write(roots, read(root) + read(pki("root2.pem")))
        chain = ["-C", root, "--intermediate", ints]
        crls = ["--crl", pki("root.crl"), "--crl", pki("int.crl")]
        serial = openssl("x509", "-in", pki("revoked.pem"), "-noout", "-serial").decode().strip().split("=")[1]
        expired = self.issued_by_root("tessel developer of 2024", "20240101000000Z", "20250101000000Z")
        cases = (
            # layout, package (damage, or a package built without the tool), trust, expected code (or the
            # in-memory and streaming codes), words the one sentence must hold
            ("plain", None, ["-p", fixture("rsa1024.pub")], "RC_SIGNATURE_INVALID",
             ["%s was signed with a different key than the public key %s (key %s)"
              % (self.path("p.pkg"), fixture("rsa1024.pub"), fp(fixture("rsa1024.pub")))]),
            ("plain", "image", ["-p", fixture("rsa2048.pub")], "RC_SIGNATURE_INVALID",
             ["the signature in %s was made with the public key %s (key %s) over other contents: the package "
              "changed after signing" % (self.path("bad.pkg"), fixture("rsa2048.pub"), fp(fixture("rsa2048.pub")))]),
            ("plain", "crc", ["-p", fixture("rsa2048.pub")], "RC_BAD_CHECKSUM", ["bad.pkg"]),
            ("plain", "magic", ["-p", fixture("rsa2048.pub")], "RC_BAD_MAGIC", ["bad.pkg"]),
            ("plain", "version", ["-p", fixture("rsa2048.pub")], "RC_VERSION_TOO_NEW", ["bad.pkg"]),
            ("plain", None, ["-p", fixture("rsa2048.key")], "RC_SIGNATURE_INVALID",
             ["the public key file %s is a private key; the plain layout is verified with a PEM RSA public key "
              "(BEGIN PUBLIC KEY): openssl pkey -in %s -pubout" % (fixture("rsa2048.key"), fixture("rsa2048.key"))]),
            ("plain", None, ["-p", fixture("ec.pub")], "RC_SIGNATURE_INVALID", ["holds an EC key"]),
            ("plain", None, ["-p", fixture("dev.pem")], "RC_SIGNATURE_INVALID",
             ["the public key file %s is a certificate; the plain layout is verified with a PEM RSA public key "
              "(BEGIN PUBLIC KEY): openssl x509 -in %s -pubkey -noout" % (fixture("dev.pem"), fixture("dev.pem"))]),
            ("plain", None, ["-p", self.path("absent.pub")], "RC_OPEN_FAILED",
             ["the public key %s does not exist" % self.path("absent.pub")]),
            ("plain", None, ["-C", fixture("ca.pem")], ("RC_OUT_OF_BOUNDS", "RC_READ_FAILED"),
             ["%s has the plain layout, not the certificate layout: " % self.path("p.pkg")]),
            ("certificate", None, ["-p", fixture("rsa2048.pub")], ("RC_OUT_OF_BOUNDS", "RC_READ_FAILED"),
             ["%s has the certificate layout, not the plain layout: " % self.path("p.pkg")]),
            ("certificate", None, ["-C", fixture("ca2.pem")], "RC_DEV_CERT_INVALID",
             ["the developer certificate in %s (CN=tessel developer) is issued by CN=tessel test CA, "
              "not by the CA's CN=tessel second CA (%s)" % (self.path("p.pkg"), fixture("ca2.pem"))]),
            ("certificate", None, ["-C", fixture("ca.key")], "RC_DEV_CERT_INVALID",
             ["the CA certificate file %s is a private key; the certificate layout is verified with a PEM X.509 CA "
              "certificate" % fixture("ca.key")]),
            # The trust file's kind under a policy too.
            ("certificate", None, ["-C", fixture("ca.key"), "--min-rsa-bits", "2048"], "RC_DEV_CERT_INVALID",
             ["the CA certificate file %s is a private key" % fixture("ca.key")]),
            ("plain", None, ["-p", fixture("rsa2048.key"), "--min-rsa-bits", "2048"], "RC_SIGNATURE_INVALID",
             ["the public key file %s is a private key" % fixture("rsa2048.key")]),
            ("certificate", "image", ["-C", fixture("ca.pem")], "RC_SIGNATURE_INVALID",
             ["made with the developer certificate in %s (key %s) over other contents"
              % (self.path("bad.pkg"), fp(fixture("dev.pub")))]),
            ("certificate", "magic", ["-C", fixture("ca.pem")], "RC_BAD_MAGIC", ["bad.pkg"]),
            ("certificate", ("dev-expired.pem", "dev.key"), ["-C", fixture("ca.pem")], "RC_DEV_CERT_INVALID",
             ["(CN=tessel expired developer) expired on 2001-01-01T00:00:00Z"]),
            ("certificate", ("dev-premature.pem", "dev.key"), ["-C", fixture("ca.pem")], "RC_DEV_CERT_INVALID",
             ["(CN=tessel premature developer) is not valid before 2090-01-01T00:00:00Z "
              "while this machine's clock says "]),
            ("certificate", ("dev-of-noca.pem", "dev.key"), ["-C", fixture("noca.pem")], "RC_DEV_CERT_INVALID",
             ["fails at the CA certificate CN=tessel CA without CA constraint from %s: invalid CA certificate"
              % fixture("noca.pem")]),
            ("certificate", ("dev.pem", "dev.key", 1), ["-C", fixture("ca.pem")], "RC_SIGNATURE_INVALID",
             ["%s was signed with the key of its embedded certificate (%s), but type 1 is checked with "
              "the key of %s (%s)" % (self.path("built.pkg"), fp(fixture("dev.pub")), fixture("ca.pem"),
                                      fp(fixture("ca.pem")))]),
            # Under a verification policy.
            ("certificate", ("pki/revoked.pem", "pki/dev.key"), chain + crls, "RC_DEV_CERT_INVALID",
             ["the developer certificate in %s (CN=tessel revoked developer) was revoked (CRL of CN=tessel test "
              "intermediate in %s, serial %s, reason keyCompromise, since " % (pkg, pki("int.crl"), serial)]),
            # Fail closed: the intermediate needs the root's CRL as well.
            ("certificate", ("pki/dev.pem", "pki/dev.key"), chain + ["--crl", pki("int.crl")], "RC_DEV_CERT_INVALID",
             ["no CRL of CN=tessel test root A covers the CA certificate CN=tessel test intermediate from %s: "
              "with --crl, every certificate of the chain needs a CRL of its issuer" % ints]),
            ("certificate", ("pki/dev.pem", "pki/dev.key"), chain + crls + ["--not-before", "2036-01-01T00:00:00Z"],
             "RC_DEV_CERT_INVALID",
             ["the CRL of CN=tessel test intermediate in %s is out of date since 2035-01-01T00:00:00Z (verification "
              "time 2036-01-01T00:00:00Z, the later of this machine's clock and --not-before)" % pki("int.crl")]),
            ("certificate", ("pki/dev.pem", "pki/dev.key"), chain + crls[:2] + ["--crl", root], "RC_DEV_CERT_INVALID",
             ["the CRL file %s holds no CRL" % root]),
            ("certificate", ("pki/dev.pem", "pki/dev.key"), ["-C", root, "--intermediate", self.path("absent.pem")],
             "RC_OPEN_FAILED", ["the intermediate file %s does not exist" % self.path("absent.pem")]),
            ("certificate", ("pki/dev.pem+pki/int.pem", "pki/dev.key"), ["-C", root, "--purpose", "code-signing"],
             "RC_DEV_CERT_INVALID",
             ["the developer certificate in %s (CN=tessel developer) is issued by CN=tessel test intermediate, which "
              "is neither a trust anchor (-C) nor an intermediate (--intermediate); the package carries 1 more "
              "certificate, which --chain-from-package would use" % pkg]),
            # One -C alone is the default check: only the file's first certificate is trusted.
            ("certificate", ("pki/dev-b.pem", "pki/dev.key"), ["-C", roots], "RC_DEV_CERT_INVALID",
             ["(CN=tessel developer of root B) is issued by CN=tessel test root B, not by the CA's CN=tessel test "
              "root A (%s)" % roots]),
            # A tightening option trusts no more of that file than the default does.
            ("certificate", ("pki/dev-b.pem", "pki/dev.key"), ["-C", roots, "--min-rsa-bits", "2048"],
             "RC_DEV_CERT_INVALID",
             ["(CN=tessel developer of root B) is issued by CN=tessel test root B, which is neither a trust anchor"]),
            ("certificate", ("pki/dev-b.pem", "pki/dev.key"), chain, "RC_DEV_CERT_INVALID",
             ["(CN=tessel developer of root B) is issued by CN=tessel test root B, which is neither a trust anchor"]),
            ("certificate", ("pki/tls.pem", "pki/dev.key"), chain + ["--purpose", "code-signing"],
             "RC_DEV_CERT_INVALID",
             ["the developer certificate in %s (CN=tessel TLS server) has extendedKeyUsage serverAuth, without "
              "codeSigning, which --purpose code-signing asks for" % pkg]),
            ("certificate", ("pki/kenc.pem", "pki/dev.key"), chain + ["--purpose", "code-signing"],
             "RC_DEV_CERT_INVALID",
             ["(CN=tessel key encipherment only) has keyUsage keyEncipherment, without digitalSignature"]),
            ("certificate", ("pki/ca-signer.pem", "pki/dev.key"), chain + ["--purpose", "code-signing"],
             "RC_DEV_CERT_INVALID",
             ["(CN=tessel CA as signer) is a CA certificate, which --purpose code-signing refuses as a signer"]),
            ("certificate", ("pki/weak.pem", "pki/weak.key"), chain + ["--min-rsa-bits", "2048"], "RC_DEV_CERT_INVALID",
             ["(CN=tessel 1024-bit developer) holds a 1024-bit RSA key, fewer than the 2048 bits of --min-rsa-bits"]),
            ("certificate", ("pki/dev.pem", "pki/dev.key"), chain + ["--min-rsa-bits", "3072"], "RC_DEV_CERT_INVALID",
             ["the CA certificate CN=tessel test intermediate from %s holds a 2048-bit RSA key, fewer than the 3072 "
              "bits of --min-rsa-bits" % ints]),
            ("plain", None, ["-p", fixture("rsa2048.pub"), "--min-rsa-bits", "3072"], "RC_SIGNATURE_INVALID",
             ["the public key %s holds a 2048-bit RSA key, fewer than the 3072 bits of --min-rsa-bits"
              % fixture("rsa2048.pub")]),
            ("certificate", ("pki/md5.pem", "pki/dev.key"), chain, "RC_DEV_CERT_INVALID",
             ["(CN=tessel MD5-signed developer) is signed with MD5, which no certificate of the chain may use"]),
            ("certificate", ("pki/old.pem", "pki/dev.key"), chain, "RC_DEV_CERT_INVALID",
             ["(CN=tessel developer of 2020) expired on 2022-01-01T00:00:00Z (verification time ",
              ", this machine's clock)"]),
            ("certificate", (expired, "pki/dev.key"), ["-C", root, "--min-rsa-bits", "2048"], "RC_DEV_CERT_INVALID",
             ["(CN=tessel developer of 2024) expired on 2025-01-01T00:00:00Z"]),
            ("certificate", ("pki/dev.pem", "pki/dev.key"), chain + ["--at", "@1672531200"], "RC_DEV_CERT_INVALID",
             ["the CA certificate CN=tessel test root A from %s is not valid before 2024-01-01T00:00:00Z "
              "(verification time %s, given with --at)" % (root, rfc3339(1672531200))]),
        )
        write(self.path("keep.out"), b"an older image")
        for layout, how, trust, code, words in cases:
            cert_layout = layout == "certificate"
            for stream in ([], ["--stream"]):
                with self.subTest(layout=layout, package=how, trust=trust[1], policy=trust[2:], stream=bool(stream)):
                    if isinstance(how, tuple):
                        pkg = self.built(*how)
                    else:
                        pkg = self.damaged(cert_layout, how) if how else self.sign(self.path("p.pkg"),
                                                                                   self.path("image.bin"), cert_layout)
                    want = code[1 if stream else 0] if isinstance(code, tuple) else code
                    for target in ("image.out", "keep.out"):
                        cert_out = ["--cert-out", "cert.out"] if "-C" in trust else []
                        rc, out, err = self.tessel("verify", *trust, *stream, "-o", target, *cert_out, pkg)
                        self.assertEqual(rc, RC[want], err)
                        lines = err.splitlines()
                        self.assertEqual(len(lines), 1, err)
                        self.assertTrue(lines[0].startswith("verify: %s (%d): " % (want, RC[want])), err)
                        for w in words:
                            self.assertIn(w, err)
                        self.assertEqual(out, "")
                    self.assertFalse(os.path.exists(self.path("image.out")))
                    self.assertFalse(os.path.exists(self.path("cert.out")))
                    self.assertEqual(read(self.path("keep.out")), b"an older image")
                    self.assert_no_private_leftovers()

    def test_inputs_that_are_not_regular_files_are_refused_at_once(self):
        pkg = self.package(False)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        cases = (
            (["verify", "-p", fixture("rsa2048.pub"), fifo], "verify: RC_READ_FAILED (3): the package %s is a FIFO"),
            (["verify", "--stream", "-p", fixture("rsa2048.pub"), fifo],
             "verify: RC_READ_FAILED (3): the package %s is a FIFO"),
            (["verify", "-p", fifo, pkg], "verify: RC_READ_FAILED (3): the public key %s is a FIFO"),
            (["verify", "-C", fifo, pkg], "verify: RC_READ_FAILED (3): the CA certificate %s is a FIFO"),
            (["verify", "-p", fixture("rsa2048.pub"), self.work],
             "verify: RC_READ_FAILED (3): the package %s is a directory" % self.work),
            (["info", fifo], "info: RC_READ_FAILED (3): the package %s is a FIFO"),
        )
        # Devices that never end: the report must not hash them.
        cert_pkg = self.package(True, name="c.pkg")
        urandom = self.path("random.pem")
        os.symlink("/dev/urandom", urandom)
        endless = (
            (["verify", "--json", "-p", "/dev/zero", pkg],
             "verify: RC_READ_FAILED (3): the public key /dev/zero is a character device"),
            (["verify", "--json", "-C", "/dev/zero", cert_pkg],
             "verify: RC_READ_FAILED (3): the CA certificate /dev/zero is a character device"),
            (["verify", "--json", "-C", urandom, cert_pkg],
             "verify: RC_READ_FAILED (3): the CA certificate %s is a character device" % urandom),
            (["verify", "--json", "-C", fixture("ca.pem"), "--crl", "/dev/zero", cert_pkg],
             "verify: RC_READ_FAILED (3): the CRL file /dev/zero is a character device"),
            (["verify", "--json", "-p", fixture("rsa2048.pub"), "/dev/zero"],
             "verify: RC_READ_FAILED (3): the package /dev/zero is a character device"),
            (["info", "/dev/zero"], "info: RC_READ_FAILED (3): the package /dev/zero is a character device"),
        )
        for args, message in cases + endless:
            with self.subTest(args=args):
                # Opening a FIFO without a writer would wait for ever, and
                # hashing a device would never end.
                p = subprocess.run(EMULATOR + [TESSEL] + args, cwd=self.work, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=20, env=dict(os.environ, TMPDIR=self.tmpdir))
                err = p.stderr.decode()
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(message.replace("%s", fifo)), err)
                if "--json" in args:
                    doc = json.loads(p.stdout.decode())
                    self.assertEqual(doc["verified"], False)
                    if doc["trust"]["path"] in ("/dev/zero", urandom):
                        self.assertIsNone(doc["trust"]["sha256"], doc)
                self.assertNotEqual(p.returncode, 0)
                self.assert_no_private_leftovers()

    def test_length_beyond_the_file(self):
        # The direct and streaming engines report a length that runs past the data differently.
        for stream, code in (([], "RC_OUT_OF_BOUNDS"), (["--stream"], "RC_READ_FAILED")):
            with self.subTest(stream=bool(stream)):
                pkg = self.damaged(False, "length")
                rc, _, err = self.tessel("verify", "-p", fixture("rsa2048.pub"), *stream, "-o", "i.out", pkg)
                self.assertEqual(rc, RC[code], err)
                # The size behind it: the image is 5000 bytes, and 256 + 4 more follow them.
                self.assertEqual(err, "verify: %s (%d): package_size at offset 16 is 1048576 but only %d bytes follow "
                                      "it: %s ends at offset %d, short of the %d bytes the length words call for (cut "
                                      "short, or a wrong length word)\n"
                                 % (code, RC[code], 5000 + 4 + 256, pkg, 16 + 4 + 5000 + 4 + 256, 16 + 4 + 0x100000))
                self.assertFalse(os.path.exists(self.path("i.out")))
                self.assert_no_private_leftovers()

    def test_policy_accepts_what_it_allows(self):
        self.image(size=3000)
        root, root2, ints = pki("root.pem"), pki("root2.pem"), pki("int.pem")
        crls = ["--crl", pki("root.crl"), "--crl", pki("int.crl")]
        both = self.path("roots.pem")
        write(both, read(root) + read(root2))
        expired = self.issued_by_root("tessel developer of 2024", "20240101000000Z", "20250101000000Z")
        cases = (
            # slot, key, options
            ("pki/dev.pem", "pki/dev.key", ["-C", root, "--intermediate", ints]),
            # A device's policy: both roots, the package's intermediate, both CRLs, code signing, 2048 bits,
            # the firmware's build date as the floor.
            ("pki/dev.pem+pki/int.pem", "pki/dev.key",
             ["-C", root, "-C", root2, "--chain-from-package", *crls, "--purpose", "code-signing",
              "--min-rsa-bits", "2048", "--not-before", "2026-01-01T00:00:00Z"]),
            # Rotation: the new root's developer, by a second -C, or by every certificate of a second -C file
            # (the first gives its first certificate alone, as without a policy).
            ("pki/dev-b.pem", "pki/dev.key", ["-C", root, "-C", root2]),
            ("pki/dev-b.pem", "pki/dev.key", ["-C", root, "-C", both, "--min-rsa-bits", "2048"]),
            ("pki/bare.pem", "pki/dev.key", ["-C", root, "--intermediate", ints, "--purpose", "code-signing"]),
            # Expired by the clock, valid at the given time.
            (expired, "pki/dev.key", ["-C", root, "--at", "2024-06-01T00:00:00Z"]),
            ("pki/dev.pem", "pki/dev.key", ["-C", root, "--intermediate", ints, *crls, "--at", "@1893456000"]),
            ("pki/old.pem", "pki/dev.key", ["-C", root, "--intermediate", ints, "--no-check-time"]),
            ("pki/revoked.pem", "pki/dev.key", ["-C", root, "--intermediate", ints]),
        )
        for cert, key, options in cases:
            for stream in ([], ["--stream"]):
                with self.subTest(cert=cert, options=options, stream=bool(stream)):
                    pkg = self.built(cert, key)
                    _, out, err = self.tessel("verify", *options, *stream, "-o", "image.out", pkg, expect=0)
                    self.assertEqual(err, "")
                    self.assertTrue(out.startswith("verify: RC_OK: %s is valid" % pkg), out)
                    self.assertEqual(read(self.path("image.out")), read(self.path("image.bin")))
                    self.assert_no_private_leftovers()
        # A type the CA certificate's own key checks has no chain for the chain options to judge.
        pkg = self.built("pki/root.pem", "pki/root.key", 1)
        _, out, err = self.tessel("verify", "-C", root, "--intermediate", ints, *crls, pkg, expect=0)
        self.assertEqual(err, "verify: warning: %s has type 1, which the key of %s checks without a chain: of the "
                              "policy, only --min-rsa-bits, --crl and the time options apply to it\n" % (pkg, root))
        _, out, err = self.tessel("verify", "-C", root, *crls, pkg, expect=0)
        self.assertEqual(err, "")
        rc, _, err = self.tessel("verify", "-C", root, "--min-rsa-bits", "4096", pkg)
        self.assertEqual((rc, err), (11, "verify: RC_DEV_CERT_INVALID (11): the CA certificate %s (CN=tessel test root "
                                         "A) holds a 3072-bit RSA key, fewer than the 4096 bits of "
                                         "--min-rsa-bits\n" % root))

    def test_json_reports_the_chain_and_the_policy(self):
        self.image(size=3000)
        root, root2 = pki("root.pem"), pki("root2.pem")
        pkg = self.built("pki/dev.pem+pki/int.pem", "pki/dev.key")
        options = ["-C", root, "-C", root2, "--chain-from-package", "--crl", pki("root.crl"), "--crl", pki("int.crl"),
                   "--purpose", "code-signing", "--min-rsa-bits", "2048", "--not-before", "2026-01-01T00:00:00Z"]
        _, out, _ = self.tessel("verify", "--json", *options, pkg, expect=0)
        doc = json.loads(out)
        self.assertEqual(doc["policy"], {
            "in_force": True, "anchors": {"files": [root, root2], "certificates": "the first certificate of the first file, every certificate of the others"},
            "intermediates": [], "chain_from_package": True, "crls": [pki("root.crl"), pki("int.crl")],
            "purpose": "code-signing", "min_rsa_bits": 2048,
            "time": {"check": "floor", "given": "2026-01-01T00:00:00Z",
                     "seconds": int(datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc).timestamp())}})
        expected = [dict(x509_fields(pki(f)), depth=d, **{"from": src})
                    for d, (f, src) in enumerate((("dev.pem", "the package"), ("int.pem", "the package"),
                                                  ("root.pem", root)))]
        self.assertEqual(doc["chain"], expected)

        # A refusal reports the chain as far as it was built, and the sentence.
        revoked = self.built("pki/revoked.pem+pki/int.pem", "pki/dev.key")
        rc, out, err = self.tessel("verify", "--json", "--stream", *options, revoked)
        self.assertEqual(rc, 11)
        doc = json.loads(out)
        self.assertFalse(doc["verified"])
        self.assertEqual([c["sha256"] for c in doc["chain"]],
                         [certificate_sha256(pki(f)) for f in ("revoked.pem", "int.pem", "root.pem")])
        self.assertIn("(CN=tessel revoked developer) was revoked (CRL of CN=tessel test intermediate",
                      doc["result"]["cause"])
        self.assertTrue(err.startswith("verify: RC_DEV_CERT_INVALID (11): " + doc["result"]["cause"]), err)

        # One -C alone: the default check, the file's first certificate as the one anchor.
        _, out, _ = self.tessel("verify", "--json", "-C", fixture("ca.pem"), self.package(True), expect=0)
        doc = json.loads(out)
        self.assertFalse(doc["policy"]["in_force"])
        self.assertEqual(doc["policy"]["anchors"]["certificates"], "the first certificate of the file")
        self.assertEqual([c["sha256"] for c in doc["chain"]],
                         [certificate_sha256(fixture(f)) for f in ("dev.pem", "ca.pem")])
        _, out, _ = self.tessel("verify", "--json", "-p", fixture("rsa2048.pub"), "--min-rsa-bits", "2048",
                                self.package(False, name="plain.pkg"), expect=0)
        doc = json.loads(out)
        self.assertTrue(doc["policy"]["in_force"])
        self.assertEqual((doc["policy"]["min_rsa_bits"], doc["policy"]["anchors"], doc["chain"]), (2048, None, None))

    def test_json_reports_the_outcome(self):
        pkg = self.package(True, size=777)
        _, out, _ = self.tessel("verify", "--json", "-C", fixture("ca.pem"), "-o", "image.out", pkg, expect=0)
        doc = json.loads(out)
        self.assertEqual(doc["result"], {"code": 0, "name": "RC_OK", "message": doc["result"]["message"],
                                         "cause": None})
        self.assertTrue(doc["verified"])
        self.assertEqual(doc["layout"], "certificate")
        self.assertEqual(doc["engine"], "direct")
        self.assertEqual(doc["type"], {"value": 0, "name": "SIGN_TYPE_DEV"})
        self.assertEqual(doc["package"]["size"], os.path.getsize(pkg))
        image = read(self.path("image.bin"))
        self.assertEqual(doc["image"]["size"], 777)
        self.assertEqual(doc["image"]["sha256"], hashlib.sha256(image).hexdigest())
        self.assertEqual(doc["image"]["output"], "image.out")
        self.assertEqual(doc["certificate"]["sha256"], certificate_sha256(fixture("dev.pem")))
        self.assertIsNone(doc["certificate"]["output"])
        self.assertEqual(doc["trust"]["kind"], "ca-certificate")
        self.assertEqual(doc["trust"]["sha256"], hashlib.sha256(read(fixture("ca.pem"))).hexdigest())
        self.assertEqual(doc["trust"]["key"], {"type": "RSA", "bits": 2048, "sha256": key_sha256(fixture("ca.pem"))})
        # Type dev: the embedded developer certificate's key verified it.
        self.assertEqual(doc["key"], {"type": "RSA", "bits": 2048, "sha256": key_sha256(fixture("dev.pem"))})

        plain = self.package(False, name="plain.pkg")
        rc, out, err = self.tessel("verify", "--json", "--stream", "-p", fixture("rsa1024.pub"), plain)
        self.assertEqual(rc, 12)
        doc = json.loads(out)
        self.assertEqual((doc["result"]["code"], doc["result"]["name"]), (12, "RC_SIGNATURE_INVALID"))
        self.assertFalse(doc["verified"])
        self.assertEqual((doc["layout"], doc["engine"]), ("plain", "streaming"))
        self.assertIsNone(doc["image"]["sha256"], "an unverified image has no reported hash")
        self.assertIsNone(doc["certificate"])
        self.assertEqual(doc["trust"]["sha256"], hashlib.sha256(read(fixture("rsa1024.pub"))).hexdigest())
        self.assertEqual(doc["trust"]["key"], {"type": "RSA", "bits": 1024, "sha256": key_sha256(fixture("rsa1024.pub"))})
        self.assertEqual(doc["key"], {"type": None, "bits": None, "sha256": None})
        self.assertIn("%s was signed with a different key" % plain, doc["result"]["cause"])
        self.assertIn("verify: RC_SIGNATURE_INVALID (12)", err)

        _, out, _ = self.tessel("verify", "-p", fixture("rsa2048.pub"), plain, expect=0)
        self.assertTrue(out.endswith("; key sha256 %s\n" % key_sha256(fixture("rsa2048.pub"))), out)

    def ed25519_root_and_tls_developer(self):
        """A root whose own certificate is signed with Ed25519, and the RSA developer certificate it issued
        for serverAuth only, made with openssl."""
        root_key, root, csr = self.path("eroot.key"), self.path("eroot.pem"), self.path("dev.csr")
        ext, dev = self.path("ext.cnf"), self.path("edev.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", root_key)
        openssl("req", "-x509", "-new", "-key", root_key, "-subj", "/CN=tessel Ed25519 root", "-days", "3650",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", root)
        openssl("req", "-new", "-key", pki("dev.key"), "-subj", "/CN=tessel TLS developer", "-out", csr)
        write(ext, b"basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", csr, "-CA", root, "-CAkey", root_key, "-set_serial", "7", "-days", "365",
                "-extfile", ext, "-out", dev)
        return root, dev

    def test_an_ed25519_root_is_judged_as_the_library_judges_it(self):
        self.image(size=3000)
        root, dev = self.ed25519_root_and_tls_developer()
        write(self.path("built.pkg"), build_package(read(self.path("image.bin")), pki("dev.key"), 0, read(dev)))
        pkg = self.path("built.pkg")
        for stream in ([], ["--stream"]):
            with self.subTest(stream=bool(stream)):
                rc, out, err = self.tessel("verify", *stream, "--purpose", "code-signing", "-C", root, pkg)
                self.assertEqual((rc, out), (11, ""), err)
                self.assertEqual(err, "verify: RC_DEV_CERT_INVALID (11): the developer certificate in %s (CN=tessel "
                                      "TLS developer) has extendedKeyUsage serverAuth, without codeSigning, which "
                                      "--purpose code-signing asks for\n" % pkg)
                # A policy that asks nothing of the digests accepts the Ed25519 signature of the root.
                _, out, err = self.tessel("verify", *stream, "--no-check-time", "-C", root, pkg, expect=0)
                self.assertEqual(err, "")
                self.assertTrue(out.startswith("verify: RC_OK: %s is valid" % pkg), out)

    def test_the_package_is_read_by_the_library_and_nothing_after_it(self):
        """A package swapped once the library has read it changes nothing the tool reports: after the
        library's read, the tool opens the package no more (the one open before it checks its kind)."""
        if EMULATOR or shutil.which("strace") is None:
            self.skipTest("needs strace on the host")
        pkg = self.package(True, name="pinned.pkg", size=20000)
        trace = self.path("trace")
        for stream in ([], ["--stream"]):
            with self.subTest(stream=bool(stream)):
                p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,open", "-o", trace, TESSEL, "verify",
                                    *stream, "--json", "-C", fixture("ca.pem"), pkg], cwd=self.work,
                                   env=dict(os.environ, TMPDIR=self.tmpdir), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 0, p.stderr)
                opens = [l for l in read(trace).decode().splitlines() if '"%s"' % pkg in l]
                os.unlink(trace)
                self.assertEqual(len(opens), 2, opens)
                doc = json.loads(p.stdout.decode())
                self.assertEqual(doc["key"]["sha256"], key_sha256(fixture("dev.pem")))
                self.assertEqual([c["sha256"] for c in doc["chain"]],
                                 [certificate_sha256(fixture(f)) for f in ("dev.pem", "ca.pem")])
                self.assertEqual((doc["package"]["size"], doc["image"]["size"]), (os.path.getsize(pkg), 20000))

    def test_a_length_word_sizes_no_buffer(self):
        """28 bytes whose cert_size says 0x7FFFFFFF: the refusal comes at once, within 256 MiB of address
        space, with the sizes behind it."""
        data = bytearray(b"RUNE" + bytes(4) + struct.pack("<III", 1, 0, 0x7FFFFFFF) + bytes(8))
        fix_crc(data)
        pkg = self.path("huge-word.pkg")
        write(pkg, bytes(data))
        binary = read(TESSEL)
        sanitized = b"__asan_init" in binary or b"__tsan_init" in binary or b"__msan_init" in binary
        limit = None
        if not EMULATOR and not sanitized:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
        code = "RC_OUT_OF_BOUNDS"
        for stream in ([], ["--stream"]):
            with self.subTest(stream=bool(stream)):
                p = subprocess.run(EMULATOR + [TESSEL, "verify", *stream, "--json", "-C", fixture("ca.pem"), pkg],
                                   cwd=self.work, env=dict(os.environ, TMPDIR=self.tmpdir), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=20, preexec_fn=limit)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, RC[code], err)
                doc = json.loads(p.stdout.decode())
                self.assertEqual(doc["result"]["name"], code)
                self.assertIn("cert_size at offset 16 is 2147483647", doc["result"]["cause"])
                self.assertEqual(err, "verify: %s (%d): %s\n" % (code, RC[code], doc["result"]["cause"]))
                self.assert_no_private_leftovers()

    def test_verbose_copies_the_library_log(self):
        pkg = self.package(False)
        _, _, quiet = self.tessel("verify", "-p", fixture("rsa1024.pub"), pkg, expect=12)
        self.assertEqual(len(quiet.splitlines()), 1)
        for words in (["verify", "-v"], ["-v", "verify"]):
            with self.subTest(words=words):
                _, _, loud = self.tessel(*words, "-p", fixture("rsa1024.pub"), pkg, expect=12)
                self.assertIn("tessel, DirectEngine::verifyImg, error EVP_VerifyFinal", loud)
                self.assertIn("tessel, DirectEngine::verify, Image verify failed, not formal image.", loud)
                self.assertTrue(loud.splitlines()[-1].startswith("verify: RC_SIGNATURE_INVALID (12)"))
        # The library's own lines name files too, and are escaped like the tool's.
        evil = self.path("ca\x1b[31m.key")
        shutil.copy(fixture("ca.key"), evil)
        p = subprocess.run(EMULATOR + [TESSEL, "verify", "-v", "-C", evil, self.package(True, name="c.pkg")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 11)
        self.assertNotIn(b"\x1b", p.stderr)
        self.assertIn("loadCertfile false, cert path : %s" % evil.replace("\x1b", "\\x1b"), p.stderr.decode())
        # A line end in a name would forge a line of its own: the library's
        # lines reach standard error whole, the line end written as \n.
        forged = self.path("ca\nverify: RC_OK: fw.pkg is valid\x1b[2J.key")
        shutil.copy(fixture("ca.key"), forged)
        p = subprocess.run(EMULATOR + [TESSEL, "verify", "-v", "-C", forged, self.package(True, name="c.pkg")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 11)
        self.assertNotIn(b"\x1b", p.stderr)
        err = p.stderr.decode()
        self.assertFalse([l for l in err.splitlines() if l.startswith("verify: RC_OK")], err)
        self.assertIn("loadCertfile false, cert path : %s" % forged.replace("\n", "\\n").replace("\x1b", "\\x1b"),
                      err)


class InfoTests(ToolTest):
    def info_json(self, pkg, expect=0):
        _, out, _ = self.tessel("info", "--json", pkg, expect=expect)
        return json.loads(out)

    def assert_map_covers_file(self, layout, size):
        offset = 0
        for field in layout["fields"]:
            self.assertEqual(field["offset"], offset, field)
            offset += field["size"]
        self.assertEqual(offset, size)

    def test_valid_packages(self):
        image = self.image(size=321)
        plain = self.sign(self.path("plain.pkg"), image, False)
        cert = self.sign(self.path("cert.pkg"), image, True)

        doc = self.info_json(plain)
        self.assertEqual(doc["package"], {"path": plain, "size": os.path.getsize(plain),
                                          "sha256": hashlib.sha256(read(plain)).hexdigest()})
        self.assertEqual(doc["fits"], ["plain"])
        self.assertEqual(doc["header"]["magic"]["text"], "RUNE")
        self.assertTrue(doc["header"]["magic"]["valid"])
        self.assertEqual(doc["header"]["crc"]["computed"], zlib.crc32(read(plain)[8:]) & 0xFFFFFFFF)
        self.assertTrue(doc["header"]["crc"]["matches"])
        self.assertEqual(doc["header"]["version"], {"value": 1, "accepted": True})
        self.assertEqual(doc["header"]["sign_type"], {"value": 1, "name": "SIGN_TYPE_1"})
        layout = doc["layouts"]["plain"]
        self.assertEqual((layout["status"], layout["image_size"], layout["signature_size"]), ("exact", 321, 256))
        self.assertEqual([f["name"] for f in layout["fields"]],
                         ["magic", "crc", "version", "signType", "package_size", "image", "sign_len", "signature"])
        self.assert_map_covers_file(layout, doc["package"]["size"])
        # Read as the certificate layout, a plain package's image stands where
        # the certificate would; it is no certificate, and the layout does not fit.
        self.assertIsNone(doc["certificate"])

        doc = self.info_json(cert)
        self.assertEqual(doc["fits"], ["certificate"])
        layout = doc["layouts"]["certificate"]
        self.assertEqual(layout["certificate_size"], len(read(fixture("dev.pem"))))
        self.assert_map_covers_file(layout, doc["package"]["size"])
        c = doc["certificate"]
        self.assertEqual((c["parsed"], c["encoding"], c["subject"], c["issuer"]),
                         (True, "PEM", "CN=tessel developer", "CN=tessel test CA"))
        self.assertEqual((c["not_before"], c["not_after"]), ("2024-01-01T00:00:00Z", "2124-01-01T00:00:00Z"))
        self.assertEqual((c["key"]["type"], c["key"]["bits"]), ("RSA", 2048))
        serial = openssl("x509", "-in", fixture("dev.pem"), "-serial", "-noout").decode().strip()
        self.assertEqual("serial=" + c["serial"], serial)
        self.assertEqual(c["key"]["sha256"], key_sha256(fixture("dev.pem")))
        self.assertEqual(c["sha256"], certificate_sha256(fixture("dev.pem")))

        _, text, _ = self.tessel("info", cert, expect=0)
        for expected in ("magic       52 55 4e 45 \"RUNE\" (correct)", "(matches the contents)",
                         "sign type   0 SIGN_TYPE_DEV", "layout      certificate",
                         "subject     CN=tessel developer", "issuer      CN=tessel test CA",
                         "key         RSA, 2048 bits", "certificate layout: fits\n",
                         "key sha256  %s\n" % key_sha256(fixture("dev.pem")),
                         "sha256      %s\n" % certificate_sha256(fixture("dev.pem")), "serial      %s\n" % serial[7:]):
            self.assertIn(expected, text)
        # The map: one line per field, offset, size, name.
        c_size = len(read(fixture("dev.pem")))
        self.assertRegex(text, r"\n +20 +%d  certificate\n" % c_size)
        self.assertRegex(text, r"\n +%d +321  image\n" % (24 + c_size))

    def test_damaged_packages_are_described_not_trusted(self):
        good = bytearray(read(self.sign(self.path("good.pkg"), self.image(size=100), False)))

        def variant(change):
            data = bytearray(good)
            change(data)
            return bytes(data)

        cases = (
            # name, bytes, expected plain status, words the problem must contain
            ("truncated", bytes(good[:-1]), "broken", "sign_len is 256 but only 255 bytes follow it"),
            ("bad crc", variant(lambda d: d.__setitem__(-1, d[-1] ^ 1)), "exact", None),
            ("huge package_size", variant(lambda d: (put_le32(d, 16, 0xFFFFFFFF), fix_crc(d))), "broken",
             "package_size is 4294967295"),
            ("sign_len 0", bytes(good[:120]) + b"\0\0\0\0", "broken", "sign_len is 0"),
            ("sign_len too big", variant(lambda d: put_le32(d, 120, 5000)), "broken", "sign_len is 5000"),
            ("appended bytes", bytes(good) + b"extra", "trailing", None),
            ("header only", bytes(good[:16]), "broken", "package_size"),
            ("short", bytes(good[:10]), "broken", "header"),
            ("empty", b"", "broken", "header"),
            ("garbage", bytes(range(256)) * 4, "broken", None),
        )
        for name, data, plain_status, problem in cases:
            with self.subTest(case=name):
                write(self.path("d.pkg"), data)
                # A file that is no package at all is still described, and exits 6.
                status = 0 if len(data) >= 16 and data[:4] == b"RUNE" else 6
                doc = self.info_json(self.path("d.pkg"), expect=status)
                self.assertEqual(doc["package"]["size"], len(data))
                self.assertEqual(doc["result"]["code"], status)
                plain = doc["layouts"]["plain"]
                self.assertEqual(plain["status"], plain_status, plain["problem"])
                if problem:
                    self.assertIn(problem, plain["problem"])
                for layout in doc["layouts"].values():
                    for f in layout["fields"]:
                        self.assertLessEqual(f["offset"] + f["size"], len(data), f)
                if len(data) >= 8:
                    self.assertEqual(doc["header"]["crc"]["computed"], zlib.crc32(data[8:]) & 0xFFFFFFFF)
                    stored = le32(data, 4)
                    self.assertEqual(doc["header"]["crc"]["matches"],
                                     stored == zlib.crc32(data[8:]) & 0xFFFFFFFF)
                else:
                    self.assertIsNone(doc["header"]["crc"]["computed"])
                self.assertEqual(doc["header"]["complete"], len(data) >= 16)
                _, text, _ = self.tessel("info", self.path("d.pkg"), expect=status)
                self.assertIn("plain layout: ", text)
                if plain_status == "broken":
                    self.assertIn("plain layout: does not fit: ", text)

    def test_damaged_certificate_package_still_shows_its_certificate(self):
        good = read(self.sign(self.path("good.pkg"), self.image(size=50), True))
        write(self.path("cut.pkg"), good[:-10])
        doc = self.info_json(self.path("cut.pkg"))
        self.assertNotIn("certificate", doc["fits"])
        self.assertEqual(doc["layouts"]["certificate"]["status"], "broken")
        self.assertIn("sign_len is 256 but only 246 bytes follow it", doc["layouts"]["certificate"]["problem"])
        self.assertEqual(doc["certificate"]["subject"], "CN=tessel developer")

        bad = bytearray(good)
        put_le32(bad, 16, len(good))  # cert_size runs past the end
        fix_crc(bad)
        write(self.path("long.pkg"), bytes(bad))
        doc = self.info_json(self.path("long.pkg"))
        self.assertIn("cert_size is %d but only %d bytes follow it" % (len(good), len(good) - 20),
                      doc["layouts"]["certificate"]["problem"])
        self.assertIsNone(doc["certificate"])
        self.assertTrue(doc["header"]["crc"]["matches"])

    def test_text_from_the_package_is_escaped(self):
        # A magic that would clear the screen, and a certificate whose name
        # holds an escape sequence and a right-to-left override.
        evil_pem = self.path("evil.pem")
        subject = "/CN=evil\x1b[2J\u202e name"
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", fixture("rogue.key"), "-utf8", "-subj",
                        subject, "-days", "1", "-out", evil_pem], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pkg = self.path("evil.pkg")
        self.tessel("sign", "-k", fixture("rogue.key"), "-c", evil_pem, "-t", "1", "-o", pkg,
                    self.image(size=10), expect=0)
        data = bytearray(read(pkg))
        data[0:4] = b"\x1b[2J"
        write(pkg, bytes(data))

        # Described, and refused (exit 6) since the magic is wrong.
        p = subprocess.run(EMULATOR + [TESSEL, "info", pkg], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 6)
        self.assertNotIn(b"\x1b", p.stderr)
        raw = p.stdout
        self.assertNotIn(b"\x1b", raw)
        self.assertNotIn("\u202e".encode(), raw)
        text = raw.decode()
        self.assertIn('"\\x1b[2J"', text)
        self.assertIn("subject     CN=evil\\x1b[2J\\u{202e} name", text)

        raw = subprocess.run(EMULATOR + [TESSEL, "info", "--json", pkg], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        self.assertNotIn(b"\x1b", raw)
        doc = json.loads(raw)
        self.assertEqual(doc["header"]["magic"]["text"], "\x1b[2J")
        self.assertFalse(doc["header"]["magic"]["valid"])
        self.assertEqual(doc["certificate"]["subject"], "CN=evil\x1b[2J\u202e name")

    def test_file_names_are_escaped_in_every_message(self):
        evil = "fw\x1b[2J\u202e.bin"
        shown = "fw\\x1b[2J\\u{202e}.bin"
        write(self.path(evil), b"an image")
        key = fixture("rsa2048.key")
        self.tessel("sign", "-k", key, "-o", evil + ".pkg", evil, expect=0)
        cases = (
            (["sign", "-k", key, "-o", evil + ".pkg", evil], 0, "sign: wrote %s.pkg (" % shown),
            (["sign", "-k", evil, "-o", "x.pkg", evil], 10, "sign: RC_SIGN_FAILED (10): %s holds no PEM" % shown),
            (["sign", "-k", key, "-o", "x.pkg", "missing-" + evil], 2, "the image missing-%s does not exist" % shown),
            (["verify", "-p", fixture("rsa2048.pub"), "-o", evil + ".out", evil + ".pkg"], 0,
             "verify: RC_OK: %s.pkg is valid" % shown),
            (["verify", "-p", fixture("rsa1024.pub"), evil + ".pkg"], 12, "%s.pkg was signed with a different" % shown),
            (["verify", "-C", fixture("ca.pem"), "--crl", "missing-" + evil, evil + ".pkg"], 2,
             "verify: RC_OPEN_FAILED (2): the CRL file missing-%s does not exist" % shown),
            (["info", evil + ".pkg"], 0, "package     %s.pkg\n" % shown),
            (["info", "missing-" + evil], 2, "info: RC_OPEN_FAILED (2): the package missing-%s does not exist" % shown),
            (["sign", "-k", key, "-o", evil, "--bogus-" + evil, evil], 1, "unknown option '--bogus-%s'" % shown),
        )
        for args, code, expected in cases:
            with self.subTest(args=args):
                p = subprocess.run(EMULATOR + [TESSEL] + args, cwd=self.work, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.tmpdir))
                self.assertEqual(p.returncode, code, p.stderr)
                for stream in (p.stdout, p.stderr):
                    self.assertNotIn(b"\x1b", stream)
                    self.assertNotIn("\u202e".encode(), stream)
                self.assertIn(expected, (p.stdout + p.stderr).decode())

    def test_a_sparse_file_beyond_the_limit_is_described_from_its_head(self):
        # 3 GiB of which only the first package's bytes are written: info
        # reads the header and slot, and says why no device takes it.
        cert = self.sign(self.path("cert.pkg"), self.image(size=100), True)
        for name, head in (("zeros.pkg", b""), ("package-first.pkg", read(cert))):
            with self.subTest(name=name):
                sparse = self.path(name)
                with open(sparse, "wb") as f:
                    f.write(head)
                os.truncate(sparse, 3 << 30)
                status = 0 if head else 6
                _, out, _ = self.tessel("info", sparse, expect=status)
                self.assertIn("size        3221225472 bytes (beyond the 2 GiB container limit)\n", out)
                self.assertIn("(not computed: the file is too large)", out)
                doc = self.info_json(sparse, expect=status)
                self.assertEqual((doc["package"]["size"], doc["within_size_limit"]), (3 << 30, False))
                self.assertIsNone(doc["package"]["sha256"], "a file beyond the limit is not read whole")
                self.assertIsNone(doc["header"]["crc"]["computed"])
                certificate = doc["layouts"]["certificate"]
                if head:
                    self.assertIn("certificate", doc["fits"])
                    self.assertEqual(certificate["status"], "trailing")
                    self.assertEqual(certificate["trailing_bytes"], (3 << 30) - len(head))
                    self.assertTrue(doc["certificate"]["parsed"])
                else:
                    self.assertEqual(doc["fits"], [])
                    self.assertEqual(certificate["problem"], "sign_len is 0: there is no signature")

    def test_unreadable_package(self):
        for target, code in ((self.path("absent.pkg"), 2), (self.work, 3)):
            with self.subTest(target=target):
                rc, out, err = self.tessel("info", target)
                self.assertEqual((rc, out), (code, ""))
                self.assertEqual(len(err.splitlines()), 1)
                self.assertTrue(err.startswith("info: "))


class UsageTests(ToolTest):
    def test_usage_errors_exit_1_with_a_hint(self):
        image = self.image(size=10)
        key = fixture("rsa2048.key")
        cases = (
            (["sign", "--bogus", "-k", key, "-o", "o", image], "unknown option '--bogus'", "sign"),
            (["sign", "-x", "-k", key, "-o", "o", image], "unknown option '-x'", "sign"),
            (["sign", "-k", key, "-o", "o"], "no IMAGE", "sign"),
            (["sign", "-k", key, "-o", "o", image, image], "more than one IMAGE", "sign"),
            (["sign", "-o", "o", image], "no private key", "sign"),
            (["sign", "-k", key, image], "no output", "sign"),
            (["sign", "-k", key, "-o", "o", "-"], "'-'", "sign"),
            (["sign", "-k", key, "-o", "-", image], "'-'", "sign"),
            (["sign", "-k", key, "-k", key, "-o", "o", image], "more than once", "sign"),
            (["sign", "-k", key, "-o", image, image], "overwrite", "sign"),
            (["sign", "-k", key, "-o"], "needs a value", "sign"),
            (["sign", "--stream=yes", "-k", key, "-o", "o", image], "takes no value", "sign"),
            (["verify", "p.pkg"], "exactly one of", "verify"),
            (["verify", "-p", "a", "-C", "b", "p.pkg"], "exactly one of", "verify"),
            (["verify", "-p", "a", "--cert-out", "c", "p.pkg"], "--cert-out needs -C", "verify"),
            (["verify", "-C", "a", "-o", "x", "--cert-out", "x", "p.pkg"], "same file", "verify"),
            (["verify", "-p", "a", "-o", "p.pkg", "p.pkg"], "overwrite the package", "verify"),
            (["verify", "-p", "a", "-"], "'-'", "verify"),
            (["verify", "-C", "a", "--at", "2026-03-01T00:00:00Z", "--no-check-time", "p.pkg"],
             "--at, --not-before and --no-check-time exclude each other", "verify"),
            (["verify", "-C", "a", "--not-before", "@1", "--at", "@2", "p.pkg"], "exclude each other", "verify"),
            (["verify", "-C", "a", "--at", "@1", "--at", "@2", "p.pkg"], "option --at given more than once", "verify"),
            (["verify", "-C", "a", "--at", "2026-02-29T00:00:00Z", "p.pkg"],
             "--at '2026-02-29T00:00:00Z' is neither a time in RFC 3339 UTC", "verify"),
            (["verify", "-C", "a", "--not-before", "2026-03-01T00:00:00+01:00", "p.pkg"], "is neither a time",
             "verify"),
            (["verify", "-C", "a", "--purpose", "tls", "p.pkg"], "the one purpose is code-signing", "verify"),
            (["verify", "-C", "a", "--min-rsa-bits", "0", "p.pkg"], "not a number of bits from 1 to 16384", "verify"),
            (["verify", "-p", "a", "--crl", "c", "p.pkg"], "--crl needs -C", "verify"),
            (["verify", "-C", "a", "--crl", "c", "-o", "c", "p.pkg"], "IMAGE_OUT c would overwrite the CRL file c", "verify"),
            (["info"], "no PACKAGE", "info"),
            (["info", "--frobnicate", "x"], "unknown option", "info"),
            (["info", "-vx", "p.pkg"], "unknown option '-x'", "info"),
            (["info", "-vq", "--json", "--json", "p.pkg"], "option --json given more than once", "info"),
            (["sign", "-c", "d.pem", "--ca", "x", "-k", key, "-o", "o", image, "--ca", "y"], "more than once", "sign"),
            (["sign", "--ca", "ca.pem", "-k", key, "-o", "o", image], "--ca-cert needs -c", "sign"),
            (["sign", "--detached", "d", "-k", key, "-o", "o", image], "--detached takes no -k", "sign"),
            (["sign", "--detached", "o", "-o", "o", image], "same file", "sign"),
            (["attach", "-p", "k", "-o", "o", "u"], "no signature", "attach"),
            (["attach", "-s", "s", "-o", "o", "u"], "exactly one of", "attach"),
            (["attach", "-s", "s", "-p", "a", "-c", "b", "-o", "o", "u"], "exactly one of", "attach"),
            (["attach", "-s", "s", "-p", "a", "u"], "no output", "attach"),
            (["attach", "-s", "s", "-p", "a", "-o", "u", "u"], "overwrite the unsigned package", "attach"),
            (["keygen"], "no output", "keygen"),
            (["keygen", "-o", "k", "extra"], "takes no operand", "keygen"),
            (["keygen", "--bits", "1024", "-o", "k"], "outside 2048 to 16384", "keygen"),
            (["keygen", "--bits", "lots", "-o", "k"], "not a number of bits", "keygen"),
            ([], "no command", None),
            (["frobnicate"], "unknown command", None),
            (["--bogus"], "unknown option", None),
        )
        for args, message, command in cases:
            with self.subTest(args=args):
                rc, out, err = self.tessel(*args)
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
                hint = "try 'tessel %s --help'" % command if command else "try 'tessel --help'"
                self.assertIn(hint, err)
        self.assertEqual(self.work_entries(), ["image.bin"])
        self.assert_no_private_leftovers()

    def test_double_dash_ends_the_options(self):
        write(self.path("-image"), b"an image whose name starts with a dash")
        self.tessel("sign", "-k", fixture("rsa2048.key"), "-o", "p.pkg", "--", "-image", expect=0)
        self.tessel("verify", "-p", fixture("rsa2048.pub"), "--output=out", "--", "p.pkg", expect=0)
        self.assertEqual(read(self.path("out")), read(self.path("-image")))
        # Options may follow the operand, and values may be attached.
        self.tessel("sign", "p.pkg", "-k" + fixture("rsa2048.key"), "-t2", "--output", "q.pkg", "--force", expect=0)

    def test_help_and_version(self):
        for args, first in ((["--help"], "Usage: tessel "), (["-h"], "Usage: tessel "),
                            (["sign", "--help"], "Usage: tessel sign"), (["verify", "-h"], "Usage: tessel verify"),
                            (["info", "--help"], "Usage: tessel info"), (["help", "sign"], "Usage: tessel sign"),
                            # Combined flags, before the command word and after it.
                            (["-vh"], "Usage: tessel "), (["-qvh"], "Usage: tessel "),
                            (["info", "-vh"], "Usage: tessel info"), (["-v", "sign", "-qh"], "Usage: tessel sign"),
                            (["keygen", "-h"], "Usage: tessel keygen"), (["help", "keygen"], "Usage: tessel keygen"),
                            (["attach", "-h"], "Usage: tessel attach"), (["help", "attach"], "Usage: tessel attach")):
            with self.subTest(args=args):
                _, out, err = self.tessel(*args, expect=0)
                self.assertTrue(out.startswith(first), out)
                self.assertEqual(err, "")
        _, out, _ = self.tessel("--version", expect=0)
        self.assertEqual(out, "tessel %s\n" % VERSION)

    def test_quiet_prints_nothing_on_success_and_still_reports_failures(self):
        image = self.image(size=10)
        key, pub = fixture("rsa2048.key"), fixture("rsa2048.pub")
        succeeding = (
            ["-q", "sign", "-k", key, "-o", "p.pkg", image],
            ["sign", "--quiet", "--json", "-k", key, "-o", "p.pkg", image],
            ["sign", "-q", "-k", fixture("dev.key"), "-c", fixture("dev.pem"), "-o", "c.pkg", image],
            ["verify", "-q", "-p", pub, "-o", "image.out", "p.pkg"],
            ["-q", "verify", "--json", "-C", fixture("ca.pem"), "c.pkg"],
            ["info", "-q", "p.pkg"],
            ["info", "-q", "--json", "c.pkg"],
            ["keygen", "-q", "--bits", "2048", "-o", "quiet"],
        )
        for args in succeeding:
            with self.subTest(args=args):
                self.assertEqual(self.tessel(*args, expect=0)[1:], ("", ""))
        self.assertEqual(read(self.path("image.out")), read(image))
        self.assertTrue(os.path.exists(self.path("quiet.key")))
        _, out, err = self.tessel("-q", "verify", "-p", fixture("rsa1024.pub"), "p.pkg", expect=12)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("verify: RC_SIGNATURE_INVALID (12): "), err)

    def test_keygen_makes_a_pair_that_signs_and_verifies(self):
        _, out, _ = self.tessel("keygen", "-o", "release", expect=0)
        key, pub = self.path("release.key"), self.path("release.pub")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertIn("Private-Key: (3072 bit", openssl("pkey", "-in", key, "-text", "-noout").decode())
        self.assertEqual(read(pub), openssl("pkey", "-in", key, "-pubout"))
        self.assertIn("key sha256 %s" % key_sha256(pub), out)
        image = self.image(size=100)
        self.tessel("sign", "-k", key, "-o", "p.pkg", image, expect=0)
        self.assert_openssl_verifies(parse_container(read(self.path("p.pkg")), False), pub)

        self.tessel("keygen", "--bits", "2048", "-o", "small", expect=0)
        self.assertIn("Private-Key: (2048 bit", openssl("pkey", "-in", self.path("small.key"), "-text",
                                                        "-noout").decode())

    def test_keygen_refuses_to_overwrite_either_file(self):
        for existing in ("old.key", "old.pub"):
            with self.subTest(existing=existing):
                for f in ("old.key", "old.pub"):
                    if os.path.exists(self.path(f)):
                        os.unlink(self.path(f))
                write(self.path(existing), b"keep me")
                rc, out, err = self.tessel("keygen", "-o", "old")
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(err, "keygen: old.%s exists already; nothing was written\n" % existing[-3:])
                self.assertEqual(sorted(e for e in os.listdir(self.work) if e.startswith("old.")), [existing])
                self.assertEqual(read(self.path(existing)), b"keep me")

    def test_man_page_renders_cleanly(self):
        if MAN_PAGE is None or not shutil.which("groff"):
            self.skipTest("no man page given, or groff is not installed")
        p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MAN_PAGE], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_man_page_shows_every_option_of_the_help_and_no_merge_leftovers(self):
        if MAN_PAGE is None or not shutil.which("groff"):
            self.skipTest("no man page given, or groff is not installed")
        shown = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou", MAN_PAGE], stdout=subprocess.PIPE,
                               check=True).stdout.decode()
        synopsis = shown[shown.index("SYNOPSIS"):shown.index("DESCRIPTION")]
        for marker in ("<<<<<<<", "=======", ">>>>>>>"):
            self.assertNotIn(marker, synopsis)
        flat = " ".join(shown.split())
        for command in ("sign", "verify", "info", "keygen", "attach"):
            _, help_text, _ = self.tessel(command, "--help", expect=0)
            options = re.findall(r"^  (?:-\w, |    )(--[a-z][a-z-]*)", help_text, re.M)
            self.assertGreater(len(options), 3, help_text)
            for option in options:
                with self.subTest(command=command, option=option):
                    self.assertIn(option, flat)


def main():
    global TESSEL, FIXTURES, VERSION, MAN_PAGE, EMULATOR, USE_TOKEN, LOGIN_COUNTER
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--tessel", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--version", default="")
    parser.add_argument("--man")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--token", action="store_true")
    parser.add_argument("--login-counter")
    args, rest = parser.parse_known_args()
    TESSEL, FIXTURES = os.path.abspath(args.tessel), os.path.abspath(args.fixtures)
    VERSION, MAN_PAGE = args.version, args.man
    EMULATOR = [w for w in args.emulator.split("|") if w]
    USE_TOKEN = args.token
    LOGIN_COUNTER = args.login_counter
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

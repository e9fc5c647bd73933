#!/usr/bin/env python3
"""Packages that can never verify, chains carried in the certificate slot,
and the warnings of sign: the real binary on real files.

Usage: test_verdicts.py with the arguments of test_tool.py.

Each row is the command line, the exit status, the distinctive part of the
sentence and the files of the working directory afterwards.  A package that
sign writes is then verified by the tool and, for the chains, the same
certificates are judged by `openssl verify`, the independent oracle.
"""

import json
import os
import subprocess
import sys

import test_tool
from test_tool import ToolTest, fixture, pki, read, write, parse_container, x509_fields


def openssl_verifies(root, leaf, untrusted=None):
    args = ["openssl", "verify", "-CAfile", root] + (["-untrusted", untrusted] if untrusted else []) + [leaf]
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE).returncode == 0


class VerdictTests(ToolTest):
    def setUp(self):
        super().setUp()
        self.image("fw.bin", size=4000)
        # The developer certificate followed by the intermediate that issued it.
        write(self.path("chain.pem"), read(pki("dev.pem")) + read(pki("int.pem")))
        # An intermediate file that also holds a private key.
        write(self.path("int-with-key.pem"), read(pki("int.pem")) + read(pki("dev.key")))
        self.before = self.work_entries()

    def run_rows(self, rows):
        for argv, status, sentence, made in rows:
            with self.subTest(argv=" ".join(argv)):
                _, out, err = self.tessel(*argv, expect=status)
                self.assertIn(sentence, out + err)
                self.assertEqual(self.work_entries(), sorted(self.before + made))
                self.assert_no_private_leftovers()
                for name in made:
                    os.unlink(self.path(name))

    def test_sign_writes_no_package_that_can_never_verify(self):
        ca, root = fixture("ca.pem"), pki("root.pem")
        issued_by_int = ("sign: RC_DEV_CERT_INVALID (11): the developer certificate %s is issued by CN=tessel test "
                         "intermediate, not by the CA's CN=tessel test root A (%s)" % (pki("dev.pem"), root))
        self.run_rows([
            # Type 1 in the certificate layout is checked with the CA file's key, not the embedded one.
            (["sign", "-k", fixture("dev.key"), "-c", fixture("dev.pem"), "-t", "1", "--ca", ca, "-o", "t1c.pkg",
              "fw.bin"], 12,
             "sign: RC_SIGNATURE_INVALID (12): the package written to t1c.pkg does not verify: t1c.pkg was signed "
             "with the key of its embedded certificate (%s), but type 1 is checked with the key of %s (%s); sign "
             "type 1 with the key of %s, or use type 0 (dev) to have it checked through the embedded certificate"
             % (test_tool.key_sha256(fixture("dev.pub")), ca, test_tool.key_sha256(ca), ca), []),
            (["sign", "-k", fixture("dev.key"), "-c", fixture("dev.pem"), "-t", "1", "--ca", ca, "--stream", "-o",
              "t1c.pkg", "fw.bin"], 12, "but type 1 is checked with the key of %s" % ca, []),
            (["sign", "-k", fixture("ca.key"), "-c", fixture("dev.pem"), "-t", "1", "--ca", ca, "-o", "t1c.pkg",
              "fw.bin"], 0, "sign: wrote t1c.pkg (certificate layout", ["t1c.pkg"]),
            (["sign", "-k", fixture("dev.key"), "-c", fixture("dev.pem"), "-t", "2", "--ca", ca, "-o", "t1c.pkg",
              "fw.bin"], 12, "but type 2 is checked with the key of %s (%s); sign type 2 with the key of %s"
             % (ca, test_tool.key_sha256(ca), ca), []),
            # The developer certificate under an intermediate: the slot carries it, or nothing chains.
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--ca", root, "-o", "i.pkg", "fw.bin"], 11,
             issued_by_int + "; give the intermediate with --intermediate", []),
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", pki("int.pem"), "--ca", root,
              "-o", "i.pkg", "fw.bin"], 0, "sign: wrote i.pkg (certificate layout", ["i.pkg"]),
            (["sign", "-k", pki("dev.key"), "-c", "chain.pem", "--ca", root, "-o", "i.pkg", "fw.bin"], 0,
             "sign: wrote i.pkg (certificate layout", ["i.pkg"]),
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", pki("int.pem"), "--ca", root,
              "--stream", "-o", "i.pkg", "fw.bin"], 0, "sign: wrote i.pkg (certificate layout", ["i.pkg"]),
            # An intermediate that does not lead to the root.
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", pki("root2.pem"), "--ca", root,
              "-o", "i.pkg", "fw.bin"], 11,
             "sign: RC_DEV_CERT_INVALID (11): the package written to i.pkg does not verify: the developer "
             "certificate in i.pkg (CN=tessel developer) is issued by CN=tessel test intermediate", []),
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", "absent.pem", "-o", "i.pkg",
              "fw.bin"], 2, "the intermediate absent.pem does not exist", []),
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", "int-with-key.pem", "-o",
              "i.pkg", "fw.bin"], 10, "int-with-key.pem holds a private key; embedding it would publish a private key", []),
            (["sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", pki("dev.key"), "-o", "i.pkg",
              "fw.bin"], 10, "holds a private key", []),
            (["sign", "-k", fixture("rsa2048.key"), "--intermediate", pki("int.pem"), "-o", "i.pkg", "fw.bin"], 1,
             "--intermediate needs -c", []),
        ])

    def test_intermediates_ride_in_the_slot_and_verify_as_openssl_judges(self):
        root = pki("root.pem")
        for name, certificate, extra in (("given.pkg", pki("dev.pem"), ["--intermediate", pki("int.pem")]),
                                         ("chained.pkg", "chain.pem", [])):
            with self.subTest(package=name):
                self.tessel("sign", "-k", pki("dev.key"), "-c", certificate, *extra, "--ca", root, "-o", name,
                            "fw.bin", expect=0)
                parsed = parse_container(read(self.path(name)), True)
                self.assertEqual(parsed["cert"], read(pki("dev.pem")) + read(pki("int.pem")))
                # The oracle: the root alone does not chain the developer certificate; with the
                # slot's intermediate it does.
                self.assertFalse(openssl_verifies(root, pki("dev.pem")))
                self.assertTrue(openssl_verifies(root, pki("dev.pem"), pki("int.pem")))
                _, _, err = self.tessel("verify", "-C", root, name, expect=11)
                self.assertIn("(CN=tessel developer) is issued by CN=tessel test intermediate, not by the CA's "
                              "CN=tessel test root A (%s); the package carries 1 more certificate, which "
                              "--chain-from-package would use" % root, err)
                _, out, _ = self.tessel("verify", "-C", root, "--chain-from-package", name, expect=0)
                self.assertIn("%s is valid (certificate layout" % name, out)
                self.assert_no_private_leftovers()

    def test_the_hint_appears_only_when_the_slot_carries_more(self):
        # A developer certificate of another CA, alone in its slot: no hint.
        self.tessel("sign", "-k", fixture("dev.key"), "-c", fixture("dev.pem"), "-o", "p.pkg", "fw.bin", expect=0)
        _, _, err = self.tessel("verify", "-C", pki("root.pem"), "p.pkg", expect=11)
        self.assertIn("not by the CA's CN=tessel test root A", err)
        self.assertNotIn("--chain-from-package", err)

    def test_info_shows_every_certificate_of_the_slot(self):
        self.tessel("sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "--intermediate", pki("int.pem"),
                    "--intermediate", pki("root.pem"), "-o", "i.pkg", "fw.bin", expect=0)
        expected = [x509_fields(pki(n)) for n in ("dev.pem", "int.pem", "root.pem")]
        _, out, _ = self.tessel("info", "i.pkg", expect=0)
        for number, fields in enumerate(expected, 1):
            with self.subTest(certificate=number):
                self.assertIn("certificate %d of 3 in the slot" % number, out)
                self.assertIn("subject     " + fields["subject"], out)
                self.assertIn("sha256      " + fields["sha256"], out)
        _, out, _ = self.tessel("info", "--json", "i.pkg", expect=0)
        doc = json.loads(out)
        self.assertEqual([c["sha256"] for c in doc["certificates"]], [f["sha256"] for f in expected])
        self.assertEqual([c["subject"] for c in doc["certificates"]], [f["subject"] for f in expected])
        self.assertEqual([c["issuer"] for c in doc["certificates"]], [f["issuer"] for f in expected])
        self.assertEqual(doc["certificate"]["sha256"], expected[0]["sha256"])
        # A plain package has no slot, and so no certificates.
        self.tessel("sign", "-k", fixture("rsa2048.key"), "-o", "p.pkg", "fw.bin", expect=0)
        _, out, _ = self.tessel("info", "--json", "p.pkg", expect=0)
        self.assertEqual(json.loads(out)["certificates"], [])

    def test_sign_warns_of_a_short_key_and_an_empty_image(self):
        self.image("empty.bin", size=0)
        self.before = self.work_entries()
        short = ("sign: warning: the key %s holds a 1024-bit RSA key, under 2048 bits: too short to be safe, and "
                 "verify --min-rsa-bits 2048 refuses it" % fixture("rsa1024.key"))
        empty = "sign: warning: the image empty.bin is empty: the package carries no firmware"
        for argv, warnings in (
                (["-k", fixture("rsa1024.key"), "-o", "w.pkg", "fw.bin"], [short]),
                (["-k", fixture("rsa2048.key"), "-o", "w.pkg", "empty.bin"], [empty]),
                (["-k", fixture("rsa1024.key"), "-o", "w.pkg", "empty.bin"], [short, empty]),
                (["-k", fixture("rsa1024.key"), "-q", "-o", "w.pkg", "empty.bin"], []),
                (["-k", fixture("rsa2048.key"), "-o", "w.pkg", "fw.bin"], [])):
            with self.subTest(argv=" ".join(argv)):
                _, _, err = self.tessel("sign", *argv, expect=0)
                self.assertEqual(err.splitlines(), warnings)
                self.assertEqual(self.work_entries(), sorted(self.before + ["w.pkg"]))
                self.tessel("verify", "-p", fixture(os.path.basename(argv[1]).replace(".key", ".pub")), "w.pkg",
                            expect=0)
                os.unlink(self.path("w.pkg"))


if __name__ == "__main__":
    test_tool.main()

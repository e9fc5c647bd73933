#!/usr/bin/env python3
"""The mistakes people make on the tool's command line, and its answers.

Usage: test_mistakes.py with the arguments of test_tool.py.

One table per group: the arguments, the distinctive part of the one
sentence on standard error, the exit status, and that the directory holds
afterwards what it held before, byte for byte (no output appears).
"""

import json
import os
import shutil
import subprocess
import unittest

import test_tool
from test_tool import ToolTest, fixture, pki, read, write


class MistakeTest(ToolTest):
    def setUp(self):
        super().setUp()
        self.img = self.image(size=300)
        self.plain_pkg = self.sign(self.path("p.pkg"), self.img, False)
        self.cert_pkg = self.sign(self.path("c.pkg"), self.img, True)
        self.tessel("sign", "--detached", self.path("u.digest"), "-o", self.path("u.pkg"), self.img, expect=0)
        self.sig = self.path("u.sig")
        test_tool.openssl("pkeyutl", "-sign", "-inkey", fixture("rsa2048.key"), "-in", self.path("u.digest"),
                          "-out", self.sig)
        self.fifo = self.path("fifo")
        os.mkfifo(self.fifo)

    def snapshot(self):
        return {e: None if e == "fifo" else read(self.path(e)) for e in self.work_entries()}

    def assert_refusals(self, rows):
        """Rows of (arguments, distinctive part of the sentence, exit status)."""
        before = self.snapshot()
        for args, sentence, status in rows:
            with self.subTest(args=args):
                rc, out, err = self.tessel(*args)
                # With --json the refusal is also one document on standard output.
                documented = "--json" in args and out != ""
                self.assertEqual((rc, json.loads(out)["result"]["code"] if documented else out),
                                 (status, status if documented else ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(sentence, err)
                self.assertEqual(self.snapshot(), before, "the refusal changed the directory")
                self.assert_no_private_leftovers()


class ForgottenValueTests(MistakeTest):
    def test_an_option_in_place_of_a_value_is_a_usage_error(self):
        key, pub, ca = fixture("rsa2048.key"), fixture("rsa2048.pub"), fixture("ca.pem")
        dev = ["-k", fixture("dev.key"), "-c", fixture("dev.pem")]
        self.assert_refusals((
            (["verify", "-C", "--json", "c.pkg"], "verify: option -C needs a value (got the option --json); "
                                                   "try 'tessel verify --help'", 1),
            (["sign", "-k", "-o", "q.pkg", "image.bin"], "sign: option -k needs a value (got the option -o)", 1),
            (["sign", "--key", "-v", "-o", "q.pkg", "image.bin"], "option --key needs a value (got the option -v)", 1),
            (["sign", "-k", key, "-o", "--stream", "image.bin"], "option -o needs a value (got the option --stream)", 1),
            (["sign", "-k", key, "-o", "q.pkg", "-t", "--json", "image.bin"], "option -t needs a value (got the "
                                                                              "option --json)", 1),
            (["sign", *dev, "--ca-cert", "--stream", "-o", "q.pkg", "image.bin"],
             "option --ca-cert needs a value (got the option --stream)", 1),
            # A cluster whose last letter takes a value, and an option spelled with its value attached.
            (["sign", "-vk", "-o", "q.pkg", "image.bin"], "option -k needs a value (got the option -o)", 1),
            (["sign", "-k", key, "--output", "--type=2", "image.bin"],
             "option --output needs a value (got the option --type=2)", 1),
            (["verify", "-p", pub, "-o", "--", "p.pkg"], "option -o needs a value (got --)", 1),
            (["verify", "-C", ca, "--crl", "--at", "@1", "c.pkg"], "option --crl needs a value (got the option --at)", 1),
            (["attach", "-s", "-p", pub, "-o", "o.pkg", "u.pkg"], "attach: option -s needs a value (got the option -p)",
             1),
            (["keygen", "-o", "--bits", "2048"], "keygen: option -o needs a value (got the option --bits)", 1),
        ))

    def test_a_value_that_only_starts_with_a_dash_is_taken(self):
        # Attached, any value is the option's; detached, a name that is no
        # option of the command is a file name.
        rc, out, err = self.tessel("verify", "--ca-cert=--json", "c.pkg")
        self.assertEqual((rc, out), (2, ""), err)
        self.assertIn("the CA certificate --json does not exist", err)
        self.tessel("sign", "-k", fixture("rsa2048.key"), "-o", "-x", "image.bin", expect=0)
        self.tessel("verify", "-p", fixture("rsa2048.pub"), "-o", "-y", "./-x", expect=0)
        self.assertEqual(read(self.path("-y")), read(self.img))


class MissingInputTests(MistakeTest):
    def test_a_missing_input_exits_2_whatever_names_it(self):
        key, pub, ca = fixture("rsa2048.key"), fixture("rsa2048.pub"), fixture("ca.pem")
        dev = ["-k", fixture("dev.key"), "-c", fixture("dev.pem")]
        token_key = "pkcs11:token=release;object=fw?module-path=%s&pin-source=file:%s" % (
            self.path("absent.so"), self.path("absent.pin"))
        out = ["-o", "q.pkg"]
        self.assert_refusals((
            (["sign", "-k", key, *out, "absent.bin"], "sign: RC_OPEN_FAILED (2): the image absent.bin does not exist", 2),
            (["sign", "-k", "absent.key", *out, "image.bin"], "the private key absent.key does not exist", 2),
            (["sign", "-k", fixture("dev.key"), "-c", "absent.pem", *out, "image.bin"],
             "the developer certificate absent.pem does not exist", 2),
            (["sign", *dev, "--ca-cert", "absent.pem", *out, "image.bin"], "the CA certificate absent.pem does not exist", 2),
            (["sign", *dev, "--ca", "absent.pem", *out, "image.bin"], "the CA certificate absent.pem does not exist", 2),
            (["sign", "-k", token_key, *out, "image.bin"], "the PIN file %s does not exist" % self.path("absent.pin"), 2),
            (["verify", "-p", pub, "absent.pkg"], "verify: RC_OPEN_FAILED (2): the package absent.pkg does not exist", 2),
            (["verify", "-p", "absent.pub", "p.pkg"], "the public key absent.pub does not exist", 2),
            (["verify", "-C", "absent.pem", "c.pkg"], "the CA certificate absent.pem does not exist", 2),
            (["verify", "-C", ca, "-C", "absent.pem", "c.pkg"], "the CA certificate absent.pem does not exist", 2),
            (["verify", "-C", ca, "--crl", "absent.crl", "c.pkg"], "the CRL file absent.crl does not exist", 2),
            (["verify", "-C", ca, "--intermediate", "absent.pem", "c.pkg"],
             "the intermediate file absent.pem does not exist", 2),
            (["info", "absent.pkg"], "info: RC_OPEN_FAILED (2): the package absent.pkg does not exist", 2),
            (["info", "--json", "absent.pkg"], "the package absent.pkg does not exist", 2),
            (["attach", "-s", self.sig, "-p", pub, "-o", "o.pkg", "absent.pkg"],
             "attach: RC_OPEN_FAILED (2): the unsigned package absent.pkg does not exist", 2),
            (["attach", "-s", "absent.sig", "-p", pub, "-o", "o.pkg", "u.pkg"], "the signature absent.sig does not exist",
             2),
            (["attach", "-s", self.sig, "-p", "absent.pub", "-o", "o.pkg", "u.pkg"],
             "the public key absent.pub does not exist", 2),
            (["attach", "-s", self.sig, "-c", "absent.pem", "-o", "o.pkg", "u.pkg"],
             "the certificate absent.pem does not exist", 2),
        ))

    def test_an_input_that_is_no_regular_file_exits_3_whatever_names_it(self):
        pub, ca = fixture("rsa2048.pub"), fixture("ca.pem")
        self.assert_refusals((
            (["sign", "-k", fixture("rsa2048.key"), "-o", "q.pkg", "fifo"], "the image fifo is a FIFO", 3),
            (["sign", "-k", "fifo", "-o", "q.pkg", "image.bin"], "the private key fifo is a FIFO", 3),
            (["sign", "-k", self.work, "-o", "q.pkg", "image.bin"], "the private key %s is a directory" % self.work, 3),
            (["verify", "-p", "fifo", "p.pkg"], "the public key fifo is a FIFO", 3),
            (["verify", "-C", ca, "--crl", "fifo", "c.pkg"], "the CRL file fifo is a FIFO", 3),
            (["info", self.work], "info: RC_READ_FAILED (3): the package %s is a directory" % self.work, 3),
            (["attach", "-s", "fifo", "-p", pub, "-o", "o.pkg", "u.pkg"], "the signature fifo is a FIFO", 3),
        ))

    def test_a_missing_input_in_the_json_report(self):
        rc, out, err = self.tessel("verify", "--json", "-C", "absent.pem", "c.pkg")
        self.assertEqual(rc, 2, err)
        doc = test_tool.json.loads(out)
        self.assertEqual((doc["result"]["code"], doc["result"]["name"]), (2, "RC_OPEN_FAILED"))
        self.assertEqual(doc["result"]["cause"], "the CA certificate absent.pem does not exist")


class UnreadableInputTests(MistakeTest):
    """As a second, unprivileged user, for whom root's 0600 files cannot be
    opened (root itself opens any file)."""

    user = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: the files are unreadable to a second user")
        if not all(shutil.which(p) for p in ("useradd", "userdel", "runuser")):
            raise unittest.SkipTest("needs useradd, userdel and runuser to make the second user")
        name = "tessel-mi-%d" % os.getpid()
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                       check=True, stdout=subprocess.DEVNULL)
        cls.user = name
        cls.addClassCleanup(subprocess.run, ["userdel", name], stdout=subprocess.DEVNULL)

    def setUp(self):
        self.as_other_user = False  # the scene is made by root
        super().setUp()
        self.as_other_user = True
        # The other user may enter, write the staging and scratch places, and
        # read all but the copies made unreadable.
        os.chmod(self.dir, 0o711)
        os.chmod(self.work, 0o777)
        os.chmod(self.tmpdir, 0o777)
        for name in os.listdir(self.work):
            os.chmod(self.path(name), 0o644)

    def tessel(self, *args, expect=None):
        if not self.as_other_user:
            return super().tessel(*args, expect=expect)
        env = dict(os.environ, TMPDIR=self.tmpdir)
        p = subprocess.run(["runuser", "-u", self.user, "--"] + test_tool.EMULATOR + [test_tool.TESSEL] + list(args),
                           cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def unreadable(self, source, name):
        write(self.path(name), read(source))
        os.chmod(self.path(name), 0o600)
        return name

    def test_an_input_that_cannot_be_opened_exits_2_as_a_missing_one(self):
        pub, ca = fixture("rsa2048.pub"), fixture("ca.pem")
        key = self.unreadable(fixture("rsa2048.key"), "secret.key")
        for name, source in (("secret.bin", self.img), ("secret.pkg", self.plain_pkg), ("secret.pub", pub),
                             ("secret-ca.pem", ca), ("secret.crl", pki("int.crl")), ("secret.sig", self.sig)):
            self.unreadable(source, name)
        denied = "cannot be read: Permission denied"
        self.assert_refusals((
            (["sign", "-k", key, "-o", "q.pkg", "image.bin"], "the private key secret.key " + denied, 2),
            (["sign", "-k", fixture("rsa2048.key"), "-o", "q.pkg", "secret.bin"], "the image secret.bin " + denied, 2),
            (["verify", "-p", pub, "secret.pkg"], "verify: RC_OPEN_FAILED (2): the package secret.pkg " + denied, 2),
            (["verify", "-p", "secret.pub", "p.pkg"], "the public key secret.pub " + denied, 2),
            (["verify", "-C", "secret-ca.pem", "c.pkg"], "the CA certificate secret-ca.pem " + denied, 2),
            (["verify", "-C", ca, "--crl", "secret.crl", "c.pkg"], "the CRL file secret.crl " + denied, 2),
            (["info", "secret.pkg"], "info: RC_OPEN_FAILED (2): the package secret.pkg " + denied, 2),
            (["attach", "-s", "secret.sig", "-p", pub, "-o", "o.pkg", "u.pkg"], "the signature secret.sig " + denied,
             2),
        ))


class ConventionTests(MistakeTest):
    def test_one_spelling_for_one_option_the_old_ones_kept(self):
        pub = fixture("rsa2048.pub")
        dev = ["-k", fixture("dev.key"), "-c", fixture("dev.pem")]
        runs = (
            ["attach", "-s", self.sig, "--public-key", pub, "-o", "a1.pkg", "u.pkg"],
            ["attach", "-s", self.sig, "--pubkey", pub, "-o", "a2.pkg", "u.pkg"],
            ["attach", "-s", self.sig, "-p", pub, "-o", "a3.pkg", "u.pkg"],
            ["sign", *dev, "--ca-cert", fixture("ca.pem"), "-o", "s1.pkg", "image.bin"],
            ["sign", *dev, "-C", fixture("ca.pem"), "-o", "s2.pkg", "image.bin"],
            ["sign", *dev, "--ca", fixture("ca.pem"), "-o", "s3.pkg", "image.bin"],
        )
        for args in runs:
            with self.subTest(args=args):
                self.tessel(*args, expect=0)
        self.assertEqual({read(self.path(n)) for n in ("a1.pkg", "a2.pkg", "a3.pkg")}, {read(self.path("p.pkg"))})
        self.assertEqual({read(self.path(n)) for n in ("s1.pkg", "s2.pkg", "s3.pkg")}, {read(self.path("c.pkg"))})
        # The CA option is checked by its one name, whichever spelling gave it.
        self.assert_refusals((
            (["sign", "-k", fixture("dev.key"), "--ca", fixture("ca.pem"), "-o", "q.pkg", "image.bin"],
             "--ca-cert needs -c", 1),
            (["sign", *dev, "--ca", fixture("ca.pem"), "-C", fixture("ca.pem"), "-o", "q.pkg", "image.bin"],
             "option -C given more than once", 1),
        ))
        for command, listed in (("sign", "-C, --ca-cert CACERT"), ("attach", "-p, --public-key PUBKEY")):
            _, out, _ = self.tessel(command, "--help", expect=0)
            self.assertIn(listed, out)

    def test_help_names_a_command_before_or_after_the_word_help(self):
        _, sign_help, _ = self.tessel("sign", "--help", expect=0)
        _, verify_help, _ = self.tessel("verify", "--help", expect=0)
        for args, expected in ((["help", "sign"], sign_help), (["--help", "sign"], sign_help),
                               (["-h", "verify"], verify_help), (["-vh", "verify"], verify_help),
                               (["--help", "verify", "-C", "x"], verify_help)):
            with self.subTest(args=args):
                _, out, err = self.tessel(*args, expect=0)
                self.assertEqual((out, err), (expected, ""))

    def test_capital_v_prints_the_version(self):
        for args in (["-V"], ["--version"]):
            with self.subTest(args=args):
                _, out, _ = self.tessel(*args, expect=0)
                self.assertEqual(out, "tessel %s\n" % test_tool.VERSION)

    def test_an_unknown_word_gets_the_nearest_one(self):
        key = fixture("rsa2048.key")
        self.assert_refusals((
            (["sign", "--strem", "-k", key, "-o", "q.pkg", "image.bin"],
             "sign: unknown option '--strem' (did you mean --stream?); try 'tessel sign --help'", 1),
            (["sign", "--jsno", "-k", key, "-o", "q.pkg", "image.bin"], "unknown option '--jsno' (did you mean --json?)",
             1),
            (["sign", "--outptu=q.pkg", "-k", key, "image.bin"], "unknown option '--outptu=q.pkg' (did you mean "
                                                                 "--output?)", 1),
            (["verify", "-C", "x", "--chain-from-pkg", "c.pkg"],
             "unknown option '--chain-from-pkg' (did you mean --chain-from-package?)", 1),
            (["verify", "--verbsoe", "-p", "x", "p.pkg"], "unknown option '--verbsoe' (did you mean --verbose?)", 1),
            (["--versoin"], "tessel: unknown option '--versoin' (did you mean --version?); try 'tessel --help'", 1),
            (["sgin", "-k", key, "-o", "q.pkg", "image.bin"],
             "tessel: unknown command 'sgin' (did you mean sign?); try 'tessel --help'", 1),
            (["verfy", "-p", "x", "p.pkg"], "unknown command 'verfy' (did you mean verify?)", 1),
            (["inof", "p.pkg"], "unknown command 'inof' (did you mean info?)", 1),
            (["help", "attahc"], "no help for 'attahc' (did you mean attach?)", 1),
            # Nothing near: no guess.
            (["sign", "--frobnicate", "-k", key, "-o", "q.pkg", "image.bin"], "unknown option '--frobnicate'; try", 1),
            (["frobnicate"], "unknown command 'frobnicate'; try", 1),
        ))

    def test_repeated_verbose_and_quiet_are_accepted(self):
        for args in (["-vv", "info", "p.pkg"], ["-qq", "info", "p.pkg"], ["info", "-vq", "--verbose", "p.pkg"],
                     ["-v", "verify", "-v", "-v", "-p", fixture("rsa2048.pub"), "p.pkg"],
                     ["-q", "verify", "--quiet", "-p", fixture("rsa2048.pub"), "p.pkg"]):
            with self.subTest(args=args):
                _, out, _ = self.tessel(*args, expect=0)
                self.assertEqual(out == "", "-q" in args or "--quiet" in args or "-vq" in args or "-qq" in args)

    def test_the_man_page_names_the_environment(self):
        if test_tool.MAN_PAGE is None:
            self.skipTest("no man page given")
        text = read(test_tool.MAN_PAGE).decode()
        self.assertTrue("\n.SH ENVIRONMENT\n" in text, "no ENVIRONMENT section")
        section = text.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
        for variable in ("TESSEL_PKCS11_MODULE", "TESSEL_PKCS11_PIN", "TMPDIR"):
            self.assertIn(".B %s\n" % variable, section)


if __name__ == "__main__":
    test_tool.main()

#!/usr/bin/env python3
"""Refusals that name the cause and the fix, and the conventions people expect.

Usage: test_hints.py with the arguments of test_tool.py.

Each refusal runs through the real binary: the distinctive part of its one
sentence, the exit status, and the files of the working directory afterwards
(byte-identical where they were there before).  The read-only medium needs
root and a bind mount; the memory limit, a tool that runs natively without a
sanitizer's shadow memory; the PIN prompt, the software token and a
pseudo-terminal.
"""

import errno
import json as jsonlib
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import test_tool
from test_tool import ToolTest, fixture, pki, read, write, openssl, key_sha256

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def snapshot(directory):
    """Every file of `directory` with its bytes; the sparse images beyond
    64 MiB with their size only."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            size = os.path.getsize(path)
            files[name] = read(path) if size <= 64 << 20 else size
    return files


def engine_option(name):
    """The option that selects an engine by name, when the tool has one."""
    help_text = subprocess.run(test_tool.EMULATOR + [test_tool.TESSEL, "verify", "--help"],
                               stdout=subprocess.PIPE).stdout.decode()
    return ["--" + name] if "--" + name in help_text else []


def natively_without_sanitizer():
    """A limit on the address space means something only to a tool without a
    sanitizer's reserved shadow memory, and not under an emulator."""
    binary = read(test_tool.TESSEL)
    return not test_tool.EMULATOR and not any(mark in binary for mark in (b"__asan_init", b"__tsan_init",
                                                                          b"__msan_init", b"__hwasan_init"))


# Runs argv[1:] as a foreground job of the terminal, as a shell does: on a
# stop it says "[stopped]", takes the terminal back, waits for a line and
# continues the job in the foreground ("[continued]"); exits with its status.
JOB_SHELL = r"""
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
os.setpgid(job, job)
while True:
    _, status = os.waitpid(job, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
    os.tcsetpgrp(0, os.getpgrp())
    os.write(1, b"[stopped]\n")
    sys.stdin.readline()
    os.tcsetpgrp(0, job)
    os.write(1, b"[continued]\n")
    os.killpg(job, signal.SIGCONT)
"""


class HintTests(ToolTest):
    def setUp(self):
        super().setUp()
        self.plain = self.sign(self.path("p.pkg"), self.image(size=5000), False)
        self.cert = self.sign(self.path("c.pkg"), self.image("c.bin", size=3000), True)

    def pki_package(self):
        self.tessel("sign", "-k", pki("dev.key"), "-c", pki("dev.pem"), "-o", "pki.pkg", self.image("pki.bin"),
                    expect=0)

    def detached_packages(self):
        for layout, extra in (("plain", []), ("cert", ["-c", fixture("dev.pem")])):
            self.tessel("sign", "--detached", "u-%s.info" % layout, *extra, "-o", "u-%s.pkg" % layout,
                        self.image("u.bin"), expect=0)

    def run_table(self, rows):
        """Each row: name, setup, argv, the sentence, the exit status (None: any
        but 0 and 1, as each engine refuses in its own code) and the files made."""
        for name, setup, args, sentence, status, made in rows:
            with self.subTest(case=name):
                setup()
                before = snapshot(self.work)
                rc, out, err = self.tessel(*args)
                if status is None:
                    self.assertNotIn(rc, (0, 1), err)
                else:
                    self.assertEqual(rc, status, err)
                self.assertIn(sentence, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                after = snapshot(self.work)
                self.assertEqual({n: after[n] for n in before if n in after}, before, "an existing file changed")
                self.assertEqual(sorted(set(after) - set(before)), sorted(made))
                self.assert_no_private_leftovers()

    def nothing(self):
        pass

    def cut_package(self):
        write(self.path("cut.pkg"), read(self.plain)[:3000])

    def wrong_length_word(self):
        data = bytearray(read(self.plain))
        data[16:20] = b"\xff\xff\xff\x7f"  # package_size far beyond the file: wrong, not cut
        write(self.path("wrong.pkg"), bytes(data))

    def der_crl(self):
        openssl("crl", "-in", pki("root.crl"), "-outform", "DER", "-out", self.path("root.der"))

    def sparse_image(self):
        with open(self.path("big.bin"), "wb") as f:
            f.truncate(2200 << 20)

    def unsigned_package(self):
        if os.path.exists(self.path("unsigned")):
            return
        self.tessel("sign", "--detached", "digest", "-o", "unsigned", self.image("u.bin", size=4000), expect=0)
        self.good_sig = openssl("pkeyutl", "-sign", "-inkey", fixture("rsa2048.key"), "-in", self.path("digest"))

    def over_digest_of_digest(self):
        self.unsigned_package()
        write(self.path("dgst.sig"), openssl("dgst", "-sha1", "-sign", fixture("rsa2048.key"), self.path("digest")))

    def base64_signature(self):
        self.unsigned_package()
        write(self.path("b64.sig"), subprocess.run(["base64"], input=self.good_sig, stdout=subprocess.PIPE,
                                                   check=True).stdout)

    def truncated_signature(self):
        self.unsigned_package()
        write(self.path("short.sig"), self.good_sig[:200])

    def test_refusals_name_the_cause_and_the_fix(self):
        pub, ca = fixture("rsa2048.pub"), fixture("ca.pem")
        attach = ["attach", "-p", pub, "-o", "a.pkg"]
        rows = [
            # name, setup, argv, the distinctive part of the sentence, exit status, files made
            ("package cut short", self.cut_package, ["verify", "-p", pub, "cut.pkg"],
             "cut.pkg is truncated: it ends at 3000 bytes, short of the 5024 bytes its length words call for", 9, []),
            ("package cut short, streaming", self.cut_package, ["verify", "-p", pub, "--stream", "cut.pkg"],
             "cut.pkg is truncated: it ends at 3000 bytes, short of the 5024 bytes", 9, []),
            ("certificate package cut short", self.cut_package, ["verify", "-C", ca, "cut.pkg"],
             "cut.pkg is truncated: it ends at 3000 bytes, short of the 5020 bytes", 9, []),
            ("CA file of an intermediate", self.pki_package, ["verify", "-C", pki("int.pem"), "pki.pkg"],
             "verify: RC_DEV_CERT_INVALID (11): the CA certificate CN=tessel test intermediate in %s is not"
             " self-signed (its issuer is CN=tessel test root A): the CA certificate must be self-signed; give its"
             " root as a trust anchor (-C) and this file as an intermediate (--intermediate)\n" % pki("int.pem"), 11, []),
            ("CA file of an intermediate, streaming", self.nothing,
             ["verify", "-C", pki("int.pem"), *engine_option("stream"), "pki.pkg"],
             "must be self-signed; give its root as a trust anchor (-C) and this file as an intermediate"
             " (--intermediate)\n", 11, []),
            ("CA file of an intermediate, in memory", self.nothing,
             ["verify", "-C", pki("int.pem"), *engine_option("memory"), "pki.pkg"],
             "must be self-signed; give its root as a trust anchor (-C) and this file as an intermediate"
             " (--intermediate)\n", 11, []),
            ("public key and package swapped", self.nothing, ["verify", "-p", "p.pkg", "c.pkg"],
             "verify: RC_SIGNATURE_INVALID (12): the public key p.pkg is a tessel package, not a public key: give"
             " -p PUBKEY and then the package to verify\n", 12, []),
            ("CA certificate and package swapped", self.nothing, ["verify", "-C", "c.pkg", "p.pkg"],
             "verify: RC_DEV_CERT_INVALID (11): the CA certificate c.pkg is a tessel package, not a CA certificate:"
             " give -C CACERT and then the package to verify\n", 11, []),
        ]
        unsigned = "is unsigned (its sign_len is 0): attach a signature made over its DigestInfo with 'tessel attach'\n"
        for engine in ([], engine_option("stream"), engine_option("memory")):
            rows += [
                ("unsigned plain package %s" % engine, self.detached_packages,
                 ["verify", "-p", pub, *engine, "u-plain.pkg"], "u-plain.pkg " + unsigned, None, []),
                ("unsigned certificate package %s" % engine, self.detached_packages,
                 ["verify", "-C", ca, *engine, "u-cert.pkg"], "u-cert.pkg " + unsigned, None, []),
            ]
        rows += [
            ("DER CRL", self.der_crl, ["verify", "-C", pki("root.pem"), "--crl", "root.der", "c.pkg"],
             "the CRL file root.der holds no CRL in PEM: it is DER; convert it with"
             " openssl crl -inform DER -in root.der -out root.der.pem", 11, []),
            ("time beyond any certificate's", self.nothing, ["verify", "-C", ca, "--at", "@99999999999999", "c.pkg"],
             "--at '@99999999999999' is out of range: certificates state times from 0000-01-01T00:00:00Z to"
             " 9999-12-31T23:59:59Z", 1, []),
            ("time beyond 64 bits", self.nothing, ["verify", "-C", ca, "--not-before", "@" + "9" * 25, "c.pkg"],
             "is out of range", 1, []),
            ("info on a file that is not a package", self.nothing, ["info", "c.bin"],
             "info: RC_BAD_MAGIC (6): c.bin is not a tessel package: it does not start with the magic \"RUNE\"", 6,
             []),
            ("info on a file shorter than a header", lambda: write(self.path("tiny"), b"RUNE"), ["info", "tiny"],
             "tiny is not a tessel package: it is 4 bytes, shorter than the 16-byte header", 6, []),
            ("image beyond the container limit", self.sparse_image,
             ["sign", "-k", fixture("rsa2048.key"), "-o", "big.pkg", "big.bin"],
             "the image big.bin is 2306867200 bytes", 8, []),
            ("image beyond the container limit, streaming", self.nothing,
             ["sign", "-k", fixture("rsa2048.key"), "--stream", "-o", "big.pkg", "big.bin"],
             "the image big.bin is 2306867200 bytes, which with the 4 KiB signature overhead reaches the 2 GiB"
             " container limit", 8, []),
            ("package with a length word beyond the limit", self.wrong_length_word, ["verify", "-p", pub, "wrong.pkg"],
             "the CRC-32 of bytes 8 to 5280 of wrong.pkg is", 9, []),
            ("attach: signed over the SHA-1 of the digest file", self.over_digest_of_digest,
             attach + ["-s", "dgst.sig", "unsigned"],
             "dgst.sig does not verify with %s (key %s) over the digest of unsigned: it was made over the SHA-1 of"
             " the DigestInfo, not over the DigestInfo itself" % (pub, key_sha256(pub)), 12, []),
            ("attach: base64 signature", self.base64_signature, attach + ["-s", "b64.sig", "unsigned"],
             "it is base64 text (256 bytes once decoded); attach takes the raw signature: base64 -d b64.sig >"
             " b64.sig.bin", 12, []),
            ("attach: truncated signature", self.truncated_signature, attach + ["-s", "short.sig", "unsigned"],
             "it is truncated: 200 bytes, shorter than the 256 of the key's modulus", 12, []),
        ]
        t = test_tool.token()
        if t is not None:
            # The token's own hashing mechanism over the digest file.
            def token_hashed_signature():
                self.unsigned_package()
                subprocess.run(["pkcs11-tool", "--module", t.module, "--token-label", "release", "--login",
                                "--pin", t.PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", "01",
                                "-i", self.path("digest"), "-o", self.path("p11.sig")],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rows.append(("attach: pkcs11-tool -m SHA1-RSA-PKCS", token_hashed_signature,
                         ["attach", "-p", fixture("dev.pub"), "-o", "a.pkg", "-s", "p11.sig", "unsigned"],
                         "it was made over the SHA-1 of the DigestInfo", 12, []))
        self.run_table(rows)
        # The good signature still completes the package: the hints only read.
        write(self.path("good.sig"), self.good_sig)
        self.tessel(*attach, "-s", "good.sig", "unsigned", expect=0)

    def test_a_read_only_medium_under_stream_names_the_temporary_file_and_the_fix(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("needs root to bind-mount a directory read-only")
        medium = os.path.join(self.dir, "medium")
        os.mkdir(medium)
        shutil.copy(self.plain, os.path.join(medium, "p.pkg"))
        mounted = os.path.join(self.work, "ro")
        os.mkdir(mounted)
        if subprocess.run(["mount", "--bind", medium, mounted], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("bind mounts are not permitted here")
        try:
            self.refused_on_read_only_medium(medium, mounted)
        finally:
            subprocess.run(["umount", mounted], check=True)

    def refused_on_read_only_medium(self, medium, mounted):
        if subprocess.run(["mount", "-o", "remount,bind,ro", mounted], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("a bind mount cannot be made read-only here")
        before = snapshot(medium)
        rc, out, err = self.tessel("verify", "-p", fixture("rsa2048.pub"), "--stream", "ro/p.pkg")
        self.assertEqual((rc, out), (2, ""), err)
        self.assertIn("verify: RC_OPEN_FAILED (2): there is no room for the streaming engine's temporary file beside"
                      " ro/p.pkg (Read-only file system); drop --stream to use the default one-pass engine", err)
        self.assertIn("or copy the package to a writable directory", err)
        self.assertEqual(snapshot(mounted), before)
        # The default engine takes the same package where it lies.
        self.tessel("verify", "-p", fixture("rsa2048.pub"), "ro/p.pkg", expect=0)
        self.assert_no_private_leftovers()

    def test_a_full_file_system_names_the_users_output_and_the_systems_reason(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("needs root to mount a small tmpfs")
        full = os.path.join(self.work, "full")
        os.mkdir(full)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tessel-full", full],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("tmpfs mounts are not permitted here")
        try:
            self.refused_on_a_full_file_system(full)
        finally:
            subprocess.run(["umount", full], check=True)

    def refused_on_a_full_file_system(self, full):
        big = self.image(size=200000)
        pkg = self.sign(self.path("big.pkg"), big, False)
        cert_pkg = self.sign(self.path("big-cert.pkg"), big, True)
        reason = "No space left on device"
        pub, ca = fixture("rsa2048.pub"), fixture("ca.pem")
        self.tessel("sign", "--detached", "big.digest", "-o", "big.unsigned", big, expect=0)
        openssl("pkeyutl", "-sign", "-inkey", fixture("rsa2048.key"), "-in", self.path("big.digest"),
                "-out", self.path("big.sig"))
        rows = [
            (["attach", "-s", "big.sig", "-p", pub, "-o", "full/a.pkg", "big.unsigned"],
             "attach: RC_WRITE_FAILED (4): the package could not be written to full/a.pkg: " + reason),
            (["sign", "--detached", "big2.digest", "-o", "full/u.pkg", big],
             "sign: RC_WRITE_FAILED (4): the package could not be written to full/u.pkg: " + reason),
        ]
        for engine in ([], engine_option("stream"), engine_option("memory")):
            rows += [
                (["verify", "-p", pub, *engine, "-o", "full/img.bin", pkg],
                 "verify: RC_WRITE_FAILED (4): the image could not be written to full/img.bin: " + reason),
                (["sign", "-k", fixture("rsa2048.key"), *engine, "-o", "full/o.pkg", big],
                 "sign: RC_WRITE_FAILED (4): the package could not be written to full/o.pkg: " + reason),
                (["verify", "-C", ca, *engine, "-o", "full/img.bin", "--cert-out", "full/c.pem", cert_pkg],
                 "verify: RC_WRITE_FAILED (4): the image could not be written to full/img.bin: " + reason),
            ]
        for args, line in rows:
            with self.subTest(args=args):
                for json in ([], ["--json"]):
                    rc, out, err = self.tessel(*args[:1], *json, *args[1:])
                    self.assertEqual(rc, 4, err)
                    self.assertEqual(err, line + "\n")
                    self.assertNotIn("/proc/", err + out)
                    if json:
                        self.assertEqual(jsonlib.loads(out)["result"]["cause"], line.split(": ", 2)[2])
                    self.assertEqual(os.listdir(full), [])
        self.assert_no_private_leftovers()

    def test_out_of_memory_in_the_memory_engine_suggests_the_constant_memory_engines(self):
        if not natively_without_sanitizer():
            self.skipTest("an address-space limit needs the tool native and without a sanitizer")
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(100 << 20)
        self.tessel("sign", "-k", fixture("rsa2048.key"), "--stream", "-o", "big.pkg", big, expect=0)
        memory = engine_option("memory")
        limit = 60 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        remedy = "the default engine and --stream work in constant memory"
        for args, sentence in (
                (["verify", "-p", fixture("rsa2048.pub"), *memory, "big.pkg"],
                 "big.pkg is 104857880 bytes, more than this process could allocate; " + remedy),
                (["sign", "-k", fixture("rsa2048.key"), *memory, "-o", "again.pkg", "big.bin"],
                 "the image big.bin is 104857600 bytes: the block for the package could not be allocated; " + remedy)):
            with self.subTest(command=args[0]):
                before = snapshot(self.work)
                p = subprocess.run([test_tool.TESSEL] + args, cwd=self.work, env=dict(os.environ, TMPDIR=self.tmpdir),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 5, err)
                self.assertIn(sentence, err)
                self.assertEqual(snapshot(self.work), before)
                self.assert_no_private_leftovers()
        # The streaming engine verifies it within the same limit.
        p = subprocess.run([test_tool.TESSEL, "verify", "-p", fixture("rsa2048.pub"), "--stream", "big.pkg"],
                           cwd=self.work, env=dict(os.environ, TMPDIR=self.tmpdir), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=limited)
        self.assertEqual(p.returncode, 0, p.stderr)


class TokenConventionTests(ToolTest):
    """A token that needs a PIN nothing gives, asked on a pseudo-terminal;
    a token registered with p11-kit, reached without module-path."""

    def setUp(self):
        super().setUp()
        self.t = test_tool.token()
        if self.t is None or test_tool.EMULATOR:
            self.skipTest("needs the software token (--token) on a native build")
        self.image_path = self.image(size=2000)
        self.key = "pkcs11:token=release;object=fw-imported;type=private?module-path=" + self.t.module

    def on_terminal(self, args, answer, shell=False, no_core=False):
        """Runs the tool on a new pseudo-terminal; `answer(master, seen, pid)`
        is called with what the terminal showed so far until it returns True.
        Gives the wait status, all the terminal showed, and whether echo was
        on once the tool had ended."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.work)
                os.environ["TMPDIR"] = self.tmpdir
                # Python ignores these two, and its children would inherit that.
                for number in (signal.SIGPIPE, signal.SIGXFSZ):
                    signal.signal(number, signal.SIG_DFL)
                if no_core:  # the signals that dump core by default leave none in the work tree
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                if shell:
                    os.execv(sys.executable, [sys.executable, "-c", JOB_SHELL, test_tool.TESSEL] + args)
                os.execv(test_tool.TESSEL, [test_tool.TESSEL] + args)
            finally:
                os._exit(127)
        seen, answered, deadline = b"", False, time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    try:
                        data = os.read(master, 4096)
                    except OSError as e:
                        if e.errno != errno.EIO:
                            raise
                        data = b""
                    if not data:
                        break
                    seen += data
                if not answered:
                    answered = answer(master, seen, pid)
            echo = bool(termios.tcgetattr(master)[3] & termios.ECHO)
        finally:
            os.close(master)
        _, status = os.waitpid(pid, 0)
        return status, seen, echo

    def test_the_pin_is_asked_without_echo_and_signs(self):
        pin = self.t.PIN.encode()
        self.tessel("sign", "-k", fixture("dev.key"), "-o", "file.pkg", self.image_path, expect=0)
        prompt = b"PIN for the token 'release': "

        def type_pin(master, seen, pid):
            if prompt not in seen:
                return False
            # Echo is off while the prompt waits.
            self.assertFalse(termios.tcgetattr(master)[3] & termios.ECHO)
            os.write(master, pin + b"\n")
            return True

        status, seen, echo = self.on_terminal(["sign", "-v", "-k", self.key, "-o", "t.pkg", self.image_path], type_pin)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertIn(prompt, seen)
        self.assertIn(b"sign: wrote t.pkg", seen)
        self.assertNotIn(pin, seen)
        self.assertTrue(echo, "echo was not turned back on")
        self.assertEqual(read(self.path("t.pkg")), read(self.path("file.pkg")))

    def test_a_signal_at_the_prompt_restores_echo(self):
        def interrupt(master, seen, pid):
            if b"PIN for" not in seen:
                return False
            os.write(master, b"\x03")  # Ctrl-C: SIGINT from the terminal
            return True

        status, seen, echo = self.on_terminal(["sign", "-k", self.key, "-o", "t.pkg", self.image_path], interrupt)
        code = os.waitstatus_to_exitcode(status)
        self.assertIn(code, (-signal.SIGINT, 128 + signal.SIGINT), seen)
        self.assertTrue(echo, "echo was left off")
        self.assertFalse(os.path.exists(self.path("t.pkg")))

    def test_every_terminating_signal_at_the_prompt_restores_echo(self):
        # Every signal whose default action ends a process, the real-time
        # ones at both ends included; SIGKILL cannot be caught by anyone.
        never_ends = {signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGCONT, signal.SIGURG,
                      signal.SIGWINCH, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU}
        classic = [s for s in signal.valid_signals() if s < signal.SIGRTMIN and s not in never_ends]
        realtime = [signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX]
        for number in classic + realtime:
            with self.subTest(signal=signal.Signals(number).name if number in signal.Signals._value2member_map_
                              else "SIGRT%d" % number):
                def send(master, seen, pid):
                    if b"PIN for" not in seen:
                        return False
                    os.kill(pid, number)
                    return True

                status, seen, echo = self.on_terminal(["sign", "-k", self.key, "-o", "t.pkg", self.image_path],
                                                      send, no_core=True)
                code = os.waitstatus_to_exitcode(status)
                self.assertIn(code, (-number, 128 + number), seen)
                self.assertTrue(echo, "echo was left off")
                self.assertFalse(os.path.exists(self.path("t.pkg")))

    def test_stopped_at_the_prompt_the_terminal_echoes_and_once_continued_it_does_not(self):
        # The tool runs as a job of a small shell (JOB_SHELL): a process that
        # leads its session has no job control, and would not stop.
        pin = self.t.PIN.encode()
        state = {"step": 0}

        def stop_then_type(master, seen, pid):
            if state["step"] == 0 and b"PIN for" in seen:
                os.write(master, b"\x1a")  # Ctrl-Z: SIGTSTP from the terminal
                state["step"] = 1
            elif state["step"] == 1 and b"[stopped]" in seen:
                self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO, "stopped with echo off")
                os.write(master, b"fg\n")
                state["step"] = 2
            elif state["step"] == 2 and b"[continued]" in seen:
                for _ in range(100):  # the handler turns echo off again once continued
                    if not termios.tcgetattr(master)[3] & termios.ECHO:
                        break
                    time.sleep(0.05)
                self.assertFalse(termios.tcgetattr(master)[3] & termios.ECHO, "continued with echo on")
                os.write(master, pin + b"\n")
                return True
            return False

        status, seen, echo = self.on_terminal(["sign", "-k", self.key, "-o", "t.pkg", self.image_path],
                                              stop_then_type, shell=True)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertNotIn(pin, seen)
        self.assertTrue(echo)

    def test_a_token_registered_with_p11_kit_needs_no_module_path(self):
        if not os.path.exists("/usr/share/p11-kit/modules/softhsm2.module"):
            self.skipTest("SoftHSM's module is not registered with p11-kit here")
        self.tessel("sign", "-k", fixture("dev.key"), "-o", "file.pkg", self.image_path, expect=0)
        uri = "pkcs11:token=release;object=fw-imported?pin-source=file:" + self.t.pin_file
        self.tessel("sign", "-k", uri, "-o", "t.pkg", self.image_path, expect=0)
        self.assertEqual(read(self.path("t.pkg")), read(self.path("file.pkg")))
        rc, out, err = self.tessel("sign", "-k", "pkcs11:token=absent;object=fw?pin-value=1", "-o", "u.pkg",
                                   self.image_path)
        self.assertEqual((rc, out), (10, ""), err)
        self.assertIn("no module registered with p11-kit has a token that matches token=absent", err)
        self.assertFalse(os.path.exists(self.path("u.pkg")))

    def test_without_a_terminal_the_missing_pin_is_refused(self):
        p = subprocess.run([test_tool.TESSEL, "sign", "-k", self.key, "-o", "t.pkg", self.image_path], cwd=self.work,
                           env=dict(os.environ, TMPDIR=self.tmpdir), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.assertEqual(p.returncode, 10, p.stderr)
        self.assertIn(b"the token 'release' needs a PIN: give pin-source or pin-value in the URI, or set"
                      b" TESSEL_PKCS11_PIN", p.stderr)
        self.assertFalse(os.path.exists(self.path("t.pkg")))


class DemoTests(unittest.TestCase):
    def test_help_prints_the_usage_and_builds_nothing(self):
        demo = os.path.join(SCRIPTS, "demo")
        for option in ("--help", "-h"):
            with self.subTest(option=option), tempfile.TemporaryDirectory() as build:
                p = subprocess.run([demo, option], env=dict(os.environ, TESSEL_BUILD_DIR=build),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out = p.stdout.decode()
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertTrue(out.startswith("Usage: scripts/demo [extra cmake arguments]\n"), out)
                self.assertIn("printing one line\nper stage", out)
                self.assertNotIn("demo: ", out)
                self.assertEqual(os.listdir(build), [], "--help configured or built something")


if __name__ == "__main__":
    test_tool.main()

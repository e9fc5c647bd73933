#!/usr/bin/env python3
"""Which engine the tool runs on, what it writes, and its progress line.

Usage: test_engine_choice.py with the arguments of test_tool.py.

The bytes a run reads and writes are taken from /proc/PID/io once the tool
has exited and before it is reaped, so that the counts are the tool's own.
"""

import os
import pty
import select
import subprocess
import unittest

import test_tool
from test_tool import ToolTest, fixture, read

MIB = 1 << 20


class EngineChoiceTests(ToolTest):
    def run_counted(self, *args):
        """Runs the tool; its exit status, stdout, and rchar and wchar."""
        p = subprocess.Popen(test_tool.EMULATOR + [test_tool.TESSEL] + list(args), cwd=self.work,
                             env=dict(os.environ, TMPDIR=self.tmpdir), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out, err = p.stdout.read(), p.stderr.read()
        os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
        with open("/proc/%d/io" % p.pid) as f:
            io = dict(line.split(": ") for line in f.read().splitlines())
        p.wait()
        self.assertEqual(p.returncode, 0, err.decode("utf-8", "replace"))
        return out.decode(), int(io["rchar"]), int(io["wchar"])

    def test_each_option_names_its_engine_and_the_default_is_direct(self):
        image = self.image(size=5000)
        for option, name in (((), "direct"), (("--stream",), "streaming"), (("--memory",), "in-memory")):
            with self.subTest(engine=name):
                package = self.path("fw-%s.pkg" % name)
                _, out, _ = self.tessel("sign", "-k", fixture("rsa2048.key"), *option, "-o", package, image,
                                        expect=0)
                self.assertIn("%s engine" % name, out)
                _, out, _ = self.tessel("verify", "-p", fixture("rsa2048.pub"), *option, package, expect=0)
                self.assertIn("%s engine" % name, out)
        self.assertEqual(read(self.path("fw-direct.pkg")), read(self.path("fw-streaming.pkg")))
        self.assertEqual(read(self.path("fw-direct.pkg")), read(self.path("fw-in-memory.pkg")))
        _, _, err = self.tessel("verify", "-p", fixture("rsa2048.pub"), "--stream", "--memory",
                                self.path("fw-direct.pkg"), expect=1)
        self.assertIn("at most one of --stream and --memory", err)
        self.assert_no_private_leftovers()

    def test_the_default_engine_reads_once_and_writes_only_what_was_asked_for(self):
        if test_tool.EMULATOR:
            self.skipTest("the emulator's own reads would be counted as the tool's")
        # Sparse: read back as zeros, but counted as bytes all the same.
        image = self.path("big.bin")
        with open(image, "wb") as f:
            f.truncate(8 * MIB)
        package = self.path("big.pkg")
        _, rchar, wchar = self.run_counted("sign", "-k", fixture("rsa2048.key"), "-o", package, image)
        size = os.path.getsize(package)
        # The image once, and the package once by the check after signing;
        # the package written once, beside a line.
        self.assertLess(rchar, 8 * MIB + size + 64 * 1024)
        self.assertLess(wchar, size + 4096, "the check after signing wrote a copy")
        before = sorted(os.listdir(self.work))
        _, rchar, wchar = self.run_counted("verify", "-p", fixture("rsa2048.pub"), package)
        self.assertLess(rchar, size + 64 * 1024)
        self.assertLess(wchar, 4096, "verify without -o wrote the payload somewhere")
        self.assertEqual(sorted(os.listdir(self.work)), before)
        self.assertEqual(os.listdir(self.tmpdir), [])
        _, rchar, wchar = self.run_counted("verify", "-p", fixture("rsa2048.pub"), "-o", self.path("out.bin"),
                                           package)
        self.assertLess(wchar, 8 * MIB + 4096)
        self.assertEqual(read(self.path("out.bin")), read(image))

    def run_on_terminal(self, *args):
        """Runs the tool with standard error on a pseudo-terminal; status and what the terminal got."""
        leader, follower = pty.openpty()
        p = subprocess.Popen(test_tool.EMULATOR + [test_tool.TESSEL] + list(args), cwd=self.work,
                             env=dict(os.environ, TMPDIR=self.tmpdir), stdout=subprocess.PIPE,
                             stderr=follower)
        os.close(follower)
        seen = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            seen += chunk
        os.close(leader)
        p.stdout.read()
        p.wait()
        return p.returncode, seen.decode("utf-8", "replace")

    def test_a_long_run_on_a_terminal_shows_one_progress_line_and_never_with_q_or_json(self):
        image = self.path("large.bin")
        with open(image, "wb") as f:
            f.truncate(80 * MIB)
        package = self.path("large.pkg")
        status, seen = self.run_on_terminal("sign", "-k", fixture("rsa2048.key"), "-o", package, image)
        self.assertEqual(status, 0, seen)
        self.assertIn("\r\033[Ksign: ", seen)
        self.assertIn("100 % (80 of 80 MiB", seen)
        self.assertTrue(seen.endswith("\r\033[K"), "the progress line is not erased: %r" % seen[-80:])
        status, seen = self.run_on_terminal("verify", "-p", fixture("rsa2048.pub"), package)
        self.assertEqual(status, 0, seen)
        self.assertIn("\r\033[Kverify: ", seen)
        self.assertIn(" %", seen)
        for quiet in (("-q",), ("--json",)):
            with self.subTest(option=quiet):
                status, seen = self.run_on_terminal("verify", *quiet, "-p", fixture("rsa2048.pub"), package)
                self.assertEqual(status, 0, seen)
                self.assertNotIn("%", seen)
        # A small input, and standard error not a terminal: no line.
        small = self.path("small.pkg")
        self.sign(small, self.image(size=5000), False, extra=())
        status, seen = self.run_on_terminal("verify", "-p", fixture("rsa2048.pub"), small)
        self.assertEqual((status, seen), (0, ""))
        _, _, err = self.tessel("verify", "-p", fixture("rsa2048.pub"), package, expect=0)
        self.assertEqual(err, "")


if __name__ == "__main__":
    test_tool.main()

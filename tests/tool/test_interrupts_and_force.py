#!/usr/bin/env python3
"""What a user holds is never lost: outputs that would replace something
other than what they hold need --force, and an interrupted run leaves
nothing behind.

Usage: test_interrupts_and_force.py with the arguments of test_tool.py.

The interrupt rows start a real tessel on a 1 GiB sparse image (64 MiB
under an emulator), wait until it is under way, stop it (so that a
run that already ended is told from one the signal ended), send the signal
and let it go on.
"""

import glob
import hashlib
import os
import shutil
import signal
import subprocess
import time
import unittest

import test_tool
from test_tool import ToolTest, fixture, openssl, read, write

FORCE_HINT = "; nothing was written: give --force to replace it\n"


def snapshot(*directories):
    """Every entry under the directories: small files by their bytes, large ones by their inode and times."""
    seen = {}
    for top in directories:
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                if os.path.isfile(path) and st.st_size < (1 << 20):
                    seen[path] = hashlib.sha256(read(path)).hexdigest()
                else:
                    seen[path] = (st.st_mode, st.st_size, st.st_ino, st.st_mtime_ns)
    return seen


class ForceTests(ToolTest):
    def setUp(self):
        super().setUp()
        self.make_scene()

    def make_scene(self):
        self.image_path = self.image("fw.bin", size=2000)
        shutil.copy(fixture("rsa2048.key"), self.path("release.key"))
        shutil.copy(fixture("rsa2048.pub"), self.path("release.pub"))
        write(self.path("other.bin"), b"another raw image")
        # The magic and a header's worth of bytes, with no layout that fits them.
        write(self.path("runes.txt"), b"RUNES carved in stone, and a page of notes about them\n")
        self.sign(self.path("fw.pkg"), self.image_path, False)
        self.tessel("sign", "--detached", "fw.info", "-o", "fw.unsigned", "fw.bin", expect=0)
        openssl("pkeyutl", "-sign", "-inkey", fixture("rsa2048.key"), "-in", self.path("fw.info"),
                "-out", self.path("fw.sig"))
        self.attach = ["attach", "-s", "fw.sig", "-p", "release.pub"]

    def refusals(self):
        """name, argv without --force, the one line of standard error, the file --force replaces and how it starts then."""
        package = b"RUNE"
        return (
            ("sign with the operands swapped", ["sign", "-k", "release.key", "-o", "fw.bin", "fw.pkg"],
             "sign: the image fw.pkg is a package already (a tessel header and a layout that fits it); nothing was "
             "written: give --force to sign it as an image\n", "fw.bin", package),
            ("sign an unsigned package as an image", ["sign", "-k", "release.key", "-o", "fw.pkg", "fw.unsigned"],
             "sign: the image fw.unsigned is a package already (a tessel header and a layout that fits it); nothing "
             "was written: give --force to sign it as an image\n", "fw.pkg", package),
            ("sign -o a file that only starts with the magic", ["sign", "-k", "release.key", "-o", "runes.txt", "fw.bin"],
             "sign: OUTPUT runes.txt exists and is not a package" + FORCE_HINT, "runes.txt", package),
            ("attach -o a file that only starts with the magic", self.attach + ["-o", "runes.txt", "fw.unsigned"],
             "attach: OUTPUT runes.txt exists and is not a package" + FORCE_HINT, "runes.txt", package),
            ("sign -o the public key", ["sign", "-k", "release.key", "-o", "release.pub", "fw.bin"],
             "sign: OUTPUT release.pub exists and is not a package" + FORCE_HINT, "release.pub", package),
            ("sign --stream -o a raw image", ["sign", "--stream", "-k", "release.key", "-o", "other.bin", "fw.bin"],
             "sign: OUTPUT other.bin exists and is not a package" + FORCE_HINT, "other.bin", package),
            ("sign --detached -o a raw image", ["sign", "--detached", "new.info", "-o", "other.bin", "fw.bin"],
             "sign: UNSIGNED other.bin exists and is not a package" + FORCE_HINT, "other.bin", package),
            ("sign --detached DIGEST the key", ["sign", "--detached", "release.key", "-o", "new.unsigned", "fw.bin"],
             "sign: DIGEST release.key exists and is not a SHA-1 DigestInfo" + FORCE_HINT, "release.key",
             test_tool.SHA1_DIGEST_INFO_PREFIX),
            ("attach -o a raw image", self.attach + ["-o", "other.bin", "fw.unsigned"],
             "attach: OUTPUT other.bin exists and is not a package" + FORCE_HINT, "other.bin", package),
        )

    def test_an_output_replaces_something_else_only_with_force(self):
        for name, argv, sentence, replaced, start in self.refusals():
            with self.subTest(case=name):
                before = snapshot(self.work)
                rc, out, err = self.tessel(*argv)
                self.assertEqual((rc, out, err), (1, "", sentence))
                self.assertEqual(snapshot(self.work), before, "a file changed or appeared")
                self.assert_no_private_leftovers()

                self.tessel(*argv, "--force", expect=0)
                self.assertTrue(read(self.path(replaced)).startswith(start))
                after = snapshot(self.work)
                del before[self.path(replaced)]
                self.assertEqual({p: after[p] for p in before}, before, "another file changed")
                self.assert_no_private_leftovers()
                shutil.rmtree(self.work)
                os.mkdir(self.work)
                self.make_scene()

    def test_what_an_output_holds_already_is_replaced_without_force(self):
        write(self.path("empty.pkg"), b"")
        cases = (
            ("sign over a package", ["sign", "-k", "release.key", "-o", "fw.pkg", "other.bin"], "fw.pkg"),
            ("sign over an empty file", ["sign", "-k", "release.key", "-o", "empty.pkg", "fw.bin"], "empty.pkg"),
            ("sign an image that only starts with the magic", ["sign", "-k", "release.key", "-o", "runes.pkg",
                                                              "runes.txt"], "runes.pkg"),
            ("attach over a package", self.attach + ["-o", "fw.pkg", "fw.unsigned"], "fw.pkg"),
            ("sign --detached over its own outputs", ["sign", "--detached", "fw.info", "-o", "fw.unsigned",
                                                      "other.bin"], "fw.unsigned"),
            # An extracted image is no package: verify replaces an old one as it always did.
            ("verify -o over an old image", ["verify", "-p", "release.pub", "-o", "other.bin", "fw.pkg"],
             "other.bin"),
        )
        for name, argv, output in cases:
            with self.subTest(case=name):
                self.tessel(*argv, expect=0)
                self.assertTrue(os.path.getsize(self.path(output)) > 0)
                self.assert_no_private_leftovers()


class InterruptTests(ToolTest):
    @classmethod
    def setUpClass(cls):
        # Under an emulator a run is tens of times slower: a smaller image
        # keeps its staged files there as long.
        cls.IMAGE_SIZE = (64 << 20) if test_tool.EMULATOR else (1 << 30)
        # One package for every verification row, made once: the runs
        # interrupted never finish, so it is never rewritten.
        cls.scene = test_tool.tempfile.mkdtemp(prefix="tessel-interrupt-scene-")
        cls.addClassCleanup(shutil.rmtree, cls.scene)
        image = os.path.join(cls.scene, "big.bin")
        subprocess.run(["truncate", "-s", str(cls.IMAGE_SIZE), image], check=True)
        cls.package = os.path.join(cls.scene, "big.pkg")
        p = subprocess.run(test_tool.EMULATOR + [test_tool.TESSEL, "sign", "--stream", "-k", fixture("rsa2048.key"),
                                                 "-o", cls.package, image], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=cls.scene))
        if p.returncode != 0:
            raise AssertionError("cannot make the large package: %s" % p.stderr.decode())
        # The package's zeros need no room on the disk.
        subprocess.run(["fallocate", "--dig-holes", cls.package], stderr=subprocess.DEVNULL)

    def setUp(self):
        super().setUp()
        subprocess.run(["truncate", "-s", str(self.IMAGE_SIZE), self.path("big.bin")], check=True)
        os.link(self.package, self.path("big.pkg"))

    def private_directories(self):
        """The tool's private directories: beside the outputs and in TMPDIR."""
        return glob.glob(os.path.join(self.work, ".*.tessel-*")) + glob.glob(os.path.join(self.tmpdir, "*"))

    def start(self, argv, ignored=()):
        env = dict(os.environ, TMPDIR=self.tmpdir)

        def as_started_by_a_terminal():
            # A shell without job control starts background jobs with SIGINT ignored, which the tool keeps.
            for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(s, signal.SIG_IGN if s in ignored else signal.SIG_DFL)

        return subprocess.Popen(test_tool.EMULATOR + [test_tool.TESSEL] + argv, cwd=self.work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=as_started_by_a_terminal)

    def wait_until_under_way(self, p):
        # The library's own files have no name until they are published, so
        # the tool's private directories existing is what tells that the run
        # is under way; a little longer, and its outputs are being written.
        while p.poll() is None and not self.private_directories():
            time.sleep(0.001)
        time.sleep(0.05)

    def interrupt(self, argv, signum):
        """The exit status and standard error of a run that `signum` ended while it was under way."""
        for _ in range(5):
            p = self.start(argv)
            self.wait_until_under_way(p)
            if p.poll() is None:
                os.kill(p.pid, signal.SIGSTOP)
                running = p.poll() is None
                # What an engine may make there under a private name of its own,
                # which the tool never handed out.
                for private in self.private_directories():
                    write(os.path.join(private, ".out.tessel-a1b2c3"), b"an engine's own staged file")
                os.kill(p.pid, signum)
                os.kill(p.pid, signal.SIGCONT)
                out, err = p.communicate(timeout=300)
                if running:
                    return p.returncode, err.decode("utf-8", "replace")
            else:
                p.communicate()
            # It ended before it could be stopped: what it wrote goes, and the row runs again.
            for name in ("out.pkg", "out.bin"):
                if os.path.exists(self.path(name)):
                    os.unlink(self.path(name))
        self.fail("tessel %s always ended before it could be interrupted" % " ".join(argv))

    def test_an_interrupted_run_leaves_nothing_and_exits_with_128_plus_the_signal(self):
        pub = fixture("rsa2048.pub")
        runs = (
            ("sign --stream", ["sign", "--stream", "-k", fixture("rsa2048.key"), "-o", "out.pkg", "big.bin"]),
            ("sign", ["sign", "-k", fixture("rsa2048.key"), "-o", "out.pkg", "big.bin"]),
            ("verify -o", ["verify", "-p", pub, "-o", "out.bin", "big.pkg"]),
            ("verify --stream", ["verify", "--stream", "-p", pub, "big.pkg"]),
            ("verify --stream -o", ["verify", "--stream", "-p", pub, "-o", "out.bin", "big.pkg"]),
        )
        for name, argv in runs:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(run=name, signal=signal.Signals(signum).name):
                    before = snapshot(self.work, self.tmpdir)
                    rc, err = self.interrupt(argv, signum)
                    self.assertEqual(rc, 128 + signum, err)
                    self.assertEqual(err, "")
                    self.assertEqual(snapshot(self.work, self.tmpdir), before)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As nohup starts it: the hang-up is not the tool's to act on.
        p = self.start(["verify", "--stream", "-p", fixture("rsa2048.pub"), "-o", "out.bin", "big.pkg"],
                       ignored=(signal.SIGHUP,))
        self.wait_until_under_way(p)
        os.kill(p.pid, signal.SIGHUP)
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(os.path.getsize(self.path("out.bin")), self.IMAGE_SIZE)
        self.assert_no_private_leftovers()


if __name__ == "__main__":
    test_tool.main()

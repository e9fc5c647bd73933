#!/usr/bin/env python3
"""The tool's outputs beside a hostile user of the same machine.

Usage: test_neighbours.py with the arguments of test_tool.py.

As root, with a throw-away unprivileged user made by useradd: that user
plants links, files and a watcher (inotify, as that user through runuser)
where root's tessel writes.  The kernel's fs.protected_symlinks is turned
off for the run where it can be, so that the tool's own rule is what holds.
"""

import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import unittest

import test_tool
from test_tool import ToolTest, fixture, read, write, parse_container

PROTECTED_SYMLINKS = "/proc/sys/fs/protected_symlinks"

# Run as the other user: waits for the staging directory named PREFIX... to
# appear in DIR, renames it aside and puts a link to VICTIM under its name.
SWAPPER = r"""
import ctypes, os, struct, sys
directory, prefix, victim = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
IN_CREATE, IN_ISDIR = 0x100, 0x40000000
fd = libc.inotify_init()
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_CREATE) < 0:
    sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
print("ready", flush=True)
while True:
    data = os.read(fd, 65536)
    pos = 0
    while pos < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, pos)
        name = data[pos + 16:pos + 16 + length].rstrip(b"\0").decode()
        pos += 16 + length
        if mask & IN_ISDIR and name.startswith(prefix):
            os.rename(os.path.join(directory, name), os.path.join(directory, "aside" + name))
            os.symlink(victim, os.path.join(directory, name))
            print("swapped", name, flush=True)
            sys.exit(0)
"""


class HostileNeighbourTests(ToolTest):
    user = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: the attacks are made by a second user")
        if not all(shutil.which(p) for p in ("useradd", "userdel", "runuser")):
            raise unittest.SkipTest("needs useradd, userdel and runuser to make the second user")
        name = "tessel-nb-%d" % os.getpid()
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                       check=True, stdout=subprocess.DEVNULL)
        cls.user = name
        cls.addClassCleanup(subprocess.run, ["userdel", name], stdout=subprocess.DEVNULL)
        entry = pwd.getpwnam(name)
        cls.uid, cls.gid = entry.pw_uid, entry.pw_gid
        # The watcher's interpreter: this one may sit where only root may go.
        cls.python = next((p for p in (sys.executable, "/usr/bin/python3")
                           if subprocess.run(["runuser", "-u", name, "--", p, "-c", ""],
                                             stderr=subprocess.DEVNULL).returncode == 0), None)
        try:
            with open(PROTECTED_SYMLINKS) as f:
                saved = f.read().strip()
            cls.set_protected_symlinks("0")
        except OSError:
            return  # read-only /proc/sys: the kernel may refuse first, the rows still hold
        cls.addClassCleanup(cls.set_protected_symlinks, saved)

    @staticmethod
    def set_protected_symlinks(value):
        with open(PROTECTED_SYMLINKS, "w") as f:
            f.write(value)

    def setUp(self):
        super().setUp()
        # Also when the rest of setUp fails, which skips tearDown.
        self.addCleanup(shutil.rmtree, self.dir)
        os.chmod(self.dir, 0o711)
        os.chmod(self.work, 0o755)
        # Root's own: a file only root may read, in a directory only root may enter.
        self.private = os.path.join(self.dir, "private")
        os.mkdir(self.private, 0o700)
        self.secret = os.path.join(self.private, "secret")
        write(self.secret, b"root's secret")
        os.chmod(self.secret, 0o600)
        # Like /tmp: sticky, and everyone may write.
        self.shared = os.path.join(self.dir, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        self.image_path = self.image(size=300)
        self.plain_pkg = self.sign(self.path("p.pkg"), self.image_path, False)
        self.cert_pkg = self.sign(self.path("c.pkg"), self.image_path, True)

    def tearDown(self):
        pass  # the clean-up registered in setUp removes the scratch tree

    def planted_link(self, name, target, owner=None, directory=None):
        link = os.path.join(directory or self.shared, name)
        os.symlink(target, link)
        uid = self.uid if owner is None else owner
        os.lchown(link, uid, self.gid if uid == self.uid else 0)
        return link

    def outputs(self):
        """Every output option: (name, arguments before the output, after it, how the output is named)."""
        image, key, pub = self.image_path, fixture("rsa2048.key"), fixture("rsa2048.pub")
        digest = os.path.join(self.work, "d.info")
        return (
            ("sign -o", ["sign", "-k", key, "-o"], [image], "OUTPUT"),
            ("sign --stream -o", ["sign", "--stream", "-k", key, "-o"], [image], "OUTPUT"),
            ("sign --detached", ["sign", "-o", self.path("u.pkg"), "--detached"], [image], "DIGEST"),
            ("sign --detached -o", ["sign", "--detached", digest, "-o"], [image], "UNSIGNED"),
            ("verify -o", ["verify", "-p", pub, "-o"], [self.plain_pkg], "IMAGE_OUT"),
            ("verify --stream -o", ["verify", "--stream", "-p", pub, "-o"], [self.plain_pkg], "IMAGE_OUT"),
            ("verify --cert-out", ["verify", "-C", fixture("ca.pem"), "--cert-out"], [self.cert_pkg], "CERT_OUT"),
        )

    def assert_refused_link(self, err, what, path):
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("%s %s" % (what, path), err)
        self.assertIn("a symbolic link owned by %s in a sticky directory others can write; it is not followed "
                      "and nothing was written" % self.user, err)

    def assert_private_untouched(self):
        self.assertEqual(os.listdir(self.private), ["secret"])
        self.assertEqual(read(self.secret), b"root's secret")
        self.assertEqual(stat.S_IMODE(os.stat(self.secret).st_mode), 0o600)

    def clear(self, *paths):
        for p in paths:
            if os.path.lexists(p):
                os.unlink(p)

    def test_another_users_link_at_an_output_is_not_followed(self):
        os.mkdir(os.path.join(self.dir, "root-dir"), 0o700)
        for name, head, tail, what in self.outputs():
            with self.subTest(command=name):
                link = self.planted_link("fw.out", self.secret)
                rc, out, err = self.tessel(*head, link, *tail)
                self.assertEqual((rc, out), (1, ""), err)
                self.assert_refused_link(err, what, link)
                self.assert_private_untouched()
                self.assertEqual(os.listdir(self.shared), ["fw.out"])
                # A root-owned link in the chain does not launder the other user's.
                os.unlink(link)
                self.planted_link("hop", self.secret)
                first = self.planted_link("fw.out", "hop", owner=0)
                rc, out, err = self.tessel(*head, first, *tail)
                self.assertEqual((rc, out), (1, ""), err)
                self.assert_refused_link(err, what, first)
                self.assert_private_untouched()
                # Nor does a link to a directory on the way.
                self.planted_link("dir", self.private)
                through = os.path.join(self.shared, "dir", "secret")
                rc, out, err = self.tessel(*head, through, *tail)
                self.assertEqual((rc, out), (1, ""), err)
                self.assert_refused_link(err, what, through)
                self.assert_private_untouched()
                self.assertEqual(sorted(os.listdir(self.shared)), ["dir", "fw.out", "hop"])
                self.clear(*(os.path.join(self.shared, n) for n in ("dir", "fw.out", "hop")))
                self.assert_no_private_leftovers()
        # The same through keygen, whose files never exist beforehand.
        self.planted_link("keys", os.path.join(self.dir, "root-dir"))
        rc, out, err = self.tessel("keygen", "--bits", "2048", "-o", os.path.join(self.shared, "keys", "k"))
        self.assertEqual((rc, out), (1, ""), err)
        self.assert_refused_link(err, "NAME", os.path.join(self.shared, "keys", "k.key"))
        self.assertEqual(os.listdir(os.path.join(self.dir, "root-dir")), [])

    def test_links_the_kernel_would_follow_are_followed(self):
        # Root's own link in the sticky directory, and the link of the
        # directory's owner in a sticky directory of that user's.
        theirs = os.path.join(self.dir, "theirs")
        os.mkdir(theirs)
        os.chmod(theirs, 0o1777)
        os.chown(theirs, self.uid, self.gid)
        for name, head, tail, _ in self.outputs():
            for directory, owner in ((self.shared, 0), (theirs, self.uid)):
                with self.subTest(command=name, directory=os.path.basename(directory)):
                    target = os.path.join(self.dir, "target.out")
                    write(target, b"")  # empty: every output may replace it
                    link = self.planted_link("fw.out", target, owner=owner, directory=directory)
                    self.tessel(*head, link, *tail, expect=0)
                    self.assertTrue(os.path.islink(link))
                    self.assertNotEqual(read(target), b"")
                    self.clear(link, target)
                    self.assert_no_private_leftovers()

    def test_another_users_dangling_link_creates_nothing(self):
        for name, head, tail, what in self.outputs():
            with self.subTest(command=name):
                link = self.planted_link("fw.out", os.path.join(self.private, "planted"))
                rc, out, err = self.tessel(*head, link, *tail)
                self.assertEqual((rc, out), (1, ""), err)
                self.assert_refused_link(err, what, link)
                self.assert_private_untouched()
                self.clear(link)
                self.assert_no_private_leftovers()

    def test_a_replaced_file_lends_its_mode_only_when_the_caller_owns_it_and_never_s_bits(self):
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        for name, head, tail, _ in self.outputs():
            for owner, expected in ((self.uid, 0o644), (0, 0o755)):
                with self.subTest(command=name, owner=owner):
                    planted = os.path.join(self.shared, "fw.out")
                    write(planted, b"")
                    os.chown(planted, owner, self.gid if owner else 0)
                    os.chmod(planted, 0o6777 if owner else 0o6755)
                    self.tessel(*head, planted, *tail, expect=0)
                    st = os.lstat(planted)
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, expected))
                    self.clear(planted)

    def test_staging_directory_swapped_by_the_directory_owner_harms_nothing_else(self):
        # The other user's own directory, as when root signs into a home.
        home = os.path.join(self.dir, "home")
        os.mkdir(home, 0o755)
        os.chown(home, self.uid, self.gid)
        victim = os.path.join(self.dir, "victim")
        os.mkdir(victim, 0o700)
        victim_files = {"passwd": b"root:x:0:0\n", "shadow": b"root:*:1:0\n", "important.conf": b"keep=1\n",
                        "fw.pkg": b"the victim's fw.pkg\n"}
        if self.python is None:
            self.skipTest("no python the second user may run, for the watcher")
        # Large enough that the library is still at work when the watcher acts
        # (emulated runs, TESSEL_QUICK=1, are slow enough with less).
        image = os.path.join(self.work, "large.bin")
        write(image, os.urandom(1 << (22 if os.environ.get("TESSEL_QUICK") == "1" else 25)))
        for stream in ([], ["--stream"]):
            with self.subTest(stream=bool(stream)):
                for f, data in victim_files.items():
                    write(os.path.join(victim, f), data)
                watcher = subprocess.Popen(["runuser", "-u", self.user, "--", self.python, "-c", SWAPPER, home,
                                            ".fw.pkg.tessel-", victim], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, start_new_session=True)
                # runuser waits for its child: the whole session goes.
                stop = lambda: os.killpg(watcher.pid, signal.SIGKILL) if watcher.poll() is None else None
                self.addCleanup(stop)
                if watcher.stdout.readline() != b"ready\n":
                    self.fail("the watcher did not start: %s" % watcher.communicate()[1])
                rc, _, err = self.tessel("sign", *stream, "-k", fixture("rsa2048.key"), "-o",
                                         os.path.join(home, "fw.pkg"), image)
                stop()
                swapped, complaint = watcher.communicate()
                self.assertIn(b"swapped", swapped, "%s\n%s" % (complaint, err))
                self.assertEqual({f: read(os.path.join(victim, f)) for f in os.listdir(victim)}, victim_files)
                if rc == 0:
                    packaged = parse_container(read(os.path.join(home, "fw.pkg")), False)
                    self.assertEqual(packaged["image"], read(image))
                for entry in os.listdir(home):
                    path = os.path.join(home, entry)
                    if os.path.isdir(path) and not os.path.islink(path):
                        self.assertEqual(os.listdir(path), [], "%s: %s" % (entry, err))
                for entry in os.listdir(home):
                    path = os.path.join(home, entry)
                    if os.path.islink(path) or not os.path.isdir(path):
                        os.unlink(path)
                    else:
                        os.rmdir(path)

    def test_without_proc_nothing_is_written_by_name(self):
        # The private directory is reached through /proc/self/fd or not at all.
        if not shutil.which("unshare"):
            self.skipTest("needs unshare to run the tool where /proc is not mounted")
        out = self.path("np.pkg")
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'umount -l /proc && exec "$@"', "sh", *test_tool.EMULATOR, test_tool.TESSEL, "sign",
                            "-k", fixture("rsa2048.key"), "-o", out, self.image_path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=self.tmpdir))
        if p.returncode != 1 and b"umount" in p.stderr:
            self.skipTest("/proc cannot be unmounted here: %s" % p.stderr.decode())
        if not p.stderr.startswith(b"sign: "):
            self.skipTest("the tool cannot start without /proc in this run (an emulator's need): %s"
                          % p.stderr.decode())
        self.assertEqual((p.returncode, p.stdout), (1, b""), p.stderr)
        self.assertEqual(p.stderr.decode(), "sign: cannot reach a directory in %s for OUTPUT %s through /proc/self/fd "
                         "(is /proc mounted?); nothing was written\n" % (self.work, out))
        self.assertFalse(os.path.exists(out))
        self.assert_no_private_leftovers()

    def test_an_output_never_names_an_input(self):
        ca = os.path.join(self.work, "ca.pem")
        shutil.copy(fixture("ca.pem"), ca)
        key = os.path.join(self.work, "dev.key")
        shutil.copy(fixture("dev.key"), key)
        intermediate = os.path.join(self.work, "intermediate.pem")
        shutil.copy(fixture("ca2.pem"), intermediate)
        to_key = self.planted_link("to-key", key, owner=0, directory=self.work)
        to_image = self.planted_link("to-image", self.image_path, owner=0, directory=self.work)
        to_ca = self.planted_link("to-ca", ca, owner=0, directory=self.work)
        dev = ["-k", key, "-c", fixture("dev.pem")]
        cases = (
            (["sign", *dev, "--ca", ca, "-o", ca, self.image_path], ca, ca),
            (["sign", *dev, "--ca", ca, "--stream", "-o", to_ca, self.image_path], to_ca, ca),
            (["sign", "-c", fixture("dev.pem"), "--ca", ca, "--detached", ca, "-o", self.path("u.pkg"),
              self.image_path], ca, ca),
            (["sign", *dev, "-o", to_key, self.image_path], to_key, key),
            (["sign", *dev, "-o", to_image, self.image_path], to_image, self.image_path),
            (["verify", "-C", fixture("ca.pem"), "--intermediate", intermediate, "-o", intermediate,
              self.cert_pkg], intermediate, intermediate),
            (["verify", "-C", fixture("ca.pem"), "--intermediate", intermediate, "--cert-out", intermediate,
              self.cert_pkg], intermediate, intermediate),
            (["verify", "-C", ca, "--cert-out", to_ca, self.cert_pkg], to_ca, ca),
        )
        inputs = {p: read(p) for p in (ca, key, intermediate, self.image_path, self.cert_pkg)}
        for args, output, input_path in cases:
            with self.subTest(args=args):
                rc, out, err = self.tessel(*args)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(output, err)
                self.assertIn(input_path if input_path != output else output + " would overwrite", err)
                self.assertEqual({p: read(p) for p in inputs}, inputs)
                self.assertFalse(os.path.exists(self.path("u.pkg")))
                self.assert_no_private_leftovers()


if __name__ == "__main__":
    test_tool.main()

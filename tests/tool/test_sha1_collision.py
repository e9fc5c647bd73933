#!/usr/bin/env python3
"""The refusals of a SHA-1 collision attack through the command line.

Usage: test_sha1_collision.py with the arguments of test_tool.py, its
--tessel the seam tool (tests/tool/CMakeLists.txt): the tool over engines
whose covered pass, armed through TESSEL_SEAM_ARMED with a collision file,
digests that file ahead of every covered range.  No real package can hold an
attack (it is made for one chaining value, and the header comes first), so
the armed pass is how an attack reaches sign and verify here.  Unarmed, the
seam tool is the tool, and info's verdict on a real package is the library's.
"""

import json
import os

import test_tool
from test_tool import ToolTest, fixture

ARMED = "collisions/shattered-1-head.pdf"
# The detector's block in the armed file, and so in the package.
PACKAGE_OFFSET = 8 + 256
VECTOR = "II(52,0)"
COLLISION = {"offset": PACKAGE_OFFSET, "vector": VECTOR}


class Sha1CollisionTests(ToolTest):
    def armed(self, *args, expect):
        os.environ["TESSEL_SEAM_ARMED"] = fixture(ARMED)
        try:
            return self.tessel(*args, expect=expect)
        finally:
            del os.environ["TESSEL_SEAM_ARMED"]

    def signed(self, name, certificate_layout):
        args = ["sign", "-k", fixture("dev.key"), "-o", name]
        if certificate_layout:
            args += ["-c", fixture("dev.pem"), "--ca", fixture("ca.pem")]
        self.tessel(*(args + [self.image()]), expect=0)
        return self.path(name)

    def test_sign_refuses_the_image_with_exit_10_and_names_the_block(self):
        image = self.image()
        for engine in ([], ["--memory"], ["--stream"]):
            for layout in ([], ["-c", fixture("dev.pem")]):
                with self.subTest(engine=engine, layout=layout):
                    args = ["sign", "-k", fixture("dev.key"), "-o", "out.pkg"] + engine + layout
                    _, out, err = self.armed(*(args + [image]), expect=10)
                    self.assertIn("image.bin hold", err)
                    self.assertIn(" a block of a SHA-1 collision attack at ", err)
                    self.assertIn("(vector %s): it was made to share its digest with another image, and nothing "
                                  "was signed" % VECTOR, err)
                    self.assertFalse(os.path.exists(self.path("out.pkg")))
                    _, out, err = self.armed(*(args + ["--json", image]), expect=10)
                    doc = json.loads(out)
                    self.assertEqual(doc["sha1_collision"], COLLISION)
                    self.assertEqual(doc["result"]["code"], 10)
                    self.assertTrue(err.rstrip("\n").endswith(doc["result"]["cause"]), err)
                    self.assertFalse(os.path.exists(self.path("out.pkg")))
                    self.assertEqual(sorted(os.listdir(self.work)), ["image.bin"])

    def test_verify_refuses_the_package_with_exit_12_and_names_the_block(self):
        for certificate_layout in (False, True):
            package = self.signed("fw.pkg", certificate_layout)
            trust = ["-C", fixture("ca.pem")] if certificate_layout else ["-p", fixture("dev.pub")]
            for engine in ([], ["--memory"], ["--stream"]):
                with self.subTest(engine=engine, certificate_layout=certificate_layout):
                    args = ["verify"] + trust + engine + ["-o", "image.out", package]
                    _, out, err = self.armed(*args, expect=12)
                    self.assertIn("%s holds a block of a SHA-1 collision attack at offset %d (vector %s)"
                                  % (package, PACKAGE_OFFSET, VECTOR), err)
                    self.assertFalse(os.path.exists(self.path("image.out")))
                    _, out, err = self.armed(*(args[:1] + ["--json"] + args[1:]), expect=12)
                    doc = json.loads(out)
                    self.assertEqual(doc["sha1_collision"], COLLISION)
                    self.assertFalse(doc["verified"])
                    self.assertFalse(os.path.exists(self.path("image.out")))
                    # Unarmed, the same package verifies.
                    _, out, _ = self.tessel(*(args[:1] + ["--json"] + args[1:]), expect=0)
                    self.assertIsNone(json.loads(out)["sha1_collision"])
                    os.unlink(self.path("image.out"))
            os.unlink(package)

    def test_sign_json_has_no_collision_for_an_image_without_one(self):
        _, out, _ = self.tessel("sign", "--json", "-k", fixture("dev.key"), "-o", "fw.pkg", self.image(), expect=0)
        self.assertIsNone(json.loads(out)["sha1_collision"])

    def test_info_says_what_the_library_found_in_each_covered_range(self):
        package = self.signed("fw.pkg", True)
        _, out, _ = self.tessel("info", "--json", package, expect=0)
        layouts = json.loads(out)["layouts"]
        self.assertIsNone(layouts["certificate"]["sha1_collision"])
        self.assertIsNone(layouts["plain"]["sha1_collision"])
        # A line under each layout that reaches its signature.
        reaching = [l for l in layouts.values() if l["signature_size"] is not None]
        self.assertIn(layouts["certificate"], reaching)
        _, out, _ = self.tessel("info", package, expect=0)
        self.assertEqual(out.count("  covered range: no SHA-1 collision attack block\n"), len(reaching), out)
        # Armed, the same package shows the block in every covered range.
        _, out, _ = self.armed("info", package, expect=0)
        self.assertEqual(out.count("  covered range: holds a block of a SHA-1 collision attack at offset %d (vector %s)"
                                   ": no signature over it proves anything\n" % (PACKAGE_OFFSET, VECTOR)),
                         len(reaching), out)
        _, out, _ = self.armed("info", "--json", package, expect=0)
        for name, layout in json.loads(out)["layouts"].items():
            self.assertEqual(layout["sha1_collision"], COLLISION if layout["signature_size"] is not None else None,
                             name)


if __name__ == "__main__":
    test_tool.main()

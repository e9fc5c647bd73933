#!/usr/bin/env python3
"""The JSON documents of every command against one schema.

Usage: test_json_schema.py with the arguments of test_tool.py.

The schema is written out below, member by member, and the man page's JSON
OUTPUT section must name every member of it.  Each command's document, on
success and on failure, has exactly the members of its schema with their
types.  The fingerprints are checked against openssl and sha256sum: a
certificate's is of its DER encoding, a key's of its DER
SubjectPublicKeyInfo, a package's of the file's bytes.
"""

import os
import re
import subprocess
import unittest

import test_tool
from test_tool import ToolTest, fixture, read, write, openssl


# ----------------------------------------------------------------- schema

class Nullable:
    def __init__(self, shape):
        self.shape = shape


class Const:
    def __init__(self, value):
        self.value = value


class ListOf:
    def __init__(self, shape):
        self.shape = shape


HEX64 = re.compile(r"^[0-9a-f]{64}$")

SCHEMA_VERSION = 1


def merged(*shapes):
    out = {}
    for shape in shapes:
        out.update(shape)
    return out


HEAD = {"schema": Const(SCHEMA_VERSION), "command": str}
RESULT = {"code": int, "name": Nullable(str), "message": str, "cause": Nullable(str)}
PACKAGE = {"path": str, "size": Nullable(int), "sha256": Nullable(HEX64)}
TYPE = {"value": Nullable(int), "name": Nullable(str)}
KEY = {"type": Nullable(str), "bits": Nullable(int), "sha256": Nullable(HEX64)}
CERTIFICATE = {"subject": Nullable(str), "issuer": Nullable(str), "serial": Nullable(str),
               "not_before": Nullable(str), "not_after": Nullable(str), "key": KEY, "sha256": Nullable(HEX64)}

POLICY = {
    "in_force": bool, "anchors": Nullable({"files": ListOf(str), "certificates": str}),
    "intermediates": ListOf(str), "chain_from_package": bool, "crls": ListOf(str), "purpose": Nullable(str),
    "min_rsa_bits": Nullable(int), "time": {"check": str, "given": Nullable(str), "seconds": Nullable(int)},
}
HEADER = {
    "complete": bool, "magic": {"value": Nullable(int), "text": str, "valid": bool},
    "crc": {"stored": Nullable(int), "computed": Nullable(int), "matches": Nullable(bool)},
    "version": {"value": Nullable(int), "accepted": Nullable(bool)}, "sign_type": TYPE,
}
SHA1_COLLISION = Nullable({"offset": int, "vector": str})
LAYOUT = {
    "status": str, "problem": Nullable(str), "trailing_bytes": int, "image_size": Nullable(int),
    "signature_size": Nullable(int), "sha1_collision": SHA1_COLLISION,
    "fields": ListOf({"offset": int, "size": int, "name": str, "value": Nullable(int)}),
}

SIGN = merged(HEAD, {
    "result": RESULT, "signed": bool, "package": PACKAGE, "layout": str, "engine": str, "type": TYPE,
    "inputs": {"image": str, "key": Nullable(str), "certificate": Nullable(str), "ca": Nullable(str)},
    "key": Nullable(KEY), "certificate": Nullable(CERTIFICATE),
    "digest": Nullable({"path": str, "sha1": str, "size": int}),
    "sha1_collision": SHA1_COLLISION,
})
VERIFY = merged(HEAD, {
    "result": RESULT, "verified": bool, "package": PACKAGE, "layout": str, "engine": str, "type": TYPE,
    "image": {"size": Nullable(int), "sha256": Nullable(HEX64), "output": Nullable(str)},
    "certificate": Nullable(merged(CERTIFICATE, {"size": Nullable(int), "output": Nullable(str)})),
    "key": KEY,
    "trust": {"kind": str, "path": str, "sha256": Nullable(HEX64), "key": KEY},
    "policy": POLICY,
    "chain": Nullable(ListOf(merged(CERTIFICATE, {"depth": int, "from": str}))),
    "sha1_collision": SHA1_COLLISION,
})
SLOT_CERTIFICATE = merged(CERTIFICATE, {"parsed": bool, "encoding": Nullable(str), "valid_now": Nullable(bool)})
INFO = merged(HEAD, {
    "result": RESULT, "package": PACKAGE, "within_size_limit": Nullable(bool), "header": Nullable(HEADER),
    "layouts": Nullable({"plain": LAYOUT, "certificate": merged(LAYOUT, {"certificate_size": Nullable(int)})}),
    "fits": Nullable(ListOf(str)),
    "certificate": Nullable(SLOT_CERTIFICATE),
    "certificates": Nullable(ListOf(SLOT_CERTIFICATE)),
})
ATTACH = merged(HEAD, {
    "result": RESULT, "package": PACKAGE, "layout": Nullable(str), "type": TYPE,
    "inputs": {"unsigned": str, "signature": str, "key": str}, "key": Nullable(KEY),
})
SCHEMAS = {"sign": SIGN, "verify": VERIFY, "info": INFO, "attach": ATTACH}


def mismatches(value, shape, where="$"):
    """Where `value` departs from `shape`, as a list of sentences."""
    if isinstance(shape, Nullable):
        return [] if value is None else mismatches(value, shape.shape, where)
    if isinstance(shape, Const):
        return [] if value == shape.value and type(value) is type(shape.value) else \
            ["%s is %r, not %r" % (where, value, shape.value)]
    if isinstance(shape, ListOf):
        if not isinstance(value, list):
            return ["%s is %r, not a list" % (where, value)]
        return [m for i, v in enumerate(value) for m in mismatches(v, shape.shape, "%s[%d]" % (where, i))]
    if isinstance(shape, re.Pattern):
        return [] if isinstance(value, str) and shape.match(value) else \
            ["%s is %r, not lower-case hex SHA-256" % (where, value)]
    if isinstance(shape, dict):
        if not isinstance(value, dict):
            return ["%s is %r, not an object" % (where, value)]
        out = ["%s lacks %s" % (where, k) for k in shape if k not in value]
        out += ["%s has %s, which the schema lacks" % (where, k) for k in value if k not in shape]
        return out + [m for k in shape if k in value for m in mismatches(value[k], shape[k], where + "." + k)]
    # bool is an int to python, and not to JSON.
    if shape is int and isinstance(value, bool) or not isinstance(value, shape):
        return ["%s is %r, not %s" % (where, value, shape.__name__)]
    return []


def member_names(shape):
    if isinstance(shape, (Nullable, ListOf)):
        return member_names(shape.shape)
    if isinstance(shape, dict):
        return set(shape) | {n for s in shape.values() for n in member_names(s)}
    return set()


# ---------------------------------------------------------------- oracles

def sha256sum(data):
    p = subprocess.run(["sha256sum"], input=data, stdout=subprocess.PIPE, check=True)
    return p.stdout.split()[0].decode()


def certificate_der_sha256(pem_path):
    return sha256sum(openssl("x509", "-in", pem_path, "-outform", "DER"))


def public_key_der_sha256(path):
    """Of a private key, public key or certificate file."""
    text = read(path)
    if b"CERTIFICATE" in text:
        text = openssl("x509", "-in", path, "-pubkey", "-noout")
    public = b"PRIVATE KEY" not in text
    return sha256sum(openssl("pkey", *(["-pubin"] if public else []), "-pubout", "-outform", "DER", data=text))


def file_sha256(path):
    p = subprocess.run(["sha256sum", path], stdout=subprocess.PIPE, check=True)
    return p.stdout.split()[0].decode()


CERTIFICATE_FACTS = list(CERTIFICATE)


class JsonSchemaTests(ToolTest):
    def run_json(self, *args, expect):
        """The tool's document and refusal for ARGS, which end in its exit status EXPECT."""
        rc, out, err = self.tessel(*args, expect=expect)
        self.assertTrue(out.isascii(), out)
        doc = test_tool.json.loads(out)
        problems = mismatches(doc, SCHEMAS[doc["command"]])
        self.assertEqual(problems, [], out)
        self.assertEqual(doc["result"]["code"], rc)
        if rc == 0:
            self.assertEqual((doc["result"]["name"], doc["result"]["cause"]), ("RC_OK", None))
            self.assertEqual(err, "")
        else:
            # The refusal on standard error is the document's cause.
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.rstrip("\n").endswith(doc["result"]["cause"]), err)
        return doc

    def assert_certificate(self, facts, pem):
        self.assertEqual(facts["sha256"], certificate_der_sha256(pem))
        self.assertEqual(facts["key"]["sha256"], public_key_der_sha256(pem))

    def test_every_command_succeeds_with_one_schema_and_independent_fingerprints(self):
        image = self.image(size=2000)
        ca, dev_pem, dev_key = fixture("ca.pem"), fixture("dev.pem"), fixture("dev.key")
        plain_key, plain_pub = fixture("rsa2048.key"), fixture("rsa2048.pub")

        plain = self.run_json("sign", "--json", "-k", plain_key, "-o", "plain.pkg", image, expect=0)
        self.assertEqual(plain["package"]["sha256"], file_sha256(self.path("plain.pkg")))
        self.assertEqual(plain["key"]["sha256"], public_key_der_sha256(plain_key))

        signed = self.run_json("sign", "--json", "-k", dev_key, "-c", dev_pem, "--ca", ca, "-o", "cert.pkg", image,
                               expect=0)
        self.assertEqual(signed["package"]["sha256"], file_sha256(self.path("cert.pkg")))
        self.assertEqual(signed["key"]["sha256"], public_key_der_sha256(dev_key))
        self.assert_certificate(signed["certificate"], dev_pem)

        verified = self.run_json("verify", "--json", "-C", ca, "cert.pkg", expect=0)
        self.assertEqual(verified["package"], signed["package"])
        self.assert_certificate(verified["certificate"], dev_pem)
        self.assertEqual(verified["key"], signed["key"])
        self.assertEqual(verified["trust"]["key"]["sha256"], public_key_der_sha256(ca))
        for stream in ([], ["--stream"]):
            with self.subTest(verify="plain", stream=bool(stream)):
                doc = self.run_json("verify", "--json", *stream, "-p", plain_pub, "plain.pkg", expect=0)
                self.assertEqual(doc["package"], plain["package"])
                self.assertEqual(doc["key"], plain["key"])
                self.assertEqual(doc["trust"]["key"], plain["key"])

        # Type 1 of the certificate layout: no chain is built, and the
        # embedded certificate's facts are still those of its DER encoding.
        self.run_json("sign", "--json", "-k", fixture("ca.key"), "-c", dev_pem, "-t", "1", "-o", "t1.pkg", image,
                      expect=0)
        t1 = self.run_json("verify", "--json", "-C", ca, "--cert-out", "t1.pem", "t1.pkg", expect=0)
        self.assertIsNone(t1["chain"])
        self.assert_certificate(t1["certificate"], dev_pem)
        self.assertEqual(t1["certificate"]["output"], "t1.pem")
        self.assertEqual(t1["key"]["sha256"], public_key_der_sha256(ca))
        self.assertEqual(t1["package"]["sha256"], file_sha256(self.path("t1.pkg")))

        described = self.run_json("info", "--json", "cert.pkg", expect=0)
        self.assertEqual(described["package"], signed["package"])
        self.assert_certificate(described["certificate"], dev_pem)

        # One certificate, one shape: the same facts from each command.
        facts = lambda c: {k: c[k] for k in CERTIFICATE_FACTS}
        self.assertEqual(facts(verified["certificate"]), facts(signed["certificate"]))
        self.assertEqual(facts(described["certificate"]), facts(signed["certificate"]))
        self.assertEqual(facts(verified["chain"][0]), facts(signed["certificate"]))

        detached = self.run_json("sign", "--json", "--detached", "digest", "-o", "unsigned", image, expect=0)
        self.assertEqual(detached["package"]["sha256"], file_sha256(self.path("unsigned")))
        self.assertIsNone(detached["key"])
        openssl("pkeyutl", "-sign", "-inkey", plain_key, "-in", self.path("digest"), "-out", self.path("sig"))
        attached = self.run_json("attach", "--json", "-s", "sig", "-p", plain_pub, "-o", "attached.pkg", "unsigned",
                                 expect=0)
        self.assertEqual(attached["package"], dict(plain["package"], path="attached.pkg"))
        self.assertEqual(attached["key"], plain["key"])

    def test_every_command_refuses_with_the_same_document(self):
        image = self.image(size=300)
        self.sign(self.path("plain.pkg"), image, False)
        cases = (
            (["sign", "--json", "-k", "missing.key", "-o", "out.pkg", image], 2,
             "the private key missing.key does not exist"),
            (["sign", "--json", "-k", fixture("rsa2048.pub"), "-o", "out.pkg", image], 10, "rsa2048.pub"),
            (["verify", "--json", "-p", fixture("rsa1024.pub"), "plain.pkg"], 12, "was signed with a different key"),
            (["verify", "--json", "-p", fixture("rsa2048.pub"), "missing.pkg"], 2, "missing.pkg does not exist"),
            (["info", "--json", "missing.pkg"], 2, "missing.pkg does not exist"),
            (["attach", "--json", "-s", "plain.pkg", "-p", fixture("rsa2048.pub"), "-o", "out.pkg", "plain.pkg"], 12,
             "it holds a signature already"),
        )
        for args, status, cause in cases:
            with self.subTest(args=args):
                rc, _, _ = self.tessel(*args)
                # The exit status for a missing input is settled elsewhere;
                # here only that the document tells the same one.
                doc = self.run_json(*args, expect=rc)
                self.assertNotEqual(rc, 0)
                if status != 2:
                    self.assertEqual(rc, status)
                self.assertIn(cause, doc["result"]["cause"])
                self.assertIsNone(doc["package"]["sha256"])
                self.assertFalse(os.path.exists(self.path("out.pkg")))
                self.assert_no_private_leftovers()

    def test_file_names_that_are_not_utf8_come_back_byte_for_byte(self):
        image_name, package_name = b"fw-\xff\xfe.bin", b"pkg-\xc3(-\xed\xa0\x80.pkg"
        write(os.path.join(os.fsencode(self.work), image_name), b"an image")
        image, package = os.fsdecode(image_name), os.fsdecode(package_name)
        recovered = lambda text: text.encode("utf-8", "surrogateescape")
        signed = self.run_json("sign", "--json", "-k", fixture("rsa2048.key"), "-o", package, image, expect=0)
        self.assertEqual(recovered(signed["package"]["path"]), package_name)
        self.assertEqual(recovered(signed["inputs"]["image"]), image_name)
        verified = self.run_json("verify", "--json", "-p", fixture("rsa2048.pub"), "-o", image + ".out", package,
                                 expect=0)
        self.assertEqual(recovered(verified["package"]["path"]), package_name)
        self.assertEqual(recovered(verified["image"]["output"]), image_name + b".out")
        described = self.run_json("info", "--json", package, expect=0)
        self.assertEqual(recovered(described["package"]["path"]), package_name)
        # No U+FFFD stands in for a byte.
        self.assertNotIn("\ufffd", signed["package"]["path"] + described["package"]["path"])

    def test_the_man_page_documents_every_member(self):
        if not test_tool.MAN_PAGE:
            self.skipTest("needs --man")
        page = read(test_tool.MAN_PAGE).decode()
        section = page.split(".SH JSON OUTPUT", 1)
        self.assertEqual(len(section), 2, "the man page has no JSON OUTPUT section")
        text = section[1].split("\n.SH ", 1)[0].replace("\\-", "-").replace("\\(dq", '"')
        named = set(re.findall(r"\\fB([a-z_0-9.]+)\\fR", text))
        for line in text.splitlines():
            macro, _, rest = line.partition(" ")
            words = [w.strip('"') for w in re.findall(r'"[^"]*"|\S+', rest)]
            bold = {".B": words[:1], ".BR": words[0::2], ".RB": words[1::2]}.get(macro, [])
            named |= {w for w in bold if re.fullmatch(r"[a-z_0-9.]+", w)}
        named |= {part for n in list(named) for part in n.split(".")}
        for command, schema in SCHEMAS.items():
            with self.subTest(command=command):
                self.assertEqual(sorted(member_names(schema) - named), [])
        # The version is the one the documents carry.
        version = re.search(r'^\.BR schema " \(number\)"\n[^\n]*: (\d+)\.$', text, re.M)
        self.assertIsNotNone(version, "the schema member is not documented with its version")
        self.assertEqual(int(version.group(1)), SCHEMA_VERSION)


if __name__ == "__main__":
    test_tool.main()

"""Component id and principal as a host sees them: the host environment file
against the environment, the generated id, and the runtime information text.
Each case is a fresh process, since both values are fixed once per process."""

import json
import re
import unittest

import etc_env

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
BOM = "\ufeff"
GENERATED = re.compile("^default/" + UUID + "$")

RUNTIME_INFO = """
import sorvel_host as h
lib = h.load()
assert lib.sorvel_get_runtime_info() == 0
print(h.last(lib, "sorvel_last_runtime_info"))
"""


def runtime_info(testcase, env_file=etc_env.ABSENT, env=None):
    """(raw text, parsed object) of sorvel_get_runtime_info in a fresh process."""
    text = etc_env.run(testcase, RUNTIME_INFO, env_file=env_file, env=env).rstrip("\n")
    return text, json.loads(text)


class FileAgainstEnvironment(unittest.TestCase):
    # (case, /etc/kelvane.env, environment, component id or a pattern, principal)
    CASES = [
        (
            "file value wins",
            "component_id=from-file\nprincipal=p-file\n",
            {"KVL_COMPONENT_ID": "from-env", "KVL_PRINCIPAL": "p-env"},
            "from-file",
            "p-file",
        ),
        (
            "empty file values let the environment decide",
            "component_id=\nprincipal=\n",
            {"KVL_COMPONENT_ID": "from-env", "KVL_PRINCIPAL": "p-env"},
            "from-env",
            "p-env",
        ),
        ("empty file value and empty variable", "principal=\n", {"KVL_PRINCIPAL": ""}, GENERATED, None),
        ("blanks around key and value", "  component_id =  svc a  \n", {}, "svc a", None),
        ("only the first = splits", "component_id=a=b\n", {}, "a=b", None),
        (
            "policy hint from the file wins",
            "policy_hint=edge\n",
            {"SORVEL_POLICY_HINT": "other"},
            re.compile("^edge/" + UUID + "$"),
            None,
        ),
        ("policy hint ignored when an id is configured", "policy_hint=edge\ncomponent_id=c\n", {}, "c", None),
        (
            "comments and lines without = enter nothing",
            "# component_id=x\nprincipal\n=p\n",
            {"KVL_COMPONENT_ID": "env"},
            "env",
            None,
        ),
        ("# after a value is kept", "principal=p # note\n", {}, GENERATED, "p # note"),
        ("quotes are kept", 'principal="p"\n', {}, GENERATED, '"p"'),
        ("keys are case-sensitive", "PRINCIPAL=p\nComponent_Id=c\n", {}, GENERATED, None),
        ("the last duplicate wins", "principal=a\nprincipal=b\n", {}, GENERATED, "b"),
        ("CR LF line ends", "component_id=c\r\nprincipal=p\r\n", {}, "c", "p"),
        (
            "byte-order mark sticks to the first key",
            BOM + "component_id=c\nprincipal=p\n",
            {"KVL_COMPONENT_ID": "env"},
            "env",
            "p",
        ),
        (
            "one invalid byte voids the whole file",
            b"component_id=c\nprincipal=p\n\xff\n",
            {"KVL_PRINCIPAL": "env"},
            GENERATED,
            "env",
        ),
        ("a directory at the path", etc_env.DIRECTORY, {"KVL_COMPONENT_ID": "env"}, "env", None),
        ("no file", etc_env.ABSENT, {"KVL_COMPONENT_ID": "env", "KVL_PRINCIPAL": "p"}, "env", "p"),
        ("unicode white space trimmed", "\u3000component_id\u00a0=\u2003c\u0085\n", {}, "c", None),
    ]

    def test_lookup_precedence(self):
        for name, content, env, component_id, principal in self.CASES:
            with self.subTest(name):
                _, info = runtime_info(self, env_file=content, env=env)
                if isinstance(component_id, str):
                    self.assertEqual(info["component_id"], component_id)
                else:
                    self.assertRegex(info["component_id"], component_id)
                self.assertEqual(info["principal"], principal)


class GeneratedId(unittest.TestCase):
    def test_default_form(self):
        text, info = runtime_info(self)
        cid = info["component_id"]
        self.assertRegex(cid, "^default/" + UUID + "$")
        self.assertEqual(len(cid), 44)
        uuid = cid[len("default/") :]
        self.assertEqual(uuid[14], "4")
        self.assertIn(uuid[19], "89ab")
        self.assertEqual(text, '{"component_id":"%s","principal":null}' % cid)

    def test_policy_hints_and_configured_ids(self):
        # (environment, expected component id pattern)
        cases = [
            ({"SORVEL_POLICY_HINT": "edge"}, "^edge/" + UUID + "$"),
            ({"SORVEL_POLICY_HINT": "a/b"}, "^a/b/" + UUID + "$"),
            ({"SORVEL_POLICY_HINT": ""}, "^default/" + UUID + "$"),
            ({"SORVEL_POLICY_HINT": b"\xffx"}, "^default/" + UUID + "$"),
            ({"KVL_COMPONENT_ID": ""}, "^default/" + UUID + "$"),
            ({"KVL_COMPONENT_ID": b"id-\xff"}, "^default/" + UUID + "$"),
            ({"KVL_COMPONENT_ID": "not a uuid at all", "SORVEL_POLICY_HINT": "edge"}, "^not a uuid at all$"),
            ({"KVL_COMPONENT_ID": " padded "}, "^ padded $"),
        ]
        for env, pattern in cases:
            with self.subTest(env=env):
                _, info = runtime_info(self, env=env)
                self.assertRegex(info["component_id"], pattern)

    def test_two_processes_get_different_ids(self):
        a = runtime_info(self)[1]["component_id"]
        b = runtime_info(self)[1]["component_id"]
        self.assertNotEqual(a, b)


class Principal(unittest.TestCase):
    def test_principal_values(self):
        # (KVL_PRINCIPAL, exact runtime information text with component id c)
        cases = [
            (None, '{"component_id":"c","principal":null}'),
            ("", '{"component_id":"c","principal":null}'),
            (b"p\xfe", '{"component_id":"c","principal":null}'),
            ("svc-batch", '{"component_id":"c","principal":"svc-batch"}'),
            ('a"b\\c', '{"component_id":"c","principal":"a\\"b\\\\c"}'),
            ("tab\there", '{"component_id":"c","principal":"tab\\there"}'),
            ("\u00e9l\u00e8ve", '{"component_id":"c","principal":"\u00e9l\u00e8ve"}'),
        ]
        for principal, expected in cases:
            with self.subTest(principal=principal):
                text, _ = runtime_info(self, env={"KVL_COMPONENT_ID": "c", "KVL_PRINCIPAL": principal})
                self.assertEqual(text, expected)

    def test_component_id_is_escaped_too(self):
        text, _ = runtime_info(self, env={"KVL_COMPONENT_ID": 'x"\\y'})
        self.assertEqual(text, '{"component_id":"x\\"\\\\y","principal":null}')


class FixedForTheProcess(unittest.TestCase):
    def test_environment_changes_after_first_use_are_not_seen(self):
        code = """
import os
import sorvel_host as h
lib = h.load()
lib.sorvel_get_runtime_info()
first = h.last(lib, "sorvel_last_runtime_info")
os.environ["KVL_COMPONENT_ID"] = "changed"
os.environ["KVL_PRINCIPAL"] = "changed"
lib.sorvel_get_runtime_info()
print(first)
print(h.last(lib, "sorvel_last_runtime_info"))
"""
        first, second = etc_env.run(self, code).splitlines()
        self.assertEqual(first, second)
        self.assertEqual(json.loads(first)["principal"], None)

    def test_concurrent_first_reads_agree(self):
        code = """
import threading
import sorvel_host as h
lib = h.load()
seen = []
def body():
    lib.sorvel_get_runtime_info()
    seen.append(h.last(lib, "sorvel_last_runtime_info"))
threads = [threading.Thread(target=body) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(len(set(seen)), len(seen))
"""
        self.assertEqual(etc_env.run(self, code).split(), ["1", "8"])


if __name__ == "__main__":
    unittest.main()

"""An installed tree is usable by a C host: header, library and sorvel.pc."""

import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = r"""
#include <stdio.h>
#include <sorvel.h>
int main(void) {
    const char *info = NULL;
    if (sorvel_get_runtime_info() != SORVEL_OK) return 1;
    sorvel_last_runtime_info(&info);
    if (info == NULL) return 2;
    printf("%s\n", info);
    return 0;
}
"""


@unittest.skipUnless(
    shutil.which("pkg-config") and shutil.which("cc") and os.environ.get("SORVEL_BUILD_DIR"),
    "needs pkg-config, a C compiler and the build directory",
)
class Install(unittest.TestCase):
    def test_c_program_builds_from_installed_tree(self):
        if os.environ.get("SORVEL_PRELOAD"):
            self.skipTest("a sanitizer build needs its runtime in every program that links it")
        with tempfile.TemporaryDirectory(prefix="sorvel-prefix-") as prefix:
            subprocess.run(
                ["cmake", "--install", os.environ["SORVEL_BUILD_DIR"], "--prefix", prefix],
                check=True,
                capture_output=True,
            )
            src = os.path.join(prefix, "main.c")
            with open(src, "w") as f:
                f.write(PROGRAM)
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
            flags = subprocess.run(
                ["pkg-config", "--cflags", "--libs", "sorvel"], env=env, check=True, capture_output=True, text=True
            ).stdout.split()
            exe = os.path.join(prefix, "main")
            subprocess.run(["cc", "-o", exe, src] + flags, check=True)
            child_env = dict(os.environ, KVL_COMPONENT_ID="svc/installed")
            child_env.pop("KVL_PRINCIPAL", None)
            out = subprocess.run([exe], check=True, capture_output=True, text=True, env=child_env).stdout
            if os.path.exists("/etc/kelvane.env"):
                self.assertTrue(out.startswith('{"component_id":'), out)
            else:
                self.assertEqual(out, '{"component_id":"svc/installed","principal":null}\n')


if __name__ == "__main__":
    unittest.main()

/* Python.h before 3.9 includes <crypt.h> where the machine that built that
   Python had one; Zig's glibc headers have none (libcrypt is a library of
   its own). The extension calls nothing from it, so an empty header serves:
   it is searched after the C library's own (-idirafter). */
#pragma once

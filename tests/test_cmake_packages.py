#!/usr/bin/python3
"""The configuration stops with the Debian package to install when a library
or program that the build needs is missing: each one hidden from CMake in
turn, in one scratch build directory (the compiler is detected once).

Usage: test_cmake_packages.py SOURCE_DIR WORK_DIR
"""
import shutil
import subprocess
import sys

SOURCE, WORK = sys.argv[1:3]
LIBS = "/usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu"
BINS = "/usr/bin;/bin"

# What is hidden, and the package the error must name. A package found
# through find_package is switched off; a file found through find_path,
# find_library or find_program is forgotten (its cache entry) and its whole
# directory ignored, so the cases come in an order where whatever the
# configuration looks for before the hidden one was found, and cached, in an
# earlier case (OpenSSL's libcrypto before jemalloc, which shares its
# directory, for instance).
CASES = [
    ({"package": "ZLIB"}, "zlib1g-dev"),
    ({"package": "nlohmann_json"}, "nlohmann-json3-dev"),
    ({"file": "MARIADB_INCLUDE_DIR", "dirs": "/usr/include/mariadb;/usr/include/mysql"}, "libmariadb-dev"),
    ({"file": "MARIADB_LIBRARY", "dirs": LIBS}, "libmariadb-dev"),
    ({"file": "MICROHTTPD_INCLUDE_DIR", "dirs": "/usr/include"}, "libmicrohttpd-dev"),
    ({"file": "MICROHTTPD_LIBRARY", "dirs": LIBS}, "libmicrohttpd-dev"),
    ({"package": "OpenSSL"}, "libssl-dev"),
    ({"package": "Python3"}, "python3"),
    ({"file": "JEMALLOC_LIBRARY", "dirs": LIBS}, "libjemalloc-dev"),
    ({"file": "GO_MD2MAN", "dirs": BINS}, "go-md2man"),
    ({"package": "GTest"}, "libgtest-dev"),
    ({"file": "PYTHON3", "dirs": BINS}, "python3"),
]
PACKAGES = sorted({c[0]["package"] for c in CASES if "package" in c[0]})


def configure(hide):
    args = ["cmake", "-S", SOURCE, "-B", WORK, "-DTIDELOAD_BENCH=OFF",
            "-DCMAKE_IGNORE_PATH=" + hide.get("dirs", "")]
    args += [f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}={'ON' if hide.get('package') == p else 'OFF'}" for p in PACKAGES]
    if "file" in hide:
        args.append(f"-D{hide['file']}={hide['file']}-NOTFOUND")
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    failures = 0
    for hide, package in CASES:
        r = configure(hide)
        expected = f"(apt-get install {package})"
        # CMake wraps its messages.
        ok = r.returncode != 0 and expected in " ".join(r.stderr.split())
        print(f"{'ok' if ok else 'FAILED'}: {hide} -> {expected}")
        if not ok:
            print(r.stderr[-2000:])
            failures += 1
    # Nothing hidden: the same directory configures, so each error above was
    # the hidden one's.
    r = configure({})
    print(f"{'ok' if r.returncode == 0 else 'FAILED'}: nothing hidden configures")
    if r.returncode != 0:
        print(r.stderr[-2000:])
        failures += 1
    shutil.rmtree(WORK, ignore_errors=True)
    print(f"{len(CASES) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

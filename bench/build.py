"""Builds variant c: bench/plain.py compiled with Cython 3 into bench/build/plain_cy.*.so.

    python bench/build.py [--force]

The source is copied to bench/build/plain_cy.py (so the compiled module does not shadow
plain.py) and built in place with ``cythonize -i -3`` and Cython's default directives, at the
optimisation level of the interpreter's own build flags. The build is skipped while plain.py and
the Cython version are unchanged.
"""

from __future__ import annotations

import argparse
import hashlib
import shutil
import subprocess
import sys
import sysconfig

from common import BENCH, BUILD, version_of


def fingerprint() -> str:
    digest = hashlib.sha256((BENCH / "plain.py").read_bytes())
    digest.update(f"{version_of('Cython')} {sys.version}".encode())
    return digest.hexdigest()


def built() -> bool:
    stamp = BUILD / "plain_cy.stamp"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return stamp.exists() and stamp.read_text().strip() == fingerprint() and (BUILD / f"plain_cy{suffix}").exists()


def build(force: bool = False) -> None:
    if version_of("Cython") is None or not version_of("Cython").startswith("3"):
        raise SystemExit("Cython 3 is needed: pip install 'Cython>=3,<4' setuptools")
    if built() and not force:
        print("build: Cython variant up to date", file=sys.stderr)
        return
    BUILD.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(BENCH / "plain.py", BUILD / "plain_cy.py")
    print("build: compiling plain.py with Cython", version_of("Cython"), file=sys.stderr)
    subprocess.run(
        [sys.executable, "-m", "Cython.Build.Cythonize", "-i", "-3", "-q", "-f", "plain_cy.py"],
        cwd=BUILD,
        check=True,
    )
    (BUILD / "plain_cy.stamp").write_text(fingerprint() + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--force", action="store_true", help="rebuild even when up to date")
    build(parser.parse_args().force)


if __name__ == "__main__":
    main()

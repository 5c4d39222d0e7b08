"""Runs the Python module's tests with pytest; a missing Debian package
fails the run with the line that installs it."""
import os
import sys

missing = []
for module, package in (("numpy", "python3-numpy"), ("pytest", "python3-pytest")):
    try:
        __import__(module)
    except ImportError:
        missing.append(package)
if missing:
    sys.exit(f"missing packages: run sudo apt-get install -y {' '.join(missing)}")

import pytest

here = os.path.dirname(os.path.abspath(__file__))
sys.exit(pytest.main([here, "-q", "-p", "no:cacheprovider", "--basetemp", sys.argv[1]]))

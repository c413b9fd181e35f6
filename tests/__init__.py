# Makes the test tree importable from the repository root, e.g.
# `/usr/bin/python3 -m unittest tests.harness.selftest`.

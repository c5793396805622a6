"""Runs one end-to-end test script the way CTest does. A case may skip only through
harness.cannot_run_here (or harness.skip_unless), which states why this machine or build cannot run
it; any other skip, such as a helper program or tool that the build or scripts/install-deps provides
being missing, fails the script. A script whose every case skipped for a stated reason exits with
SKIPPED, which CTest reports as skipped rather than passed.

Usage: run.py SCRIPT"""

import importlib.util
import os
import sys
import unittest

import harness

SKIPPED = 77  # the e2e tests' SKIP_RETURN_CODE in CMakeLists.txt


class StrictResult(unittest.TextTestResult):
    def addSkip(self, test, reason):
        if harness.stated(reason):
            super().addSkip(test, reason)
            return
        error = AssertionError(f"skipped without saying why this machine cannot run it "
                               f"(harness.cannot_run_here): {reason}")
        self.addFailure(test, (AssertionError, error, None))


def main(path):
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, resultclass=StrictResult).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print(f"{path}: no test cases", file=sys.stderr)
        return 1
    return SKIPPED if len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.rsplit("\n", 1)[-1])
    sys.exit(main(sys.argv[1]))

"""Writes the golden fixtures. Run once, by hand, when the set was created:

    .venv/bin/python tests/golden_models/make_golden_models.py

The fixtures are never regenerated: they pin the exact output of the version
that wrote them, and a model written then must load and predict the same in
every later version. The script refuses to overwrite an existing fixture; a
new configuration gets new files. Never run from the test command.
"""

import sys

import numpy as np

from configurations import CONFIGURATIONS
from golden import FIXTURES, arrays_path, fit, model_path


def main():
    FIXTURES.mkdir(exist_ok=True)
    for name in CONFIGURATIONS:
        if model_path(name).exists() or arrays_path(name).exists():
            print(f"kept     {name}")
            continue
        model, arrays = fit(name)
        model_path(name).write_bytes(model)
        np.savez(arrays_path(name), **arrays)
        print(f"written  {name}: {len(model)} model bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())

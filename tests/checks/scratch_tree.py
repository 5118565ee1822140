"""A scratch source tree for the self-tests of the tree checks."""

import pathlib


def write_tree(root: pathlib.Path, architecture: str, files: dict) -> None:
    """ARCHITECTURE.md with `architecture`, and each of `files` (path: text) under `root`."""
    (root / "ARCHITECTURE.md").write_text(architecture)
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)

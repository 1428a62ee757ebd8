"""The Python blocks of the user reference: README.md's "Using it from
Python" section and every docs/*.md file. The tests run them (each file's
blocks in order, in one namespace); scripts/check-stubs type-checks them
(`python3 tests/python/doc_blocks.py DIR` writes each file's blocks, joined,
as one module into DIR)."""
import __future__
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = sorted((ROOT / "docs").glob("*.md"))
README = ROOT / "README.md"

# A `from __future__ import ...` in a block holds for the blocks after it, as
# in one file or one interactive session.
FUTURE_FLAGS = 0
for _name in __future__.all_feature_names:
    FUTURE_FLAGS |= getattr(__future__, _name).compiler_flag


def python_blocks(path):
    return re.findall(r"^```python\n(.*?)^```", path.read_text(), re.S | re.M)


def readme_blocks():
    text = README.read_text()
    section = text.split("## Using it from Python", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def compiled_blocks(path, blocks):
    """Each block compiled with the future features of the blocks before it."""
    flags = 0
    for number, block in enumerate(blocks, 1):
        code = compile(block, f"{path.name} (python block {number})", "exec", flags=flags, dont_inherit=True)
        flags |= code.co_flags & FUTURE_FLAGS
        yield code


def modules():
    """(module name, source) per file: its blocks joined in order."""
    yield "project_readme", "\n".join(readme_blocks())
    for path in DOCS:
        yield "docs_" + path.stem.replace("-", "_"), "\n".join(python_blocks(path))


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for stale in out.glob("*.py"):
        stale.unlink()
    for name, source in modules():
        (out / f"{name}.py").write_text(source)

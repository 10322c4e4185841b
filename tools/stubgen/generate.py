"""Writes the `.pyi` stubs of every module of the built extension (`make stubs` runs it).

    python tools/stubgen/generate.py --extension build/cmake/__init__<suffix> --package vorl_pipeline \
        --data package/vorl_pipeline --out stubs

The extension is imported from a staging folder laid out as the installed package (the built shared
object and the package's data files, linked), every module of its module table is imported, and the
stubs are written to OUT/<package>/ from the runtime signatures, annotations and classes. The output
depends only on the extension and the installed dependencies. A module that cannot be imported because
a library it needs is not installed stops the generator, and nothing is written: the stubs are complete
or not written at all.
"""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import pkgutil
import shutil
import sys
import sysconfig
import tempfile
import warnings
from pathlib import Path

from modules import ModuleStub, Package, missing_dependency


def stage(extension: Path, package: str, data: Path | None, folder: Path) -> None:
    """Lays the package out under `folder` as an installation would."""
    root = folder / package
    root.mkdir()
    (root / ("__init__" + sysconfig.get_config_var("EXT_SUFFIX"))).symlink_to(extension.resolve())
    if data is not None and data.is_dir():
        for item in sorted(data.iterdir()):
            (root / item.name).symlink_to(item.resolve(), target_is_directory=item.is_dir())


def import_all(package: str) -> tuple[list, dict[str, str]]:
    """The package and every module of its module table, imported; and the modules left out because a
    library they need is not installed (module -> library)."""
    root = importlib.import_module(package)
    left_out: dict[str, str] = {}

    def leave_out(name: str, error: BaseException) -> None:
        """Records `name` as left out when `error` says a library is not installed; raises it otherwise."""
        missing = missing_dependency(error, package) if isinstance(error, ImportError) else None
        if missing is None:
            raise error
        left_out[name] = missing

    def load(name: str):
        try:
            return importlib.import_module(name)
        except ImportError as error:
            leave_out(name, error)
            return None

    def walk_error(name: str) -> None:
        # Called while the failure is handled. A package that cannot be imported hides its modules from
        # the walk: any other failure than a missing library must stop the generator, not thin the stubs.
        leave_out(name, sys.exception())

    names = sorted(info.name for info in pkgutil.walk_packages(root.__path__, package + ".", onerror=walk_error))
    modules = [root, *(module for name in names if name not in left_out and (module := load(name)) is not None)]
    return modules, left_out


def stub_path(out: Path, module) -> Path:
    # Every module's stub is a package's: a type checker that finds `name.pyi` with no `name.py` or shared object
    # beside it reports the module's source as missing (basedpyright by default, as an error), and the extension
    # is the source of every module.
    return out.joinpath(*module.__name__.split("."), "__init__.pyi")


def stub_text(module, package: Package) -> str:
    try:
        return ModuleStub(module, package).text()
    except Exception as error:
        raise RuntimeError(f"stubgen: cannot write the stub of {module.__name__}: {error!r}") from error


def write_stubs(modules: list, out: Path) -> int:
    """Replaces OUT/<package>/ with the stubs of `modules`; returns how many were written."""
    package = Package(modules[0].__name__, modules)
    texts = {stub_path(out, module): stub_text(module, package) for module in modules}
    target = out / modules[0].__name__
    fresh = out / (modules[0].__name__ + ".new")
    shutil.rmtree(fresh, ignore_errors=True)
    for path, text in texts.items():
        path = fresh / path.relative_to(target)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    shutil.rmtree(target, ignore_errors=True)
    os.replace(fresh, target)
    return len(texts)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--extension", type=Path, required=True, help="the built extension module")
    parser.add_argument("--package", required=True, help="the package the extension is the root of")
    parser.add_argument("--data", type=Path, help="the package's data files, installed beside the extension")
    parser.add_argument("--out", type=Path, required=True, help="folder to write <package>/**.pyi into")
    args = parser.parse_args(argv)
    # Importing runs module-level code: deprecation notices of the legacy modules are not for the build log.
    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory(prefix="stubgen-") as folder:
        stage(args.extension, args.package, args.data, Path(folder))
        sys.path.insert(0, folder)
        modules, left_out = import_all(args.package)
        if left_out:
            for name, library in sorted(left_out.items()):
                print(f"stubgen: no stub for {name}: it needs {library}, which is not installed", file=sys.stderr)
            print("stubgen: nothing written; install every extra (make build with the default EXTRAS) and rerun",
                  file=sys.stderr)
            return 1
        count = write_stubs(modules, args.out)
    print(f"stubgen: wrote {count} stubs to {args.out / args.package}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

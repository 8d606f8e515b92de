"""The "kzv" format of matplotlib's savefig, known after ``import kzvwriter``.

matplotlib maps a file format to the module of its canvas and imports that
module only when a figure is saved in the format. The format is registered
with ``matplotlib.backend_bases`` as soon as both that module and kzvwriter
are imported, whichever comes first; kzvwriter itself never imports
matplotlib, and kzvwriter.mpl is imported only when a figure is saved as KZV.
"""

import importlib.abc
import importlib.util
import sys
import threading

_BACKEND_BASES = "matplotlib.backend_bases"
_lock = threading.Lock()


def _register(backend_bases):
    """Registers the format with the module ``backend_bases`` unless a
    canvas is registered for it already."""
    if "kzv" not in getattr(backend_bases, "_default_backends", {}):
        backend_bases.register_backend("kzv", "kzvwriter.mpl", "KZV vector drawing")


class _Loader(importlib.abc.Loader):
    """The loader of matplotlib.backend_bases, which registers the format
    once the module has run."""

    def __init__(self, loader):
        self._loader = loader

    def create_module(self, module_spec):
        return self._loader.create_module(module_spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        _register(module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


class _Finder(importlib.abc.MetaPathFinder):
    """Waits, first on ``sys.meta_path``, for matplotlib.backend_bases to be
    imported, then leaves."""

    def find_spec(self, name, path=None, target=None):
        if name != _BACKEND_BASES:
            return None
        with _lock:
            if self not in sys.meta_path:
                return None
            sys.meta_path.remove(self)
        module_spec = importlib.util.find_spec(name)
        if module_spec is not None and module_spec.loader is not None and hasattr(module_spec.loader, "exec_module"):
            module_spec.loader = _Loader(module_spec.loader)
        return module_spec


def install():
    """Registers the format now when matplotlib.backend_bases is imported,
    else when it is."""
    module = sys.modules.get(_BACKEND_BASES)
    if module is not None:
        _register(module)
        return
    with _lock:
        if not any(isinstance(f, _Finder) for f in sys.meta_path):
            sys.meta_path.insert(0, _Finder())

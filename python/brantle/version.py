"""The installed package's version, written into every output file."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("brantle")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["__version__"]

"""The Python client of zorvane-encoder: standard library only.

    pip install ./clients/python

No pyproject.toml on purpose: pip then builds with the setuptools already
present instead of fetching one, so the install works offline.
"""

from setuptools import setup

setup(
    name="zorvane",
    version="0.4.0",
    description="Drive zorvane-encoder and watch its stream from Python",
    packages=["zorvane"],
    python_requires=">=3.9",
)

"""Figures over measured samples."""

from __future__ import annotations

from typing import Iterable, Optional, TypeVar

Number = TypeVar("Number", int, float)


def percentile(values: Iterable[Number], fraction: float) -> Optional[Number]:
    """The nearest-rank percentile (fraction 0.5 is the median, 0.99 the
    99th percentile) of a collection of numbers; None when it is empty."""
    ordered = sorted(values)
    if not ordered:
        return None
    rank = max(1, int(fraction * len(ordered) + 0.999999))
    return ordered[min(rank, len(ordered)) - 1]

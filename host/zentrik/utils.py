"""Small checks shared by the host and its add-ons."""

from typing import Collection, Hashable, Iterable, List

__all__ = ["ensure_mutual_exclusion"]


def ensure_mutual_exclusion(names: Collection[Hashable], others: Iterable[Collection[Hashable]]) -> None:
    """Raise ValueError if a name in `names` also occurs in any of `others`."""
    names = list(names)
    shared: List[Hashable] = []
    for other in others:
        other = set(other)
        shared.extend(n for n in names if n in other and n not in shared)
    if shared:
        raise ValueError(f"Names must be mutually exclusive, but {shared} also appear in another group")

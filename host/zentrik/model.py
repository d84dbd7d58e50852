"""Model interface of the host."""

from abc import ABC, abstractmethod
from typing import Any

__all__ = ["BaseModel"]


class BaseModel(ABC):
    """A model the host can fit and ask for predictions. Holds no state of its own."""

    @abstractmethod
    def fit(self, x: Any, y: Any) -> Any:
        """Train on features `x` and targets `y`."""

    @abstractmethod
    def predict(self, x: Any) -> Any:
        """Predictions for the rows of `x`."""

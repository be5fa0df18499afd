"""Writers that keep writing through a failover, for the Sentinel tests and the failover benchmark.

writer = Writer(lambda n: store._set_list("log:1", [n]))
writer.start(); ...; writer.stop()
writer.acknowledged   # the numbers whose write returned
writer.failed         # the numbers whose write raised (it may or may not have been applied)
writer.first_success_after(moment)   # monotonic time of the first write that returned after it
"""

from __future__ import annotations

import threading
import time
from collections import Counter
from collections.abc import Callable

__all__ = ["Writer"]

# A failed write is tried again with the next number after this pause, so that a writer does not
# spin on a refused connection.
PAUSE_AFTER_FAILURE = 0.002


class Writer:
    """A thread calling ``write(n)`` for n = 0, 1, 2, … until :meth:`stop`."""

    def __init__(self, write: Callable[[int], object], pause: float = 0.0) -> None:
        self._write = write
        self._pause = pause
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.acknowledged: list[int] = []
        self.failed: list[int] = []
        self.errors: Counter[str] = Counter()
        self._starts: list[float] = []
        self._times: list[tuple[float, bool]] = []

    def start(self) -> Writer:
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()

    def successes_after(self, moment: float) -> int:
        return sum(1 for at, ok in self._times if ok and at > moment)

    def first_success_after(self, moment: float) -> float | None:
        """When the first write that began after ``moment`` returned."""
        return next(
            (at for started, (at, ok) in zip(self._starts, self._times, strict=True) if ok and started > moment), None
        )

    def failures_after(self, moment: float) -> int:
        return sum(1 for started, (_, ok) in zip(self._starts, self._times, strict=True) if not ok and started > moment)

    def _run(self) -> None:
        n = 0
        while not self._stop.is_set():
            started = time.monotonic()
            try:
                self._write(n)
            except Exception as exc:  # every failure counts; the writer goes on
                self._starts.append(started)
                self._times.append((time.monotonic(), False))
                self.failed.append(n)
                self.errors[type(exc).__name__] += 1
                time.sleep(PAUSE_AFTER_FAILURE)
            else:
                self._starts.append(started)
                self._times.append((time.monotonic(), True))
                self.acknowledged.append(n)
                if self._pause:
                    time.sleep(self._pause)
            n += 1

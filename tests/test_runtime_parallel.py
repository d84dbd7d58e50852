"""Native work side by side (tests/runtime_probe/parallel.cpp): every index runs
once on at most the threads asked for, the interpreter lock is released meanwhile,
and a body's exception reaches the caller once every thread has stopped."""

import threading
import time

import pytest
from runtime_probe import load_probe

parallel = load_probe("parallel")


@pytest.mark.parametrize("count,threads", [(0, 4), (1, 4), (5, 1), (7, 3), (200, 8), (3, 0)])
def test_every_index_runs_once_on_at_most_the_threads_asked_for(count, threads):
    runs, used = parallel.side_by_side(count, threads)
    assert runs == [1] * count
    assert used <= max(1, min(threads, count))
    assert used >= (1 if count else 0)


def test_the_interpreter_runs_other_threads_meanwhile():
    # A Python thread notes the time as it spins; with the lock held through the
    # native work it could only run at the edges of the call.
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        start = time.perf_counter()
        parallel.side_by_side(4, 2, pause=0.2)  # 0.4 s in native code
        end = time.perf_counter()
    finally:
        stop.set()
        spinner.join()
    assert sum(start + 0.1 < t < end - 0.1 for t in stamps) > 10


@pytest.mark.parametrize("failure,error", [("runtime_error", SystemError), ("bad_alloc", MemoryError)])
def test_a_body_failure_reaches_the_caller(failure, error):
    with pytest.raises(error) as raised:
        parallel.side_by_side(50, 4, fail_at=3, failure=failure)
    if error is SystemError:
        assert "probe body failed at 3" in str(raised.value)
    # The probe is usable again: no thread was left running.
    assert parallel.side_by_side(10, 4)[0] == [1] * 10

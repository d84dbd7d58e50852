"""One local Spark Connect server for a whole test run, and clients that run on it.

A server is a JVM of its own: seconds to start and about 1.2 GiB. The test
processes of one run (pytest-xdist workers) share one: whichever needs it first
starts it, and it stops itself once no test process uses it any more.

Every test process that uses the server holds a shared lock on a file of the run
while it does; the server waits for an exclusive lock on that file, which it gets
once the last of them has let go (or died). A second lock file makes "is one
running, else start one" a single step across the processes.

Clients run in child processes: a Connect session turns the column functions of
the whole process into Connect ones, and the suite's own session stays classic.

Run as a script, this module is the server: `python connect_server.py DIRECTORY`.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import secrets
import subprocess
import sys
import tempfile
import textwrap
import time
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

TESTS_DIR = Path(__file__).resolve().parent

# Files in the run's server directory.
USERS = "users.lock"
STARTING = "start.lock"
ADDRESS = "address.json"
LOG = "server.log"

# A JVM start on a loaded machine takes seconds, rarely a minute.
START_TIMEOUT = 300


@dataclass(frozen=True)
class ConnectServer:
    """Where the run's server listens, and the token its clients must present."""

    port: int
    token: str
    pid: int

    @property
    def url(self) -> str:
        return f"sc://localhost:{self.port}"

    def start(self, function: str, timeout: float = 600) -> ClientCall:
        """Starts `function` ("module:name", a module in tests/) in a child process,
        called with a Connect session; `result()` waits for what it returned (through
        JSON). The caller is free to work meanwhile."""
        module, name = function.split(":")
        child = textwrap.dedent(f"""
            import json, sys
            sys.path.insert(0, {str(TESTS_DIR)!r})
            from connect_server import client_session
            from {module} import {name}
            print("RESULT" + json.dumps({name}(client_session({self.url!r})), default=float))
        """)
        env = dict(os.environ, SPARK_CONNECT_AUTHENTICATE_TOKEN=self.token)
        env.pop("SPARK_REMOTE", None)
        return ClientCall(child, env, timeout)


class ClientCall:
    """A Connect client running in a child process."""

    def __init__(self, code: str, env: Mapping[str, str], timeout: float) -> None:
        # Files, not pipes: Spark logs enough to fill a pipe while nobody reads it.
        self.stdout, self.stderr = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", code], stdout=self.stdout, stderr=self.stderr, text=True, env=env
        )
        self.timeout = timeout

    def __enter__(self) -> ClientCall:
        return self

    def __exit__(self, *error: object) -> None:
        # Whatever stopped the caller before it took the result, the child stops too.
        self.process.kill()
        self.process.wait()

    def result(self) -> Any:
        try:
            self.process.wait(self.timeout)
        finally:
            self.process.kill()  # a no-op unless it ran out of time
            self.process.wait()
        stdout, stderr = read(self.stdout), read(self.stderr)
        lines = [line for line in stdout.splitlines() if line.startswith("RESULT")]
        assert self.process.returncode == 0 and lines, stdout[-3000:] + stderr[-3000:]
        return json.loads(lines[0][len("RESULT") :])


def read(file: IO[str]) -> str:
    with file:
        file.seek(0)
        return file.read()


def client_session(url: str):
    """A Connect session on the server at `url` (the token comes from the environment)."""
    from pyspark.sql.connect.session import SparkSession as ConnectSession

    # Column functions follow the Connect API from here on, as remote("local[2]") would set.
    os.environ["SPARK_CONNECT_MODE_ENABLED"] = "1"
    return ConnectSession.builder.remote(url).config("spark.sql.session.timeZone", "UTC").getOrCreate()


@contextlib.contextmanager
def shared_server(directory: Path, env: Mapping[str, str]) -> Iterator[ConnectServer]:
    """The run's server while the block runs: the one running, or one started here
    with `env` (its Python workers run the clients' functions, so their PYTHONPATH
    matters).

    `directory` must be the same for every process of the run and differ between
    runs. A server started here is waited for on the way out, once every process of
    the run has let go of it, so that no JVM outlives the run.
    """
    directory.mkdir(parents=True, exist_ok=True)
    started = None
    with open(directory / USERS, "a") as users:
        with open(directory / STARTING, "a") as starting:
            fcntl.flock(starting, fcntl.LOCK_EX)
            # Taken before a server starts, so that it cannot stop before it is used.
            fcntl.flock(users, fcntl.LOCK_SH)
            server = running_server(directory)
            if server is None:
                started, server = start_server(directory, env)
        yield server
    if started is not None:
        started.wait()


def running_server(directory: Path) -> ConnectServer | None:
    """The server whose address is on file, if it is still alive.

    Under a shared lock on the users' file the address cannot be withdrawn: the
    server removes it only under the exclusive lock, on its way out. A server that
    died without removing it is no longer there to answer.
    """
    try:
        address = json.loads((directory / ADDRESS).read_text())
    except FileNotFoundError:
        return None
    server = ConnectServer(**address)
    try:
        os.kill(server.pid, 0)
    except ProcessLookupError:
        return None
    return server


def start_server(directory: Path, env: Mapping[str, str]) -> tuple[subprocess.Popen, ConnectServer]:
    (directory / ADDRESS).unlink(missing_ok=True)
    env = dict(env, SPARK_CONNECT_AUTHENTICATE_TOKEN=secrets.token_hex(16))
    env.pop("SPARK_REMOTE", None)
    env.pop("SPARK_CONNECT_MODE_ENABLED", None)
    with open(directory / LOG, "a") as log:
        process = subprocess.Popen(
            [sys.executable, __file__, str(directory)], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env
        )
    deadline = time.monotonic() + START_TIMEOUT
    while (server := running_server(directory)) is None:
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise RuntimeError("the Spark Connect server did not start:\n" + (directory / LOG).read_text()[-3000:])
        time.sleep(0.1)
    return process, server


def serve(directory: Path) -> None:
    """Starts the server, puts its address on file, and stops once no test process uses it."""
    with open(directory / USERS, "a") as users:
        session = server_session()
        service = getattr(session._jvm.org.apache.spark.sql.connect.service, "SparkConnectService$")
        port = getattr(service, "MODULE$").localPort()
        address = {"port": port, "token": os.environ["SPARK_CONNECT_AUTHENTICATE_TOKEN"], "pid": os.getpid()}
        written = directory / (ADDRESS + ".new")
        # Readable by this user only: it holds the token.
        with open(os.open(written, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            json.dump(address, out)
        written.replace(directory / ADDRESS)
        fcntl.flock(users, fcntl.LOCK_EX)
        (directory / ADDRESS).unlink()
        session.stop()


def server_session():
    """A classic session with the Connect plugin, on loopback.

    It binds port 0, so the system picks a free port at the moment of binding:
    servers of runs side by side cannot collide, as they could on a port chosen
    beforehand (or on the default one, which remote("local[2]") would take).
    """
    from pyspark.sql import SparkSession

    return (
        SparkSession.builder.master("local[2]")
        .config("spark.plugins", "org.apache.spark.sql.connect.SparkConnectPlugin")
        .config("spark.connect.grpc.binding.address", "127.0.0.1")
        .config("spark.connect.grpc.binding.port", "0")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.artifact.isolation.enabled", "true")
        # as many as the suite's own sessions have (Spark's default is 200)
        .config("spark.sql.shuffle.partitions", "4")
        .getOrCreate()
    )


if __name__ == "__main__":
    serve(Path(sys.argv[1]))

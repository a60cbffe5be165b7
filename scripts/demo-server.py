#!/usr/bin/python3
"""A local SMTP server for the demo: 127.0.0.1, a free port, every message kept as a file.

Prints the port on its first line of output, then serves until it is stopped.
"""
import asyncio
import os
import pathlib
import signal
import socket
import sys

from aiosmtpd.controller import Controller


class KeepEach:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        head = f"MAIL FROM:<{envelope.mail_from}> RCPT TO:<{'>, <'.join(envelope.rcpt_tos)}>\n"
        (self.folder / f"{self.count:03}.eml").write_bytes(head.encode() + envelope.original_content)
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    port = free_port()
    controller = Controller(KeepEach(sys.argv[1]), hostname="127.0.0.1", port=port,
                            decode_data=False)
    controller.start()
    print(port, flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()

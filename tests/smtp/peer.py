#!/usr/bin/python3
"""SMTP peers for the mail tests and benchmarks, all in one process on loopback.

Each peer listens on an ephemeral port; once all of them listen, the file given by --ports
holds one "name port" line per peer. Every accepted mail, every AUTH attempt, every accepted
connection and every RCPT command is written as one file into --out ("mail-", "auth-",
"conn-", "rcpt-"): "key: value" header lines, an empty line, then the raw DATA bytes.
"""
import argparse
import asyncio
import itertools
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USERNAME = b"halvora"
PASSWORD = b"s3cret pass"
counter = itertools.count()


def record(out, kind, fields, body=b""):
    name = f"{kind}-{os.getpid()}-{next(counter):06d}"
    head = "".join(f"{k}: {v}\n" for k, v in fields.items()).encode()
    tmp = os.path.join(out, "." + name)
    with open(tmp, "wb") as f:
        f.write(head + b"\n" + body)
    os.rename(tmp, os.path.join(out, name))


class Handler:
    def __init__(self, name, out):
        self.name, self.out = name, out

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody@"):
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        if address.startswith("forward@"):
            return "251 2.1.5 User not local; will forward"
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.decode() if session.authenticated else ""
        record(self.out, "mail", {
            "server": self.name,
            "tls": "yes" if session.ssl is not None else "no",
            "auth": login,
            "mail_from": envelope.mail_from,
            "mail_options": " ".join(envelope.mail_options),
            "rcpt": " ".join(envelope.rcpt_tos),
        }, envelope.original_content)
        return "250 2.0.0 Ok: queued"

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data == (USERNAME, PASSWORD)
        record(self.out, "auth", {
            "server": self.name,
            "mechanism": mechanism,
            "tls": "yes" if session.ssl is not None else "no",
            "login": auth_data.login.decode() if isinstance(auth_data, LoginPassword) else "",
            "ok": "yes" if ok else "no",
        })
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)


class RecordingSMTP(SMTP):
    """Also records every accepted connection and every RCPT command line as it arrived."""

    def connection_made(self, transport):
        record(self.event_handler.out, "conn", {"server": self.event_handler.name})
        super().connection_made(transport)

    async def smtp_RCPT(self, arg):
        record(self.event_handler.out, "rcpt", {"server": self.event_handler.name, "arg": arg})
        await super().smtp_RCPT(arg)


class NoEhloSMTP(RecordingSMTP):
    """A server from before ESMTP: it refuses EHLO, so the client must fall back to HELO."""

    async def smtp_EHLO(self, hostname):
        await self.push("502 5.5.1 EHLO not implemented")


class Silent(asyncio.Protocol):
    """Accepts the connection and never says a word."""


class Busy(asyncio.Protocol):
    """Greets with a refusal instead of 220, then waits for the client to hang up."""

    def connection_made(self, transport):
        transport.write(b"554 5.3.2 halvora-test-peer is not accepting mail\r\n")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--ports", required=True)
    args = ap.parse_args()

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    def smtp(name, cls=RecordingSMTP, **kw):
        h = Handler(name, args.out)
        return lambda: cls(h, hostname="peer.test", ident="halvora-test-peer",
                           authenticator=h.authenticator, **kw)

    peers = {
        # STARTTLS, AUTH only after TLS; certificate for localhost and 127.0.0.1
        "tls": ("127.0.0.1", smtp("tls", tls_context=tls, enable_SMTPUTF8=True)),
        # the same server reached by an address the certificate does not name
        "tls_other": ("127.0.0.2", smtp("tls_other", tls_context=tls)),
        # no TLS, AUTH offered in clear, on a non-local and on the local address
        "plain_remote": ("127.0.0.2", smtp("plain_remote", auth_require_tls=False)),
        "plain_local": ("127.0.0.1", smtp("plain_local", auth_require_tls=False)),
        # no TLS and therefore no AUTH extension
        "noauth": ("127.0.0.1", smtp("noauth")),
        "helo_only": ("127.0.0.1", smtp("helo_only", cls=NoEhloSMTP, auth_require_tls=False)),
        "silent": ("127.0.0.1", Silent),
        "busy": ("127.0.0.1", Busy),
    }
    loop = asyncio.get_running_loop()
    lines = []
    servers = []
    for name, (host, factory) in peers.items():
        srv = await loop.create_server(factory, host=host, port=0)
        servers.append(srv)
        lines.append(f"{name} {srv.sockets[0].getsockname()[1]}\n")
    tmp = args.ports + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(lines)
    os.rename(tmp, args.ports)

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for srv in servers:
        srv.close()


if __name__ == "__main__":
    asyncio.run(main())

"""One recipient over STARTTLS, 50 MB: quillpost against curl on a private Postfix that refuses
mail before STARTTLS, shows a certificate of a throw-away CA (the only one both clients trust),
writes each message to its queue and discards it there."""

from kit import MB, PEER_COLUMNS, RCPT, Section, medians, peer_row, versus
from support.postfix_server import PostfixServer
from support.tls_certs import TlsCertificates

NAME = "tls"
PACKAGES = ["curl", "postfix", "openssl"]
RUNS = 5


def run(bench):
    mb, runs = bench.options.mb, bench.runs(RUNS)
    message = bench.message(mb)
    certs = bench.stack.enter_context(TlsCertificates())
    postfix = bench.stack.enter_context(PostfixServer(
        tls_files=(certs.cert("server"), certs.key("server")), tls_level="encrypt",
        discard="queued", settings={"message_size_limit": (mb * 11 // 10 + 10) * MB}))
    results = bench.compare({
        "quillpost": bench.quillpost(postfix.port, RCPT, "-sBench", "-f" + message,
                                     files=[message], tls="starttls",
                                     tlstrustfile=certs.ca_cert),
        "curl --ssl-reqd --crlf": bench.curl(postfix.port, message, ca=certs.ca_cert),
    }, runs)
    section = Section(NAME, "STARTTLS, one recipient, %d MB, private Postfix (%s)"
                      % (mb, medians(runs)), ["program", *PEER_COLUMNS])
    q, c = results["quillpost"], results["curl --ssl-reqd --crlf"]
    for name, s in results.items():
        section.rows.append([name, *peer_row(s, mb, q)])
    section.target("%d MB STARTTLS: wall <= curl's" % mb, versus(q.wall, c.wall), q.wall <= c.wall)
    section.target("%d MB STARTTLS: CPU <= curl's" % mb, versus(q.cpu, c.cpu), q.cpu <= c.cpu)
    # Both load the system's shared OpenSSL (quillpost its C++ runtime too), whose pages count
    # in the peak: curl is the measure, not a fixed number.
    section.target("%d MB STARTTLS: peak RSS <= curl's" % mb, versus(q.rss_mb, c.rss_mb, "MB"),
                   q.rss_mb <= c.rss_mb)
    return section

"""Test SMTP servers for the end-to-end tests and the benchmark: a recording
aiosmtpd server, a private Postfix instance, Postfix's smtp-sink and a
scripted wire-level peer."""

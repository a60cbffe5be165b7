"""Test SMTP servers for the end-to-end tests: a recording aiosmtpd server,
a private Postfix instance and a scripted wire-level peer."""

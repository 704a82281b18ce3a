#!/usr/bin/env python3
"""Sends message files over SMTP, each to its own recipient.

usage: smtp-send.py PORT FILE=RECIPIENT...

A leading mbox "From " line is not sent, and line ends go as CRLF. Prints
one line per message: "RECIPIENT sent", or "RECIPIENT refused CODE TEXT"
when the server refused it.
"""

import re
import smtplib
import sys


def main():
    port = int(sys.argv[1])
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as smtp:
        for arg in sys.argv[2:]:
            path, recipient = arg.rsplit("=", 1)
            with open(path, "rb") as f:
                data = f.read()
            if data.startswith(b"From "):
                data = data[data.find(b"\n") + 1:]
            data = re.sub(rb"\r?\n", b"\r\n", data)
            try:
                smtp.sendmail("sender@example.org", [recipient], data)
                print(recipient, "sent")
            except smtplib.SMTPResponseException as e:
                text = e.smtp_error.decode("utf-8", "replace")
                print(recipient, "refused", e.smtp_code, text.replace("\n", " "))
                smtp.rset()


if __name__ == "__main__":
    main()

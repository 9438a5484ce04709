"""One GET with Python's urllib: prints the status and the body, or the HTTPError's code and body."""
import sys
import urllib.error
import urllib.request

try:
    with urllib.request.urlopen(sys.argv[1], timeout=10) as reply:
        print(reply.status, repr(reply.read()))
except urllib.error.HTTPError as e:
    print("HTTPError", e.code, repr(e.read()))

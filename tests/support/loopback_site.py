"""A test site on 127.0.0.1 only, at a port the system picks:
    loopback_site.py ROOT PORT_FILE LOG_FILE
serves the files under ROOT, writes its port to PORT_FILE once it listens, and appends one line
per GET to LOG_FILE: the request path, a tab, and the Cookie header (or "-")."""
import functools
import http.server
import sys

root, port_file, log_file = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, 'a') as log:
            log.write(f"{self.path}\t{self.headers.get('Cookie', '-')}\n")
        super().do_GET()


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
with open(port_file, 'w') as out:
    out.write(str(server.server_address[1]))
server.serve_forever()

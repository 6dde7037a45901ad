#!/usr/bin/python3
"""An HTTP/2 server over TLS that refuses chosen requests the two ways HTTP/2 lets a server say
"not processed": RST_STREAM with REFUSED_STREAM, or GOAWAY whose last-stream-id is below the
request's stream. Every other request is answered 200 "POST:<body>" (or "GET:").

With --drop-after-processing it processes the chosen requests and then drops the connection with
a TCP reset instead of answering; with --goaway-after-processing it processes them and then sends
GOAWAY with their own stream as the last-stream-id, and never answers. Either is a request a
client must never send again.

Requests are numbered from 1 in the order their headers arrive, across connections. stderr tells
the test what happened, one line each:
  listening PORT
  refused N by reset | refused N by goaway below STREAM (last-stream-id LAST)
  processed N METHOD PATH BODY
  dropped N
  stopped                  (on SIGTERM, after every other line)
"""
import argparse
import os
import signal
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events

lock = threading.Lock()
arrivals = 0


def say(line):
    with lock:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


def next_number():
    global arrivals
    with lock:
        arrivals += 1
        return arrivals


class Dropped(Exception):
    pass


class Connection:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.requests = {}  # stream id -> [number, method, path, body]
        self.last_answered = 0
        self.gone_away = False

    def serve(self):
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())
        while True:
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                break
            if not data:
                break
            if self.gone_away:
                continue  # reads on until the client closes: closing now could reset away the GOAWAY
            try:
                self.handle(self.h2.receive_data(data))
            except Dropped as dropped:
                say(f"dropped {dropped}")
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close sends RST
                break
            self.sock.sendall(self.h2.data_to_send())
        self.sock.close()

    def handle(self, events):
        for event in events:
            if self.gone_away:
                return
            if isinstance(event, h2.events.RequestReceived):
                self.arrived(event)
            elif isinstance(event, h2.events.DataReceived):
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if event.stream_id in self.requests:
                    self.requests[event.stream_id][3] += event.data
            elif isinstance(event, h2.events.StreamEnded):
                if event.stream_id in self.requests:
                    self.answer(event.stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.gone_away = True

    def arrived(self, event):
        number = next_number()
        headers = dict(event.headers)
        if number in self.args.refuse_by_reset:
            self.h2.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            say(f"refused {number} by reset")
        elif number in self.args.refuse_by_goaway:
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=self.last_answered)
            say(f"refused {number} by goaway below {event.stream_id} (last-stream-id {self.last_answered})")
            self.gone_away = True
        else:
            self.requests[event.stream_id] = [number, headers[":method"], headers[":path"], b""]
            if event.stream_ended:
                self.answer(event.stream_id)

    def answer(self, stream_id):
        number, method, path, body = self.requests.pop(stream_id)
        text = body.decode("utf-8", "replace")
        say(f"processed {number} {method} {path} {text}")
        if number in self.args.drop_after_processing:
            raise Dropped(number)
        if number in self.args.goaway_after_processing:
            self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=stream_id)
            self.gone_away = True
            return
        reply = f"{method}:{text}".encode()
        self.h2.send_headers(stream_id, [(":status", "200"), ("content-type", "text/plain"), ("content-length", str(len(reply)))])
        self.h2.send_data(stream_id, reply, end_stream=True)
        self.last_answered = stream_id


def handshake(context, client, args):
    try:
        tls = context.wrap_socket(client, server_side=True)
    except (OSError, ssl.SSLError):
        client.close()
        return
    Connection(tls, args).serve()


def stop(signum, frame):
    say("stopped")
    os._exit(0)


def numbers(text):
    return {int(n) for n in text.split(",") if n}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--refuse-by-reset", type=numbers, default=set())
    parser.add_argument("--refuse-by-goaway", type=numbers, default=set())
    parser.add_argument("--drop-after-processing", type=numbers, default=set())
    parser.add_argument("--goaway-after-processing", type=numbers, default=set())
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    signal.signal(signal.SIGTERM, stop)
    say(f"listening {listener.getsockname()[1]}")
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handshake, args=(context, client, args), daemon=True).start()


if __name__ == "__main__":
    main()

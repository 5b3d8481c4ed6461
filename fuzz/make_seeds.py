#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/<target>/ (committed; run again after changing it)."""
import ipaddress
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
# The user the ws_session node admits (fuzz/ws_session.cpp).
USER = "0f2b7c1e-4a5d-4e6f-8a9b-1c2d3e4f5a6b"
STRANGER = "11111111-2222-4333-8444-555555555555"


def uid(text):
    return bytes.fromhex(text.replace("-", ""))


def vless(user, cmd, port, host, payload=b"", version=0, addons=b""):
    if isinstance(host, bytes):
        addr = bytes([2, len(host)]) + host
    else:
        ip = ipaddress.ip_address(host)
        addr = bytes([1 if ip.version == 4 else 3]) + ip.packed
    return (bytes([version]) + uid(user) + bytes([len(addons)]) + addons + bytes([cmd]) +
            struct.pack(">H", port) + addr + payload)


def udp_frames(*packets):
    return b"".join(struct.pack(">H", len(p)) + p for p in packets)


def ws_frame(opcode, payload, fin=True, mask=b"\0\0\0\0", masked=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    u = "9a0e5f3e-1c7b-4d2a-b6f4-8e1d2c3b4a55"
    http_get = b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"
    dns = bytes.fromhex("123401000001000000000000076578616d706c6503636f6d0000010001")
    vl = {
        "tcp_ipv4": vless(u, 1, 80, "127.0.0.1", http_get),
        "udp_ipv4": vless(u, 2, 53, "8.8.8.8", udp_frames(dns)),
        "tcp_ipv6": vless(u, 1, 443, "2001:db8::1", b"\x16\x03\x01"),
        "udp_ipv6": vless(u, 2, 53, "2001:4860:4860::8888", udp_frames(dns, b"")),
        "tcp_domain": vless(u, 1, 443, b"example.com", b"hello"),
        "udp_domain": vless(u, 2, 53, b"dns.google", udp_frames(dns)),
        "ipv6_mapped": vless(u, 1, 8080, "::ffff:10.0.0.1"),
        "domain_looks_like_ip": vless(u, 1, 80, b"192.168.1.1"),
        "addons": vless(u, 1, 80, "10.1.2.3", b"x", version=1, addons=b"\x0a\x01\x02"),
        "mux_command": vless(u, 3, 0, b"v1.mux.cool"),
        "empty_domain": vless(u, 1, 1, b"") + b"payload",
    }
    for name, data in vl.items():
        write("vless_parse", name, data)

    write("data_udp", "one_packet", udp_frames(dns))
    write("data_udp", "three_packets", udp_frames(b"a", b"", b"bcd" * 20))
    write("data_udp", "cut_length", udp_frames(b"abc") + b"\x00")
    write("data_udp", "cut_packet", udp_frames(b"abc") + b"\x00\x09abc")

    def mux_frame(sid, status, opt, meta_rest=b"", data=None):
        meta = struct.pack(">HBB", sid, status, opt) + meta_rest
        out = struct.pack(">H", len(meta)) + meta
        if data is not None:
            out += struct.pack(">H", len(data)) + data
        return out

    xudp_new = mux_frame(0, 1, 1, b"\x02\x00\x35\x01\x01\x02\x03\x04" + bytes(range(1, 9)), dns)
    xudp_keep = mux_frame(0, 2, 1, b"\x02\x20\xfb\x02\x0bexample.com", b"hi")
    tcp_new = mux_frame(5, 1, 0, b"\x01\x00\x50\x02\x0bexample.com")
    write("mux_frame", "xudp_session", xudp_new + xudp_keep + mux_frame(0, 3, 0))
    write("mux_frame", "tcp_session", tcp_new + mux_frame(5, 2, 1, b"", http_get) + mux_frame(0, 4, 0) +
          mux_frame(5, 3, 2))
    write("mux_frame", "ipv6_keep", mux_frame(0, 2, 1, b"\x02\x01\xbb\x03" + bytes(16), b"z"))
    write("mux_frame", "cut_head", tcp_new + b"\x00\x04\x00\x05")
    write("mux_frame", "unknown_status", mux_frame(1, 9, 0))

    # RFC 6455 section 5.7's examples, a client's binary frames in each length form, and faults.
    hello_masked = b"\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"
    write("ws_frame", "rfc_unmasked_text", b"\x81\x05Hello")
    write("ws_frame", "rfc_masked_text", b"\x81\x85" + hello_masked)
    write("ws_frame", "rfc_fragments", b"\x01\x03Hel\x80\x02lo")
    write("ws_frame", "rfc_ping_pong", b"\x89\x05Hello\x8a\x85" + hello_masked)
    write("ws_frame", "rfc_256_binary", b"\x82\x7e\x01\x00" + bytes(range(256)))
    write("ws_frame", "rfc_64k_binary", b"\x82\x7f" + struct.pack(">Q", 65536) + bytes(65536))
    key = b"\x01\x02\x03\x04"
    write("ws_frame", "client_binaries", b"\x82\x83" + key + b"abc" + b"\x82\xfe\x00\x80" + key + bytes(128) +
          b"\x82\xff" + struct.pack(">Q", 65536) + key + bytes(65536) + b"\x88\x82" + key + b"\x02\xea")
    write("ws_frame", "not_shortest", b"\x82\xfe\x00\x05" + key + b"hello")
    write("ws_frame", "reserved_bits", b"\xc2\x81" + key + b"x")
    write("ws_frame", "long_ping", b"\x89\xfe\x00\x7e" + key + bytes(126))
    write("ws_frame", "cut_head", b"\x82\xff\x00\x00")

    # The message reader: three bytes (piece size, a 16-bit limit), then a client's frames.
    def frames(*fs):
        return b"".join(ws_frame(op, p, fin, key) for op, p, fin in fs)
    write("ws_message", "rfc_examples", b"\x05\x00\x00" + b"\x81\x85" + hello_masked +
          frames((1, b"Hel", False), (9, b"Hello", True), (0, b"lo", True), (2, bytes(range(256)), True)))
    write("ws_message", "pong_and_close", b"\x01\x00\x00" + b"\x8a\x85" + hello_masked +
          frames((2, b"abc", True), (8, b"\x03\xe9bye", True)))
    write("ws_message", "over_the_limit", b"\x07\x00\x10" + frames((2, bytes(10), False), (0, bytes(10), True)))
    write("ws_message", "bad_text", b"\x03\x00\x00" + frames((1, b"a\xe2\x82", False), (0, b"\xac", True),
                                                             (1, b"\xed\xa0\x80", True)))
    write("ws_message", "long_fragments", b"\x1f\x00\x00" + frames((2, bytes(70000), False), (0, b"", False),
                                                                   (0, bytes(300), True)))

    greeting = b"\x05\x01\x00"
    write("socks5", "connect_ipv4", greeting + b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50")
    write("socks5", "connect_domain", b"\x05\x02\x00\x02" + b"\x05\x01\x00\x03\x0bexample.com\x01\xbb")
    write("socks5", "connect_ipv6", greeting + b"\x05\x01\x00\x04" + ipaddress.ip_address("2001:db8::2").packed + b"\x00\x16")
    write("socks5", "udp_associate", greeting + b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    write("socks5", "bad_version", b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00")
    write("socks5", "udp_header_ipv4", b"\x00\x00\x00\x01\x08\x08\x08\x08\x00\x35" + dns)
    write("socks5", "udp_header_domain", b"\x00\x00\x00\x03\x0aexample.org\x00\x35" + dns)
    write("socks5", "udp_header_ipv6", b"\x00\x00\x00\x04" + ipaddress.ip_address("::ffff:1.2.3.4").packed + b"\x00\x35x")

    import base64
    hdr = vless(USER, 1, 7, "127.0.0.1", b"hello")
    b64 = base64.urlsafe_b64encode(hdr).rstrip(b"=")
    write("base64url", "early_data", b64)
    write("base64url", "early_data_lines", b64[:20] + b"\r\n" + b64[20:40] + b"\n" + b64[40:])
    write("base64url", "padded", base64.urlsafe_b64encode(b"ab"))
    write("base64url", "standard_alphabet", base64.b64encode(bytes(range(250, 256)) * 3))
    write("base64url", "lone_last", b"QUJD" + b"R")
    write("base64url", "two_and_three", b"QUJDRA")

    with open(os.path.join(os.path.dirname(ROOT), "..", "config.example.toml"), "rb") as f:
        write("config", "example", f.read())
    write("config", "all_keys", "\n".join(f'{k} = "{v}"' for k, v in [
        ("SubAddresses", "https://a.example.com, b.example.com:8443 ,,"), ("AppPort", "8080"),
        ("RegisterUrl", ""), ("RegisterToken", "t0k"), ("AllowUsers", f" {USER},\u00a0{STRANGER}\u3000, "),
        ("LogFile", ""), ("DebugLevel", "warn"), ("IntervalSecond", "-5"), ("EnableDataUsageMetering", "TRUE"),
        ("BufferSize", "+16777217")]) + "\n")
    write("config", "folded_keys", 'appport = "1"\nAppPort = "2"\nBUFFERSIZE = "0"\n# comment\n[table]\nx = 1\n')
    write("config", "not_a_string", "AppPort = 8080\n")
    write("config", "literal_strings", "AllowUsers = '''\nabc,\n def'''\nIntervalSecond = \"2147483648\"\n")
    write("config", "bad_syntax", "AppPort = \"8080\n")

    write("push_answer", "users", f'{{"{USER}": 1048576, "{STRANGER}": null}}')
    write("push_answer", "null", "null")
    write("push_answer", "empty", " {}\n")
    write("push_answer", "array", "[1,2]")
    write("push_answer", "fraction", '{"a": 1.5}')
    write("push_answer", "too_big", '{"a": 18446744073709551615}')
    write("push_answer", "trailing", '{"a": -9223372036854775808} {"b": 1}')
    write("push_answer", "escapes", '{"\\u00e9\\ud83d\\ude00\\n": 7}')

    for name, t in {
        "wsv": "/wsv/abc?ed=2560", "sub": "/sub/9a0e5f3e", "ws_vless": "/ws-vless", "root": "/",
        "unclean": "//a/../b/./c/", "escaped": "/wsv/%41%2F?x=%zz", "bad_escape": "/sub/%zz",
        "dots": "/..", "no_slash": "wsv/x", "query_only": "?a=b",
        "pattern": "/a/{id}/\n/a/b/c", "pattern_literal": "/wsv/{uid}/x\n/wsv/y/x",
    }.items():
        write("router", name, t)

    ws = {
        "tcp_echo": ws_frame(2, vless(USER, 1, 7, "127.0.0.1", b"hello")) + ws_frame(2, b"more") +
                    ws_frame(8, b"\x03\xe8"),
        "udp_echo": ws_frame(2, vless(USER, 2, 7, "127.0.0.1", udp_frames(b"ping", b"pong"))),
        "tcp_ipv6_echo": ws_frame(2, vless(USER, 1, 7, "::1", b"x" * 200), mask=b"\x12\x34\x56\x78"),
        "udp_ipv6_echo": ws_frame(2, vless(USER, 2, 7, "::1", udp_frames(b"q"))),
        "tcp_domain": ws_frame(2, vless(USER, 1, 7, b"localhost", b"hi")),
        "tcp_refused": ws_frame(2, vless(USER, 1, 9, "127.0.0.1", b"hi")),
        "udp_refused": ws_frame(2, vless(USER, 2, 9, "127.0.0.1", udp_frames(b"x"))),
        "udp_bad_framing": ws_frame(2, vless(USER, 2, 7, "127.0.0.1", b"\x00\x09abc")),
        "stranger": ws_frame(2, vless(STRANGER, 1, 7, "127.0.0.1", b"hello")),
        "text_first": ws_frame(1, b"hello"),
        "fragmented": ws_frame(2, vless(USER, 1, 7, "127.0.0.1")[:10], fin=False) +
                      ws_frame(0, vless(USER, 1, 7, "127.0.0.1", b"abc")[10:]),
        "ping_first": ws_frame(9, b"p") + ws_frame(2, vless(USER, 1, 7, "127.0.0.1", b"z")),
        "unmasked": ws_frame(2, vless(USER, 1, 7, "127.0.0.1"), masked=False),
        "close_only": ws_frame(8, b"\x03\xe8bye"),
        "short_header": ws_frame(2, b"\x00" * 10),
        "long_first": ws_frame(2, vless(USER, 1, 7, "127.0.0.1", b"L" * 70000)),
    }
    for name, data in ws.items():
        write("ws_session", name, data)


if __name__ == "__main__":
    main()

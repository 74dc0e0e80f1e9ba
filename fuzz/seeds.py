#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: a few well-formed and a few broken inputs per target.

fuzz_receive reads its input as the chunk bytes from the front, and from the back: the request form, the
operand, the count, the flags and one length per chunk (FuzzedDataProvider takes numbers from the end).
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ACK, CR = b"\x06", b"\r"


def bcc(data):
    x = 0
    for c in data:
        x ^= c
    return b"%02X" % x


def good(device, data):
    head = ACK + device + b"0" + data
    return head + bcc(head) + CR


def error(code):
    head = ACK + b"002" + code
    return head + bcc(head) + CR


def receive(form, operand, count, chunks, flags=0):
    tail = bytes([len(c) for c in reversed(chunks)]) + bytes([flags, count, operand, form])
    return b"".join(chunks) + tail


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


ten = b"".join(b"%04X" % (i * 1001) for i in range(10))
seeds = {
    "read_d_ten_words": receive(6, 1, 9, [good(b"00", ten)]),
    "read_d_split": receive(6, 1, 9, [good(b"00", ten)[:7], good(b"00", ten)[7:30], good(b"00", ten)[30:]]),
    "read_x_one_word": receive(1, 2, 0, [good(b"1F", b"0100")]),
    "read_w_decimal": receive(0, 3, 1, [good(b"00", b"01239999")]),
    "read_bit": receive(12, 5, 0, [good(b"00", b"1")]),
    "read_extended": receive(17, 4, 1, [good(b"00", b"FFFF8000")]),
    "read_error_07": receive(6, 1, 0, [error(b"07")]),
    "read_error_other": receive(6, 1, 0, [error(b"99")]),
    "read_bad_bcc": receive(6, 1, 0, [good(b"00", b"1234")[:-3] + b"00" + CR]),
    "read_lower_bcc": receive(6, 1, 0, [ACK + b"000ABCD" + bcc(ACK + b"000ABCD").lower() + CR]),
    "read_noise_then_reply": receive(6, 1, 0, [b"\x15zz", good(b"00", b"1234")]),
    "read_short_reply": receive(6, 1, 1, [good(b"00", b"1234")]),
    "read_late_second": receive(6, 1, 0, [good(b"00", b"0001"), good(b"00", b"0002")]),
    "read_lone_cr": receive(6, 1, 0, [CR]),
    "read_two_frames_one_chunk": receive(6, 1, 0, [good(b"00", b"0001") + good(b"00", b"0002")]),
    "read_odd_count": receive(6, 1, 205, [good(b"00", b"123456")]),
    "read_fix_bcc": receive(6, 1, 1, [b"00012345678"], flags=1),
    "read_fix_head_bcc": receive(7, 1, 1, [b"12345678"], flags=3),
    "write_d_ack": receive(26, 1, 0, [good(b"00", b"")]),
    "write_q_ack_split": receive(39, 5, 0, [good(b"00", b"")[:2], good(b"00", b"")[2:]]),
    "write_error_08": receive(21, 1, 0, [error(b"08")]),
    "write_bad_bcc": receive(26, 1, 0, [ACK + b"00099" + CR]),
    "write_unrecognised": receive(26, 1, 0, [b"\x15" + b"00" + CR]),
    "long_line": receive(6, 1, 0, [b"A" * 96] * 12 + [CR]),
}
for name, data in seeds.items():
    write("fuzz_receive", name, data)



# fuzz_client_receive: the chunks from the front; from the back the form, the count, the flags (bit 0 echo,
# bit 1 one retry, bit 2 replies owed, bit 3 block check codes fixed, bits 4-5 the device) and the lengths.
def client(form, count, chunks, flags=0):
    return b"".join(chunks) + bytes([len(c) for c in reversed(chunks)]) + bytes([flags, count, form])


def frame(body):
    head = b"\x05" + body
    return head + bcc(head) + CR


client_seeds = {
    "read_d_one_word": client(0, 0, [good(b"00", b"000A")]),
    "read_d_ten_words_split": client(0, 9, [good(b"00", ten)[:5], good(b"00", ten)[5:]]),
    "read_echo_then_reply": client(0, 0, [frame(b"000RD001002")[:6], frame(b"000RD001002")[6:] + good(b"00", b"0001")],
                                   flags=1),
    "read_echo_collision": client(0, 0, [frame(b"000RD001002").replace(b"R", b"W")], flags=1),
    "read_bit": client(9, 0, [good(b"00", b"1")]),
    "read_noise_then_reply": client(0, 0, [b"\x15\x06\x06", good(b"00", b"BEEF")]),
    "read_stale_then_reply": client(0, 0, [good(b"01", b"0001"), good(b"00", b"0002")], flags=0x10),
    "read_error_07": client(0, 0, [error(b"07")]),
    "read_error_bad_bcc_retried": client(0, 0, [error(b"07")[:-3] + b"00" + CR, good(b"00", b"0003")], flags=2),
    "read_owed_widened": client(0, 0, [good(b"00", b"0001"), good(b"00", b"00090010")], flags=4),
    "read_across_forms": client(12, 9, [good(b"00", b"0001" * 5), good(b"00", b"0002" * 5)]),
    "write_d_ack": client(15, 0, [good(b"00", b"")]),
    "write_owed_probe": client(15, 0, [good(b"00", b""), good(b"00", b"0000"), good(b"00", b"")], flags=4),
    "write_bits": client(19, 2, [good(b"00", b"")] * 3),
    "fix_bcc": client(0, 0, [ACK + b"000ABCD" + CR], flags=8),
}
for name, data in client_seeds.items():
    write("fuzz_client_receive", name, data)

forms = {
    "dravik": b"""varnok-form 1 Form1
control Varnok.Idec_driver Idec_driver1
    Caption = text "Idec \\"1\\"\\n\\u00e9"
    Enabled = bool True
    Settings = text "9600,e,7,1"
    BeepEnabled = bool False
    CommPort = int32 2
    OverTime = int16 70
end
""",
    "two_controls": b"""# comment
varnok-form 1
control A.b x1\r
\tK = int32 -2147483648
end
control A.b x2
end
""",
    "bad_type": b"varnok-form 1 F\ncontrol A x\n K = float 1\nend\n",
    "unterminated": b"varnok-form 1 F\ncontrol A x\n K = text \"abc\n",
    "bad_escape": b"varnok-form 1 F\ncontrol A x\n K = text \"\\u12\"\nend\n",
    "int16_range": b"varnok-form 1 F\ncontrol A x\n K = int16 32768\nend\n",
    "duplicate": b"varnok-form 1 F\ncontrol A x\n K = bool True\n K = bool False\nend\n",
    "no_header": b"control A x\nend\n",
}
for name, data in forms.items():
    write("fuzz_form_data", name, data)

settings = {
    "default": b"\x009600,e,7,1",
    "utf8": b"\x01115200,N,8,1.5",
    "stop2": b"\x0019200,o,5,2",
    "empty_field": b"\x009600,,7,1",
    "too_many": b"\x009600,e,7,1,1",
    "huge_baud": b"\x0099999999999999999999,e,7,1",
    "fullwidth_digit": "\x019\uff16\uff10\uff10,e,7,1".encode("utf-8"),
    "spaces": b"\x00 9600,e,7,1",
}
for name, data in settings.items():
    write("fuzz_settings", name, data)

# The gateway's configuration: the example, the smallest good file, and some broken ones.
with open(os.path.join(HERE, "..", "gateway", "varnok-gateway.example.json"), "rb") as f:
    example = f.read()
smallest = (b'{"mqtt": {"client_id": "gw"}, "lines": [{"port": "/dev/ttyUSB0", "devices": [{"device": 0, '
            b'"polls": [{"type": "D", "first": 10, "count": 10, "interval_ms": 200}]}]}]}')
gateway_configs = {
    "example": example,
    "smallest": smallest,
    "writable": smallest.replace(b'}]}]}]}', b'}], "writable": ["D15", "q5", "W3", "D49999"]}]}]}'),
    "names": smallest.replace(b'"port"', b'"name": "line1", "port"').replace(b'"device": 0', b'"device": 0, "name": "press"'),
    "syntax_error": b'{"mqtt": {"client_id": "gw",}',
    "count_101": smallest.replace(b'"count": 10', b'"count": 101'),
    "wildcard_name": smallest.replace(b'"port"', b'"name": "a/#", "port"'),
    "two_devices_one_number": smallest.replace(b']}]}]}', b']}, {"device": 0, "polls": []}]}]}'),
    "extended_form": smallest.replace(b'"first": 10, "count": 10', b'"first": 9995, "count": 10'),
    # Once broke an invariant: an error without a path.
    "array_root": b"[]",
    "empty_key": b'{"": {"client_id": "gw"}, ' + smallest[1:],
    "listen_only": (b'{"mqtt": {"client_id": "gw"}, "lines": [{"port": "/dev/ttyUSB0", "mode": "monitor", '
                    b'"devices": [{"device": 3, "name": "press"}]}, {"port": "/dev/ttyUSB1", "mode": "monitor"}]}'),
    "listen_only_with_polls": smallest.replace(b'"port"', b'"mode": "monitor", "port"'),
    "modbus": smallest[:-1] + b', "modbus": {"listen": "[::1]:1502", "max_connections": 4, "cache_ms": 500, '
                                b'"idle_timeout_s": 30, "units": [{"unit": 1, "line": "0", "device": 0, "map": ['
                                b'{"table": "input_registers", "from": 0, "operand": "T0", "count": 100}, '
                                b'{"table": "coils", "from": 100, "operand": "m0", "count": 8}]}]}}',
    "modbus_overlap": smallest[:-1] + b', "modbus": {"listen": "127.0.0.1:502", "units": [{"unit": 1, "line": "0", '
                                        b'"device": 0, "map": [{"table": "coils", "from": 0, "operand": "D0", '
                                        b'"count": 8}, {"table": "coils", "from": 4, "operand": "m0", "count": 8}]}]}}',
    "modbus_on_listen_only": (b'{"mqtt": {"client_id": "gw"}, "lines": [{"name": "tap", "port": "/dev/ttyUSB0", '
                              b'"mode": "monitor"}], "modbus": {"listen": "127.0.0.1:1502", "units": [{"unit": 1, '
                              b'"line": "tap", "device": 0}]}}'),
    "tls_and_user": smallest.replace(b'"client_id": "gw"', b'"client_id": "gw", "username": "u", "password_file": "p", '
                                                            b'"tls": {"ca_file": "ca.pem"}, "base_topic": "a/b"'),
    "http": b'{"http": {"listen": "127.0.0.1:8080", "max_connections": 16, "idle_timeout_ms": 10000}, ' +
            smallest[1:].replace(b'"client_id": "gw"', b'"client_id": "gw", "session_expiry_s": 0'),
    "http_v6": b'{"http": {"listen": "[::1]:65535"}, ' + smallest[1:],
    "http_bad_listen": b'{"http": {"listen": "localhost:8080"}, ' + smallest[1:],
}
tags = (b'{"mqtt": {"client_id": "gw"}, "lines": [{"name": "line1", "port": "/dev/ttyUSB0", "devices": [{"device": 0, '
        b'"name": "press", "tags": ['
        b'{"name": "oven_temp", "operand": "D20", "type": "float32", "word_order": "high_first", "scale": 1.0, '
        b'"offset": 0.0, "unit": "\u00b0C", "deadband": 0.1, "interval_ms": 1000, "writable": true, "min": 0, '
        b'"max": 400, "device_class": "temperature"}, '
        b'{"name": "count", "operand": "D30", "type": "uint32", "word_order": "low_first"}, '
        b'{"name": "door", "operand": "D40.3", "type": "bool"}, '
        b'{"name": "setpoint", "operand": "D50", "type": "int16", "scale": 0.1, "offset": -40, "writable": true}, '
        b'{"name": "lamp", "operand": "q5", "type": "bool", "writable": true}, '
        b'{"name": "bcd", "operand": "T3", "type": "bcd32", "writable": true, "max": 99}]}]}]}')
gateway_configs.update({
    "tags": tags,
    "tags_homeassistant": tags[:-1] + b', "homeassistant": {"prefix": "homeassistant"}}',
    "tag_float_on_a_bit": tags.replace(b'"operand": "D20"', b'"operand": "x5"'),
    "tag_past_the_end": tags.replace(b'"operand": "D20"', b'"operand": "D49999"'),
    "tag_across_forms": tags.replace(b'"operand": "D20"', b'"operand": "D9999"'),
    "tags_same_object_id": smallest.replace(b'"device": 0', b'"device": 0, "name": "a.b", "tags": [{"name": "t", '
                                             b'"operand": "D1", "type": "uint16"}]')
                                   .replace(b']}]}]}', b']}, {"device": 1, "name": "a_b", "tags": [{"name": "t", '
                                            b'"operand": "D1", "type": "uint16"}]}]}], "homeassistant": {}}'),
})
for name, data in gateway_configs.items():
    write("fuzz_gateway_config", name, data)


# The gateway's write requests: flags (bit 0: retained), then the topic, NUL, the payload. The topics are those
# of the configuration inside fuzz_gateway_set.cpp.
def set_request(topic, payload, retained=False):
    return bytes([1 if retained else 0]) + topic + b"\0" + payload


gateway_sets = {
    "word": set_request(b"plant/north/gw/line1/press/D15/set", b"1234"),
    "negative": set_request(b"plant/north/gw/line1/press/D15/set", b" -32768\n"),
    "bit": set_request(b"plant/north/gw/line1/press/q5/set", b"1"),
    "bit_two": set_request(b"plant/north/gw/line1/press/q5/set", b"2"),
    "decimal_word": set_request(b"plant/north/gw/line1/press/W3/set", b"9999"),
    "extended": set_request(b"plant/north/gw/line1/press/D49999/set", b"65535"),
    "unnamed": set_request(b"plant/north/gw/1/oven/C12/set", b"7"),
    "device_255": set_request(b"plant/north/gw/line1/255/m7/set", b"0"),
    "retained": set_request(b"plant/north/gw/line1/press/D15/set", b"5", retained=True),
    "unlisted": set_request(b"plant/north/gw/line1/press/D16/set", b"1"),
    "not_a_number": set_request(b"plant/north/gw/line1/press/D15/set", b"0x10"),
    "huge": set_request(b"plant/north/gw/line1/press/D15/set", b"99999999999999999999"),
    "unknown_device": set_request(b"plant/north/gw/line1/7/D15/set", b"1"),
    "result_topic": set_request(b"plant/north/gw/line1/press/D15/result", b"1"),
    "short": set_request(b"plant/north/gw/set", b"1"),
    "tag_float": set_request(b"plant/north/gw/line1/press/tag/oven_temp/set", b"21.5"),
    "tag_float_above": set_request(b"plant/north/gw/line1/press/tag/oven_temp/set", b"400.5"),
    "tag_low_first": set_request(b"plant/north/gw/line1/press/tag/low/set", b"-2147483648"),
    "tag_tenths": set_request(b"plant/north/gw/line1/press/tag/tenths/set", b" -12.3\n"),
    "tag_tenths_between": set_request(b"plant/north/gw/line1/press/tag/tenths/set", b"21.55"),
    "tag_bcd": set_request(b"plant/north/gw/line1/press/tag/bcd/set", b"99999999"),
    "tag_negative_scale": set_request(b"plant/north/gw/line1/press/tag/digits/set", b"-19998"),
    "tag_bool": set_request(b"plant/north/gw/line1/press/tag/lamp/set", b"true"),
    "tag_nan": set_request(b"plant/north/gw/line1/press/tag/oven_temp/set", b"nan"),
    "tag_exponent": set_request(b"plant/north/gw/line1/press/tag/oven_temp/set", b"1e2"),
    "tag_read_only": set_request(b"plant/north/gw/line1/press/tag/door/set", b"1"),
    "tag_retained": set_request(b"plant/north/gw/line1/press/tag/lamp/set", b"false", retained=True),
    "discovery_own": set_request(b"homeassistant/sensor/gw_line1_press_old/config",
                                 b'{"unique_id":"varnok_gw_line1_press_old",'
                                 b'"state_topic":"plant/north/gw/line1/press/tag/old"}', retained=True),
    "discovery_other": set_request(b"homeassistant/light/kitchen/config", b'{"unique_id":"kitchen"}',
                                   retained=True),
    "birth": set_request(b"homeassistant/status", b"online"),
}
for name, data in gateway_sets.items():
    write("fuzz_gateway_set", name, data)


# Request heads for the gateway's HTTP endpoint: the first byte chooses the pieces the rest arrives in.
def http(piece, text):
    return bytes([piece]) + text


http_requests = {
    "get": http(0, b"GET /metrics HTTP/1.1\r\nHost: gw\r\n\r\n"),
    "pipelined": http(3, b"GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD /api/status HTTP/1.1\r\nHost: a\r\n"
                         b"Connection: close\r\n\r\n"),
    "http10": http(1, b"\r\nGET http://gw/api/status?x=1 HTTP/1.0\nConnection: keep-alive\n\n"),
    "post": http(5, b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"),
    "options": http(2, b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"),
    "folded": http(7, b"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n"),
    "chunked": http(4, b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    "http2": http(0, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
    "long_target": http(16, b"GET /" + b"a" * 2100 + b" HTTP/1.1\r\n\r\n"),
    "many_fields": http(9, b"GET / HTTP/1.1\r\nHost: a\r\n" + b"X: 1\r\n" * 70 + b"\r\n"),
    "tls_hello": http(11, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256))),
}
for name, data in http_requests.items():
    write("fuzz_http_request", name, data)


# What the monitor hears: bytes from the front as they come; from the back the clock's step and pause, then a
# byte per chunk, its length less one shifted left by one, its low bit the port of a Y-cable (FuzzedDataProvider
# takes numbers from the end).
ENQ = b"\x05"


def command(body):
    head = ENQ + body
    return head + bcc(head) + CR


def heard(chunks, clock=b"\x00\x40\x00\x01\x04"):
    tail = bytes([((len(c) - 1) << 1) & 0xFF for c in reversed(chunks)]) + clock
    return b"".join(chunks) + tail


read_d = command(b"000RD001014")
reply_d = good(b"00", ten)
monitor_seeds = {
    "exchange": heard([read_d, reply_d]),
    "exchange_in_pieces": heard([read_d[:5], read_d[5:] + reply_d[:9], reply_d[9:]]),
    "write_and_ack": heard([command(b"000WD0015020007"), good(b"00", b"")]),
    "bit_read": heard([command(b"030Ry0005"), good(b"03", b"1")]),
    "extended": heard([command(b"000RA27100002"), good(b"00", b"FFFF")]),
    "error_reply": heard([read_d, error(b"07")]),
    "bad_bcc": heard([read_d, reply_d[:-3] + b"00" + CR]),
    "no_reply_then_next": heard([read_d, read_d, reply_d]),
    "unpaired": heard([good(b"05", b"1234")]),
    "noise": heard([b"\x15zz" + read_d, b"\x05\x06" + reply_d]),
    "unknown_command": heard([command(b"000ZD001002"), good(b"00", b"AB")]),
    "overlong": heard([b"\x06" + b"0" * 600, b"0" * 600 + CR]),
}
for name, data in monitor_seeds.items():
    write("fuzz_monitor", name, data)


# Modbus TCP: what a connection sends, one or more ADUs after another.
def mbap(transaction, unit, pdu, protocol=0, length=None):
    length = len(pdu) + 1 if length is None else length
    return bytes([transaction >> 8, transaction & 0xFF, protocol >> 8, protocol & 0xFF, length >> 8, length & 0xFF,
                  unit]) + pdu


modbus = {
    "read_coils": mbap(1, 1, bytes([1, 0, 0, 0x07, 0xD0])),
    "read_discrete_inputs_mapped": mbap(2, 1, bytes([2, 0xFD, 0xE8, 0, 100])),
    "read_holding_across_d9999": mbap(3, 1, bytes([3, 0x27, 0x0B, 0, 125])),
    "read_input_across_entries": mbap(4, 1, bytes([4, 0, 95, 0, 10])),
    "write_coil": mbap(5, 1, bytes([5, 0, 7, 0xFF, 0])),
    "write_coil_bad_value": mbap(5, 1, bytes([5, 0, 7, 0x12, 0x34])),
    "write_register": mbap(6, 1, bytes([6, 0x27, 0x0F, 0x27, 0x10])),
    "write_coils": mbap(7, 1, bytes([15, 0x75, 0x30, 0, 10, 2, 0xCD, 0x01])),
    "write_registers": mbap(8, 1, bytes([16, 0, 100, 0, 3, 6, 0, 1, 0, 2, 0xFF, 0xFF])),
    "read_write": mbap(9, 1, bytes([23, 0, 5, 0, 2, 0, 9, 0, 1, 2, 0x12, 0x34])),
    "unknown_function": mbap(10, 1, bytes([0x2B, 0x0E, 1, 0])),
    "pipeline": mbap(1, 1, bytes([3, 0, 0, 0, 1])) + mbap(2, 1, bytes([6, 0, 0, 0, 1])) + mbap(3, 7, bytes([1, 0, 0, 0, 8])),
    "protocol_1": mbap(1, 1, bytes([3, 0, 0, 0, 1]), protocol=1),
    "length_0": mbap(1, 1, b"", length=0),
    "oversize": mbap(1, 1, bytes([16]) + bytes(253), length=255),
    "length_mismatch": mbap(1, 1, bytes([3, 0, 0, 0, 1, 0])),
    "byte_count_mismatch": mbap(1, 1, bytes([16, 0, 0, 0, 1, 4, 0, 1])),
    "incomplete": mbap(1, 1, bytes([3, 0, 0, 0, 1]))[:9],
}
for name, data in modbus.items():
    write("fuzz_modbus", name, data)

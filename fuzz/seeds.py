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

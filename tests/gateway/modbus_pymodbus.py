#!/usr/bin/env python3
"""Every function code, exception and edge address against varnok-gateway's Modbus server, with pymodbus
(Debian's python3-pymodbus, the 3.0 API: slave ids as slave=, request objects with unit=).

    modbus_pymodbus.py PORT

The test that runs it sets the simulator's memory first:
  device 0: D0..D2 = 11 22 33, D9998..D10001 = 1 2 3 4, D49999 = 4999, T0 T1 = 100 101, T99 = 199,
            c0 = 300, X1 = 17, W0 = 9999, y9999 = 1, x0 = x2 = x9999 = 1, m3 = 1
  device 1: D7 = 70
and maps unit 1 to device 0 (input registers 0.. onto T0.., 100.. onto c0..; holding registers 60000.. onto
X0.., 61000.. onto W0..; coils 20000.. onto m0..; discrete inputs 20000.. onto x0..), unit 2 to device 1,
unit 3 to device 5, which no controller answers. Prints one line per case and a last line
"pymodbus: N cases, wrong: M"; exits 1 when any is wrong.
"""

import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReadExceptionStatusRequest

OK = "ok"


def outcome(response, count=None, bits=False):
    """What a response says: the values read, "ok" for a write, or the exception code."""
    if response.isError():
        return getattr(response, "exception_code", repr(response))
    if bits:
        return [1 if b else 0 for b in response.bits[:count]]
    if count is not None:
        return list(response.registers[:count])
    return OK


def main():
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    if not client.connect():
        print("pymodbus: cannot connect")
        return 1
    c = client
    cases = [
        # 1: coils (y by default, m through the map)
        ("read coils, last two of y", lambda: outcome(c.read_coils(9998, 2, slave=1), 2, True), [0, 1]),
        ("read coils past y's end", lambda: outcome(c.read_coils(9999, 2, slave=1)), 2),
        ("read coils mapped onto m", lambda: outcome(c.read_coils(20000, 16, slave=1), 16, True),
         [0, 0, 0, 1] + [0] * 12),
        ("read 2001 coils", lambda: outcome(c.read_coils(0, 2001, slave=1)), 3),
        # 2: discrete inputs
        ("read discrete inputs", lambda: outcome(c.read_discrete_inputs(0, 3, slave=1), 3, True), [1, 0, 1]),
        ("read the last discrete input", lambda: outcome(c.read_discrete_inputs(9999, 1, slave=1), 1, True), [1]),
        ("read discrete inputs past x's end", lambda: outcome(c.read_discrete_inputs(10000, 1, slave=1)), 2),
        ("read discrete inputs mapped", lambda: outcome(c.read_discrete_inputs(20000, 3, slave=1), 3, True),
         [1, 0, 1]),
        # 3: holding registers
        ("read holding registers", lambda: outcome(c.read_holding_registers(0, 3, slave=1), 3), [11, 22, 33]),
        ("read across D9999 into D10000", lambda: outcome(c.read_holding_registers(9998, 4, slave=1), 4),
         [1, 2, 3, 4]),
        ("read the last data register", lambda: outcome(c.read_holding_registers(49999, 1, slave=1), 1), [4999]),
        ("read past D49999", lambda: outcome(c.read_holding_registers(49999, 2, slave=1)), 2),
        ("read 126 registers", lambda: outcome(c.read_holding_registers(0, 126, slave=1)), 3),
        ("read a read-only type mapped", lambda: outcome(c.read_holding_registers(60001, 1, slave=1), 1), [17]),
        ("read W mapped", lambda: outcome(c.read_holding_registers(61000, 1, slave=1), 1), [9999]),
        ("read the other device", lambda: outcome(c.read_holding_registers(7, 1, slave=2), 1), [70]),
        ("read a device that does not answer", lambda: outcome(c.read_holding_registers(0, 1, slave=3)), 11),
        ("read a unit the gateway does not have", lambda: outcome(c.read_holding_registers(0, 1, slave=99)), 11),
        # 4: input registers (no default map)
        ("read input registers onto T", lambda: outcome(c.read_input_registers(0, 2, slave=1), 2), [100, 101]),
        ("read input registers across T and c", lambda: outcome(c.read_input_registers(99, 2, slave=1), 2),
         [199, 300]),
        ("read input registers not mapped", lambda: outcome(c.read_input_registers(200, 1, slave=1)), 2),
        ("read the last input register", lambda: outcome(c.read_input_registers(65535, 1, slave=1)), 2),
        # 5: one coil
        ("write a coil", lambda: outcome(c.write_coil(9998, True, slave=1)), OK),
        ("write a coil mapped onto m", lambda: outcome(c.write_coil(20004, True, slave=1)), OK),
        ("write a coil past y's end", lambda: outcome(c.write_coil(10000, True, slave=1)), 2),
        # 6: one register
        ("write a register", lambda: outcome(c.write_register(200, 0x1234, slave=1)), OK),
        ("write W", lambda: outcome(c.write_register(61001, 1234, slave=1)), OK),
        ("write a value W cannot hold", lambda: outcome(c.write_register(61002, 10000, slave=1)), 3),
        ("write a read-only type", lambda: outcome(c.write_register(60001, 1, slave=1)), 2),
        ("write past D49999", lambda: outcome(c.write_register(50000, 1, slave=1)), 2),
        # 15: coils
        ("write coils", lambda: outcome(c.write_coils(40, [1, 0, 1, 1, 0, 0, 1, 1, 1, 0], slave=1)), OK),
        ("write coils past y's end", lambda: outcome(c.write_coils(9999, [1, 1], slave=1)), 2),
        # 16: registers
        ("write registers", lambda: outcome(c.write_registers(100, [1, 2, 65535], slave=1)), OK),
        ("write the last two data registers", lambda: outcome(c.write_registers(49998, [4998, 12345], slave=1)),
         OK),
        ("write registers past D49999", lambda: outcome(c.write_registers(49999, [1, 2], slave=1)), 2),
        ("read back what was written", lambda: outcome(c.read_holding_registers(100, 3, slave=1), 3),
         [1, 2, 65535]),
        # 23: read/write registers, the write first
        ("read/write registers",
         lambda: outcome(c.readwrite_registers(read_address=300, read_count=2, write_address=300,
                                               write_registers=[7, 8], unit=1), 2), [7, 8]),
        ("read/write onto a read-only type",
         lambda: outcome(c.readwrite_registers(read_address=0, read_count=1, write_address=60001,
                                               write_registers=[1], unit=1)), 2),
        # Functions not served
        ("read exception status (7)", lambda: outcome(c.execute(ReadExceptionStatusRequest(unit=1))), 1),
        ("diagnostics (8)", lambda: outcome(c.execute(ReturnQueryDataRequest(0x1234, unit=1))), 1),
        ("device identification (43)", lambda: outcome(c.execute(ReadDeviceInformationRequest(unit=1))), 1),
    ]
    wrong = 0
    for name, call, expected in cases:
        try:
            got = call()
        except Exception as error:  # a client-side failure is a wrong answer too
            got = "raised %r" % error
        good = got == expected
        wrong += 0 if good else 1
        print("%s: %s: got %r%s" % ("good" if good else "WRONG", name, got,
                                     "" if good else ", expected %r" % (expected,)))
    client.close()
    print("pymodbus: %d cases, wrong: %d" % (len(cases), wrong))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())

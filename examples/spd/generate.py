#!/usr/bin/env python3
"""Writes the SPD EEPROM dumps of the example platforms' memory modules.

examples/platform.yaml: each dump is the 256-byte JEDEC SPD contents of a real module type, as an
SPD reader would dump it from the module's EEPROM: DDR3 per JEDEC 21-C Annex K (CRC-16 over bytes
0-116), DDR2 per Annex J (checksum over bytes 0-62).

examples/ddr4.yaml and examples/ddr5.yaml: the real modules' dumps beside this file (README.md
gives where each was read), and copies of them that differ only in the serial number, so that
each socket of a board holds a module of its own. A DDR4 or DDR5 serial number lies in the
manufacturing data (DDR4 bytes 325-328, DDR5 517-520), which no CRC covers: every copy keeps the
real module's valid CRCs.

Run it from anywhere; it writes next to itself.
"""
import os


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def ascii_field(text, size):
    assert len(text) <= size
    return list(text.encode("ascii")) + [0x20] * (size - len(text))


def ddr3(density, addressing, organization, trfc, jedec_bank, jedec_code, year, week, serial,
         part, revision, dram_maker, raw_card):
    spd = [0] * 256
    spd[0:4] = [0x92, 0x10, 0x0B, 0x02]  # 176 bytes used, CRC 0-116; SPD 1.0; DDR3; UDIMM
    spd[4] = density                      # SDRAM density and banks
    spd[5] = addressing                   # row and column address bits
    spd[6] = 0x00                         # 1.5 V
    spd[7] = organization                 # bits 5:3 ranks - 1, bits 2:0 device width (1: x8)
    spd[8] = 0x03                         # 64-bit primary bus, no ECC extension
    spd[9:12] = [0x52, 0x01, 0x08]        # FTB 1 ps; MTB 1/8 ns
    spd[12] = 0x0C                        # tCKmin 1.5 ns: DDR3-1333
    spd[14:16] = [0x3E, 0x00]             # CAS latencies 5 to 9
    spd[16:21] = [0x69, 0x78, 0x69, 0x30, 0x69]  # tAA, tWR, tRCD, tRRD, tRP
    spd[21:24] = [0x11, 0x20, 0x89]       # tRAS 36 ns, tRC 49.125 ns
    spd[24:26] = [trfc & 0xFF, trfc >> 8]  # tRFCmin
    spd[26:30] = [0x3C, 0x3C, 0x00, 0xF0]  # tWTR, tRTP 7.5 ns; tFAW 30 ns
    spd[30:32] = [0x82, 0x05]             # DLL-off, RZQ/6 and /7; extended temperature range
    spd[60:64] = [0x0F, 0x11, raw_card, 0x01 if organization & 0x38 else 0x00]
    spd[117:119] = [jedec_bank, jedec_code]  # module manufacturer: continuation count, code
    spd[119:122] = [0x01, year, week]     # location; year and week (BCD)
    spd[122:126] = serial
    crc = crc16(spd[0:117])
    spd[126:128] = [crc & 0xFF, crc >> 8]
    spd[128:146] = ascii_field(part, 18)
    spd[146:148] = revision
    spd[148:150] = dram_maker
    return spd


def ddr2(attributes, continuation_and_code, year, week, serial, part):
    spd = [0] * 128 + [0xFF] * 128
    spd[0:9] = [0x80, 0x08, 0x08, 0x0E, 0x0A, attributes, 0x40, 0x00, 0x05]
    #           128 used, 256 total, DDR2, rows, cols, ranks/height, 64 bits wide, SSTL 1.8 V
    spd[9:12] = [0x25, 0x40, 0x00]        # tCK 2.5 ns at CL6 (DDR2-800); tAC; non-ECC
    spd[12:15] = [0x82, 0x08, 0x00]       # 7.8 us refresh; x8 devices; no ECC devices
    spd[15:23] = [0x00, 0x0C, 0x08, 0x70, 0x01, 0x02, 0x00, 0x03]  # bursts 4/8, 8 banks, CL 4-6, UDIMM
    spd[23:27] = [0x30, 0x45, 0x3D, 0x50]  # tCK at CL-1 and CL-2
    spd[27:32] = [0x32, 0x1E, 0x32, 0x2D, 0x01]  # tRP, tRRD, tRCD, tRAS; 1 GB per rank
    spd[32:36] = [0x17, 0x25, 0x05, 0x12]  # address/command and data setup and hold
    spd[36:47] = [0x3C, 0x1E, 0x1E, 0x00, 0x06, 0x39, 0x7F, 0x80, 0x14, 0x1E, 0x00]
    spd[62] = 0x12                        # SPD revision 1.2
    spd[63] = sum(spd[0:63]) & 0xFF
    spd[64:72] = continuation_and_code + [0x00] * (8 - len(continuation_and_code))
    spd[72] = 0x01                        # manufacturing location
    spd[73:91] = ascii_field(part, 18)
    spd[91:95] = [0x00, 0x00, year, week]
    spd[95:99] = serial
    return spd


MODULES = {
    # Kingston ValueRAM KVR1333D3N9/2G: 2 GB DDR3-1333, 2 ranks of 1 Gb x8; Kingston writes its
    # own part number into the SPD.
    "kingston-kvr1333d3n9-2g.bin": ddr3(0x02, 0x11, 0x09, 0x0370, 0x01, 0x98, 0x11, 0x32,
                                        [0x8A, 0x3F, 0x12, 0xC7], "99U5471-012.A00LF",
                                        [0x00, 0x00], [0x80, 0xCE], 0x21),
    # SK Hynix HMT325U6CFR8C-H9: 2 GB DDR3-1333, 1 rank of 2 Gb x8.
    "hynix-hmt325u6cfr8c-h9.bin": ddr3(0x03, 0x19, 0x01, 0x0500, 0x80, 0xAD, 0x12, 0x08,
                                       [0x21, 0x4E, 0x0B, 0x95], "HMT325U6CFR8C-H9",
                                       [0x4E, 0x30], [0x80, 0xAD], 0x00),
    # Elpida EBE21UE8ACWA-8G-E: 2 GB DDR2-800, 2 ranks of 1 Gb x8; Elpida is in JEP106 bank 3.
    "elpida-ebe21ue8acwa-8g-e.bin": ddr2(0x61, [0x7F, 0x7F, 0xFE], 0x08, 0x25,
                                         [0x05, 0x1B, 0x6C, 0xE2], "EBE21UE8ACWA-8G-E"),
}

# Copies of the real DDR4 and DDR5 dumps: (copy, real dump, serial number).
SERIAL_COPIES = [
    ("samsung-m393a8g40cb4-cwe-2.spd", "samsung-m393a8g40cb4-cwe.spd", [0x19, 0x49, 0x3A, 0x17]),
    ("samsung-m393a8g40cb4-cwe-3.spd", "samsung-m393a8g40cb4-cwe.spd", [0x19, 0x49, 0x3C, 0x02]),
    ("samsung-m393a8g40cb4-cwe-4.spd", "samsung-m393a8g40cb4-cwe.spd", [0x19, 0x49, 0x3C, 0x9B]),
    ("teamgroup-ud5-6000-2.spd", "teamgroup-ud5-6000.spd", [0x01, 0x04, 0xEE, 0xF7]),
]

# Where the serial number lies, by SPD byte 2 (memory type).
SERIAL_OFFSET = {0x0C: 325, 0x12: 517}


def check_crcs(spd):
    """The JEDEC CRCs of a DDR4 (bytes 0-125 and 128-253) or DDR5 (bytes 0-509) dump."""
    blocks = [(0, 126), (128, 254)] if spd[2] == 0x0C else [(0, 510)]
    for start, end in blocks:
        assert crc16(spd[start:end]) == spd[end] | spd[end + 1] << 8


def serial_copy(real, serial):
    spd = list(real)
    check_crcs(spd)
    at = SERIAL_OFFSET[spd[2]]
    spd[at:at + 4] = serial
    check_crcs(spd)
    return spd


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, spd in MODULES.items():
        assert len(spd) == 256
        with open(os.path.join(here, name), "wb") as out:
            out.write(bytes(spd))
    for name, real, serial in SERIAL_COPIES:
        with open(os.path.join(here, real), "rb") as source:
            spd = serial_copy(source.read(), serial)
        with open(os.path.join(here, name), "wb") as out:
            out.write(bytes(spd))

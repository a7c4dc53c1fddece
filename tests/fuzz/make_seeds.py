#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (corpus/<target>/): inputs of the shapes
the tests use, built from the values they build theirs from. Run again after a format
changes; the files it writes are kept with the sources."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CKA = {"CLASS": 0, "TOKEN": 1, "PRIVATE": 2, "LABEL": 3, "VALUE": 0x11, "CERTIFICATE_TYPE": 0x80,
       "KEY_TYPE": 0x100, "MODULUS": 0x120, "PUBLIC_EXPONENT": 0x122, "VALUE_LEN": 0x161,
       "CONTAINER_NAME": 0x80584353, "KEY_SPEC": 0x80584354}
CKO = {"DATA": 0, "CERTIFICATE": 1, "PUBLIC_KEY": 2, "PRIVATE_KEY": 3, "SECRET_KEY": 4, "CONTAINER": 0x8043544E}


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der(tag, value):
    return bytes([tag]) + der_length(len(value)) + value


# --- Token object records: u16 id, then {u32 type, u32 length, value} ---------------------

def record(object_id, *triples):
    out = struct.pack("<H", object_id)
    for kind, value in triples:
        if isinstance(value, int):
            value = struct.pack("<I", value)
        out += struct.pack("<II", kind, len(value)) + value
    return out


with tempfile.TemporaryDirectory() as work:
    key = os.path.join(work, "key.pem")
    openssl("genrsa", "-out", key, "1024")
    certificate = openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=fuzz seed", "-days", "2", "-outform", "DER")
    private_der = openssl("rsa", "-in", key, "-traditional", "-outform", "DER")
    modulus = bytes.fromhex(openssl("rsa", "-in", key, "-noout", "-modulus").decode().split("=")[1].strip())

write("token_record", "data", record(1, (CKA["CLASS"], CKO["DATA"]), (CKA["LABEL"], b"label"), (CKA["VALUE"], b"value")))
write("token_record", "aes_key", record(0x8001, (CKA["CLASS"], CKO["SECRET_KEY"]), (CKA["KEY_TYPE"], 0x1F),
                                        (CKA["VALUE"], bytes(range(16)))))
write("token_record", "des3_key", record(0x8002, (CKA["CLASS"], CKO["SECRET_KEY"]), (CKA["KEY_TYPE"], 0x15),
                                         (CKA["VALUE"], bytes(range(24)))))
write("token_record", "certificate", record(2, (CKA["CLASS"], CKO["CERTIFICATE"]), (CKA["CERTIFICATE_TYPE"], 0),
                                            (CKA["VALUE"], certificate), (CKA["CONTAINER_NAME"], b"Box\0")))
write("token_record", "rsa_public", record(3, (CKA["CLASS"], CKO["PUBLIC_KEY"]), (CKA["KEY_TYPE"], 0),
                                           (CKA["KEY_SPEC"], b"\x00"), (CKA["MODULUS"], modulus),
                                           (CKA["PUBLIC_EXPONENT"], b"\x01\x00\x01")))
write("token_record", "container", record(4, (CKA["CLASS"], CKO["CONTAINER"]), (CKA["VALUE"], bytes(24)),
                                          (CKA["CONTAINER_NAME"], b"Box\0")))

# --- BER items and key envelopes -------------------------------------------------------------

write("ber", "integer", der(0x02, b"\x01"))
write("ber", "long_length", der(0x04, bytes(200)))
write("ber", "high_tag", b"\x1f\x81\x00\x01\x00")
write("ber", "sequence", der(0x30, der(0x02, b"\x00") + der(0x06, b"\x2a\x86\x48\x86\xf7\x0d")))
envelope = der(0x30, der(0x02, b"\x00") + der(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01") +
               der(0x06, b"\x2a\x86\x48\x86\xf7\x0d\x03\x07") + der(0x04, bytes(128)) + der(0x04, bytes(range(256)) * 3))
write("key_envelope", "envelope", envelope)
write("key_envelope", "rsa_private_key", private_der)

# --- Notification frames: u32 n, then n bytes: u32 code, u32 L, the slot-event record -------

def frame(slot, code, extra, device, path, name):
    body = struct.pack("<IIII", slot, code, extra, device) + path + b"\0" + name + b"\0"
    message = struct.pack("<II", code, len(body)) + body
    return struct.pack("<I", len(message)) + message


write("notify_frame", "arrival", frame(1, 1, 0, 13, b"BR xCask5815Auto 00 00", b"QM SLOT 1"))
write("notify_frame", "two_frames", frame(1, 3, 7, 13, b"", b"QM SLOT 1") + frame(2, 2, 0, 13, b"r", b"s"))

# --- First-family answers: the command, then each answer (u16 length, the answer) -----------

def answers(command, *replies):
    return bytes([command]) + b"".join(struct.pack("<H", len(r)) + r for r in replies)


OK = b"\x90\x00"
exponent_le, modulus_le = b"\x01\x00\x01"[::-1], modulus[::-1]
rsa_public = b"E" + bytes([len(exponent_le)]) + exponent_le + b"N\x82" + struct.pack(">H", len(modulus_le)) + modulus_le
write("token5815_answers", "serial", answers(0, bytes(range(8)) + OK))
write("token5815_answers", "pin_status", answers(1, b"\x66" + OK, b"\xaa" + OK))
write("token5815_answers", "rsa_public_key", answers(2, OK, rsa_public + OK))
write("token5815_answers", "sm2_public_key", answers(3, OK, bytes(range(64)) + OK))
write("token5815_answers", "random", answers(6, *(bytes(range(8)) + OK for _ in range(5))))
write("token5815_answers", "read_binary", answers(7, b"\x62\x03\x80\x02\x02\x58" + OK, *(bytes(240) + OK for _ in range(3))))
write("token5815_answers", "verify_wrong_pin", answers(10, b"\x63\xc5"))
write("token5815_answers", "decrypt", answers(11, OK, bytes(range(128)) + OK))

# --- Bank-token answers: the command, then each answer or button state (u16 length, bytes) ---

SW_BUTTON = b"\x90\x01"
bank_public = b"E" + bytes([len(exponent_le)]) + exponent_le + b"N\x82" + struct.pack(">H", len(modulus_le)) + modulus_le
device_info = b"BRTMHarbinger581" + b"58100A0B0C0D0E25"
write("banktoken_answers", "serial", answers(0, bytes(range(8)) + OK))
write("banktoken_answers", "pin_status", answers(1, b"\x66" + OK))
write("banktoken_answers", "rsa_public_key", answers(2, bank_public + OK))
write("banktoken_answers", "sm2_public_key", answers(3, b"\x51\x82\x00\x41\x04" + bytes(range(64)) + OK))
write("banktoken_answers", "header_file",
      answers(7, bytes(232) + OK, bytes(232) + OK, bytes(136) + OK, device_info + OK))
write("banktoken_answers", "verify_wrong_pin", answers(10, bank_public + OK, bytes(range(8)) + OK, b"\x63\xc5"))
write("banktoken_answers", "verify_at_the_button",
      answers(10, bank_public + OK, bytes(range(8)) + OK, SW_BUTTON, b"\x00\x90\x01", b"\x01\x90\x00"))
write("banktoken_answers", "decrypt_at_the_button",
      answers(11, OK, SW_BUTTON, b"\x00\x90\x01", b"\x01\x69\x82", bytes(range(128)) + OK))
write("banktoken_answers", "decrypt_in_pieces", answers(11, OK, b"\x61\x70", bytes(112) + b"\x61\x10", bytes(16) + OK))
write("banktoken_answers", "sign_hash", answers(15, OK, OK, bytes(range(128)) + OK))
write("banktoken_answers", "customer_code", answers(17, device_info + OK))
write("banktoken_answers", "key_pair", answers(18, OK, bank_public + OK))
write("banktoken_answers", "sign_text_cancelled", answers(21, OK, OK, OK, SW_BUTTON, b"\x08\x90\x00"))
write("banktoken_answers", "sign_text_pressed", answers(21, OK, OK, OK, SW_BUTTON, b"\x01\x90\x00", bytes(128) + OK))

# --- The bank token's channel: wrapped under the session key the fuzz targets key it with ----

SESSION = bytes.fromhex("0123456789ABCDEF")


def des_block(key, block):
    return openssl("enc", "-des-ecb", "-nopad", "-K", key.hex(), "-provider", "legacy", "-provider", "default",
                   stdin=block)


def wrap(plain, multiple):
    plain += b"\x80"
    plain += bytes(-len(plain) % multiple)
    out, key = b"", SESSION
    for at in range(0, len(plain), 8):
        block = des_block(key, plain[at:at + 8])
        out += block
        key = bytes(a ^ b for a, b in zip(block, SESSION))
    return out


write("bank_channel", "wrapped_answer", b"\x00" + struct.pack("<H", 300) + wrap(device_info + OK, 8))
write("bank_channel", "wrapped_short", b"\x00" + struct.pack("<H", 2) + wrap(OK, 8))
write("bank_channel", "clear_status", b"\x00" + struct.pack("<H", 300) + b"\x69\x88")
write("bank_channel", "command", b"\x01" + bytes.fromhex("80FC020020"))
write("bank_channel", "long_command", b"\x01" + bytes.fromhex("00DC000000") + bytes(range(256)) * 4)

# --- The tunnel: room, channel, then each bulk read (u16 length, outcome byte, bytes) -------


def status(code=0):
    return b"USBS" + struct.pack("<I", 0x11223344) + bytes(4) + bytes([code])


def reads(room, channel, *frames):
    return bytes([room, 0 if channel else 1]) + b"".join(struct.pack("<H", len(f) + 1) + bytes([o]) + f
                                                           for o, f in frames)


write("bank_tunnel", "clear_answer", reads(4, False, (0, status()), (0, device_info + OK), (0, status())))
write("bank_tunnel", "wrapped_answer", reads(4, True, (0, status()), (0, wrap(device_info + OK, 8)), (0, status())))
write("bank_tunnel", "channel_lost", reads(4, True, (0, status()), (0, b"\x69\x88"), (0, status())))
write("bank_tunnel", "stalled_answer", reads(3, False, (0, status()), (2, device_info + OK), (0, status())))
write("bank_tunnel", "full_room", reads(2, False, (0, status()), (0, device_info + OK), (0, status())))
write("bank_tunnel", "timed_out", reads(4, False, (0, status()), (1, b""), (0, status()), (0, OK), (0, status())))
write("bank_tunnel", "command_failed", reads(4, False, (0, status(1))))

# --- Transaction texts: the format, then the message -----------------------------------------

LINE = "<M><k>收款人</k><v>张三</v></M><M><k>Amount</k><v>1,234.56 CNY</v></M>"
write("transaction_text", "display", b"\x00" + f'<?xml version="1.0" encoding="UTF-8"?><T><D>{LINE}</D></T>'.encode())
write("transaction_text", "comments_cdata", b"\x00" + b"<!-- pay --><T v='2'><D><![CDATA[<x/>]]><M><k>a</k></M></D></T>")
write("transaction_text", "sign_data", b"\x01" + b'<SignData><Fields><F name="a">1</F></Fields></SignData>')
write("transaction_text", "zero_inside", b"\x00" + b"<T><D/></T>\x00<M><k>Amount</k><v>9999999.00</v></M>")
write("transaction_text", "nested", b"\x00" + b"<T><D>" + b"<a>" * 70 + b"</a>" * 70 + b"</D></T>")
write("transaction_text", "lead_byte_last", b"\x00" + b"<?><T8D><M><k>\xe6<%<Ss><D\xf8><M><k>\xe6")

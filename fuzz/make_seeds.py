#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the cases of the unit tests, put in each target's input layout
(see the comment at the top of each *_fuzz.cpp). The files are committed; run
this again after changing a layout:  python3 fuzz/make_seeds.py
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ESC = b"\x1b"


def write(target, seeds, where="corpus"):
    folder = os.path.join(HERE, where, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


# --- key_decoder_fuzz: a flags byte, then records (op, length - 1, bytes) ---
def bursts(*parts, terminal=False, settle=True):
    data = bytes([1 if terminal else 0])
    for ms, burst in parts:
        data += bytes([ms & 0x3F, len(burst) - 1]) + burst
    if settle:
        data += bytes([0x40 | 50])  # let the ESC timeout pass
    return data


write("key_decoder_fuzz", {
    "plain_keys": bursts((1, b"aZ~ \r\n\x7f\x08\t\x01\x1a")),
    "lone_esc": bursts((1, ESC)),
    "esc_twice": bursts((1, ESC + ESC)),
    "xterm_arrows": bursts((1, ESC + b"[A"), (1, ESC + b"[B"), (1, ESC + b"OC"), (1, ESC + b"OD")),
    "vt220_keys": bursts((1, ESC + b"[2~" + ESC + b"[3~" + ESC + b"[5~" + ESC + b"[24~")),
    "modifier_forms": bursts((1, ESC + b"[1;5A" + ESC + b"[3;2~" + ESC + b"[3^" + ESC + b"[3$")),
    "linux_console_f_keys": bursts((1, ESC + b"[[A" + ESC + b"[[E"), terminal=True),
    "keypad": bursts((1, ESC + b"OM" + ESC + b"Oq" + ESC + b"O5A")),
    "alt_chords": bursts((1, ESC + b"x"), (1, ESC + b"1"), (1, ESC + b"=")),
    "split_sequence": bursts((1, ESC), (0, b"["), (0, b"1"), (0, b"5~")),
    "esc_then_late_bracket": bursts((1, ESC), (60, b"[A")),
    "utf8": bursts((1, "é½░€".encode()), (1, b"\xe2\x82"), (0, b"\xac")),
    "invalid_utf8": bursts((1, b"\xff\xc0\xaf\xed\xa0\x80\xf4\x90")),
    "unicode_without_cp437": bursts((1, "☺✓".encode())),
    "unknown_csi": bursts((1, ESC + b"[99x" + ESC + b"[1;2;3;4q" + ESC + b"[")),
    "terminal_strings": bursts((1, ESC + b"Ow" + ESC + ESC + b"[A"), terminal=True),
})


# --- line_input_fuzz: keys; 0 and a scan code for keys without a character ---
def pc(scan):
    return bytes([0, scan])


HOME, LEFT, RIGHT, END, INS, DEL, UP, F1 = 71, 75, 77, 79, 82, 83, 72, 59
line_seeds = {
    "empty": b"\r",
    "blanks_then_l": b"  l  \r",
    "quoted_comma": b'"a,b"\r',
    "quoted_then_more": b'"a"b\r',
    "unclosed_quote": b'  "abc \r',
    "unquoted_comma": b"12,3\r",
    "too_long": b"x" * 256 + b"\r",
    "edit_keys": b"qL" + pc(HOME) + pc(DEL) + pc(END) + b"z" + pc(LEFT) + pc(DEL) + b"\r",
    "insert_mode": b"ac" + pc(LEFT) + pc(INS) + b"b" + pc(INS) + b"\r",
    "right_at_end": b"a" + pc(RIGHT) + pc(RIGHT) + b"b\r",
    "esc_erases": b"abc\x1bdef\r",
    "control_extras": b"abc\x01X\x05Y\x0b\x15z\r",
    "no_meaning_keys": b"ab" + pc(UP) + pc(F1) + pc(134) + b"\r",
    "break": b"ab\x03",
    "backspace": b"abc\x08\x08d\r",
}
for i, number in enumerate([b"-3", b"+5", b"1 2", b"1.5", b"2.5", b"-1.5", b"0.4", b"390.5",
                            b"1E2", b"1d-1", b"&H1F", b"&hffff", b"&17", b"&O17", b"&HFFFF&",
                            b"32767", b"-32768", b"32767.5", b"123456", b"12abc", b"12 %",
                            b"1.5%", b"1E2&", b"0.5000000001", b"1E", b"e", b"3!", b"4#"]):
    line_seeds["number_%02d" % i] = number + b"\r"
write("line_input_fuzz", line_seeds)


# --- caption files: caption_fields_fuzz takes them whole, caption_file_fuzz
# --- behind a fault offset (2 bytes) and a read size byte ---
EXAMPLE = b'    ,"This is line one","This is line two",,,,,"This is line 7"\r\n'
caption_files = {
    "example": EXAMPLE,
    "all_empty": b"0,,,,,,,\r\n",
    "all_empty_no_line_end": b"0,,,,,,,",
    "two_lines": b'0,"one","two",,,,,\r\n',
    "eight_lines": b"0\r\n" + b"\r\n" * 7,
    "quoted_commas_and_line_ends": b'1,"a,b","c\r\nd",x,,,,\r\n',
    "unquoted_spaces": b'0,  two  words  ,"q,t","z",y,,\r\n\r\n',
    "eof_mark": b'0,"a",,,,,,\r\n\x1a"ignored",,,,,,,\r\n',
    "eof_mark_early": b'0,"a"\x1a,,,,,,\r\n',
    "nul_bytes": b'0\x00,"a\x00b",,,,,,\r\n',
    "lf_only": b"0\nline\nline\nline\nline\nline\nline\nline\n",
    "cr_only": b'0\r"a"\r"b"\r\r\r\r\r"c"\r',
    "long_field": b'0,"' + b"L" * 300 + b'",,,,,,\r\n',
    "number_forms": b"-12.5E1,,,,,,,\r\n",
    "number_overflow": b"99999,,,,,,,\r\n",
    "number_fraction": b"32767.4,,,,,,,\r\n",
    "lf_in_number": b"1\n\r2,,,,,,,\r\n",
    "spaces_only": b"        ",
    "empty": b"",
    "short": b'0,"a","b"\r\n',
}
write("caption_fields_fuzz", caption_files)
faulty = {}
for name, contents in caption_files.items():
    faulty[name] = struct.pack("<HB", 0xFFFF, 255) + contents  # no fault
    faulty[name + "_fault_middle"] = struct.pack("<HB", len(contents) // 2, 6) + contents
    faulty[name + "_fault_first"] = struct.pack("<HB", 0, 0) + contents
write("caption_file_fuzz", faulty)


# --- printer_channel_fuzz: width, setup, faults, statements ---
def item_units(data):
    """An item as the target's units: runs of one byte, or literal bytes."""
    units = []
    while data:
        run = data[0:1]
        n = len(data) - len(data.lstrip(run))
        if n >= 8:
            n = min(n // 8, 128) * 8
            units.append(bytes([127 + n // 8]) + run)
        else:
            n = min(len(data), 127)
            units.append(bytes([n]) + data[:n])
        data = data[n:]
    return units or [b"\x00"]


def statement(items, end_line=False, width=None):
    # An item that takes several units becomes several items: the same bytes.
    units = [u for i in items for u in item_units(i)]
    assert len(units) <= 7
    header = (1 if end_line else 0) | (2 if width is not None else 0) | (len(units) << 2)
    data = bytes([header])
    if width is not None:
        data += bytes([width])
    return data + b"".join(units)


def image(letter, count):
    return ESC + letter + struct.pack("<H", count)


def channel(width, statements, faults=(), open_faults=0, closing=False):
    setup = len(faults) | (open_faults << 3) | (0x20 if closing else 0)
    data = bytes([width, setup])
    for index, kind, times in faults:
        data += struct.pack("<HB", index, kind | ((times - 1) << 4))
    return data + b"".join(statements)


def one_run(b, n):
    return b * n


canton = [statement([ESC + b"A\x08"])]
canton += [statement([image(b"L", 320)]), statement([one_run(b"\x00", 50), one_run(b"\xff", 270)]),
           statement([image(b"K", 288)]), statement([one_run(b"\xff", 288)], end_line=True)]
canton += [statement([image(b"K", 448)]),
           statement([one_run(b"\x00", 25), b"\xff", one_run(b"\x00", 421), b"\xff"], end_line=True)]
canton += [statement([ESC + b"@"]), statement([], end_line=True), statement([b""], end_line=True),
           statement([b"This is line one"], end_line=True)]
write("printer_channel_fuzz", {
    "flag_start_no_fault": channel(0, canton),
    "flag_start_faults": channel(0, canton, faults=[(2, 2, 1), (100, 0, 2), (1200, 3, 1)]),
    "flag_start_open_fault": channel(0, canton, open_faults=2),
    "flag_start_closing_port": channel(0, canton, faults=[(330, 5, 1)], closing=True),
    "all_byte_values": channel(0, [statement([bytes(range(128)), bytes(range(128, 256))])],
                               faults=[(13, 2, 1)]),
    "width_80_long_item": channel(80, [statement([one_run(b"\xff", 100)], end_line=True),
                                       statement([one_run(b"\x00", 100)], end_line=True)],
                                  faults=[(80, 0, 1), (81, 0, 1)]),
    "small_widths": channel(5, [statement([b"abc", b"defgh", b"\x08\x08\r"], end_line=True),
                                statement([b"x" * 7], width=3),
                                statement([b"y" * 20], width=0),
                                statement([b"z" * 4], end_line=True, width=1)],
                            faults=[(3, 1, 3), (9, 4, 1)]),
    "items_then_line": channel(255, [statement([b"a"]), statement([b"b"]),
                                     statement([b"c"], end_line=True)], faults=[(1, 6, 1)]),
    "thousand_bytes": channel(0, [statement([one_run(b"\xff", 1000)])], faults=[(999, 2, 4)]),
})


# --- preview_render_fuzz: a setup byte, a page-limit byte, then the printer stream ---
def flag_stream():
    s = ESC + b"A\x08"
    for p in range(14):
        s += image(b"L", 320) + b"\x00" * 50 + (b"\xff" if p % 3 else b"\xaa") * 270
        s += image(b"K", 288) + b"\xff" * 288 + b"\r\n"
    for group in range(3):
        for pair in (b"white", b"white", b"red", b"red"):
            s += image(b"K", 448)
            if pair == b"white":
                s += b"\x00" * 25 + b"\xff" + b"\x00" * 421 + b"\xff" + b"\r\n"
            else:
                s += b"\x00" * 25 + b"\xff" * 423 + b"\r\n"
    return s + ESC + b"@" + b"\r\n\r\n" + b"This is line one\r\nThis is line two\r\n"


def small_flag_stream():
    s = ESC + b"A\x08"
    for p in range(5):
        s += image(b"L", 192) + b"\x00" * 120 + b"\x5a" * 72 + image(b"K", 54) + b"\xff" * 54 + b"\r\n"
    return s + ESC + b"@"


INK_144 = 3 << 3  # the ink resolutions: 72, 72, 72, 144 dpi
INK_216 = 3 << 3  # (144 dpi: the highest the target draws)
ONE_PAGE, TWO_PAGES = b"\x00", b"\x01"
# The large flag's picture takes the target many milliseconds: its seeds are
# for the long runs only (fuzz/preview_render_fuzz.seeds.sh adds them).
write("preview_render_fuzz", {
    "large_flag": bytes([INK_144]) + ONE_PAGE + flag_stream(),
    "large_flag_grid": bytes([2]) + ONE_PAGE + flag_stream(),
    "large_flag_pages_216": bytes([4 | INK_216]) + ONE_PAGE + flag_stream(),
}, where="long-seeds")
write("preview_render_fuzz", {
    "small_flag_strict": bytes([1 | INK_216]) + ONE_PAGE + small_flag_stream(),
    "text_and_controls": bytes([INK_216]) + ONE_PAGE
        + b"Hello\tworld\x08\x08__\r\nline\x0c\x0bpage two\r\n",
    "escape_commands": bytes([2 | (5 << 5)]) + ONE_PAGE + ESC + b"3\x18" + ESC + b"J\xff"
        + ESC + b"j\x10" + ESC + b"*\x04\x05\x00\x01\x02\x03\x04\x05"
        + ESC + b"^\x00\x02\x00\xff\x01\xff\x01"
        + ESC + b"Y\x03\x00\x81\x42\x24" + ESC + b"Z\x02\x00\x18\x18" + ESC + b"?K\x04"
        + ESC + b"K\x02\x00\x11\x22" + ESC + b"D\x08\x10\x00\x09x" + ESC + b"l\x05"
        + ESC + b"Q\x20" + ESC + b"$\x10\x00" + ESC + b"\\\xf0\xff" + ESC + b"P" + ESC + b"0"
        + ESC + b"1" + ESC + b"2" + b"text\r\n",
    "unknown_and_cut_short": bytes([1]) + ONE_PAGE + ESC + b"x\x01" + ESC + b"!\x08"
        + ESC + b"K\x10\x00\xff",
    "form_feeds": bytes([4]) + TWO_PAGES + b"\x0c" * 64 + ESC + b"K\x01\x00\xff",
    "wide_image": bytes([INK_216]) + ONE_PAGE + ESC + b"L\xff\xff" + b"\xff" * 4000,
    "colours": bytes([INK_216]) + ONE_PAGE + b"".join(
        ESC + b"r" + bytes([c]) + ESC + b"K\x08\x00" + b"\xff\x81" * 4 for c in range(8))
        + ESC + b"r5" + b"orange" + ESC + b"@" + b"black",
    "colours_grid": bytes([2]) + ONE_PAGE + ESC + b"r\x01" + ESC + b"L\x04\x00\xf0\x0f\xf0\x0f"
        + b"\r" + ESC + b"r\x02" + ESC + b"L\x04\x00\xff\xff\x00\x00",
    "forms": bytes([4]) + TWO_PAGES + ESC + b"C\x00\x02" + b"A\x0cB\x0c" + ESC + b"A\x08"
        + ESC + b"C\x03" + b"C\x0cD" + ESC + b"C\x00\x00" + b"\x0cE",
    "margins_and_tabs": bytes([2]) + ONE_PAGE + ESC + b"Q\x57" + ESC + b"D\x50\x54\x00"
        + ESC + b"K\x01\x00\xff\t" + ESC + b"K\x01\x00\xff\t\xff" + ESC + b"Q\x28"
        + ESC + b"K\xf4\x01" + b"\x80" * 500,
    "harmless_bytes": bytes([1 | INK_216]) + ONE_PAGE + b"\x11\x18" + ESC + b"U\x01"
        + ESC + b"K\x01\x00\xff" + ESC + b"U\x00",
    "paper_back": bytes([2 | 4]) + ONE_PAGE + b"\n" * 12 + ESC + b"j\xff" + ESC + b"K\x01\x00\xff",
})

# --- frame_builder_fuzz: a terminal byte, then screen operations (7: that many
# --- characters, 1: a line end, 2: place the cursor, 3: clear, 0xFF: a frame) ---
def characters(text):
    return bytes([7, len(text)]) + text


FRAME = b"\xff"
scrolling_lines = bytes([0x0C]) + b"".join(
    characters(b"line %04d." % i) + b"\x01" + FRAME for i in range(30))
scrolling_24_rows = bytes([0x00, 4, 5]) + b"".join(
    characters(b"row%03d" % i) + b"\x01" + (FRAME if i % 3 == 0 else b"") for i in range(28)) + FRAME
write("frame_builder_fuzz", {
    # 24 rows: text on row 25, then the row freed again.
    "row25_on_24_rows": bytes([0x00, 2, 24, 0]) + characters(b"hello") + FRAME
        + bytes([2, 0, 0]) + FRAME + b"\x03" + FRAME,
    # 25 rows, erases fill, LF as CR LF: lines until rows 1-24 scroll.
    "scrolling_lines": scrolling_lines,
    # 24 rows without erases, the cursor hidden and shaped: the same.
    "scrolling_24_rows": scrolling_24_rows,
    # A taller terminal: a full row to column 80, a clear, the cursor moved about.
    "taller_terminal": bytes([0x02]) + characters(bytes(0x41 + i % 26 for i in range(31)))
        + characters(bytes(0xB0 + i % 16 for i in range(31))) + characters(b"x" * 18) + FRAME
        + bytes([2, 12, 40, 0, 0xDB]) + FRAME + b"\x03" + FRAME,
})
print("seeds written to", os.path.join(HERE, "corpus"))

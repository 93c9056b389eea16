# Turns the page into a C++ byte array so the binary serves it without reading any file.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from web/index.html; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace lumaforge {\nnamespace {\nconstexpr unsigned char page_bytes[] = {${bytes}0};\n}\nstd::string_view page_text() {\n  return {reinterpret_cast<const char*>(page_bytes), ${size}};\n}\n}\n")

# Turns a file into a C++ source holding its bytes, so that a program carries it inside.
# cmake -DINPUT=<file> -DOUTPUT=<source> -DNAME=<function> [-DNAMESPACE=<namespace>] -P embed.cmake
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE lv::viewer)
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <string_view>\n"
"namespace ${NAMESPACE} {\n"
"namespace {\n"
"const unsigned char kData[] = {\n${bytes}0x00};\n"
"}  // namespace\n"
"std::string_view ${NAME}() { return {reinterpret_cast<const char*>(kData), ${size}}; }\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

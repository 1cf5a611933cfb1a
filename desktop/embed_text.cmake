# Writes a C++ file holding the bytes of IN as the NUL-terminated array NAME (namespace vld::desktop).
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\nnamespace vld::desktop {\nextern char const ${NAME}[];\nchar const ${NAME}[] = {${bytes}0x00};\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

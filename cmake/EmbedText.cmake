# cmake -DIN=<text file> -DOUT=<.cpp> -DINCLUDE=<header> -DFUNCTION=<qualified name>
#       -P EmbedText.cmake
# Writes OUT defining `std::string_view FUNCTION()` that returns the bytes of
# IN, so data files (rule sets) stay files in the source tree.
file(READ ${IN} text)
string(FIND "${text}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
file(WRITE ${OUT} "// Generated from ${IN}.\n#include \"${INCLUDE}\"\n\nstd::string_view ${FUNCTION}() {\n  static constexpr std::string_view kText = R\"embedded(${text})embedded\";\n  return kText;\n}\n")

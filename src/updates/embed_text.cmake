# Writes INPUT as a C++ header holding one string constant NAME (a raw
# string literal), so scripts in other languages stay files of their own.
file(READ ${INPUT} text)
string(FIND "${text}" ")arvendo_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; edit that file.\n#pragma once\n#include <string_view>\n"
  "namespace arvendo {\ninline constexpr std::string_view ${NAME} = R\"arvendo_text(${text})arvendo_text\";\n}\n")

# Writes a C++ source that carries every localization table as text, so the installed program
# never reads its texts from the source tree.
#   cmake -DROOT=<resources/localization> -DTABLES=<en/Veltan.json|...> -DOUTPUT=<file.cpp>
#         -P EmbedLocalization.cmake
# Tables are ROOT/<language>/<Table>.json, named relative to ROOT and separated by "|".
if(NOT ROOT OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedLocalization.cmake needs -DROOT=..., -DTABLES=... and -DOUTPUT=...")
endif()

string(REPLACE "|" ";" tables "${TABLES}")
list(SORT tables)

set(entries "")
foreach(table IN LISTS tables)
  get_filename_component(language "${table}" DIRECTORY)
  get_filename_component(name "${table}" NAME_WE)
  if(NOT language MATCHES "^[A-Za-z0-9_-]+$" OR NOT name MATCHES "^[A-Za-z0-9_-]+$")
    message(FATAL_ERROR "Localization table with an unusable name: ${table}")
  endif()
  file(READ "${ROOT}/${table}" text)
  string(JSON type ERROR_VARIABLE problem TYPE "${text}")
  if(problem OR NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "Localization table ${table} is not a JSON object: ${problem}")
  endif()
  # A raw string ends at )delimiter"; pick a delimiter the text never holds.
  set(delimiter "dovra")
  set(counter 0)
  string(FIND "${text}" ")${delimiter}\"" clash)
  while(NOT clash EQUAL -1)
    math(EXPR counter "${counter} + 1")
    set(delimiter "dovra${counter}")
    string(FIND "${text}" ")${delimiter}\"" clash)
  endwhile()
  string(APPEND entries "    {\"${language}\", \"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()

if(entries STREQUAL "")
  set(body "std::span<const EmbeddedTable> embeddedTables() { return {}; }\n")
else()
  set(body "namespace {\nconstexpr EmbeddedTable kTables[] = {\n${entries}};\n}  // namespace\n\n")
  string(APPEND body "std::span<const EmbeddedTable> embeddedTables() { return kTables; }\n")
endif()

file(WRITE "${OUTPUT}"
"// Generated from resources/localization by cmake/EmbedLocalization.cmake. Do not edit.
#include \"foundation/EmbeddedLocalization.hpp\"

namespace dovra::l10n::detail {

${body}
}  // namespace dovra::l10n::detail
")

# Writes OUTPUT: a C++ file that embeds the compiled catalogues and registers
# them in qx::LoadBuiltInCatalogues(). CATALOGUES holds "language,domain,file"
# items separated by "|".
set(body "")
set(calls "")
set(index 0)
if(CATALOGUES)
  string(REPLACE "|" ";" items "${CATALOGUES}")
  foreach(item IN LISTS items)
    string(REPLACE "," ";" parts "${item}")
    list(GET parts 0 language)
    list(GET parts 1 domain)
    list(GET parts 2 file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const unsigned char data${index}[] = {${bytes}};\n")
    string(APPEND calls "    AddCatalogue(\"${language}\", \"${domain}\", std::string(reinterpret_cast<const char*>(data${index}), ${size}));\n")
    math(EXPR index "${index} + 1")
  endforeach()
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from resources/locale; do not edit.
#include \"common/catalogues.h\"
#include \"common/translation.h\"

#include <string>

namespace qx {
namespace {
${body}} // namespace

void LoadBuiltInCatalogues()
{
${calls}}

} // namespace qx
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
